/*
 * Starts and supervises a child process that opens a public tunnel to a local port, and publishes
 * its progress through a shared, lock-guarded state cell. spawn_child forks on one long-lived
 * thread. The child gets a death signal, its own process group and only the wanted descriptors,
 * and it reports failures before exec over a close-on-exec status pipe; ChildProcess then owns the
 * pid and its pidfd. start_tunnel spawns run_tunnel, which locates the program or downloads it
 * with a SHA-256 check, then runs up to three attempts. Each attempt reads the child's stderr line
 * by line to move the state from starting to connecting to ready. A global registry of live child
 * ids lets kill_registered_children end them all at once.
 */
#include "brimlock/tunnel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <openssl/evp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>

#include "brimlock/hex.hpp"
#include "brimlock/host.hpp"
#include "brimlock/http.hpp"
#include "brimlock/log.hpp"
#include "brimlock/net.hpp"
#include "brimlock/net/http.hpp"
#include "brimlock/utf8.hpp"

// spawn_child copies the child's environment from here, dropping every name that the options
// override.
extern char** environ;

namespace brimlock::tunnel {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "brimlock_core::tunnel";

// pidfd_open is called through syscall; the result is a descriptor that refers to this one
// process, or -1 with errno set.
int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig) {
  // Signalling through the pidfd reaches exactly the process it was opened for, even if the
  // numeric pid were later reused.
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The operating system's text for an errno.
Error os_error(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer to the text, which may not be buf, so its return value is
  // used. The std::string construction only compiles for that variant.
  return Error(std::string(strerror_r(err, buf, sizeof buf)));
}

// Taking the descriptor by reference and setting it to -1 makes a second call harmless.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Moves a descriptor to 3 or above, so dup2 onto 0..2 in the child never
// clobbers it (our own standard streams may be closed).
int above_stdio(int fd) {
  // Descriptors of 3 and above, and a failed open's -1, pass through unchanged.
  if (fd < 0 || fd > 2) return fd;
  // If this dup fails, moved is -1 and the original is still closed, so the caller sees a plain
  // failure.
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
  // The instance is built once, by a thread-safe static initialiser. It is nullptr when the thread
  // could not start, and spawn_child then forks on the calling thread without a death signal.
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
    // The packaged_task carries either the pid or a thrown exception back through the future.
    std::packaged_task<pid_t()> job(std::move(fork_fn));
    auto fut = job.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    // Blocks the caller until the forking thread has run the job, so any pointers captured by
    // fork_fn stay valid for the whole fork.
    return fut.get();
  }

 private:
  // This loop never returns, and jobs run one at a time in the order they were pushed.
  void loop() {
    for (;;) {
      std::packaged_task<pid_t()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The job runs outside the lock, so other callers can queue work while a fork is in
      // progress.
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
  // The errno value at the failed step.
  int err;
};

// A short write is not retried; a struct this small fits in one atomic pipe write.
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
  // The signal mask survives both fork and exec, so it is cleared here and the program starts with
  // nothing blocked.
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

  // deathsig is false when no forking thread exists; the fork then ran on some arbitrary thread,
  // so no death signal is set.
  if (deathsig) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
      // A 'J' report does not stop the child; the parent only records it in job_error_.
      report(status_fd, 'J', errno);
    } else if (getppid() != parent) {
      // We died between fork and prctl.
      _exit(127);
    }
  }

  // stdin and stdout go to /dev/null, and stderr goes to the capture pipe when there is one. dup2
  // clears close-on-exec on the copies, so they survive exec.
  if (dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 || dup2(err_fd >= 0 ? err_fd : null_fd, 2) < 0) {
    report(status_fd, 'E', errno);
    _exit(127);
  }
  // Inherit nothing else of ours: every descriptor above 2 goes, except the
  // status pipe (close-on-exec, it closes by itself when exec succeeds).
  auto close_span = [](unsigned lo, unsigned hi) {
    if (lo > hi) return;
    if (::syscall(SYS_close_range, lo, hi, 0) != 0) {
      // If close_range fails, descriptors are closed one at a time, and the open-ended range is
      // capped at 65536.
      unsigned cap = hi == ~0u ? 65536u : hi;
      for (unsigned fd = lo; fd <= cap; ++fd) ::close(static_cast<int>(fd));
    }
  };
  // For example, a status_fd of 7 closes 3..6 and then 8 upward. A status_fd of 3 gives lo 3 > hi
  // 2 here, so the first span is skipped.
  close_span(3, static_cast<unsigned>(status_fd) - 1);
  close_span(static_cast<unsigned>(status_fd) + 1, ~0u);

  // On success execve never returns, and the close-on-exec status pipe closes, which the parent
  // reads as end of file.
  execve(path, argv, envp);
  report(status_fd, 'E', errno);
  _exit(127);
}

// PATH lookup for a program name without a '/', done before fork.
std::optional<std::string> resolve_program(const fs::path& program) {
  // A name containing a slash is used as given, without an existence check; exec reports any
  // failure.
  std::string p = program.string();
  if (p.find('/') != std::string::npos) return p;
  if (p.empty()) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty PATH entries are skipped, so the current folder is never searched.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + p;
      // The candidate needs execute permission and must be a regular file, so a directory with the
      // same name is passed over.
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

// The current child is released first, which kills it when kill_on_drop_ is set. The source is
// left holding -1 handles, so its destructor does nothing.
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

// stderr is closed first; a handle without a pid owns nothing else.
void ChildProcess::release() {
  close_fd(stderr_fd_);
  if (pid_ <= 0) return;
  if (kill_on_drop_) {
    kill();
    // SIGKILL cannot be caught; the process is gone or about to be.
    siginfo_t si{};
    // Blocks until the killed child is reaped, and retries when a signal interrupts the wait.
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

// Hands the read end to the caller, who must close it; later calls return -1.
int ChildProcess::take_stderr() { return std::exchange(stderr_fd_, -1); }

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  sys_pidfd_send_signal(pidfd_, SIGKILL);
  // Not reaped yet, so the group id cannot belong to anyone else.
  if (::getpgid(pid_) == pid_) ::kill(-pid_, SIGKILL);
}

// Yields the exit code only for a normal exit. A death by signal, a missing handle or a failed
// waitid all yield nullopt.
rt::Task<std::optional<int>> ChildProcess::wait() {
  if (pid_ <= 0) co_return std::nullopt;
  if (!exited_) {
    auto ex = co_await asio::this_coro::executor;
    // asio gets a duplicate because stream_descriptor closes its descriptor on destruction, while
    // pidfd_ must stay open until release.
    int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw boost::system::system_error(errno, boost::system::system_category());
    asio::posix::stream_descriptor sd(ex, fd);
    // A pidfd becomes readable once the process has ended; exited_ then skips this wait on later
    // calls.
    co_await sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    exited_ = true;
  }
  siginfo_t si{};
  // WNOWAIT leaves the child unreaped, so repeated waits see the same status and release can still
  // reap it.
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &si, WEXITED | WNOWAIT) != 0) co_return std::nullopt;
  if (si.si_code == CLD_EXITED) co_return si.si_status;
  co_return std::nullopt;
}

Result<ChildProcess> spawn_child(const SpawnOptions& opts) {
  auto resolved = resolve_program(opts.program);
  // A program name that no PATH entry matches is reported as ENOENT, before anything is forked.
  if (!resolved) return os_error(ENOENT);

  // Everything the child needs is built here: after fork only syscalls.
  std::vector<std::string> arg_store;
  // argv[0] is the program as given, not the resolved path.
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
    // For example, opts.env holding TUNNEL_NO_PRECHECKS drops any inherited entry of that name,
    // and the new value is appended after the rest.
    bool replaced = std::any_of(opts.env.begin(), opts.env.end(),
                                [&](const auto& p) { return p.first == name; });
    if (!replaced) env_store.emplace_back(kv);
  }
  for (auto& [k, v] : opts.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // All of these descriptors are close-on-exec, so they stay out of other programs this process
  // runs. The child gets its copies through dup2.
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

  // These raw pointers point into resolved, arg_store and env_store. Those stay alive through the
  // fork because run blocks until it returns.
  const char* path = resolved->c_str();
  char* const* av = argv.data();
  char* const* ev = envp.data();
  int err_w = err_pipe[1];
  int status_w = status_pipe[1];
  pid_t parent = ::getpid();

  ForkThread* fork_thread = ForkThread::get();
  bool deathsig = fork_thread != nullptr;
  // Everything is captured by value. In the child, only child_after_fork runs, and it ends in exec
  // or _exit.
  auto do_fork = [=]() -> pid_t {
    pid_t pid = ::fork();
    if (pid == 0) child_after_fork(path, av, ev, null_fd, err_w, status_w, deathsig, parent);
    // A failed fork comes back as a negative errno, so it survives the trip through the forking
    // thread's future.
    return pid < 0 ? -errno : pid;
  };
  pid_t pid = fork_thread ? fork_thread->run(do_fork) : do_fork();

  ::close(null_fd);
  // The parent's copies of the write ends must close, or reading the status pipe would never reach
  // end of file.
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
  // ECHILD marks that no death signal was set, because the forking thread could not be started.
  child.job_error_ = deathsig ? 0 : ECHILD;
  if (child.pidfd_ < 0) {
    // Without a pidfd the child cannot be watched safely: end it now.
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Clearing pid_ makes the handle's destructor skip the kill and reap, which already happened
    // here.
    child.pid_ = -1;
    close_fd(status_pipe[0]);
    return os_error(e);
  }

  // The status pipe closes on exec; until then the child may report.
  int exec_errno = 0;
  // Reads until end of file (exec succeeded or the child ended) or a short read. Each full report
  // is applied, with 'J' and 'E' kept separately.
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
// A vector, not a set: registering an id twice keeps two entries, and std::erase removes all of
// them.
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
  // Returns a copy taken under the lock, so callers can iterate it without holding the lock.
  return registry();
}

void kill_registered_children() {
  std::vector<std::uint32_t> ids;
  {
    std::lock_guard lock(registry_mu());
    // Swapping empties the registry under the lock, and the kills happen outside it. Each
    // ChildRun's later unregister then finds nothing to erase.
    ids.swap(registry());
  }
  for (auto id : ids) {
    // A registered id is a child of ours that its handle has not reaped yet,
    // so neither the id nor its group can have been reused.
    auto pid = static_cast<pid_t>(id);
    int fd = sys_pidfd_open(pid);
    // If the pid is already gone, no pidfd can be opened and that id is skipped.
    if (fd < 0) continue;
    sys_pidfd_send_signal(fd, SIGKILL);
    // The whole group is signalled only while the child still leads it, as set by setpgid in
    // child_after_fork.
    if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::close(fd);
  }
}

void assign_to_job(const ChildProcess& child) {
  // Nothing is logged for a valid child whose death signal was set. Otherwise the warning carries
  // job_error, or ESRCH for an empty handle.
  if (child.valid() && child.job_error() == 0) return;
  int err = child.valid() ? child.job_error() : ESRCH;
  log::warn(kTarget, "cloudflared 没能放进 Job, brimlock 被强杀时它会残留",
            {{"error", std::to_string(err)}});
}

// ---------------------------------------------------------------------------
// State

TunnelState TunnelState::downloading(std::uint64_t done, std::uint64_t total) {
  // Each factory sets only the fields its kind uses; the others keep their defaults.
  TunnelState s;
  s.kind = Kind::downloading;
  s.done = done;
  s.total = total;
  return s;
}

TunnelState TunnelState::starting() {
  TunnelState s;
  s.kind = Kind::starting;
  return s;
}

TunnelState TunnelState::connecting(std::string host) {
  TunnelState s;
  s.kind = Kind::connecting;
  s.host = std::move(host);
  return s;
}

TunnelState TunnelState::ready(std::string host) {
  TunnelState s;
  s.kind = Kind::ready;
  s.host = std::move(host);
  return s;
}

TunnelState TunnelState::failed(std::string message) {
  TunnelState s;
  s.kind = Kind::failed;
  s.message = std::move(message);
  return s;
}

std::ostream& operator<<(std::ostream& os, const TunnelState& s) {
  switch (s.kind) {
    case TunnelState::Kind::off: return os << "Off";
    // For example, 10 of 100 bytes prints as Downloading{10, 100}.
    case TunnelState::Kind::downloading: return os << "Downloading{" << s.done << ", " << s.total << "}";
    case TunnelState::Kind::starting: return os << "Starting";
    case TunnelState::Kind::connecting: return os << "Connecting{" << s.host << "}";
    case TunnelState::Kind::ready: return os << "Ready{" << s.host << "}";
    case TunnelState::Kind::failed: return os << "Failed{" << s.message << "}";
  }
  return os;
}

TunnelState TunnelStateCell::get() const {
  // The shared lock lets many readers in at once, while set takes the lock exclusively.
  std::shared_lock lock(mu_);
  return state_;
}

void TunnelStateCell::set(TunnelState s) {
  std::unique_lock lock(mu_);
  state_ = std::move(s);
}

void set_tunnel_state(TunnelStateCell& cell, TunnelState s) { cell.set(std::move(s)); }

// ---------------------------------------------------------------------------
// Output lines

namespace {

constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";
constexpr std::string_view kQuickTunnelApiHost = "api.trycloudflare.com";
static_assert(kQuickTunnelDomain.size() == 17 && kQuickTunnelApiHost.size() == 21);

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> parse_quick_tunnel_host(std::string_view line) {
  auto pos = line.find("https://");
  if (pos == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(pos + 8);
  std::size_t n = 0;
  while (n < rest.size() && is_host_char(rest[n])) ++n;
  auto run = rest.substr(0, n);
  // The run needs at least one character before the dot, so the bare domain is refused.
  if (run.size() < kQuickTunnelDomain.size() + 1) return std::nullopt;
  auto dot = run.size() - kQuickTunnelDomain.size() - 1;
  if (run[dot] != '.' || run.substr(dot + 1) != kQuickTunnelDomain) return std::nullopt;
  // The API host ends in the same domain but is not a tunnel address.
  if (run == kQuickTunnelApiHost) return std::nullopt;
  return std::string(run);
}

std::optional<std::string> cloudflared_error_text(std::string_view line) {
  auto t = utf8::trim_white_space(line);
  if (t.empty()) return std::nullopt;
  // timestamp, level, message: split at the first two single spaces.
  std::vector<std::string_view> parts;
  std::string_view rest = t;
  // Splits into at most three parts, at the first two spaces; the third part keeps any further
  // spaces.
  while (parts.size() < 2) {
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) break;
    parts.push_back(rest.substr(0, sp));
    rest.remove_prefix(sp + 1);
  }
  parts.push_back(rest);
  if (parts.size() >= 2) {
    auto ts = parts[0];
    auto level = parts[1];
    bool upper3 = level.size() == 3 &&
                  std::all_of(level.begin(), level.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    // Only lines shaped like "<..T..Z> <three capitals> text" count as structured. Of those, only
    // ERR, FTL and PNC yield text; any other level yields nullopt.
    if (ts.find('T') != std::string_view::npos && !ts.empty() && ts.back() == 'Z' && upper3) {
      if (level == "ERR" || level == "FTL" || level == "PNC")
        return parts.size() == 3 ? std::string(utf8::trim_white_space(parts[2])) : std::string();
      return std::nullopt;
    }
  }
  // Any other non-empty line, such as unstructured output, is taken whole as error text.
  return std::string(t);
}

Error cloudflared_spawn_error(const Error& cause, const fs::path& program) {
  return cause.context(format("启动 cloudflared 失败: {}", program.string()));
}

// ---------------------------------------------------------------------------
// Runner

TunnelRunner::TunnelRunner(StateCell cell, rt::TaskHandle<void> task, std::shared_ptr<rt::Clock> clock)
    : cell_(std::move(cell)), task_(std::move(task)), clock_(std::move(clock)) {}

// This runner's task is aborted before it takes o's state. o's task is emptied, so its destructor
// aborts nothing.
TunnelRunner& TunnelRunner::operator=(TunnelRunner&& o) noexcept {
  if (this != &o) {
    drop_tunnel_runner(*this);
    cell_ = std::move(o.cell_);
    task_ = std::exchange(o.task_, std::nullopt);
    clock_ = std::move(o.clock_);
  }
  return *this;
}

TunnelRunner::~TunnelRunner() { drop_tunnel_runner(*this); }

void drop_tunnel_runner(TunnelRunner& runner) {
  // Exchanging first means a second drop finds nothing to abort.
  auto task = std::exchange(runner.task_, std::nullopt);
  if (task) task->abort();
}

TunnelRunner start_tunnel(rt::Executor ex, std::uint16_t port, TunnelOptions opts) {
  // The cell starts as starting, so readers see that state even before the task first runs.
  auto cell = std::make_shared<TunnelStateCell>(TunnelState::starting());
  auto clock = opts.clock;
  auto task = rt::spawn(ex, run_tunnel(cell, port, std::move(opts)));
  return TunnelRunner(std::move(cell), std::move(task), std::move(clock));
}

TunnelState tunnel_state(const TunnelRunner& runner) { return runner.cell()->get(); }

rt::Task<std::optional<std::string>> wait_tunnel_host(const TunnelRunner& runner, rt::Duration limit) {
  return wait_tunnel_host(runner.cell(), runner.clock(), limit);
}

// Polls every 100 ms. It returns the host as soon as one is known, even before ready, and nullopt
// on off, failed or the deadline.
rt::Task<std::optional<std::string>> wait_tunnel_host(StateCell cell, std::shared_ptr<rt::Clock> clock,
                                                      rt::Duration limit) {
  auto deadline = clock->now() + limit;
  for (;;) {
    auto s = cell->get();
    switch (s.kind) {
      case TunnelState::Kind::connecting:
      case TunnelState::Kind::ready:
        co_return std::move(s.host);
      case TunnelState::Kind::off:
      case TunnelState::Kind::failed:
        co_return std::nullopt;
      default:
        break;
    }
    // The deadline is checked after reading the state, so a zero limit still reads the state once.
    if (clock->now() >= deadline) co_return std::nullopt;
    const rt::Duration poll = std::chrono::milliseconds(100);
    co_await clock->sleep_for(poll);
  }
}

// ---------------------------------------------------------------------------
// Locating and downloading the program

const std::vector<CloudflaredAsset>& cloudflared_assets() {
  // The SHA-256 digests of the pinned release's assets. Until a row holds its
  // digest, the download for that platform is refused: an unchecked download
  // is never run.
  static const std::vector<CloudflaredAsset> table = {
      {"linux-x86_64", "cloudflared-linux-amd64", ""},
      {"linux-aarch64", "cloudflared-linux-arm64", ""},
      {"windows-x86_64", "cloudflared-windows-amd64.exe", ""},
      {"macos-x86_64", "cloudflared-darwin-amd64.tgz", ""},
      {"macos-aarch64", "cloudflared-darwin-arm64.tgz", ""},
  };
  return table;
}

// The key is chosen at compile time. An unknown architecture yields "-unknown", which matches no
// asset row, so the download is refused.
std::string cloudflared_platform_key() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "macos";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#else
  return os + "-unknown";
#endif
}

CloudflaredSource CloudflaredSource::builtin() {
  CloudflaredSource s;
  s.base_url = "https://github.com";
  s.platform_key = cloudflared_platform_key();
  s.assets = cloudflared_assets();
  return s;
}

// Layout: <core data dir>/bin/<version>/<program name>.
Result<fs::path> packaged_cloudflared_path() {
  BRIMLOCK_TRY(auto base, host::core_data_dir());
  return base / "bin" / std::string(CLOUDFLARED_VERSION) / std::string(CLOUDFLARED_PROGRAM);
}

namespace {
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

// Unlike resolve_program, this checks only for a regular file, not execute permission.
std::optional<fs::path> find_cloudflared_in_path() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    auto colon = rest.find(':');
    auto dir = rest.substr(0, colon);
    // An empty entry would mean the current folder; a program is not taken
    // from wherever we happen to run.
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(CLOUDFLARED_PROGRAM);
      if (is_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Order of preference: environment override, the packaged copy, PATH, then a download into the
// packaged path.
rt::Task<Result<fs::path>> locate_cloudflared(StateCell cell, CloudflaredSource source) {
  // The override is used as given, without checking that the file exists.
  if (const char* v = std::getenv("BRIMLOCK_CLOUDFLARED"); v && *v) co_return fs::path(v);
  auto packaged = packaged_cloudflared_path();
  if (!packaged.ok()) co_return packaged.error();
  if (is_file(packaged.value())) co_return packaged.value();
  if (auto found = find_cloudflared_in_path()) {
    log::info(kTarget, "使用系统里已装的 cloudflared", {{"path", found->string()}});
    co_return *found;
  }
  fs::path target = packaged.value();
  // A successful download leaves the program at the packaged path, which is then returned.
  auto st = co_await download_cloudflared(cell, target, std::move(source));
  if (!st.ok()) co_return st.error();
  co_return packaged.value();
}

namespace {

// Needs exactly 64 lowercase hex digits; uppercase is refused.
bool is_sha256_hex(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Error cloudflared_download_failed(const Error& e) {
  return make_error("下载 cloudflared 失败 ({}; 可自行安装 cloudflared 放进 PATH)", net::network_error_text(e));
}

Error cloudflared_download_interrupted(const Error& e) {
  return make_error("下载 cloudflared 中断: {}", net::network_error_text(e));
}

// Loops over short writes and retries EINTR. Any other error stops it, possibly after part of the
// data was written.
Status write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return os_error(errno);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Owns the EVP context, so copying is deleted. Failures are thrown rather than returned.
struct Sha256 {
  Sha256() : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 init failed");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const std::uint8_t* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx, p, n) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  // EVP_DigestFinal_ex finishes the context, so hex is meant to be called once, after the last
  // update.
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw std::runtime_error("SHA-256 final failed");
    return hex::encode(std::span<const std::uint8_t>(out, len));
  }
  EVP_MD_CTX* ctx;
};

// Unpacks a checked archive with tar into the target folder.
rt::Task<Status> unpack_tgz(const fs::path& archive, const fs::path& folder, const fs::path& packaged) {
  SpawnOptions so;
  so.program = "tar";
  so.args = {"-xzf", archive.string(), "-C", folder.string()};
  so.kill_on_drop = true;
  auto tar = spawn_child(so);
  if (!tar.ok()) co_return tar.error().context("解压 cloudflared 失败");
  auto code = co_await tar->wait();
  std::error_code ec;
  fs::remove(archive, ec);
  // Success needs exit code 0 and the program present at packaged afterwards. The archive is
  // removed in either case.
  if (code != std::optional<int>(0) || !is_file(packaged)) co_return Error("解压 cloudflared 失败");
  co_return Status();
}

}  // namespace

rt::Task<Status> download_cloudflared(StateCell cell, fs::path packaged, CloudflaredSource source) {
  auto row = std::find_if(source.assets.begin(), source.assets.end(),
                          [&](const CloudflaredAsset& a) { return a.platform_key == source.platform_key; });
  if (row == source.assets.end()) co_return Error("这个平台没有现成的 cloudflared, 请自行安装后放进 PATH");
  const CloudflaredAsset asset = *row;
  // Without a known digest the download could not be checked, and an
  // unchecked program is never run.
  if (!is_sha256_hex(asset.sha256))
    co_return Error("没有这个版本 cloudflared 的校验值, 不下载未经校验的程序 (可自行安装 cloudflared 放进 PATH)");

  auto url = format("{}/cloudflare/cloudflared/releases/download/{}/{}", source.base_url, CLOUDFLARED_VERSION,
                    asset.asset_name);
  log::info(kTarget, "下载 cloudflared", {{"url", url}});
  // The state shows 0 of 0 until the response headers give a size.
  cell->set(TunnelState::downloading(0, 0));

  http::ClientOptions co;
  co.connect_timeout = source.connect_timeout;
  co.read_timeout = source.read_timeout;
  auto client = http::Client::build(co);
  if (!client.ok()) co_return client.error();
  http::Request req;
  req.url = url;
  auto sent = co_await client->send(std::move(req));
  if (!sent.ok()) co_return cloudflared_download_failed(sent.error());
  http::Response resp = std::move(sent).value();
  if (auto st = resp.error_for_status(); !st.ok()) co_return cloudflared_download_failed(st.error());
  // Without a Content-Length, total stays 0 and progress reports done against 0.
  std::uint64_t total = resp.content_length().value_or(0);

  fs::path folder = packaged.parent_path();
  if (folder.empty()) co_return Error("路径没有父目录");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return os_error(ec.value());
  // The download goes to "<asset>.part" beside the target. Only a file whose digest matches is
  // renamed or unpacked into place, so the packaged path never holds a partial file.
  fs::path part = folder / (asset.asset_name + ".part");
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) co_return os_error(errno);

  Sha256 sha;
  std::uint64_t done = 0;
  std::vector<std::uint8_t> buf(64 * 1024);
  Status failed;
  for (;;) {
    std::span<std::uint8_t> room(buf);
    auto n = co_await resp.read_some(room);
    if (!n.ok()) {
      failed = cloudflared_download_interrupted(n.error());
      break;
    }
    if (n.value() == 0) break;
    if (auto w = write_all(fd, buf.data(), n.value()); !w.ok()) {
      failed = std::move(w);
      break;
    }
    // The bytes are hashed after they are written, so the digest covers exactly what landed in the
    // file.
    sha.update(buf.data(), n.value());
    done += n.value();
    cell->set(TunnelState::downloading(done, total));
  }
  // A close error is reported only if nothing failed earlier, so the first error wins.
  if (::close(fd) != 0 && failed.ok()) failed = os_error(errno);
  // A part file left by a failed download is not resumed; the next one truncates it.
  if (!failed.ok()) co_return failed;

  auto actual = sha.hex();
  if (actual != asset.sha256) {
    fs::remove(part, ec);
    co_return make_error("下载的 cloudflared 校验不通过 (期望 {}, 实际 {}), 已丢弃", asset.sha256, actual);
  }

  // Archives are unpacked into the same folder, with the program expected to appear at packaged.
  if (asset.asset_name.ends_with(".tgz")) {
    auto st = co_await unpack_tgz(part, folder, packaged);
    co_return st;
  }
  if (::chmod(part.c_str(), 0755) != 0) co_return os_error(errno);
  // The rename stays within one folder, so it replaces any existing file in a single step.
  if (::rename(part.c_str(), packaged.c_str()) != 0) co_return os_error(errno);
  co_return Status();
}

// ---------------------------------------------------------------------------
// Manager task

namespace {

constexpr std::string_view kProgramTarget = "brimlock::cloudflared";
// Bounds the wait for the host within one attempt, and also the window in which a failed attempt
// is retried.
constexpr auto kReadLimit = std::chrono::seconds(40);
constexpr int kAttempts = 3;
// No line of the program comes near this; a runaway one ends the attempt.
constexpr std::size_t kMaxLine = 1 << 20;

// One run of the child: registered while it lives; on every way out (error,
// abort) the id leaves the registry first, then the handle kills and reaps.
struct ChildRun {
  // The id is registered only after the handle has taken the child, so a failed spawn never
  // registers anything.
  explicit ChildRun(ChildProcess c) : child(std::move(c)) { register_child_pid(child.id()); }
  ~ChildRun() { unregister_child_pid(child.id()); }
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;
  ChildProcess child;
};

std::string error_suffix(const std::string& last_error) {
  return last_error.empty() ? std::string() : ": " + last_error;
}

bool host_known(const TunnelState& s) {
  return s.kind == TunnelState::Kind::connecting || s.kind == TunnelState::Kind::ready;
}

// Every line may update last_error. The state advances only from starting to connecting (a host
// appears) and from connecting to ready.
void handle_line(TunnelStateCell& cell, std::string_view line, std::string& last_error) {
  log::debug(kProgramTarget, line);
  if (auto e = cloudflared_error_text(line)) last_error = std::move(*e);
  auto s = cell.get();
  if (s.kind == TunnelState::Kind::starting) {
    if (auto host = parse_quick_tunnel_host(line)) {
      log::info(kTarget, "隧道地址已分配", {{"host", *host}});
      cell.set(TunnelState::connecting(std::move(*host)));
    }
  } else if (s.kind == TunnelState::Kind::connecting) {
    // Only connecting listens for this text; ready is not changed again within an attempt.
    if (line.find("Registered tunnel connection") != std::string_view::npos) {
      log::info(kTarget, "隧道已就绪", {{"host", s.host}});
      cell.set(TunnelState::ready(s.host));
    }
  }
}

// Runs one attempt to its end; the result is the error that ended it.
rt::Task<Error> run_attempt(StateCell cell, fs::path program, std::uint16_t port,
                            std::shared_ptr<rt::Clock> clock) {
  SpawnOptions so;
  so.program = program;
  // Only stderr is captured, and stdin and stdout go to /dev/null, so every line parsed here comes
  // from stderr.
  so.args = {"tunnel", "--no-autoupdate", "--url", format("http://127.0.0.1:{}", port)};
  so.env = {{"TUNNEL_NO_PRECHECKS", "1"}};
  so.capture_stderr = true;
  so.kill_on_drop = true;
  auto spawned = spawn_child(so);
  if (!spawned.ok()) co_return cloudflared_spawn_error(spawned.error(), program);
  ChildRun run(std::move(spawned).value());
  assign_to_job(run.child);

  int fd = run.child.take_stderr();
  if (fd < 0) co_return Error("拿不到 cloudflared 的输出");
  auto ex = co_await asio::this_coro::executor;
  // The stream descriptor owns fd and closes it when the attempt ends.
  asio::posix::stream_descriptor pipe(ex, fd);
  std::string buf;
  buf.reserve(8192);
  auto deadline = clock->now() + kReadLimit;
  std::string last_error;

  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    // Once a host is known, reads have no deadline; the attempt lasts until the child exits or a
    // read fails.
    if (host_known(cell->get())) {
      auto dyn = asio::dynamic_buffer(buf, kMaxLine);
      auto read = asio::async_read_until(pipe, dyn, '\n', asio::redirect_error(asio::use_awaitable, ec));
      n = co_await std::move(read);
    } else {
      using namespace asio::experimental::awaitable_operators;
      auto dyn = asio::dynamic_buffer(buf, kMaxLine);
      // as_tuple keeps read errors in the result instead of throwing, so the race's first
      // alternative carries both ec and n.
      auto read = asio::async_read_until(pipe, dyn, '\n', asio::as_tuple(asio::use_awaitable));
      auto sleep = clock->sleep_until(deadline);
      auto race = std::move(read) || std::move(sleep);
      auto r = co_await std::move(race);
      // Index 1 means the sleep won. The deadline is fixed when the attempt starts, so all lines
      // together get 40 s, not each one.
      if (r.index() == 1) co_return make_error("等 cloudflared 超时{}", error_suffix(last_error));
      std::tie(ec, n) = std::get<0>(r);
    }
    rt::rethrow_if_cancelled(ec);
    // End of file means the child closed stderr; its exit status is collected before the attempt
    // ends.
    if (ec == asio::error::eof) {
      // A last line without its line end still counts.
      if (!buf.empty()) {
        std::string tail = std::exchange(buf, std::string());
        if (!tail.empty() && tail.back() == '\r') tail.pop_back();
        handle_line(*cell, tail, last_error);
      }
      auto code = co_await run.child.wait();
      // For example, exit code 1 shows as "Some(1)", and a death by signal as "None".
      auto code_text = code ? format("Some({})", *code) : std::string("None");
      co_return make_error("cloudflared 已退出 (退出码 {}){}", code_text, error_suffix(last_error));
    }
    // This includes a line reaching kMaxLine without a newline, which asio reports as an error.
    if (ec) co_return Error(ec.message());
    // n counts through the newline, so n - 1 drops it.
    std::string line = buf.substr(0, n - 1);
    buf.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    handle_line(*cell, line, last_error);
  }
}

// The error text becomes the failed state's message, which wait_tunnel_host treats as final.
void fail(TunnelStateCell& cell, const Error& err) {
  auto line = err.message();
  log::warn(kTarget, "隧道不可用", {{"error", line}});
  cell.set(TunnelState::failed(std::move(line)));
}

}  // namespace

// Any failure to locate or download the program ends in failed, with no retry.
rt::Task<void> run_tunnel(StateCell cell, std::uint16_t port, TunnelOptions opts) {
  auto clock = opts.clock;
  auto source = opts.source;
  auto located = co_await locate_cloudflared(cell, std::move(source));
  if (!located.ok()) {
    fail(*cell, located.error());
    co_return;
  }
  fs::path program = located.value();
  for (int attempt = 1;; ++attempt) {
    auto started = clock->now();
    cell->set(TunnelState::starting());
    auto err = co_await run_attempt(cell, program, port, clock);
    // Retries only when no host was ever seen, fewer than three attempts have run, and the attempt
    // ended within 40 s. Example: attempt 1 fails quickly and waits 2 s, attempt 2 waits 4 s, and
    // attempt 3's error becomes the failed state.
    bool retry = !host_known(cell->get()) && attempt < kAttempts && clock->now() - started < kReadLimit;
    if (!retry) {
      fail(*cell, err);
      co_return;
    }
    int delay = 2 * attempt;
    log::warn(kTarget, format("cloudflared 没起来, {} 秒后重试", delay),
              {{"attempt", std::to_string(attempt)}, {"error", err.message()}});
    cell->set(TunnelState::starting());
    const rt::Duration pause = std::chrono::seconds(delay);
    co_await clock->sleep_for(pause);
  }
}

}  // namespace brimlock::tunnel
