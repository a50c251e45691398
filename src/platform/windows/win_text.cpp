/*
 * Each conversion calls the system twice, to measure and then to fill a string of that size; error
 * messages arrive as UTF-16 and go through narrow.
 */
#include "win_text.h"

#include <fmt/format.h>

namespace nb::win {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The length is passed explicitly, so n counts no terminating null; 0 means failure and gives an
  // empty string.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring out(size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, s.data(), int(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer and stores its address in buf, hence the cast; inserts stay
  // unexpanded, as no arguments are passed.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s;
  if (n > 0 && buf) s = narrow(std::wstring_view(buf, n));
  // Freed only after narrow has copied the text.
  if (buf) ::LocalFree(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  // With no message text left, code 1234 gives "error 1234".
  if (s.empty()) return fmt::format("error {}", code);
  if (s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string lastErrorText() { return errorText(::GetLastError()); }

}  // namespace nb::win
