#pragma once
// The arithmetic of the progress reports: speeds, time estimates, countdowns
// and the labels of stages and routes. Pure functions, so the rules can be
// checked as tables without a transfer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brimlock/event.hpp"
#include "brimlock/net.hpp"

namespace corvane::engine {

using SteadyTime = std::chrono::steady_clock::time_point;

// ---------------------------------------------------------------------------
// Receive side

inline constexpr auto kRecvSpeedWindow = std::chrono::seconds(3);

// Whole seconds left, truncated; none unless speed > 1 B/s and bytes remain.
std::optional<std::uint64_t> recv_eta_secs(double speed_bps, std::uint64_t done_bytes,
                                           std::uint64_t total_bytes);

std::string_view recv_stage_key(const brimlock::event::RecvStage& stage);
std::string recv_stage_label(const brimlock::event::RecvStage& stage);

// Route names and labels of both sides: brimlock::net::route_kind_key / route_kind_label.

// ---------------------------------------------------------------------------
// Send side

inline constexpr auto kSendSpeedWindow = std::chrono::seconds(5);

// The speed memory of one send session between two reports.
struct SendSpeedState {
  explicit SendSpeedState(SteadyTime ready_at) : last_progress_at(ready_at) {}
  brimlock::event::SpeedWindow window{kSendSpeedWindow};
  std::optional<SteadyTime> first_progress_at;
  std::uint64_t last_bytes = 0;
  SteadyTime last_progress_at;
  double last_speed = 0.0;
};

// Feeds the file bytes streamed so far and returns the speed to report
// (first matching rule: window rate, nothing streamed, stalled 8 s, last
// rate, no first byte, average since the first byte).
double send_speed_step(SendSpeedState& state, std::uint64_t file_bytes, SteadyTime now);

// Seconds left, rounded up and at least 1; none unless speed > 1 B/s and
// bytes remain.
std::optional<std::uint64_t> send_eta_secs(double speed_bps, std::uint64_t expected,
                                           std::uint64_t progress);

// Whole seconds until deadline, 0 once it has passed.
std::uint64_t secs_until(SteadyTime deadline, SteadyTime now);

// A double of seconds as u64: negative (and NaN) gives 0, too large the largest value.
std::uint64_t saturating_secs(double secs);

}  // namespace corvane::engine
