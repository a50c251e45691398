// Binding to ONNX Runtime through its public C API (API version 16).
//
// The runtime is not linked: the first session request loads
// `libonnxruntime.so` (the copy beside the program when there is a regular
// file of that name, else the bare name through the system's library search),
// asks it for the API table of version 16 and creates the environment and the
// CPU memory description. That outcome (runtime or error) is fixed for the
// rest of the process: a failed load is never retried, and every later request
// fails at once with the same error. The runtime and its environment live until
// the process ends; each session is released when its OrtSession is destroyed.
//
// Every runtime failure becomes an Error whose text starts with
// "onnxruntime: ". Temporary runtime objects of one call are released before
// the call returns, on every path.
//
// Locking: loadORT is safe from any thread (a once-only gate). Each OrtSession
// has its own mutex that serialises `run`; the runtime's intra-op threads do
// the parallel work inside one run.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "errors.h"
#include "thread_annotations.h"

namespace nb {

// The loaded runtime (one per process). Opaque outside ort_linux.cpp.
struct OrtRuntime;

// Loads the runtime on the first call; every later call returns that outcome.
Result<OrtRuntime*> loadORT();

// What a person does when the runtime library cannot be loaded with
// `loadError` (loadORT's): one plain sentence for the log and the setup
// page. A library whose file is not found is to be put next to the program;
// one whose file is there but lacks a library it needs ("<file> cannot be
// loaded: ...", naming what is missing when the system can tell: on
// Windows, the Microsoft Visual C++ runtime) needs that installed.
std::string ortLibraryRemedy(const Error& loadError);

// The output of one run: values copied out of the runtime, and the shape.
struct OrtOutput {
  std::vector<float> values;
  std::vector<int64_t> shape;
};

// One inference session of one model file (single input, single output).
class OrtSession {
 public:
  OrtSession(OrtRuntime* rt, void* session, std::string input, std::string output)
      : rt_(rt), session_(session), input_(std::move(input)), output_(std::move(output)) {}
  OrtSession(const OrtSession&) = delete;
  OrtSession& operator=(const OrtSession&) = delete;
  // Releases the runtime's session (its memory and intra-op threads).
  ~OrtSession();

  // Runs the model on `data` shaped as `shape` (the product of the shape must
  // equal data.size(); both non-empty). The runtime reads `data` in place, so
  // the caller must leave it unchanged until run returns. The output values
  // must be 32-bit floats.
  Result<OrtOutput> run(std::span<const float> data, std::span<const int64_t> shape);

 private:
  OrtRuntime* rt_;
  Mutex mu_;
  void* session_ NB_GUARDED_BY(mu_);  // OrtSession*, released with this object
  std::string input_, output_;
};

// How the session's thread pools wait for work between parallel sections.
enum class OrtPoolWait {
  // Idle threads sleep at once. Runs spaced apart (a detector run every few
  // hundred milliseconds) then cost only the work itself.
  Sleep,
  // The runtime's default: idle threads spin for a while before they sleep,
  // which buys a little latency for back-to-back runs and burns a core per
  // thread after every run (kept for the benchmark's comparison).
  Spin,
};

// Creates a session of the model at `modelPath` (UTF-8, no NUL byte) with the
// named input and output tensors, `threads` intra-op threads, one inter-op
// thread, all graph optimisations and pools that wait as `wait` says. Load
// errors are returned unchanged.
Result<std::shared_ptr<OrtSession>> newORTSession(const std::string& modelPath, const std::string& input,
                                                  const std::string& output, int threads,
                                                  OrtPoolWait wait = OrtPoolWait::Sleep);

// Tests only: load the library from `path` instead of the usual places. Has
// an effect only before the first load of the process.
void ortLibraryOverrideForTests(std::string path);

}  // namespace nb
