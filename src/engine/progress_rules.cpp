/*
 * Pure computation of reported speeds, ETAs, countdowns and receive-stage labels from byte counts
 * and times.
 */
#include "engine/progress_rules.hpp"

#include <cmath>
#include <limits>
#include <type_traits>
#include <variant>

namespace corvane::engine {

namespace ev = brimlock::event;

std::uint64_t saturating_secs(double secs) {
  // The negated comparison catches NaN as well as zero and negative values.
  if (!(secs > 0.0)) return 0;
  // 2^64 as a double; anything at or above it does not fit.
  if (secs >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(secs);
}

std::optional<std::uint64_t> recv_eta_secs(double speed_bps, std::uint64_t done_bytes,
                                           std::uint64_t total_bytes) {
  // For example, 1,000 bytes left at 300 B/s gives 3.33 s, which is truncated to 3.
  if (!(speed_bps > 1.0) || done_bytes >= total_bytes) return std::nullopt;
  return saturating_secs(static_cast<double>(total_bytes - done_bytes) / speed_bps);
}

std::string_view recv_stage_key(const ev::RecvStage& stage) {
  // The stage keys follow the variant's alternative order; default covers index 4 and anything
  // after it.
  switch (stage.index()) {
    case 0: return "connecting";
    case 1: return "listing";
    case 2: return "checking";
    case 3: return "transferring";
    default: return "finishing";
  }
}

std::string recv_stage_label(const ev::RecvStage& stage) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ev::stage::Connecting>) {
          return "正在连接发送方…";
        } else if constexpr (std::is_same_v<S, ev::stage::Listing>) {
          return "正在获取文件清单…";
        } else if constexpr (std::is_same_v<S, ev::stage::Checking>) {
          return "正在核对已有文件 (" + std::to_string(s.files_checked) + "/" + std::to_string(s.files_total) +
                 ")…";
        } else if constexpr (std::is_same_v<S, ev::stage::Transferring>) {
          return "正在接收";
        } else {
          return "正在校验并保存…";
        }
      },
      stage);
}

double send_speed_step(SendSpeedState& st, std::uint64_t bytes, SteadyTime now) {
  if (bytes > 0) {
    if (!st.first_progress_at) st.first_progress_at = now;
    st.window.push(bytes, now);
    if (bytes > st.last_bytes) {
      st.last_bytes = bytes;
      st.last_progress_at = now;
    }
  } else {
    // A report of 0 bytes starts the session's speed memory afresh, with an empty window seeded at
    // zero.
    st.window = ev::SpeedWindow(kSendSpeedWindow);
    st.window.push(0, now);
    st.first_progress_at.reset();
    st.last_bytes = 0;
    st.last_speed = 0.0;
  }
  const double rate = st.window.rate();
  if (rate > 1.0) {
    st.last_speed = rate;
    return rate;
  }
  if (bytes == 0) return 0.0;
  // Seconds are truncated, so 7.9 s since the last increase still counts as 7 and is not treated
  // as a stall.
  if (std::chrono::duration_cast<std::chrono::seconds>(now - st.last_progress_at).count() > 7) return 0.0;
  if (st.last_speed > 1.0) return st.last_speed;
  if (!st.first_progress_at) return 0.0;
  const double since = std::chrono::duration<double>(now - *st.first_progress_at).count();
  // The 0.05 s floor keeps an early report from exploding. For example, 1,000 bytes after 0.01 s
  // gives 1,000 / 0.05 = 20,000 B/s.
  return static_cast<double>(bytes) / std::max(since, 0.05);
}

std::optional<std::uint64_t> send_eta_secs(double speed_bps, std::uint64_t expected, std::uint64_t progress) {
  if (!(speed_bps > 1.0) || expected <= progress) return std::nullopt;
  // Rounds up: 1,000 bytes left at 300 B/s gives 3.33 s, reported as 4.
  const std::uint64_t secs = saturating_secs(std::ceil(static_cast<double>(expected - progress) / speed_bps));
  return std::max<std::uint64_t>(secs, 1);
}

std::uint64_t secs_until(SteadyTime deadline, SteadyTime now) {
  if (deadline <= now) return 0;
  // Truncates, so 2.9 s left reports 2.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count());
}

}  // namespace corvane::engine
