// ONNX Runtime binding: the runtime library loaded at run time (ort_native.h
// names it per system) and calls through the C API table of version 16. The
// declarations below are our own, taken from the documented order and
// signatures of the public C API.
#include "ort.h"
#include "library.h"
#include "ort_native.h"

#include <climits>
#include <cstring>
#include <filesystem>

namespace nb {

namespace {

// libonnxruntime.so, onnxruntime.dll
std::string ortLibraryFile() { return nativeLibraryFile("onnxruntime"); }

constexpr uint32_t kApiVersion = 16;
constexpr size_t kMaxErrorMessage = 4096;
constexpr size_t kMaxOutputRank = 8;

// Positions in the OrtApi table (API version 16).
enum Slot : int {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kReleaseStatus = 93,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kAddSessionConfigEntry = 130,
};

// Enumeration values of the C API.
constexpr int kLoggingLevelError = 3;          // ORT_LOGGING_LEVEL_ERROR
constexpr int kGraphOptimizationAll = 99;      // ORT_ENABLE_ALL
constexpr int kArenaAllocator = 1;             // OrtArenaAllocator
constexpr int kMemTypeDefault = 0;             // OrtMemTypeDefault
constexpr int kTensorElementFloat = 1;         // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT

// The API base record returned by OrtGetApiBase.
struct ApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};
using GetApiBaseFn = const ApiBase* (*)();

// The library path set by ortLibraryOverrideForTests.
struct Override {
  Mutex mu;
  std::string path NB_GUARDED_BY(mu);
};
Override& libraryOverride() {
  static Override o;
  return o;
}

}  // namespace

struct OrtRuntime {
  void* const* api = nullptr;  // the OrtApi table
  void* env = nullptr;         // OrtEnv*
  void* mem = nullptr;         // OrtMemoryInfo*

  template <class Fn>
  Fn fn(int slot) const {
    return reinterpret_cast<Fn>(api[slot]);
  }

  // Turns a status into success or "onnxruntime: <message>", releasing it.
  Status status(void* st) const {
    if (st == nullptr) return {};
    const char* msg = fn<const char* (*)(const void*)>(kGetErrorMessage)(st);
    std::string text = msg ? std::string(msg, strnlen(msg, kMaxErrorMessage)) : std::string();
    fn<void (*)(void*)>(kReleaseStatus)(st);
    return fail(Error::msg("onnxruntime: " + text));
  }

  // Calls the table member at `slot` (a function returning OrtStatus*).
  template <class... A>
  Status call(int slot, A... args) const {
    return status(fn<void* (*)(A...)>(slot)(args...));
  }

  // Releases an object with the release function at `slot`.
  void release(int slot, void* obj) const {
    if (obj) fn<void (*)(void*)>(slot)(obj);
  }
};

namespace {

// Owns one temporary runtime object and releases it on every way out.
class Owned {
 public:
  Owned(const OrtRuntime* rt, int releaseSlot) : rt_(rt), slot_(releaseSlot) {}
  ~Owned() { rt_->release(slot_, p_); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  void** out() { return &p_; }
  void* get() const { return p_; }

 private:
  const OrtRuntime* rt_;
  int slot_;
  void* p_ = nullptr;
};

Result<OrtRuntime*> doLoad() {
  std::string path;
  {
    auto& o = libraryOverride();
    MutexLock lock(o.mu);
    path = o.path;
  }
  const std::string file = ortLibraryFile();
  if (path.empty()) path = besideProgram(file).value_or(file);

  auto lib = NativeLibrary::open(path);
  if (!lib && neededLibraryMissing(lib.error())) {
    // The file is there: say what it lacks when the system can tell.
    const std::string missing = ortMissingNeeds();
    return fail(Error::wrapPrefix(file + " cannot be loaded: ",
                                  missing.empty() ? lib.error() : Error::wrap(missing, lib.error())));
  }
  if (!lib) return fail(Error::wrapPrefix(file + " not found: ", lib.error()));
  void* sym = lib->symbol("OrtGetApiBase");
  if (sym == nullptr) return fail(Error::msg(lib->symbolError("OrtGetApiBase")));
  lib->keep();  // the runtime lives until the process ends
  auto base = reinterpret_cast<GetApiBaseFn>(sym)();
  if (base == nullptr) return fail(Error::msg("OrtGetApiBase returned nothing"));
  auto api = static_cast<void* const*>(base->GetApi(kApiVersion));
  if (api == nullptr) return fail(Error::msg("onnxruntime is too old (needs 1.16+)"));

  auto rt = std::make_unique<OrtRuntime>();
  rt->api = api;
  if (auto st = rt->call(kCreateEnv, kLoggingLevelError, "nadrel-bridge", &rt->env); !st) return fail(st.error());
  if (auto st = rt->call(kCreateCpuMemoryInfo, kArenaAllocator, kMemTypeDefault, &rt->mem); !st)
    return fail(st.error());
  // Kept for the life of the process, as are the environment and memory description.
  return rt.release();
}

}  // namespace

void ortLibraryOverrideForTests(std::string path) {
  auto& o = libraryOverride();
  MutexLock lock(o.mu);
  o.path = std::move(path);
}

std::string ortLibraryRemedy(const Error& loadError) {
  if (neededLibraryMissing(loadError)) return ortNeedsRemedy();
  return "put " + ortLibraryFile() +
         " next to the program (it comes in the release package; scripts/setup.sh fetches it for a build from "
         "source), then start the Bridge again";
}

Result<OrtRuntime*> loadORT() {
  // Function-local static: one load; concurrent first callers wait for it.
  static const Result<OrtRuntime*> outcome = doLoad();
  return outcome;
}

Result<std::shared_ptr<OrtSession>> newORTSession(const std::string& modelPath, const std::string& input,
                                                  const std::string& output, int threads, OrtPoolWait wait) {
  auto rt = loadORT();
  if (!rt) return fail(rt.error());
  const OrtRuntime* r = *rt;

  Owned opts(r, kReleaseSessionOptions);
  if (auto st = r->call(kCreateSessionOptions, opts.out()); !st) return fail(st.error());
  // A failure to set these leaves the runtime's defaults, which still work.
  (void)r->call(kSetIntraOpNumThreads, opts.get(), threads);
  (void)r->call(kSetInterOpNumThreads, opts.get(), 1);
  (void)r->call(kSetSessionGraphOptimizationLevel, opts.get(), kGraphOptimizationAll);
  if (wait == OrtPoolWait::Sleep) {
    // Without these the pool's threads spin after every parallel section
    // and after every run, several times the run's own processor time
    // when runs are spaced apart. What is detected does not change; a
    // runtime that refuses the keys spins as before.
    for (const char* key : {"session.intra_op.allow_spinning", "session.inter_op.allow_spinning"})
      (void)r->call(kAddSessionConfigEntry, opts.get(), key, "0");
  }

  if (modelPath.find('\0') != std::string::npos)
    return fail(Error::msg("model path contains a NUL character"));
  void* session = nullptr;
  const std::string nativePath = ortModelPath(modelPath);
  if (auto st = r->call(kCreateSession, r->env, static_cast<const void*>(nativePath.data()), opts.get(), &session);
      !st)
    return fail(st.error());
  return std::make_shared<OrtSession>(*rt, session, input, output);
}

OrtSession::~OrtSession() { rt_->release(kReleaseSession, session_); }

Result<OrtOutput> OrtSession::run(std::span<const float> data, std::span<const int64_t> shape) {
  MutexLock lock(mu_);
  const OrtRuntime* r = rt_;

  if (data.empty() || shape.empty()) return fail(Error::msg("onnxruntime: empty input tensor"));
  uint64_t want = 1;
  for (int64_t d : shape) {
    if (d < 0 || (d > 0 && want > UINT64_MAX / uint64_t(d))) return fail(Error::msg("onnxruntime: bad input shape"));
    want *= uint64_t(d);
  }
  if (want != data.size()) return fail(Error::msg("onnxruntime: input shape does not match its data"));

  // The runtime reads the caller's buffer in place (no copy); it never writes an input.
  Owned in(r, kReleaseValue);
  if (auto st = r->call(kCreateTensorWithDataAsOrtValue, r->mem, const_cast<float*>(data.data()),
                        data.size() * sizeof(float), shape.data(), shape.size(), kTensorElementFloat, in.out());
      !st)
    return fail(st.error());

  const char* inName = input_.c_str();
  const char* outName = output_.c_str();
  const void* inValue = in.get();
  Owned out(r, kReleaseValue);
  if (auto st = r->call(kRun, session_, static_cast<const void*>(nullptr), &inName, &inValue, size_t(1), &outName,
                        size_t(1), out.out());
      !st)
    return fail(st.error());

  Owned info(r, kReleaseTensorTypeAndShapeInfo);
  if (auto st = r->call(kGetTensorTypeAndShape, out.get(), info.out()); !st) return fail(st.error());
  size_t rank = 0;
  if (auto st = r->call(kGetDimensionsCount, info.get(), &rank); !st) return fail(st.error());
  if (rank == 0 || rank > kMaxOutputRank) return fail(Error::msg("onnxruntime: unexpected output rank"));
  OrtOutput result;
  result.shape.resize(rank);
  if (auto st = r->call(kGetDimensions, info.get(), result.shape.data(), rank); !st) return fail(st.error());
  // Copying 4-byte elements out of a narrower tensor would read past its end.
  int elemType = 0;
  if (auto st = r->call(kGetTensorElementType, info.get(), &elemType); !st) return fail(st.error());
  if (elemType != kTensorElementFloat) return fail(Error::msg("onnxruntime: output is not a float tensor"));

  uint64_t count = 1;
  for (int64_t d : result.shape) {
    if (d < 0 || (d > 0 && count > UINT64_MAX / uint64_t(d))) return fail(Error::msg("onnxruntime: bad output shape"));
    count *= uint64_t(d);
  }
  void* ptr = nullptr;
  if (auto st = r->call(kGetTensorMutableData, out.get(), &ptr); !st) return fail(st.error());
  if (count > 0 && ptr == nullptr) return fail(Error::msg("onnxruntime: output has no data"));
  const float* values = static_cast<const float*>(ptr);
  result.values.assign(values, values + count);
  return result;
}

}  // namespace nb
