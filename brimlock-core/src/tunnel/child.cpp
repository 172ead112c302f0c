// Child processes that never outlive us: spawning through one long-lived
// forking thread, the handle that kills on drop, and the registry shutdown kills.
#include "tunnel_internal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "brimlock/log.hpp"

extern char** environ;

namespace brimlock::tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The operating system's text for an errno.
Error os_error(int err) {
  char buf[256];
  return Error(std::string(strerror_r(err, buf, sizeof buf)));
}

namespace {

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor to 3 or above, so dup2 onto 0..2 in the child never
// clobbers it (our own standard streams may be closed).
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// ---------------------------------------------------------------------------
// The forking thread.
//
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not
// the process. Runtime workers and pool threads come and go, so every fork
// happens on one thread that is never stopped. It is leaked on purpose: it
// must outlive static destructors.

class ForkThread {
 public:
  static ForkThread* get() {
    static ForkThread* instance = [] () -> ForkThread* {
      auto* t = new ForkThread;
      try {
        std::thread([t] { t->loop(); }).detach();
      } catch (...) {
        delete t;
        return nullptr;
      }
      return t;
    }();
    return instance;
  }

  // Runs fork_fn on the forking thread and returns its result.
  pid_t run(std::function<pid_t()> fork_fn) {
    std::packaged_task<pid_t()> job(std::move(fork_fn));
    auto fut = job.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  void loop() {
    for (;;) {
      std::packaged_task<pid_t()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<pid_t()>> jobs_;
};

// What the child reports back on the status pipe before exec.
struct ChildReport {
  char tag;  // 'J': the death signal could not be set; 'E': exec failed
  int err;
};

void report(int fd, char tag, int err) {
  ChildReport r{tag, err};
  ssize_t n;
  do {
    n = ::write(fd, &r, sizeof r);
  } while (n < 0 && errno == EINTR);
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void child_after_fork(const char* path, char* const* argv, char* const* envp,
                                   int null_fd, int err_fd, int status_fd, bool deathsig,
                                   pid_t parent) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals stay ignored across exec; give the child the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    sigaction(sig, &dfl, nullptr);
  }

  // Own process group: killing the group reaches whatever the program starts.
  setpgid(0, 0);

  if (deathsig) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
      report(status_fd, 'J', errno);
    } else if (getppid() != parent) {
      // We died between fork and prctl.
      _exit(127);
    }
  }

  if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(err_fd >= 0 ? err_fd : null_fd, 2) < 0) {
    report(status_fd, 'E', errno);
    _exit(127);
  }
  // Inherit nothing else of ours: every descriptor above 2 goes, except the
  // status pipe (close-on-exec, it closes by itself when exec succeeds).
  auto close_span = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::syscall(SYS_close_range, lo, hi, 0) != 0) {
      unsigned cap = hi == ~0u ? 65536u : hi;
      for (unsigned fd = lo; fd <= cap; ++fd) ::close(static_cast<int>(fd));
    }
  };
  close_span(3, static_cast<unsigned>(status_fd) - 1);
  close_span(static_cast<unsigned>(status_fd) + 1, ~0u);

  execve(path, argv, envp);
  report(status_fd, 'E', errno);
  _exit(127);
}

// PATH lookup for a program name without a '/', done before fork.
std::optional<std::string> resolve_program(const fs::path& program) {
  std::string p = program.string();
  if (p.find('/') != std::string::npos) return p;
  if (p.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + p;
      if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChildProcess

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      job_error_(o.job_error_),
      kill_on_drop_(o.kill_on_drop_),
      exited_(o.exited_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    job_error_ = o.job_error_;
    kill_on_drop_ = o.kill_on_drop_;
    exited_ = o.exited_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(stderr_fd_);
  if (pid_ <= 0) return;
  if (kill_on_drop_) {
    kill();
    // SIGKILL cannot be caught; the process is gone or about to be.
    siginfo_t si{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &si, WEXITED) < 0 && errno == EINTR) {
    }
  } else {
    // Reap it if it has ended; a still running child is left to run.
    siginfo_t si{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &si, WEXITED | WNOHANG);
  }
  close_fd(pidfd_);
  pid_ = -1;
}

int ChildProcess::take_stderr() { return std::exchange(stderr_fd_, -1); }

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  sys_pidfd_send_signal(pidfd_, SIGKILL);
  // Not reaped yet, so the group id cannot belong to anyone else.
  if (::getpgid(pid_) == pid_) ::kill(-pid_, SIGKILL);
}

rt::Task<std::optional<int>> ChildProcess::wait() {
  if (pid_ <= 0) co_return std::nullopt;
  if (!exited_) {
    auto ex = co_await asio::this_coro::executor;
    // A descriptor of its own, not a dup: the reactor makes what it watches
    // non-blocking, and pidfd_'s waits (here and in release) must block.
    // Not reaped yet, so the pid is still this child.
    int fd = sys_pidfd_open(pid_);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category());
    asio::posix::stream_descriptor sd(ex, fd);
    for (;;) {
      co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      // A readiness report can be stale (the reactor reuses its records):
      // the child itself says whether it has ended.
      siginfo_t si{};
      if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &si, WEXITED | WNOWAIT | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (si.si_pid != 0) break;
    }
    exited_ = true;
  }
  siginfo_t si{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &si, WEXITED | WNOWAIT) != 0) co_return std::nullopt;
  if (si.si_code == CLD_EXITED) co_return si.si_status;
  co_return std::nullopt;
}

Result<ChildProcess> spawn_child(const SpawnOptions& opts) {
  auto resolved = resolve_program(opts.program);
  if (!resolved) return os_error(ENOENT);

  // Everything the child needs is built here: after fork only syscalls.
  std::vector<std::string> arg_store;
  arg_store.push_back(opts.program.string());
  for (auto& a : opts.args) arg_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = kv.substr(0, eq);
    bool replaced = std::any_of(opts.env.begin(), opts.env.end(),
                                [&](const auto& p) { return p.first == name; });
    if (!replaced) env_store.emplace_back(kv);
  }
  for (auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int null_fd = above_stdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd < 0) return os_error(errno);
  int err_pipe[2] = {-1, -1};
  if (opts.capture_stderr) {
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(null_fd);
      return os_error(e);
    }
    err_pipe[0] = above_stdio(err_pipe[0]);
    err_pipe[1] = above_stdio(err_pipe[1]);
  }
  int status_pipe[2] = {-1, -1};
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(null_fd);
    close_fd(err_pipe[0]);
    close_fd(err_pipe[1]);
    return os_error(e);
  }
  status_pipe[0] = above_stdio(status_pipe[0]);
  status_pipe[1] = above_stdio(status_pipe[1]);

  const char* path = resolved->c_str();
  char* const* av = argv.data();
  char* const* ev = envp.data();
  int err_w = err_pipe[1];
  int status_w = status_pipe[1];
  pid_t parent = ::getpid();

  ForkThread* fork_thread = ForkThread::get();
  bool deathsig = fork_thread != nullptr;
  auto do_fork = [=]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) child_after_fork(path, av, ev, null_fd, err_w, status_w, deathsig, parent);
    return pid < 0 ? -errno : pid;
  };
  pid_t pid = fork_thread ? fork_thread->run(do_fork) : do_fork();

  ::close(null_fd);
  close_fd(err_pipe[1]);
  close_fd(status_pipe[1]);
  if (pid < 0) {
    close_fd(err_pipe[0]);
    close_fd(status_pipe[0]);
    return os_error(-pid);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = sys_pidfd_open(pid);
  child.stderr_fd_ = err_pipe[0];
  child.kill_on_drop_ = opts.kill_on_drop;
  child.job_error_ = deathsig ? 0 : ECHILD;
  if (child.pidfd_ < 0) {
    // Without a pidfd the child cannot be watched safely: end it now.
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    child.pid_ = -1;
    close_fd(status_pipe[0]);
    return os_error(e);
  }

  // The status pipe closes on exec; until then the child may report.
  int exec_errno = 0;
  for (;;) {
    ChildReport r{};
    ssize_t n = ::read(status_pipe[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.tag == 'J') child.job_error_ = r.err;
    if (r.tag == 'E') exec_errno = r.err;
  }
  close_fd(status_pipe[0]);
  if (exec_errno) {
    child.release();  // reaps it
    return os_error(exec_errno);
  }
  return child;
}

// ---------------------------------------------------------------------------
// Registry

namespace {
std::mutex& registry_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<std::uint32_t>& registry() {
  static std::vector<std::uint32_t> ids;
  return ids;
}
}  // namespace

std::uint32_t register_child_pid(std::uint32_t pid) {
  std::lock_guard lock(registry_mu());
  registry().push_back(pid);
  return pid;
}

void unregister_child_pid(std::uint32_t pid) {
  std::lock_guard lock(registry_mu());
  std::erase(registry(), pid);
}

std::vector<std::uint32_t> registered_child_pids() {
  std::lock_guard lock(registry_mu());
  return registry();
}

void kill_registered_children() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(registry_mu());
    ids.swap(registry());
  }
  for (auto id : ids) {
    // A registered id is a child of ours that its handle has not reaped yet,
    // so neither the id nor its group can have been reused.
    auto pid = static_cast<pid_t>(id);
    int fd = sys_pidfd_open(pid);
    if (fd < 0) continue;
    sys_pidfd_send_signal(fd, SIGKILL);
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::close(fd);
  }
}

void assign_to_job(const ChildProcess& child) {
  if (child.valid() && child.job_error() == 0) return;
  int err = child.valid() ? child.job_error() : ESRCH;
  log::warn(kTarget, "cloudflared 没能放进 Job, brimlock 被强杀时它会残留",
            {{"error", std::to_string(err)}});
}

}  // namespace brimlock::tunnel
