#pragma once
// Receive progress: the shared record that a receive's session and workers
// write and the engine's ticker reads, plus the speed window used by both
// the receive and the send tickers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "brimlock/net.hpp"

namespace brimlock::event {

// Stages of a receive; the variant index is the stage's tag (0..4).
namespace stage {
struct Connecting {
  bool operator==(const Connecting&) const = default;
};
struct Listing {
  std::uint64_t received = 0;  // sealed manifest bytes so far
  bool operator==(const Listing&) const = default;
};
struct Checking {
  std::uint64_t files_checked = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_hashed = 0;
  std::uint64_t bytes_total = 0;
  bool operator==(const Checking&) const = default;
};
struct Transferring {
  bool operator==(const Transferring&) const = default;
};
struct Finishing {
  bool operator==(const Finishing&) const = default;
};
}  // namespace stage

using RecvStage = std::variant<stage::Connecting, stage::Listing, stage::Checking,
                               stage::Transferring, stage::Finishing>;

struct ResumeSummary {
  std::uint64_t skipped_files = 0;
  std::uint64_t skipped_bytes = 0;
  std::uint64_t resumed_files = 0;
  std::uint64_t resumed_bytes = 0;
  bool operator==(const ResumeSummary&) const = default;
};

struct RouteInfo {
  std::optional<net::IpAddr> peer;
  net::RouteKind kind = net::RouteKind::waiting;
  bool operator==(const RouteInfo&) const = default;
};

struct ActiveFile {
  std::string name;
  std::uint64_t done = 0;
  std::uint64_t size = 0;
};

struct ActiveEntry {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t done = 0;
  std::uint64_t size = 0;
  bool operator==(const ActiveEntry&) const = default;
};

struct FailedFile {
  std::uint64_t index = 0;
  std::string error;
  bool operator==(const FailedFile&) const = default;
};

struct ProgressSnapshot {
  std::vector<ActiveEntry> active;  // by index ascending
  std::vector<std::uint64_t> newly_done;
  std::vector<std::uint64_t> newly_skipped;
  std::vector<FailedFile> newly_failed;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t files_failed = 0;
};

// One per receive, shared between the engine's ticker and the receive session.
// Each operation takes one lock at a time; counters are lock-free.
class ProgressState {
 public:
  static std::shared_ptr<ProgressState> create();
  ProgressState() = default;
  ProgressState(const ProgressState&) = delete;
  ProgressState& operator=(const ProgressState&) = delete;

  // Counters, read and written directly. done_bytes only ever grows: write it
  // through raise_done_bytes.
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> total_bytes{0};
  std::atomic<std::uint64_t> baseline_bytes{0};
  std::atomic<std::uint64_t> files_total{0};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_failed{0};

  // Atomic maximum on done_bytes.
  void raise_done_bytes(std::uint64_t bytes);

  void set_stage(RecvStage stage);
  RecvStage stage() const;

  void set_route_info(RouteInfo route);
  RouteInfo route_info() const;

  void set_resume_summary(ResumeSummary summary);
  // Present only when something was skipped or resumed.
  std::optional<ResumeSummary> resume_summary() const;

  void update_active_file(std::uint64_t index, const std::string& name, std::uint64_t done,
                          std::uint64_t size);
  void mark_file_done(std::uint64_t index);
  void mark_file_skipped(std::uint64_t index);
  void mark_file_failed(std::uint64_t index, std::string error);

  // Copies the active files and drains the newly_* lists.
  ProgressSnapshot take_progress_snapshot();

 private:
  mutable std::shared_mutex stage_mu_;
  RecvStage stage_ = stage::Connecting{};
  mutable std::shared_mutex resume_mu_;
  std::optional<ResumeSummary> resume_;
  mutable std::shared_mutex route_mu_;
  RouteInfo route_;

  std::mutex active_mu_;
  std::map<std::uint64_t, ActiveFile> active_;
  std::mutex done_mu_;
  std::vector<std::uint64_t> newly_done_;
  std::mutex skipped_mu_;
  std::vector<std::uint64_t> newly_skipped_;
  std::mutex failed_mu_;
  std::vector<FailedFile> newly_failed_;
};

// "跳过 … 个已收好的文件 (…)" and/or "续传 … 个文件 (已有 …)"; empty when neither applies.
std::string resume_note(const ResumeSummary& summary);

// "512 B", "1.50 KB", … up to TB.
std::string format_size(std::uint64_t bytes);

// Sliding window of (instant, cumulative bytes) samples giving a rate.
// Callers pass "now" explicitly so the window works with any clock; the
// overload without it reads the steady clock.
class SpeedWindow {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit SpeedWindow(Clock::duration window) : window_(window) {}

  void push(std::uint64_t cumulative_bytes, TimePoint now);
  void push(std::uint64_t cumulative_bytes) { push(cumulative_bytes, Clock::now()); }

  // Bytes per second between the oldest and newest sample; 0.0 without a span.
  double rate() const;

  std::size_t size() const { return samples_.size(); }
  Clock::duration window() const { return window_; }

 private:
  struct Sample {
    TimePoint at;
    std::uint64_t bytes;
  };
  std::deque<Sample> samples_;
  Clock::duration window_;
};

}  // namespace brimlock::event
