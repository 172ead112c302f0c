#pragma once
// A child process whose standard output is read line by line, for tests.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class Child {
 public:
  // Starts argv[0] with the given arguments; extra_env entries (NAME=value)
  // are added to this process's environment for the child. With pipe_stdin
  // the child reads what write_line sends (otherwise it inherits stdin).
  Child(std::vector<std::string> argv, std::vector<std::string> extra_env = {}, bool pipe_stdin = false);
  ~Child();  // kills the child if it still runs, and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The first line starting with prefix (waiting up to limit); none on time-out or end.
  std::optional<std::string> wait_line(const std::string& prefix,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The first line for which pred holds.
  std::optional<std::string> wait_line_if(const std::function<bool(const std::string&)>& pred,
                                          std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::vector<std::string> lines() const;
  // Only with pipe_stdin: one line to the child (the line end is added);
  // false once the child no longer reads.
  bool write_line(const std::string& line);
  void close_stdin();
  bool has_line(const std::string& prefix) const;
  void kill(int sig);
  // The exit status (or 128 + signal); none when it did not end in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(120));
  std::string transcript() const;

 private:
  void read_loop(int fd);
  // The lines, locked; once the child has been reaped, its last lines may
  // still be in the pipe: waits (a little) for the reader to reach the end.
  std::unique_lock<std::mutex> settled() const;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::atomic<bool> reaped_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace e2e
