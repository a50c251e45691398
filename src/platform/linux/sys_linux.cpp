// Linux implementation of the platform layer (sys.h).
//
// Children are forked by one spawner thread that is created on first use and
// never ends before the process does. The child sets PR_SET_PDEATHSIG to
// SIGKILL before it runs the program; the kernel sends that signal when the
// thread that forked the child ends, and because that thread lives exactly
// as long as the process, every child is killed when the bridge ends, by any
// means. A child that finds its parent already gone (getppid() changed
// between fork and prctl) exits at once.
//
// The child is created vfork-style (clone with CLONE_VM | CLONE_VFORK on a
// stack of its own, as posix_spawn does; plain fork in sanitizer builds), so
// starting ffmpeg costs the same however much memory the detector holds. It
// runs only system calls between clone and exec: everything it needs
// (argument and environment vectors, descriptors) is prepared before. Exec
// failures come back through a close-on-exec pipe as the errno value.
//
// Locking: the spawner's mutex guards its queue and the requests' `done`
// marks, never held while it forks. A Process's state has two: `waitMu`,
// taken first, lets one waiter at a time block in waitid; `mu` guards the
// reaped mark and the exit state, and is held by kill so the pid stays ours.
#include "sys.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <string.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "thread_annotations.h"

extern char** environ;

namespace nb::sys {

// ---- descriptors ----------------------------------------------------------

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", strerror(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

void widenPipe(int fd, size_t bytes) { ::fcntl(fd, F_SETPIPE_SZ, int(std::min<size_t>(bytes, 1 << 20))); }

int waitReadable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, int(std::clamp<long long>(wait.count(), 0, INT32_MAX)));
  if (r < 0 && errno == EINTR) return 0;
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// ---- private input ----------------------------------------------------------

const std::string_view kPrivateInputName = "/dev/fd/3";

Result<PrivateInput> PrivateInput::make(std::string_view content) {
  Fd fd(::memfd_create("nadrel-private", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return fail(errorf("private input: {}", strerror(errno)));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errorf("private input: {}", strerror(n < 0 ? errno : ENOSPC)));
    done += size_t(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
    return fail(errorf("private input: {}", strerror(errno)));
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(errorf("private input: {}", strerror(errno)));
  PrivateInput in;
  in.fd_ = std::move(fd);
  in.name_ = std::string(kPrivateInputName);
  return in;
}

// Nothing on disk: the memory goes with the last descriptor.
void PrivateInput::remove() {}

// ---- errors ---------------------------------------------------------------

namespace {

// Go-style signal names: "killed", "terminated", "segmentation fault".
std::string signalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (!d) return fmt::format("signal {}", sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::string ExitState::text() const {
  if (signaled) return "signal: " + signalName(signal);
  return fmt::format("exit status {}", code);
}

// ---- paths ----------------------------------------------------------------

const std::string_view kProgramSuffix = "";

std::filesystem::path executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

int logicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
bool isExecutableFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> lookPath(std::string_view name, std::string_view pathEnv) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutableFile(p)) return p;
    return std::nullopt;
  }
  size_t start = 0;
  for (;;) {
    size_t end = pathEnv.find(':', start);
    std::string_view dir = pathEnv.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string cand = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (isExecutableFile(cand)) return cand;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> lookPath(std::string_view name) {
  const char* p = std::getenv("PATH");
  return lookPath(name, p ? p : "/usr/local/bin:/usr/bin:/bin");
}

// ---- the spawner ----------------------------------------------------------

namespace {

struct SpawnRequest {
  // Prepared by the caller before the request is queued.
  std::string path;  // resolved program path
  std::vector<std::string> argv;
  int stdoutFd = -1;
  int stderrFd = -1;
  int fd3 = -1;
  bool dieWithParent = true;
  // Filled in by the spawner.
  bool done = false;
  pid_t pid = -1;
  int err = 0;        // errno of the failure
  bool forkFailed = false;
};

struct ChildArgs {
  const char* path;
  char** argv;
  char** envp;
  int in, out, err;  // become 0, 1, 2 (all >= 4 here)
  int fd3;           // becomes 3 when >= 0 (>= 4 here)
  int errPipe;       // close-on-exec; gets errno when exec fails
  pid_t parent;
  bool dieWithParent;
  int maxFd;
};

[[noreturn]] void childFail(const ChildArgs& a) {
  int e = errno;
  (void)!::write(a.errPipe, &e, sizeof e);
  ::_exit(127);
}

// The child between fork/clone and exec. It may share our memory (clone
// with CLONE_VM): it runs only system calls, touches nothing but its own
// stack and `a`, and never returns.
[[noreturn]] void childRun(const ChildArgs& a) {
  if (a.dieWithParent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail(a);
    // The parent died before the line above: nobody will kill us.
    if (::getppid() != a.parent) ::_exit(127);
  } else {
    // A helper that must outlive us (the browser): its own session, and an
    // intermediate child that exits at once, so that init reaps the helper.
    ::setsid();
    pid_t g = ::_Fork();  // no fork handlers: we are a child of a threaded process
    if (g < 0) childFail(a);
    if (g > 0) ::_exit(0);
  }
  // Default signal handling, then nothing blocked (the spawner thread
  // blocks everything; the program must not inherit that).
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; s++)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(a.in, 0) < 0 || ::dup2(a.out, 1) < 0 || ::dup2(a.err, 2) < 0) childFail(a);
  // Nothing else of ours reaches the program.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < a.maxFd; fd++) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // Except the one handed over (dup2 clears close-on-exec on the copy).
  if (a.fd3 >= 0 && ::dup2(a.fd3, 3) < 0) childFail(a);
  ::execve(a.path, a.argv, a.envp);
  childFail(a);
}

int childMain(void* p) { childRun(*static_cast<const ChildArgs*>(p)); }

// Sanitizer runtimes keep per-thread state that a child sharing our memory
// would scribble on through their interceptors; those builds copy instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSharedMemoryChild = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSharedMemoryChild = false;
#else
constexpr bool kSharedMemoryChild = true;
#endif
#else
constexpr bool kSharedMemoryChild = true;
#endif

constexpr size_t kChildStack = 64 * 1024;

class Spawner {
 public:
  static Spawner& get() {
    // Never destroyed: the thread must outlive every child it forked.
    static Spawner* s = new Spawner();
    return *s;
  }

  void run(SpawnRequest& r) {
    UniqueLock lk(mu_);
    queue_.push_back(&r);
    cv_.notify_all();
    doneCv_.wait(lk.native(), [&] { return r.done; });
  }

 private:
  Spawner() {
    // The thread first: when it cannot be made, nothing below is left
    // behind. It only waits for requests, which come after this constructor.
    thread_ = std::thread([this] { loop(); });
    nullFd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // Only the spawner thread forks, one child at a time: one stack serves.
    childStack_ = static_cast<char*>(
        ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0));
    struct rlimit rl;
    maxFd_ = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) ? int(rl.rlim_cur) : 65536;
  }

  void loop() {
    // Process-directed signals are for the other threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    UniqueLock lk(mu_);
    for (;;) {
      cv_.wait(lk.native(), [&]() NB_REQUIRES(mu_) { return !queue_.empty(); });
      SpawnRequest* r = queue_.front();
      queue_.pop_front();
      lk.unlock();
      spawn(*r);
      lk.lock();
      r->done = true;
      doneCv_.notify_all();
    }
  }

  // Descriptor `fd` (or /dev/null when -1) duplicated to a number >= 4, so
  // that dup2 onto 0..3 in the child always copies and clears close-on-exec.
  int high(int fd) {
    int src = fd >= 0 ? fd : nullFd_;
    return ::fcntl(src, F_DUPFD_CLOEXEC, 4);
  }

  void spawn(SpawnRequest& r) {
    std::vector<char*> argv;
    argv.reserve(r.argv.size() + 1);
    for (auto& a : r.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    char** envp = environ;

    Fd in(high(-1)), out(high(r.stdoutFd)), err(high(r.stderrFd));
    Fd fd3(r.fd3 >= 0 ? ::fcntl(r.fd3, F_DUPFD_CLOEXEC, 4) : -1);
    int errPipe[2] = {-1, -1};
    if (!in || !out || !err || (r.fd3 >= 0 && !fd3) || ::pipe2(errPipe, O_CLOEXEC) != 0) {
      r.err = errno ? errno : EMFILE;
      r.forkFailed = true;
      return;
    }
    Fd errRead(errPipe[0]), errWrite(errPipe[1]);
    ChildArgs ca{r.path.c_str(), argv.data(), envp, in.get(), out.get(), err.get(),
                 fd3.get(), errWrite.get(), ::getpid(), r.dieWithParent, maxFd_};
    const bool dieWithParent = r.dieWithParent;

    pid_t pid;
    if (kSharedMemoryChild && dieWithParent && childStack_ != MAP_FAILED) {
      // vfork-style: no copy of our address space (cheap however large the
      // bridge has grown, and no copy-on-write faults in our threads
      // afterwards); we are suspended until the child has exec'd or exited.
      pid = ::clone(childMain, childStack_ + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &ca);
    } else {
      pid = ::fork();
      if (pid == 0) childMain(&ca);
    }
    int forkErr = errno;
    // Our copies go now: the child's exec (or exit) must be the last
    // holder of the error pipe's write end for the read below to end.
    in.reset();
    out.reset();
    err.reset();
    fd3.reset();
    errWrite.reset();
    if (pid < 0) {
      r.err = forkErr;
      r.forkFailed = true;
      return;
    }
    int childErr = 0;
    ssize_t n;
    do {
      n = ::read(errRead.get(), &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    errRead.reset();
    if (!dieWithParent) {
      // The intermediate child exits at once.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      r.pid = -1;
      r.err = n == sizeof childErr ? childErr : 0;
      return;
    }
    if (n == sizeof childErr) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      r.err = childErr;
      return;
    }
    r.pid = pid;
  }

  Mutex mu_;
  std::condition_variable cv_, doneCv_;
  std::deque<SpawnRequest*> queue_ NB_GUARDED_BY(mu_);
  int nullFd_ = -1;
  char* childStack_ = nullptr;
  int maxFd_ = 65536;
  std::thread thread_;  // never joined: lives as long as the process
};

}  // namespace

// ---- Process --------------------------------------------------------------

struct Process::State {
  pid_t pid = -1;
  Mutex waitMu NB_ACQUIRED_BEFORE(mu);  // one waiter at a time blocks in waitid
  mutable Mutex mu;  // guards reaped/exit; kill holds it so the pid stays ours
  bool reaped NB_GUARDED_BY(mu) = false;
  ExitState exit NB_GUARDED_BY(mu);
};

Result<Process> Process::start(const Options& opt) {
  SpawnRequest r;
  if (auto p = lookPath(opt.program)) {
    r.path = *p;
  } else {
    return fail(execNotFound(opt.program));
  }
  r.argv.reserve(opt.args.size() + 1);
  r.argv.push_back(opt.program);
  for (auto& a : opt.args) r.argv.push_back(a);
  r.stdoutFd = opt.stdoutFd;
  r.stderrFd = opt.stderrFd;
  r.fd3 = opt.fd3;
  // The spawner's thread is made on first use; a system with no thread to
  // spare fails this start (the next one tries again), it does not end the
  // program.
  Spawner* spawner = nullptr;
  try {
    spawner = &Spawner::get();
  } catch (const std::exception& e) {
    return fail(errorf("fork/exec {}: no spawner thread: {}", opt.program, e.what()));
  }
  spawner->run(r);
  if (r.forkFailed) return fail(errorf("fork/exec {}: {}", opt.program, strerror(r.err)));
  if (r.err == ENOENT || r.err == ENOTDIR) return fail(execNotFound(opt.program));
  // There, but not to be run by us (a script's interpreter without the
  // execute bit, a folder mounted noexec): no usable program either.
  if (r.err == EACCES)
    return fail(execRefused(opt.program));
  if (r.err != 0) return fail(errorf("fork/exec {}: {}", opt.program, strerror(r.err)));
  Process p;
  if (r.pid > 0) {
    p.s_ = std::make_shared<State>();
    p.s_->pid = r.pid;
  }
  return p;
}

int Process::pid() const { return s_ ? s_->pid : -1; }

void Process::kill() const {
  if (!s_) return;
  MutexLock lk(s_->mu);
  if (!s_->reaped) ::kill(s_->pid, SIGKILL);
}

bool Process::reaped() const {
  if (!s_) return false;
  MutexLock lk(s_->mu);
  return s_->reaped;
}

ExitState Process::wait() const {
  if (!s_) return ExitState{.code = -1};
  MutexLock wl(s_->waitMu);
  {
    MutexLock lk(s_->mu);
    if (s_->reaped) return s_->exit;
  }
  // Wait for the exit without reaping, so kill() can never hit a reused pid.
  siginfo_t si;
  for (;;) {
    memset(&si, 0, sizeof si);
    if (::waitid(P_PID, id_t(s_->pid), &si, WEXITED | WNOWAIT) == 0 || errno != EINTR) break;
  }
  MutexLock lk(s_->mu);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(s_->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == s_->pid) {
    if (WIFSIGNALED(status))
      s_->exit = ExitState{.signaled = true, .signal = WTERMSIG(status)};
    else
      s_->exit = ExitState{.code = WEXITSTATUS(status)};
  } else {
    s_->exit = ExitState{.code = -1};  // reaped elsewhere (SIGCHLD ignored)
  }
  s_->reaped = true;
  return s_->exit;
}

// ---- browser --------------------------------------------------------------

void openBrowser(const std::string& address) {
  auto p = lookPath("xdg-open");
  if (!p) return;
  SpawnRequest r;
  r.path = *p;
  r.argv = {"xdg-open", address};
  r.dieWithParent = false;
  Spawner::get().run(r);
}

std::vector<std::string> programArgs(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

void useUTF8Console() {}

void nameThisThread(const char* name) { ::prctl(PR_SET_NAME, name, 0, 0, 0); }

}  // namespace nb::sys
