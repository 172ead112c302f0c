/*
 * Holds a receive's progress, shared across threads: atomic counters, a stage, route and resume
 * summary under reader/writer locks, a map of active files, and queues of newly finished, skipped
 * and failed indices. take_progress_snapshot copies the active files and drains the queues, so
 * each index is reported once. Also formats byte sizes and the resume note, and measures speed
 * over a sliding time window.
 */
#include "brimlock/event.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>

#include "brimlock/format.hpp"

namespace brimlock::event {

std::shared_ptr<ProgressState> ProgressState::create() {
  return std::make_shared<ProgressState>();
}

// Raises done_bytes only upward. A failed compare_exchange_weak reloads current, so the loop ends
// once current ≥ bytes; with 100 stored, a call with 80 leaves it at 100.
void ProgressState::raise_done_bytes(std::uint64_t bytes) {
  std::uint64_t current = done_bytes.load(std::memory_order_relaxed);
  while (current < bytes &&
         !done_bytes.compare_exchange_weak(current, bytes, std::memory_order_relaxed)) {
  }
}

void ProgressState::set_stage(RecvStage stage) {
  std::unique_lock lock(stage_mu_);
  stage_ = std::move(stage);
}

RecvStage ProgressState::stage() const {
  std::shared_lock lock(stage_mu_);
  return stage_;
}

void ProgressState::set_route_info(RouteInfo route) {
  std::unique_lock lock(route_mu_);
  route_ = std::move(route);
}

RouteInfo ProgressState::route_info() const {
  std::shared_lock lock(route_mu_);
  return route_;
}

void ProgressState::set_resume_summary(ResumeSummary summary) {
  std::unique_lock lock(resume_mu_);
  resume_ = summary;
}

// None unless some file was skipped or resumed.
std::optional<ResumeSummary> ProgressState::resume_summary() const {
  std::shared_lock lock(resume_mu_);
  if (resume_ && (resume_->skipped_files > 0 || resume_->resumed_files > 0)) return resume_;
  return std::nullopt;
}

void ProgressState::update_active_file(std::uint64_t index, const std::string& name,
                                       std::uint64_t done, std::uint64_t size) {
  std::lock_guard lock(active_mu_);
  auto it = active_.find(index);
  // The first update inserts the file; later updates never move done backwards, and a size of 0
  // keeps the known size.
  if (it == active_.end()) {
    active_.emplace(index, ActiveFile{name, done, size});
    return;
  }
  it->second.done = std::max(it->second.done, done);
  if (size != 0) it->second.size = size;
}

void ProgressState::mark_file_done(std::uint64_t index) {
  {
    std::lock_guard lock(active_mu_);
    active_.erase(index);
  }
  files_done.fetch_add(1);
  std::lock_guard lock(done_mu_);
  newly_done_.push_back(index);
}

// Counts toward files_done but never enters the active map.
void ProgressState::mark_file_skipped(std::uint64_t index) {
  files_done.fetch_add(1);
  std::lock_guard lock(skipped_mu_);
  newly_skipped_.push_back(index);
}

void ProgressState::mark_file_failed(std::uint64_t index, std::string error) {
  {
    std::lock_guard lock(active_mu_);
    active_.erase(index);
  }
  files_failed.fetch_add(1);
  std::lock_guard lock(failed_mu_);
  newly_failed_.push_back({index, std::move(error)});
}

// Each part is taken under its own lock, so an event between steps may show in the counters while
// its index comes in the next snapshot. The swaps leave the queues empty.
ProgressSnapshot ProgressState::take_progress_snapshot() {
  ProgressSnapshot snap;
  {
    std::lock_guard lock(active_mu_);
    snap.active.reserve(active_.size());
    for (const auto& [index, f] : active_) snap.active.push_back({index, f.name, f.done, f.size});
  }
  {
    std::lock_guard lock(done_mu_);
    snap.newly_done.swap(newly_done_);
  }
  {
    std::lock_guard lock(skipped_mu_);
    snap.newly_skipped.swap(newly_skipped_);
  }
  {
    std::lock_guard lock(failed_mu_);
    snap.newly_failed.swap(newly_failed_);
  }
  snap.files_done = files_done.load();
  snap.files_total = files_total.load();
  snap.files_failed = files_failed.load();
  return snap;
}

// Empty when nothing was skipped or resumed; the two parts are joined by three spaces.
std::string resume_note(const ResumeSummary& s) {
  std::string out;
  if (s.skipped_files > 0) {
    out += format("跳过 {} 个已收好的文件 ({})", s.skipped_files, format_size(s.skipped_bytes));
  }
  if (s.resumed_files > 0) {
    if (!out.empty()) out += "   ";
    out += format("续传 {} 个文件 (已有 {})", s.resumed_files, format_size(s.resumed_bytes));
  }
  return out;
}

// 1536 bytes gives 1.50 KB; values above the TB range still print in TB.
std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // to_chars, unlike printf, ignores the process locale (GTK sets one).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, res.ptr) + " " + kUnits[unit];
}

// Drops the oldest samples older than the window, measured from now. A sample stamped after now
// counts as age 0, so the newest is always kept.
void SpeedWindow::push(std::uint64_t cumulative_bytes, TimePoint now) {
  samples_.push_back({now, cumulative_bytes});
  while (!samples_.empty()) {
    auto age = now > samples_.front().at ? now - samples_.front().at : Clock::duration::zero();
    if (age <= window_) break;
    samples_.pop_front();
  }
}

// Bytes between the oldest and newest samples over their time gap. Zero with a single sample, no
// time gap, or a byte count that went backwards.
double SpeedWindow::rate() const {
  if (samples_.empty()) return 0.0;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  double span = 0.0;
  if (last.at > first.at) span = std::chrono::duration<double>(last.at - first.at).count();
  if (span <= DBL_EPSILON) return 0.0;
  std::uint64_t bytes = last.bytes > first.bytes ? last.bytes - first.bytes : 0;
  return static_cast<double>(bytes) / span;
}

}  // namespace brimlock::event
