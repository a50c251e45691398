// A stand-in for libonnxruntime.so used by the binding's tests: it exports
// OrtGetApiBase and fills the API table slots the bridge calls, so tests can
// produce the failures a real runtime rarely shows (old API, long error
// messages, odd output shapes) and check the arguments and the release of
// every temporary object.
//
// Behaviour is chosen with the environment variable NB_FAKE_ORT:
//   ""/"ok"     every call works; Run returns [1, 3549, 85] zeros
//   "nullbase"  OrtGetApiBase returns null
//   "old"       GetApi offers only versions below 16
//   "longerror" CreateSession fails with a 5000-byte message
//   "rank0", "rank9", "transposed" ([1, 85, 3549]), "int8" (uint8 output)
// A Run whose first input value is -1 fails with "fake run failure".
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Status {
  std::string msg;
};
struct Value {
  std::vector<int64_t> shape;
  std::vector<float> data;
  int type = 1;
};
struct ShapeInfo {
  std::vector<int64_t> shape;
  int type = 1;
};

int g_live = 0;  // temporaries created and not yet released
std::string g_log;

std::string mode() {
  const char* m = std::getenv("NB_FAKE_ORT");
  return m ? m : "";
}
void logCall(const std::string& s) { g_log += s + ";"; }
Status* failWith(std::string msg) {
  g_live++;
  return new Status{std::move(msg)};
}

// Slot functions (every one takes and returns machine words).
const char* GetErrorMessage(const Status* s) { return s->msg.c_str(); }
void ReleaseStatus(Status* s) {
  g_live--;
  delete s;
}
Status* CreateEnv(int level, const char* id, void** out) {
  logCall("CreateEnv(" + std::to_string(level) + "," + id + ")");
  static int env;
  *out = &env;
  return nullptr;
}
Status* CreateCpuMemoryInfo(int alloc, int memType, void** out) {
  logCall("CreateCpuMemoryInfo(" + std::to_string(alloc) + "," + std::to_string(memType) + ")");
  static int mem;
  *out = &mem;
  return nullptr;
}
Status* CreateSessionOptions(void** out) {
  g_live++;
  logCall("CreateSessionOptions");
  *out = new int(0);
  return nullptr;
}
void ReleaseSessionOptions(int* p) {
  g_live--;
  logCall("ReleaseSessionOptions");
  delete p;
}
Status* SetIntraOpNumThreads(int*, int n) {
  logCall("SetIntraOpNumThreads(" + std::to_string(n) + ")");
  return nullptr;
}
Status* SetInterOpNumThreads(int*, int n) {
  logCall("SetInterOpNumThreads(" + std::to_string(n) + ")");
  return failWith("ignored failure");  // the binding ignores these results
}
Status* SetSessionGraphOptimizationLevel(int*, int n) {
  logCall("SetSessionGraphOptimizationLevel(" + std::to_string(n) + ")");
  return nullptr;
}
Status* CreateSession(void*, const char* path, int*, void** out) {
  logCall(std::string("CreateSession(") + path + ")");
  if (mode() == "longerror") return failWith(std::string(5000, 'x'));
  static int session;
  *out = &session;
  return nullptr;
}
void ReleaseSession(void*) { logCall("ReleaseSession"); }
Status* CreateTensorWithDataAsOrtValue(void*, float* data, size_t bytes, const int64_t* shape, size_t rank, int type,
                                       Value** out) {
  logCall("CreateTensor(" + std::to_string(bytes) + "," + std::to_string(rank) + "," + std::to_string(type) + ")");
  g_live++;
  auto* v = new Value;
  v->shape.assign(shape, shape + rank);
  v->data.assign(data, data + bytes / 4);  // the fake copies to look at it later
  *out = v;
  return nullptr;
}
Status* Run(void*, const void* runOpts, const char* const* inNames, const Value* const* in, size_t nIn,
            const char* const* outNames, size_t nOut, Value** out) {
  logCall(std::string("Run(") + (runOpts ? "opts" : "null") + "," + inNames[0] + "," + std::to_string(nIn) + "," +
          outNames[0] + "," + std::to_string(nOut) + ")");
  if (!in[0]->data.empty() && in[0]->data[0] == -1.0f) return failWith("fake run failure");
  g_live++;
  auto* v = new Value;
  const std::string m = mode();
  if (m == "rank0") v->shape = {};
  else if (m == "rank9") v->shape = {1, 1, 1, 1, 1, 1, 1, 1, 85};
  else if (m == "transposed") v->shape = {1, 85, 3549};
  else v->shape = {1, 3549, 85};
  if (m == "int8") v->type = 3;
  size_t n = 1;
  for (auto d : v->shape) n *= size_t(d);
  v->data.assign(v->shape.empty() ? 1 : n, 0.0f);
  *out = v;
  return nullptr;
}
void ReleaseValue(Value* v) {
  g_live--;
  delete v;
}
Status* GetTensorTypeAndShape(const Value* v, ShapeInfo** out) {
  g_live++;
  *out = new ShapeInfo{v->shape, v->type};
  return nullptr;
}
void ReleaseTensorTypeAndShapeInfo(ShapeInfo* s) {
  g_live--;
  delete s;
}
Status* GetDimensionsCount(const ShapeInfo* s, size_t* out) {
  *out = s->shape.size();
  return nullptr;
}
Status* GetDimensions(const ShapeInfo* s, int64_t* out, size_t n) {
  std::memcpy(out, s->shape.data(), n * sizeof(int64_t));
  return nullptr;
}
Status* GetTensorElementType(const ShapeInfo* s, int* out) {
  *out = s->type;
  return nullptr;
}
Status* AddSessionConfigEntry(void*, const char* key, const char* value) {
  logCall(std::string("AddSessionConfigEntry(") + key + "=" + value + ")");
  return nullptr;
}
Status* GetTensorMutableData(Value* v, void** out) {
  *out = v->data.data();
  return nullptr;
}

void* g_table[160];

const void* GetApi(uint32_t version) {
  logCall("GetApi(" + std::to_string(version) + ")");
  if (mode() == "old" && version >= 16) return nullptr;
  g_table[2] = reinterpret_cast<void*>(&GetErrorMessage);
  g_table[3] = reinterpret_cast<void*>(&CreateEnv);
  g_table[7] = reinterpret_cast<void*>(&CreateSession);
  g_table[9] = reinterpret_cast<void*>(&Run);
  g_table[10] = reinterpret_cast<void*>(&CreateSessionOptions);
  g_table[23] = reinterpret_cast<void*>(&SetSessionGraphOptimizationLevel);
  g_table[24] = reinterpret_cast<void*>(&SetIntraOpNumThreads);
  g_table[25] = reinterpret_cast<void*>(&SetInterOpNumThreads);
  g_table[49] = reinterpret_cast<void*>(&CreateTensorWithDataAsOrtValue);
  g_table[51] = reinterpret_cast<void*>(&GetTensorMutableData);
  g_table[60] = reinterpret_cast<void*>(&GetTensorElementType);
  g_table[61] = reinterpret_cast<void*>(&GetDimensionsCount);
  g_table[62] = reinterpret_cast<void*>(&GetDimensions);
  g_table[65] = reinterpret_cast<void*>(&GetTensorTypeAndShape);
  g_table[69] = reinterpret_cast<void*>(&CreateCpuMemoryInfo);
  g_table[93] = reinterpret_cast<void*>(&ReleaseStatus);
  g_table[95] = reinterpret_cast<void*>(&ReleaseSession);
  g_table[96] = reinterpret_cast<void*>(&ReleaseValue);
  g_table[99] = reinterpret_cast<void*>(&ReleaseTensorTypeAndShapeInfo);
  g_table[100] = reinterpret_cast<void*>(&ReleaseSessionOptions);
  g_table[130] = reinterpret_cast<void*>(&AddSessionConfigEntry);
  return g_table;
}
const char* GetVersionString() { return "fake"; }

struct ApiBase {
  const void* (*getApi)(uint32_t);
  const char* (*getVersion)();
} g_base{&GetApi, &GetVersionString};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) const ApiBase* OrtGetApiBase() {
  return mode() == "nullbase" ? nullptr : &g_base;
}
// For the tests: live temporaries and the call log.
__attribute__((visibility("default"))) int fake_ort_live() { return g_live; }
__attribute__((visibility("default"))) const char* fake_ort_log() { return g_log.c_str(); }
}
