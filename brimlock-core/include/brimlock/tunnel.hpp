#pragma once
// The quick tunnel: `cloudflared` found, downloaded and checked, run as a
// child process that never outlives us, and watched until it reports the
// public host.
//
// Child processes never outlive the application:
//   - every child handle kills its process (and the process group it leads)
//     when dropped while the process may still run;
//   - a process-wide registry of child ids lets shutdown kill what is left;
//   - every child is forked from one thread that lives as long as the process
//     and asks the kernel for SIGKILL when that thread's process dies
//     (PR_SET_PDEATHSIG), so even a SIGKILL of the application takes the
//     children with it. This is the stand-in for a kill-on-close job.
// Processes are signalled through pidfds, and an id stays registered only
// while its process is not yet reaped, so a reused id is never signalled.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimlock/error.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::tunnel {

// ---------------------------------------------------------------------------
// Child processes

struct SpawnOptions {
  std::filesystem::path program;  // with a '/' used as is, otherwise looked up in PATH
  std::vector<std::string> args;  // after the program name
  // Set on top of our own environment (replacing a variable of the same name).
  std::vector<std::pair<std::string, std::string>> env;
  bool capture_stderr = false;  // stdin and stdout always go to /dev/null
  bool kill_on_drop = true;
};

// A started child. Move-only; see the header comment for what dropping does.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool valid() const { return pid_ > 0; }
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
  // Read end of the child's standard error (close-on-exec), owned by the
  // caller from now on; -1 when not captured or already taken.
  int take_stderr();
  // 0 when the child is tied to our life by the death signal; otherwise the
  // errno of the failed attempt (or ECHILD when no long-lived thread forked it).
  int job_error() const { return job_error_; }

  // Waits until the process has ended, without reaping it (the id stays
  // ours until the handle goes). The exit code, or none when a signal ended it.
  rt::Task<std::optional<int>> wait();
  // Sends SIGKILL to the process and, while it is not reaped, its group.
  void kill();

 private:
  friend Result<ChildProcess> spawn_child(const SpawnOptions& opts);
  void release();

  int pid_ = -1;
  int pidfd_ = -1;
  int stderr_fd_ = -1;
  int job_error_ = 0;
  bool kill_on_drop_ = true;
  bool exited_ = false;
};

// Forks and execs. The error is the operating system's (exec failures
// included: a missing program fails here, not later).
Result<ChildProcess> spawn_child(const SpawnOptions& opts);

// The registry of child ids that shutdown kills.
std::uint32_t register_child_pid(std::uint32_t pid);
void unregister_child_pid(std::uint32_t pid);  // removes every equal entry
void kill_registered_children();
std::vector<std::uint32_t> registered_child_pids();  // a copy, in order

// Warns when the child could not be tied to our life (it runs on).
void assign_to_job(const ChildProcess& child);

// ---------------------------------------------------------------------------
// Manager state

struct TunnelState {
  enum class Kind { off, downloading, starting, connecting, ready, failed };
  Kind kind = Kind::off;
  std::uint64_t done = 0;   // downloading: bytes received so far
  std::uint64_t total = 0;  // downloading: expected size, 0 when unknown
  std::string host;         // connecting, ready: bare host name
  std::string message;      // failed: the final error's line

  static TunnelState off() { return {}; }
  static TunnelState downloading(std::uint64_t done, std::uint64_t total);
  static TunnelState starting();
  static TunnelState connecting(std::string host);
  static TunnelState ready(std::string host);
  static TunnelState failed(std::string message);

  bool operator==(const TunnelState&) const = default;
};
std::ostream& operator<<(std::ostream& os, const TunnelState& s);

// Written only by the manager task, read by anyone.
class TunnelStateCell {
 public:
  explicit TunnelStateCell(TunnelState s = {}) : state_(std::move(s)) {}
  TunnelState get() const;
  void set(TunnelState s);

 private:
  mutable std::shared_mutex mu_;
  TunnelState state_;
};
using StateCell = std::shared_ptr<TunnelStateCell>;

void set_tunnel_state(TunnelStateCell& cell, TunnelState s);

// ---------------------------------------------------------------------------
// Program download and verification

inline constexpr std::string_view CLOUDFLARED_VERSION = "2026.10.6";
// The program's file name on this platform.
inline constexpr std::string_view CLOUDFLARED_PROGRAM = "cloudflared";

struct CloudflaredAsset {
  std::string platform_key;
  std::string asset_name;
  std::string sha256;  // lowercase hex; empty while unknown, which refuses the download
};

// The built-in table; the one place that holds the pinned release's digests.
const std::vector<CloudflaredAsset>& cloudflared_assets();
// "linux-x86_64", "linux-aarch64", ... from the build target.
std::string cloudflared_platform_key();

// Where and what to download. Tests point it at a local server and their
// own table.
struct CloudflaredSource {
  std::string base_url;  // scheme and host, no trailing '/'
  std::string platform_key;
  std::vector<CloudflaredAsset> assets;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{60000};
  static CloudflaredSource builtin();
};

// <core data folder>/bin/<version>/cloudflared
Result<std::filesystem::path> packaged_cloudflared_path();
// The first folder of PATH holding a regular file named like the program.
std::optional<std::filesystem::path> find_cloudflared_in_path();
// BRIMLOCK_CLOUDFLARED, the packaged copy, PATH, else a download.
rt::Task<Result<std::filesystem::path>> locate_cloudflared(StateCell cell, CloudflaredSource source);
rt::Task<Status> download_cloudflared(StateCell cell, std::filesystem::path packaged,
                                      CloudflaredSource source);

// ---------------------------------------------------------------------------
// Quick-tunnel manager

struct TunnelOptions {
  std::shared_ptr<rt::Clock> clock = rt::Clock::real();
  CloudflaredSource source = CloudflaredSource::builtin();
};

// The engine's handle of one manager task; dropping it stops the task, which
// kills its child and unregisters the child's id.
class TunnelRunner {
 public:
  TunnelRunner(StateCell cell, rt::TaskHandle<void> task, std::shared_ptr<rt::Clock> clock);
  TunnelRunner(TunnelRunner&&) noexcept = default;
  TunnelRunner& operator=(TunnelRunner&& o) noexcept;
  ~TunnelRunner();

  const StateCell& cell() const { return cell_; }
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }

 private:
  friend void drop_tunnel_runner(TunnelRunner& runner);
  StateCell cell_;
  std::optional<rt::TaskHandle<void>> task_;
  std::shared_ptr<rt::Clock> clock_;
};

// Aborts the manager task (what the destructor does).
void drop_tunnel_runner(TunnelRunner& runner);

// State Starting, manager spawned on ex.
TunnelRunner start_tunnel(rt::Executor ex, std::uint16_t port, TunnelOptions opts = {});
TunnelState tunnel_state(const TunnelRunner& runner);
// The host once Connecting or Ready; none on Off or Failed, or when the
// limit passes first. Polls every 100 ms.
rt::Task<std::optional<std::string>> wait_tunnel_host(const TunnelRunner& runner, rt::Duration limit);
// The same on a state cell alone (the engine keeps the cell, not the runner),
// polling on the given clock.
rt::Task<std::optional<std::string>> wait_tunnel_host(StateCell cell, std::shared_ptr<rt::Clock> clock,
                                                      rt::Duration limit);

// The manager task: ends only after it has set Failed, or when aborted.
rt::Task<void> run_tunnel(StateCell cell, std::uint16_t port, TunnelOptions opts);

std::optional<std::string> parse_quick_tunnel_host(std::string_view line);
std::optional<std::string> cloudflared_error_text(std::string_view line);
// "启动 cloudflared 失败: <path>" over the system error.
Error cloudflared_spawn_error(const Error& cause, const std::filesystem::path& program);

}  // namespace brimlock::tunnel
