#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/files.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace corvane::platform {

namespace fs = std::filesystem;
using brimlock::Result;

namespace {

std::mutex g_exe_mutex;
bool g_exe_overridden = false;
std::optional<fs::path> g_exe_override;

Result<std::string> read_link(const std::string& link) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<fs::path> current_exe() {
  {
    std::lock_guard lock(g_exe_mutex);
    if (g_exe_overridden) {
      if (g_exe_override) return *g_exe_override;
      return os_error(ENOENT);
    }
  }
  BRIMLOCK_TRY(std::string p, read_link("/proc/self/exe"));
  return fs::path(p);
}

ScopedCurrentExe::ScopedCurrentExe(std::optional<fs::path> exe) {
  std::lock_guard lock(g_exe_mutex);
  g_exe_overridden = true;
  g_exe_override = std::move(exe);
}

ScopedCurrentExe::~ScopedCurrentExe() {
  std::lock_guard lock(g_exe_mutex);
  g_exe_overridden = false;
  g_exe_override.reset();
}

Result<pid_t> spawn_detached(const fs::path& exe, const std::vector<std::string>& args) {
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::string path = exe.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];  // the grandchild's pid, then exec's errno if exec fails
  if (::pipe2(report, O_CLOEXEC) != 0) return os_error(errno);

  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return os_error(e);
  }
  if (child == 0) {
    ::close(report[0]);
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      pid_t none = -1;
      (void)!::write(report[1], &none, sizeof none);
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    if (grandchild > 0) ::_exit(0);
    ::setsid();
    pid_t self = ::getpid();
    (void)!::write(report[1], &self, sizeof self);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Every other descriptor closes on exec; the report pipe too, which
    // tells the parent that exec succeeded.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != report[1]) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Start clean: no blocked signals, and SIGPIPE and SIGXFSZ, which this
    // program ignores, back to their defaults.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGXFSZ, SIG_DFL);
    ::execve(argv[0], argv.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t pid = -1;
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &pid, sizeof pid)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof pid)) {
    ::close(report[0]);
    return os_error(ECHILD);
  }
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return os_error(err);
  return pid;
}

Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  std::vector<std::string> copies{program};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, ignored_here;
  ::sigemptyset(&none);
  ::sigemptyset(&ignored_here);
  ::sigaddset(&ignored_here, SIGPIPE);
  ::sigaddset(&ignored_here, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &ignored_here);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);

  // One deadline for the whole wait: a signal that cuts a wait short does
  // not start the limit again, and a kernel without pidfd does not lift it.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto left = [&] {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
  };
  int status = 0;
  bool ended = false;
  bool reaped = false;
  // Our own unreaped child: its pid cannot be reused while we wait on it.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, left())) < 0 && errno == EINTR) {
    }
    ended = n > 0;
    ::close(pidfd);
  } else {
    // No pidfd (an older kernel, or no descriptor left): look now and then.
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid || (r < 0 && errno != EINTR)) {
        ended = reaped = true;
        break;
      }
      const int ms = left();
      if (ms == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
    }
  }
  if (!ended) ::kill(pid, SIGKILL);
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return os_error(ETIMEDOUT);
  if (!WIFEXITED(status)) return os_error(EINTR);
  return WEXITSTATUS(status);
}

std::vector<pid_t> kill_processes_running(const fs::path& exe) {
  std::vector<pid_t> killed;
  // The kernel reports /proc/<pid>/exe fully resolved: compare with the
  // resolved path, or a folder reached through a link would match nothing.
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(exe, ec);
  const std::string target = ec ? exe.string() : resolved.string();
  const std::string replaced = target + " (deleted)";
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return killed;
  while (struct dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    long v = std::strtol(d->d_name, &end, 10);
    if (!*d->d_name || *end || v <= 0) continue;
    pid_t pid = static_cast<pid_t>(v);
    if (pid == self) continue;
    // Hold the process by a pidfd while checking it, so a recycled pid is
    // never signalled.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) continue;
    auto link = read_link("/proc/" + std::to_string(pid) + "/exe");
    if (link && (*link == target || *link == replaced)) {
      if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) killed.push_back(pid);
    }
    ::close(pidfd);
  }
  ::closedir(proc);
  return killed;
}

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  auto dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace corvane::platform
