/*
 * Runs a test child process with its standard output on a pipe, and lets the test wait for, read
 * and check that output line by line. A reader thread splits the output into lines and stores them
 * in lines_ and eof_ under mu_, waking cv_ for each new line. The wait_line calls block on cv_
 * until a line matches or the output ends. wait_exit polls waitpid and records the status. Once
 * the child is reaped, settled lets the reader catch up first, so the last lines are not missed.
 * The destructor closes stdin, kills and reaps the child if it has not been reaped, then joins the
 * reader.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace e2e {

Child::Child(std::vector<std::string> argv, std::vector<std::string> extra_env, bool pipe_stdin) {
  int fds[2];
  // Both pipe ends are close-on-exec so they do not leak into this or later children; the dup2
  // onto fd 1 gives the child a copy without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int in[2] = {-1, -1};
  if (pipe_stdin) {
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A child that has gone must not take the test with it through SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (pipe_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  // A NAME=value entry replaces any inherited entry of that name: with A=1 inherited, "A=2" erases
  // it and appends A=2.
  for (auto& e : extra_env) {
    auto name = e.substr(0, e.find('='));
    std::erase_if(env_store, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    env_store.push_back(e);
  }
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  // A file-size limit ends a child that has not chosen to ignore SIGXFSZ,
  // whatever this process does with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t dfl;
  ::sigemptyset(&dfl);
  ::sigaddset(&dfl, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp searches PATH and returns its error number instead of setting errno, hence
  // strerror(rc).
  const int rc = ::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (pipe_stdin) {
    ::close(in[0]);
    stdin_fd_ = in[1];
  }
  if (rc != 0) {
    close_stdin();
    ::close(fds[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  // The thread captures this, so the destructor must join it before the members go away.
  reader_ = std::thread([this, fd = fds[0]] { read_loop(fd); });
}

Child::~Child() {
  close_stdin();
  // status_ is empty only while the child is unreaped; killing and reaping first makes the pipe
  // close, so the join below can end.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(30));
  }
  if (reader_.joinable()) reader_.join();
}

void Child::read_loop(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; any other error also ends the reader.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(pending.substr(0, pos));
      pending.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  // Output whose last line has no newline still keeps that line.
  if (!pending.empty()) lines_.push_back(pending);
  eof_ = true;
  cv_.notify_all();
}

std::optional<std::string> Child::wait_line(const std::string& prefix, std::chrono::milliseconds limit) {
  return wait_line_if([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, limit);
}

std::optional<std::string> Child::wait_line_if(const std::function<bool(const std::string&)>& pred,
                                               std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // Each wake-up rescans every stored line from the start, so a line that arrived before the call
  // is found. The first match wins. End of output or time-out without a match leaves found empty.
  cv_.wait_for(lock, limit, [&] {
    for (const auto& l : lines_) {
      if (pred(l)) {
        found = l;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

bool Child::write_line(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(stdin_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Once the child has gone, write fails with EPIPE instead of a signal, since SIGPIPE is
    // ignored.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::unique_lock<std::mutex> Child::settled() const {
  std::unique_lock lock(mu_);
  // A grandchild may hold the pipe open: the wait is bounded.
  if (reaped_) cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
  return lock;
}

std::vector<std::string> Child::lines() const {
  auto lock = settled();
  return lines_;
}

bool Child::has_line(const std::string& prefix) const {
  auto lock = settled();
  for (const auto& l : lines_)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

std::string Child::transcript() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

void Child::kill(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      reaped_ = true;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    // waitpid with WNOHANG does not block, so the deadline is kept by polling every 10 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace e2e
