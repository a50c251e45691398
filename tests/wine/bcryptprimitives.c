// Test stand-in for Windows' bcryptprimitives.dll, which Wine 8 lacks: the
// room client library (Rust) takes its random bytes from ProcessPrng there.
// Copied into the Wine prefix of scripts/wine-test.sh only; never shipped:
// Windows 10 and newer have the real one.
#include <windows.h>
#include <ntsecapi.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x10000000 ? 0x10000000 : (ULONG)size;
    if (!RtlGenRandom(data, chunk)) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
