// Windows implementation of the platform layer (sys.h): children in one
// kill-on-close job object, CRT descriptors over the system's handles,
// pipes whose read end can be waited on, the program's own path,
// PATH/PATHEXT look-up and the browser.
//
// Locking: `spawnMu` keeps child creation one at a time (the handles made
// inheritable for one child are never seen by another). A Process's state
// has `mu` for the reaped mark, the exit state and the killed mark; the
// process handle itself is only closed when the state goes, so `kill` and
// `wait` may run at the same time.
#include "sys.h"

#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "files.h"
#include "random.h"
#include "thread_annotations.h"
#include "win_text.h"

namespace nb::sys {

namespace {

// The exit code TerminateProcess gives a child we kill; with the killed
// mark it reads as "signal: killed".
constexpr UINT kKilledExit = 137;
constexpr int kSigKill = 9;

// A CRT descriptor over `h`, which it then owns; -1 (and `h` closed) when
// the table is full.
int crtFd(HANDLE h, int flags) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

}  // namespace

// ---- descriptors ----------------------------------------------------------

// A pipe is a named pipe of its own (a name no one else is given, one
// instance, local clients only): its read end is opened for overlapped I/O,
// which an anonymous pipe's never is, so a wait for data is a wait on an
// event the system sets, not a look every few milliseconds. The write end,
// the one a child gets, is an ordinary handle. The C runtime's read() on the
// read end is a plain ReadFile, which the system completes on such a handle
// as on any other while no other I/O is pending on it: waitReadable leaves
// none behind.
Result<Pipe> makePipe() {
  // 1 MiB: whole frames arrive in few reads (the size is fixed here).
  constexpr DWORD kSize = 1 << 20;
  win::Handle r, w;
  for (int attempt = 0; attempt < 4 && !r; attempt++) {
    unsigned char rnd[12];
    secureRandom(rnd);
    std::string name = fmt::format("\\\\.\\pipe\\nadrel-bridge-{}-", ::GetCurrentProcessId());
    for (unsigned char b : rnd) name += fmt::format("{:02x}", b);
    const std::wstring wname = win::widen(name);
    r = win::Handle(::CreateNamedPipeW(wname.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       0, kSize, 0, nullptr));
    if (!r && ::GetLastError() != ERROR_ACCESS_DENIED && ::GetLastError() != ERROR_PIPE_BUSY)
      return fail(errorf("pipe: {}", win::lastErrorText()));
    if (!r) continue;  // the name was taken after all: another one
    w = win::Handle(::CreateFileW(wname.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!w) return fail(errorf("pipe: {}", win::lastErrorText()));
  }
  if (!r) return fail(errorf("pipe: no free pipe name: {}", win::lastErrorText()));
  int rfd = crtFd(r.release(), _O_RDONLY);
  int wfd = crtFd(w.release(), _O_WRONLY);
  if (rfd < 0 || wfd < 0) {
    if (rfd >= 0) ::_close(rfd);
    if (wfd >= 0) ::_close(wfd);
    return fail(Error::msg("pipe: too many open files"));
  }
  return Pipe{Fd(rfd), Fd(wfd)};
}

void widenPipe(int, size_t) {}

namespace {

// 1 when the pipe behind `h` has data or no writer left, 0 when it has
// neither, -1 (errno set) when it cannot be asked.
int peekPipe(HANDLE h) {
  DWORD avail = 0;
  if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
    // The writers are gone: the read sees the end.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 1;
    errno = EIO;
    return -1;
  }
  return avail > 0 ? 1 : 0;
}

// Whether `h` was opened for overlapped I/O (makePipe's read end), where an
// overlapped read of nothing can wait for the data.
bool overlappedHandle(HANDLE h) {
  // FILE_MODE_INFORMATION: either of the synchronous flags means the
  // handle's I/O is done one call at a time.
  using QueryFile = LONG(NTAPI*)(HANDLE, void*, void*, ULONG, int);
  static const auto query = reinterpret_cast<QueryFile>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  if (!query) return false;
  struct {
    union {
      LONG status;
      void* pointer;
    };
    ULONG_PTR information;
  } iosb{};
  ULONG mode = 0;
  constexpr int kFileModeInformation = 16;
  constexpr ULONG kSynchronous = 0x10 | 0x20;  // FILE_SYNCHRONOUS_IO_ALERT, _NONALERT
  if (query(h, &iosb, &mode, sizeof mode, kFileModeInformation) < 0) return false;
  return (mode & kSynchronous) == 0;
}

}  // namespace

int waitReadable(int fd, std::chrono::milliseconds wait) {
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  if (int r = peekPipe(h); r != 0 || wait.count() <= 0) return r;
  if (!overlappedHandle(h)) {
    // A pipe made elsewhere (an anonymous one cannot be waited on): look,
    // then sleep a little.
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      ::Sleep(DWORD(std::min<long long>(left.count(), 5)));
      if (int r = peekPipe(h); r != 0) return r;
    }
  }
  // A read of no bytes completes once there is data or no writer; it takes
  // nothing out of the pipe.
  win::Handle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done) {
    errno = ENOMEM;
    return -1;
  }
  OVERLAPPED ov{};
  ov.hEvent = done.get();
  char none = 0;
  DWORD got = 0;
  if (::ReadFile(h, &none, 0, nullptr, &ov)) return 1;
  DWORD e = ::GetLastError();
  if (e == ERROR_BROKEN_PIPE) return 1;
  if (e != ERROR_IO_PENDING) {
    errno = EIO;
    return -1;
  }
  const DWORD ms = DWORD(std::min<long long>(wait.count(), INFINITE - 1));
  if (::WaitForSingleObject(done.get(), ms) != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
  // Completed, or cancelled: either way nothing is pending when this returns.
  if (::GetOverlappedResult(h, &ov, &got, TRUE)) return 1;
  e = ::GetLastError();
  if (e == ERROR_OPERATION_ABORTED) return 0;
  if (e == ERROR_BROKEN_PIPE) return 1;
  errno = EIO;
  return -1;
}

// ---- private input ----------------------------------------------------------

const std::string_view kPrivateInputName = "<private input>";

namespace {
constexpr std::string_view kPrefix = "nadrel-input-";
}  // namespace

Result<PrivateInput> PrivateInput::make(std::string_view content) {
  wchar_t dir[MAX_PATH + 1];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return fail(errorf("private input: no temporary folder: {}", win::lastErrorText()));
  std::wstring wdir(dir, n);
  while (!wdir.empty() && (wdir.back() == L'\\' || wdir.back() == L'/')) wdir.pop_back();
  const std::string folder = win::narrow(wdir);
  // What a bridge killed before its child ended left behind.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::path(wdir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = pathText(it->path().filename());
    if (name.starts_with(kPrefix) && name.ends_with(".txt")) removeUnheldFile(pathText(it->path()), std::chrono::seconds(10));
  }
  auto f = createHeldFile(folder, kPrefix, ".txt");
  if (!f) return fail(Error::wrapPrefix("private input: ", f.error()));
  PrivateInput in;
  in.name_ = std::move(f->path);
  in.hold_ = std::move(f->fd);
  if (!writeAll(in.hold_.get(), content))
    return fail(errorf("private input: {}", std::strerror(errno)));  // `in` removes the file
  return in;
}

void PrivateInput::remove() {
  if (name_.empty()) return;
  // Held open by us and shared for removal: gone once the hold closes.
  removeFile(name_);
  hold_.reset();
  name_.clear();
}

// ---- errors ---------------------------------------------------------------

std::string ExitState::text() const {
  if (signaled) return signal == kSigKill ? "signal: killed" : fmt::format("signal: signal {}", signal);
  return fmt::format("exit status {}", static_cast<unsigned>(code));
}

// ---- paths ----------------------------------------------------------------

const std::string_view kProgramSuffix = ".exe";

std::filesystem::path executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

int logicalProcessors() {
  DWORD_PTR proc = 0, sys = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &proc, &sys) && proc != 0) {
    int n = 0;
    for (; proc; proc &= proc - 1) n++;
    return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

bool isFile(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> splitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// `p` itself when it names a file and has an extension; else the first of
// p + each PATHEXT extension that names a file.
std::optional<std::string> withExtension(const std::string& p) {
  const std::filesystem::path fp(win::widen(p));
  if (fp.has_extension() && isFile(fp.wstring())) return p;
  std::string exts = getEnv("PATHEXT").value_or("");
  if (exts.empty()) exts = ".COM;.EXE;.BAT;.CMD";
  for (const auto& e : splitList(exts, ';')) {
    if (e.empty()) continue;
    std::string cand = p + e;
    if (isFile(win::widen(cand))) return cand;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> lookPath(std::string_view name, std::string_view pathEnv) {
  if (name.empty()) return std::nullopt;
  if (name.find_first_of("/\\:") != std::string_view::npos) return withExtension(std::string(name));
  for (auto& dir : splitList(pathEnv, ';')) {
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    std::string base = dir.empty() ? "." : dir;
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    if (auto p = withExtension(base + std::string(name))) return p;
  }
  return std::nullopt;
}

std::optional<std::string> lookPath(std::string_view name) {
  return lookPath(name, getEnv("PATH").value_or(""));
}

// ---- children -------------------------------------------------------------

namespace {

// One argument quoted for CommandLineToArgvW and the C runtime's parser.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (size_t i = 0;; i++) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      i++;
      slashes++;
    }
    if (i == arg.size()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd.append(slashes * 2 + 1, L'\\');
    } else {
      cmd.append(slashes, L'\\');
    }
    cmd += arg[i];
  }
  cmd += L'"';
}

// The process-wide job object: created on first use, never closed (the
// system closes it when the bridge ends, and then kills every child).
HANDLE childJob() {
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (!j) return HANDLE(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      ::CloseHandle(j);
      return HANDLE(nullptr);
    }
    return j;
  }();
  return job;
}

std::mutex& spawnMu() {
  static std::mutex mu;
  return mu;
}

// An inheritable copy of the handle behind CRT descriptor `fd`, or of the
// null device when `fd` is -1.
win::Handle inheritable(int fd) {
  if (fd < 0) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return win::Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                     OPEN_EXISTING, 0, nullptr));
  }
  HANDLE src = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  HANDLE dup = nullptr;
  if (src == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), src, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return {};
  return win::Handle(dup);
}

// The attribute list that limits inheritance to `handles`.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    ok_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      ok_ = false;
  }
  ~HandleList() {
    if (!buf_.empty()) ::DeleteProcThreadAttributeList(get());
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data()); }
  bool ok() const { return ok_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  bool ok_ = false;
};

}  // namespace

struct Process::State {
  win::Handle process;
  DWORD pid = 0;
  mutable Mutex mu;
  bool reaped NB_GUARDED_BY(mu) = false;
  bool killed NB_GUARDED_BY(mu) = false;
  ExitState exit NB_GUARDED_BY(mu);
};

Result<Process> Process::start(const Options& opt) {
  auto path = lookPath(opt.program);
  if (!path) return fail(execNotFound(opt.program));
  if (opt.fd3 >= 0) return fail(errorf("fork/exec {}: a fourth descriptor cannot be handed over here", opt.program));
  std::wstring cmd;
  appendQuoted(cmd, win::widen(opt.program));
  for (const auto& a : opt.args) {
    cmd += L' ';
    appendQuoted(cmd, win::widen(a));
  }
  const std::wstring app = win::widen(*path);

  std::lock_guard lk(spawnMu());
  win::Handle in = inheritable(-1), out = inheritable(opt.stdoutFd), err = inheritable(opt.stderrFd);
  if (!in || !out || !err) return fail(errorf("fork/exec {}: {}", opt.program, win::lastErrorText()));
  std::vector<HANDLE> handles{in.get(), out.get()};
  if (err.get() != out.get()) handles.push_back(err.get());
  HandleList list(handles);
  if (!list.ok()) return fail(errorf("fork/exec {}: {}", opt.program, win::lastErrorText()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = list.get();
  PROCESS_INFORMATION pi{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                        &pi)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return fail(execNotFound(opt.program));
    if (e == ERROR_ACCESS_DENIED) return fail(execRefused(opt.program));
    return fail(errorf("fork/exec {}: {}", opt.program, win::errorText(e)));
  }
  win::Handle process(pi.hProcess), thread(pi.hThread);
  // In the job before it runs a single instruction: it cannot outlive us.
  HANDLE job = childJob();
  if (!job || !::AssignProcessToJobObject(job, process.get())) {
    std::string why = job ? win::lastErrorText() : "no job object";
    ::TerminateProcess(process.get(), kKilledExit);
    ::WaitForSingleObject(process.get(), INFINITE);
    return fail(errorf("fork/exec {}: {}", opt.program, why));
  }
  ::ResumeThread(thread.get());
  Process p;
  p.s_ = std::make_shared<State>();
  p.s_->process = std::move(process);
  p.s_->pid = pi.dwProcessId;
  return p;
}

int Process::pid() const { return s_ ? int(s_->pid) : -1; }

void Process::kill() const {
  if (!s_) return;
  MutexLock lk(s_->mu);
  if (s_->reaped) return;
  s_->killed = true;
  ::TerminateProcess(s_->process.get(), kKilledExit);
}

bool Process::reaped() const {
  if (!s_) return false;
  MutexLock lk(s_->mu);
  return s_->reaped;
}

ExitState Process::wait() const {
  if (!s_) return ExitState{.code = -1};
  ::WaitForSingleObject(s_->process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(s_->process.get(), &code)) code = DWORD(-1);
  MutexLock lk(s_->mu);
  if (!s_->reaped) {
    if (s_->killed && code == kKilledExit)
      s_->exit = ExitState{.signaled = true, .signal = kSigKill};
    else
      s_->exit = ExitState{.code = int(code)};
    s_->reaped = true;
  }
  return s_->exit;
}

// ---- browser --------------------------------------------------------------

void openBrowser(const std::string& address) {
  wchar_t sysDir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(sysDir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring app = std::wstring(sysDir, n) + L"\\rundll32.exe";
  std::wstring cmd = L"rundll32.exe url.dll,FileProtocolHandler ";
  appendQuoted(cmd, win::widen(address));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Not in the job: the browser it starts outlives the bridge. Nothing is
  // inherited, nothing is waited for.
  if (::CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

std::vector<std::string> programArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!w) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(win::narrow(w[i]));
  ::LocalFree(w);
  return out;
}

std::optional<std::string> getEnv(const char* name) {
  const std::wstring wname = win::widen(name);
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return win::narrow(v);
}

void useUTF8Console() { ::SetConsoleOutputCP(CP_UTF8); }

void nameThisThread(const char* name) {
  // Windows 10 1607 and later; looked up so older systems still start.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(::GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace nb::sys
