// The runtime binding: loading once per process, the failure texts, the
// calls and arguments through the API table, and the release of every
// temporary runtime object. The load outcome is fixed for a process, so each
// case runs in a fresh process of its own (a threadsafe death test re-runs
// this binary for just that case).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "detect.h"
#include "ort.h"
#include "paths.h"
#include "selftest.h"
#include "testutil.h"

using namespace nb;

namespace {

// Checks the wrapper around the ONNX Runtime library mostly against a fake copy of it, which
// records the calls made to it and counts the objects still alive, and twice against the real one.
// A test picks the library first, then calls loadORT itself or through a session or detector; the
// order matters, because the first load settles the outcome for the whole process. Each body runs
// in a child process and hands back its verdict as text, empty for success, which becomes the exit
// code the parent checks.
std::string fakeLib() { return (nbtest::buildDir() / "fake_ort" / "libonnxruntime.so").string(); }
std::string realLib() { return (nbtest::buildDir() / "libonnxruntime.so").string(); }
std::string model() { return (nbtest::sharedDir() / "models" / "yolox_nano.onnx").string(); }

// Runs `body` in a fresh process; it returns "" when all is well, else what went wrong.
void inFreshProcess(const std::function<std::string()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code alone decides, since the empty pattern matches whatever was printed. _Exit skips
  // the normal shutdown, so no static destructors run with the runtime loaded, and stderr is
  // flushed by hand first.
  EXPECT_EXIT(
      {
        std::string why = body();
        if (!why.empty()) std::fprintf(stderr, "FAILED: %s\n", why.c_str());
        std::fflush(stderr);
        std::_Exit(why.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Uses the fake runtime in `mode` for this process.
void useFake(const char* mode) {
  // Call this before the first loadORT of the process; a library named after that is ignored.
  setenv("NB_FAKE_ORT", mode, 1);
  ortLibraryOverrideForTests(fakeLib());
}

// The fake's count of unreleased objects. When the fake or its counter cannot be found the result
// is -1000, so a test expecting 0 cannot pass by accident.
int fakeLive() {
  // RTLD_NOLOAD gives a handle only if the library is already loaded, so this asks the very copy
  // the code under test is using and never brings in a fresh one with empty counters.
  void* h = dlopen(fakeLib().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return -1000;
  auto fn = reinterpret_cast<int (*)()>(dlsym(h, "fake_ort_live"));
  int n = fn ? fn() : -1000;
  dlclose(h);
  return n;
}
std::string fakeLog() {
  void* h = dlopen(fakeLib().c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return "<fake not loaded>";
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(h, "fake_ort_log"));
  // Copied into a string before dlclose gives the handle back, as the text belongs to the library.
  std::string s = fn ? fn() : "";
  dlclose(h);
  return s;
}

// Leaves the enclosing lambda with a reason, where gtest's ASSERT macros cannot be used because
// they return nothing. `what` is evaluated only when the check fails, so callers may write
// rt.error() there for a result that normally holds a value.
#define CHECK_OR_RETURN(cond, what) \
  do {                              \
    if (!(cond)) return std::string(what); \
  } while (0)

}  // namespace

TEST(OrtLoad, MissingLibraryFailsOnceAndForAll) {
  inFreshProcess([]() -> std::string {
    ortLibraryOverrideForTests("/nonexistent-nadrel/libonnxruntime.so");
    auto first = loadORT();
    CHECK_OR_RETURN(!first, "load succeeded");
    const std::string msg = first.error().message();
    CHECK_OR_RETURN(msg.starts_with("libonnxruntime.so not found: "), msg);
    CHECK_OR_RETURN(msg.find("No such file") != std::string::npos, msg);
    CHECK_OR_RETURN(first.error().cause() != nullptr, "system error not kept as the cause");

    // Later requests give the very same error without another attempt, even
    // once a usable library is named.
    ortLibraryOverrideForTests(realLib());
    // A working library is named by now, so a second attempt would succeed; getting the first
    // error again shows that none was made.
    auto second = loadORT();
    CHECK_OR_RETURN(!second && second.error() == first.error(), "second load differs");
    auto sess = newORTSession(model(), "images", "output", 1);
    CHECK_OR_RETURN(!sess && sess.error() == first.error(), "session request did not fail with the load error");

    auto start = StartDetector(model(), 2);
    CHECK_OR_RETURN(start.detector == nullptr, "detector made");
    CHECK_OR_RETURN(start.error == msg + "; " + ortLibraryRemedy(first.error()), start.error);
    CHECK_OR_RETURN(start.error.find("put libonnxruntime.so next to the program") != std::string::npos, start.error);
    CHECK_OR_RETURN(start.logLine == "detection is OFF: " + start.error, start.logLine);

    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    int code = RunSelfTest(start.detector.get(), start.error, "/work/none.jpg", out);
    // open_memstream settles the buffer and its length only on a flush or close, so the stream is
    // closed before they are read. The buffer is malloc'ed and must be freed here.
    std::fclose(out);
    std::string printed(buf, len);
    free(buf);
    // Code 2 means there was no detector to test; a detector that fails on the picture gives 1, as
    // DetectorRejectsTransposedOutput checks.
    CHECK_OR_RETURN(code == 2, "self-test code " + std::to_string(code));
    CHECK_OR_RETURN(printed == "detection is not available\n", printed);
    return "";
  });
}

TEST(OrtLoad, LoadFailureTexts) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string want;  // exact text, or a prefix when ending in '*'
  };
  // The last case names a library that is no ONNX Runtime at all: it can be loaded, but the lookup
  // of the entry point fails.
  const Case cases[] = {
      {"null api base", [] { useFake("nullbase"); }, "OrtGetApiBase returned nothing"},
      {"api below 16", [] { useFake("old"); }, "onnxruntime is too old (needs 1.16+)"},
      {"no export", [] { ortLibraryOverrideForTests("libz.so.1"); }, "*OrtGetApiBase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the loop's `c` by reference works across processes because the child runs the test
    // again from its start and builds the same cases before it reaches this one.
    inFreshProcess([&]() -> std::string {
      c.setup();
      auto rt = loadORT();
      CHECK_OR_RETURN(!rt, "load succeeded");
      const std::string& msg = rt.error().message();
      // A leading '*' means the rest may stand anywhere in the message. It is used where the
      // dynamic linker words the error, so only the symbol's name can be relied on.
      if (c.want.starts_with("*")) {
        CHECK_OR_RETURN(msg.find(c.want.substr(1)) != std::string::npos, msg);
      } else {
        CHECK_OR_RETURN(msg == c.want, msg);
      }
      auto det = NewDetector(model(), 1);
      CHECK_OR_RETURN(!det && det.error().message() == msg, "detector error differs");
      return "";
    });
  }
}

TEST(OrtLoad, PrefersTheLibraryBesideTheProgram) {
  NB_REQUIRE_PIECE(std::filesystem::is_regular_file(realLib()), realLib());
  inFreshProcess([]() -> std::string {
    // No override is set here, so this takes the default search for the library.
    auto rt = loadORT();
    CHECK_OR_RETURN(rt.has_value(), rt.error().message());
    void* h = dlopen(realLib().c_str(), RTLD_NOW | RTLD_NOLOAD);
    CHECK_OR_RETURN(h != nullptr, "the copy beside the program was not the one loaded");
    dlclose(h);
    return "";
  });
}

TEST(OrtSession, CallsArgumentsAndReleases) {
  inFreshProcess([]() -> std::string {
    useFake("ok");
    auto sess = newORTSession("/models/m.onnx", "images", "output", 3);
    CHECK_OR_RETURN(sess.has_value(), sess.error().message());
    // The first three calls belong to the one load of the process, the others to this session. The
    // comparison is exact, so a changed order or an extra call fails too; the 3 in
    // SetIntraOpNumThreads is the last argument given to newORTSession.
    const std::string wantCreate =
        "GetApi(16);CreateEnv(3,nadrel-bridge);CreateCpuMemoryInfo(1,0);CreateSessionOptions;"
        "SetIntraOpNumThreads(3);SetInterOpNumThreads(1);SetSessionGraphOptimizationLevel(99);"
        // Idle pool threads sleep instead of spinning between spaced runs.
        "AddSessionConfigEntry(session.intra_op.allow_spinning=0);"
        "AddSessionConfigEntry(session.inter_op.allow_spinning=0);"
        "CreateSession(/models/m.onnx);ReleaseSessionOptions;";
    CHECK_OR_RETURN(fakeLog() == wantCreate, fakeLog());
    // The session, environment and memory info are still held at this point, so the count covers
    // only the short-lived objects.
    CHECK_OR_RETURN(fakeLive() == 0, "temporaries left after session creation");

    std::vector<float> in(12, 1.0f);
    const int64_t shape[] = {3, 4};
    auto out = (*sess)->run(in, shape);
    CHECK_OR_RETURN(out.has_value(), out.error().message());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    CHECK_OR_RETURN((out->shape == std::vector<int64_t>{1, 3549, 85}), "shape");
    CHECK_OR_RETURN(out->values.size() == 3549u * 85u, "values");
    // 12 floats of 4 bytes make the 48, and the shape {3, 4} makes the 2 dimensions.
    CHECK_OR_RETURN(fakeLog().ends_with("CreateTensor(48,2,1);Run(null,images,1,output,1);"), fakeLog());
    CHECK_OR_RETURN(fakeLive() == 0, "temporaries left after a run");

    // A failed run releases everything and leaves the session usable.
    in[0] = -1.0f;
    // A first input value of -1 makes the fake fail the run; with 0 it succeeds again below.
    auto bad = (*sess)->run(in, shape);
    CHECK_OR_RETURN(!bad && bad.error().message() == "onnxruntime: fake run failure", "run failure text");
    CHECK_OR_RETURN(fakeLive() == 0, "temporaries left after a failed run");
    in[0] = 0.0f;
    CHECK_OR_RETURN((*sess)->run(in, shape).has_value(), "session unusable after a failed run");

    // 5 x 4 asks for 20 values where `in` holds 12.
    const int64_t wrong[] = {5, 4};
    CHECK_OR_RETURN(!(*sess)->run(in, wrong), "shape not matching the data accepted");
    // The explicit length of 16 keeps what follows the NUL. Passed on as a C string, the path
    // would end at "/models/a" and name another file.
    auto nul = newORTSession(std::string("/models/a\0b.onnx", 16), "images", "output", 1);
    CHECK_OR_RETURN(!nul, "path with NUL accepted");

    // The last owner of a session releases it in the runtime.
    sess->reset();
    CHECK_OR_RETURN(fakeLog().ends_with("ReleaseSession;"), fakeLog());
    return "";
  });
}

TEST(OrtSession, RuntimeFailures) {
  struct Case {
    const char* mode;
    std::string want;
    // False when creating the session must already fail, true when the session is made and the
    // error comes from looking at a run's output.
    bool atRun;
  };
  const Case cases[] = {
      {"longerror", "onnxruntime: " + std::string(4096, 'x'), false},
      {"rank0", "onnxruntime: unexpected output rank", true},
      {"rank9", "onnxruntime: unexpected output rank", true},
      {"int8", "onnxruntime: output is not a float tensor", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    inFreshProcess([&]() -> std::string {
      useFake(c.mode);
      auto sess = newORTSession("m.onnx", "images", "output", 1);
      if (!c.atRun) {
        // A check can also fail because there was no error at all, and then there is no message to
        // read.
        CHECK_OR_RETURN(!sess && sess.error().message() == c.want, sess ? "no error" : sess.error().message());
      } else {
        CHECK_OR_RETURN(sess.has_value(), sess.error().message());
        std::vector<float> in(4, 0.0f);
        const int64_t shape[] = {4};
        auto out = (*sess)->run(in, shape);
        CHECK_OR_RETURN(!out && out.error().message() == c.want, out ? "no error" : out.error().message());
      }
      // Error paths must release their temporaries as well, whether the session or the run failed.
      CHECK_OR_RETURN(fakeLive() == 0, "temporaries left");
      return "";
    });
  }
}

TEST(OrtSession, DetectorRejectsTransposedOutput) {
  inFreshProcess([]() -> std::string {
    useFake("transposed");
    // Creating the detector succeeds, as the output's shape is first seen when a frame is run.
    auto det = NewDetector("m.onnx", 1);
    CHECK_OR_RETURN(det.has_value(), det.error().message());
    std::vector<uint8_t> frame(32 * 24 * 3, 0);
    for (int i = 0; i < 2; i++) {  // the detector stays usable
      auto res = (*det)->Detect(frame, 32, 24, 0.3);
      CHECK_OR_RETURN(!res && res.error().isCode("unexpected detection model output"),
                      res ? "accepted" : res.error().message());
    }
    // The self-test reports a detector error with exit code 1.
    nbtest::TempDir dir;
    std::string pic = (dir / "dog.jpg").string();
    std::filesystem::copy_file(nbtest::sharedDir() / "images" / "dog.jpg", pic);
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    int code = RunSelfTest(det->get(), "", pic, out);
    std::fclose(out);
    std::string printed(buf, len);
    free(buf);
    CHECK_OR_RETURN(code == 1, "code " + std::to_string(code));
    CHECK_OR_RETURN(printed == "unexpected detection model output\n", printed);
    return "";
  });
}

TEST(OrtSession, RealRuntime) {
  NB_REQUIRE_PIECE(std::filesystem::is_regular_file(realLib()), realLib());
  inFreshProcess([]() -> std::string {
    nbtest::TempDir dir;
    auto missing = newORTSession((dir / "none.onnx").string(), "images", "output", 1);
    // Only the prefix is compared, since the rest is the real runtime's own wording.
    CHECK_OR_RETURN(!missing && missing.error().message().starts_with("onnxruntime: "),
                    missing ? "missing model accepted" : missing.error().message());
    auto sess = newORTSession(model(), "images", "output", 2);
    CHECK_OR_RETURN(sess.has_value(), sess.error().message());
    std::vector<float> in(kDetectInputLen, 114.0f);
    const int64_t shape[] = {1, 3, 416, 416};
    auto out = (*sess)->run(in, shape);
    CHECK_OR_RETURN(out.has_value(), out.error().message());
    CHECK_OR_RETURN((out->shape == std::vector<int64_t>{1, 3549, 85}), "output shape");
    // The product is still 1 x 3 x 416 x 416 = 519168, so the size matches the data and the
    // refusal has to come from the runtime, as the prefix of the error shows.
    const int64_t wrong[] = {1, 416, 3, 416};
    auto bad = (*sess)->run(in, wrong);
    CHECK_OR_RETURN(!bad && bad.error().message().starts_with("onnxruntime: "), "wrong input shape accepted");
    CHECK_OR_RETURN((*sess)->run(in, shape).has_value(), "session unusable after a failed run");
    return "";
  });
}

TEST(OrtLoad, ConcurrentFirstCallersShareOneLoad) {
  inFreshProcess([]() -> std::string {
    useFake("ok");
    std::vector<std::thread> ts;
    // Each thread writes only its own slot, so no lock is needed, and the slots are read after all
    // threads are joined.
    std::vector<OrtRuntime*> got(8, nullptr);
    for (int i = 0; i < 8; i++)
      ts.emplace_back([&, i] {
        auto rt = loadORT();
        got[size_t(i)] = rt ? *rt : nullptr;
      });
    for (auto& t : ts) t.join();
    for (auto* p : got) CHECK_OR_RETURN(p != nullptr && p == got[0], "callers saw different outcomes");
    const std::string log = fakeLog();
    // One GetApi and one CreateEnv for eight callers: the load ran once, and the others received
    // its result.
    CHECK_OR_RETURN(log == "GetApi(16);CreateEnv(3,nadrel-bridge);CreateCpuMemoryInfo(1,0);", log);
    return "";
  });
}
