#pragma once
// The running executable, detached child processes, and stopping other
// processes that run a given executable.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brimlock/error.hpp"

namespace corvane::platform {

// The running executable's path (/proc/self/exe), or the system error.
brimlock::Result<std::filesystem::path> current_exe();

// Tests stand a file in for the running executable while this lives.
class ScopedCurrentExe {
 public:
  explicit ScopedCurrentExe(std::optional<std::filesystem::path> exe);  // none: "cannot be determined"
  ~ScopedCurrentExe();
  ScopedCurrentExe(const ScopedCurrentExe&) = delete;
  ScopedCurrentExe& operator=(const ScopedCurrentExe&) = delete;
};

// Starts `exe` with `args` fully detached: a new session, stdio on /dev/null,
// no inherited descriptors, not a child of this process (so never a zombie).
// Returns the pid once exec has succeeded, or the system error of fork/exec.
brimlock::Result<pid_t> spawn_detached(const std::filesystem::path& exe,
                                       const std::vector<std::string>& args);

// Runs `program` (looked up in PATH when it has no '/') with `args` as a child
// with stdio on /dev/null and no inherited descriptors, and waits for it:
// its exit code, or the system error when it could not be started. A child
// still running after `limit` is killed (ETIMEDOUT); one ended by a signal
// gives EINTR.
brimlock::Result<int> run_and_wait(const std::string& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit);

// SIGKILLs every process whose executable is `exe` (also one that still runs
// a since-replaced copy), never the calling process. Returns the pids signalled.
std::vector<pid_t> kill_processes_running(const std::filesystem::path& exe);

// The computer's host name up to its first ".".
std::string host_name();

}  // namespace corvane::platform
