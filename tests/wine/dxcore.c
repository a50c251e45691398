// Test stand-in for Windows' dxcore.dll, which Wine 8 lacks: ONNX Runtime
// asks it for the machine's graphics adapters when it starts, and without
// the library its delay-load stops the process. This one has no adapters to
// offer, so ONNX Runtime carries on with the CPU alone, as it does on a PC
// without a usable graphics card. Copied into the Wine prefix of
// scripts/wine-test.sh only; never shipped: Windows 10 has the real one.
#include <windows.h>

__declspec(dllexport) HRESULT WINAPI DXCoreCreateAdapterFactory(REFIID riid, void** factory) {
  if (factory) *factory = NULL;
  return E_NOINTERFACE;
}
