/*
 * Tracks one upload served to any number of receivers, with every member guarded by one mutex.
 * `reset` clears everything and fixes the byte total. Receivers must be registered before their
 * byte counts, plans or completion are recorded, because calls for an unknown id are ignored.
 * Chunk notes keep a position for each file in flight and a list of finished file indices.
 * `snapshot` adds up the receivers into rows and totals, while `take_files` drains the files
 * finished since its last call.
 */
#include "brimlock/upload.hpp"

#include <algorithm>
#include <limits>

namespace brimlock::upload {

namespace {

// On overflow the result sticks at the maximum instead of wrapping, so every counter built with it
// can only grow or stay put.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

// A receiver's progress is the bytes it already had, which is `total - need` (0 when need exceeds
// total), plus the sent bytes counted against its need. For example, total 100, need 40 and 50
// bytes sent give 60 + min(40, 50) = 100. A receiver with no plan shows 0 however much it was
// sent, and a done receiver always shows the full total.
std::uint64_t receiver_progress(const UploadReceiver& r, std::uint64_t total) {
  if (r.done) return total;
  if (r.plan) {
    const std::uint64_t need = *r.plan;
    const std::uint64_t have = need > total ? 0 : total - need;
    return sat_add(have, std::min(need, r.file_bytes));
  }
  return 0;
}

// Every IPv4 address whose first byte is 127 counts, but for IPv6 only `::1` does.
bool is_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6() == net::Ipv6Addr::loopback();
}

}  // namespace

// Every IPv4 address sorts before every IPv6 address, and within one family addresses sort by
// their bytes in order.
bool ip_row_less(const IpAddr& a, const IpAddr& b) {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_bytes() < b.to_v4().to_bytes();
  // Comparing the 16 bytes in order is comparing the eight big-endian groups.
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

UploadProgress::UploadProgress(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

void UploadProgress::reset(std::uint64_t total) {
  std::lock_guard lock(mu_);
  completed_.clear();
  current_.reset();
  receivers_.clear();
  active_.clear();
  done_files_.clear();
  done_count_ = 0;
  total_ = total;
  changed_sources_ = 0;
  file_count_ = 0;
  expired_ = false;
  released_ = false;
}

void UploadProgress::set_file_count(std::uint64_t count) {
  std::lock_guard lock(mu_);
  file_count_ = count;
  done_files_.reserve(count);
}

// Registering an id again keeps its counters and plan and only replaces the address, the route
// kind and the time it was last seen.
void UploadProgress::register_receiver(const ReceiverId& id, const IpAddr& ip, RouteKind kind) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto& r = receivers_[id];  // a new id starts with no plan, zero counters, not done
  r.ip = ip;
  r.kind = kind;
  r.last = now;
}

void UploadProgress::set_active_receiver(std::string host_name, const IpAddr& ip) {
  std::lock_guard lock(mu_);
  current_ = CurrentReceiver{std::move(host_name), ip};
}

// Bytes for an id that was never registered are dropped without an error.
void UploadProgress::add_manifest_bytes(const ReceiverId& id, std::uint64_t bytes) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = receivers_.find(id);
  if (it == receivers_.end()) return;
  it->second.manifest_bytes = sat_add(it->second.manifest_bytes, bytes);
  it->second.last = now;
}

void UploadProgress::add_sent_bytes(const ReceiverId& id, std::uint64_t bytes) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = receivers_.find(id);
  if (it == receivers_.end()) return;
  it->second.file_bytes = sat_add(it->second.file_bytes, bytes);
  it->second.last = now;
}

// The caller must hold `mu_`. The vector grows to fit the index, and a repeated index is ignored,
// so `done_count_` counts distinct files and each index enters `completed_` once until `reset`.
void UploadProgress::complete_file_locked(std::uint64_t index) {
  if (index >= done_files_.size()) done_files_.resize(index + 1);
  if (done_files_[index]) return;
  done_files_[index] = true;
  ++done_count_;
  completed_.push_back(index);
}

// The final chunk removes the file from the in-flight map and completes it. On a file's first
// note, an entry is made with position 0 and this name, and later notes never change that name.
void UploadProgress::note_chunk_progress(std::uint64_t file_index, const std::string& name,
                                         std::uint64_t position, std::uint64_t size,
                                         bool final_chunk) {
  std::lock_guard lock(mu_);
  if (final_chunk) {
    active_.erase(file_index);
    complete_file_locked(file_index);
    return;
  }
  auto it = active_.find(file_index);
  if (it == active_.end()) it = active_.emplace(file_index, UploadActiveFile{name, 0, size}).first;
  auto& f = it->second;
  // Connections stream different ranges; the position only moves forward.
  f.position = std::min(size, std::max(f.position, position));
  f.size = size;
}

void UploadProgress::set_receiver_plan(const ReceiverId& id, std::uint64_t need) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  auto it = receivers_.find(id);
  if (it == receivers_.end()) return;
  it->second.plan = need;
  it->second.last = now;
}

// Whether or not the id is known, every file index below `min(file_count_, kDoneFileCap)` is
// completed and the in-flight map is emptied. Indices at or above the cap are not marked.
void UploadProgress::mark_receiver_done(const ReceiverId& id) {
  const auto now = clock_->now();
  std::lock_guard lock(mu_);
  if (auto it = receivers_.find(id); it != receivers_.end()) {
    it->second.done = true;
    it->second.last = now;
  }
  active_.clear();
  const std::uint64_t n = std::min(file_count_, kDoneFileCap);
  for (std::uint64_t i = 0; i < n; ++i) complete_file_locked(i);
}

void UploadProgress::count_source_change() {
  std::lock_guard lock(mu_);
  changed_sources_ = sat_add(changed_sources_, 1);
}

void UploadProgress::mark_expired() {
  std::lock_guard lock(mu_);
  expired_ = true;
}

void UploadProgress::mark_released() {
  std::lock_guard lock(mu_);
  released_ = true;
}

bool UploadProgress::expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

// Receivers that never fetched any manifest bytes are left out of every total, every row and the
// choice of the latest receiver. `resumed` adds up what each planned receiver that is not yet done
// already had.
UploadSnapshot UploadProgress::snapshot() const {
  std::lock_guard lock(mu_);
  UploadSnapshot s;
  s.current = current_;
  s.changed_sources = changed_sources_;
  s.expired = expired_;
  s.released = released_;

  const UploadReceiver* latest = nullptr;
  for (const auto& [id, r] : receivers_) {
    if (r.manifest_bytes == 0) continue;  // never fetched the manifest: not counted
    const std::uint64_t p = receiver_progress(r, total_);
    ++s.receivers;
    if (r.done) ++s.done_receivers;
    s.manifest_bytes = sat_add(s.manifest_bytes, r.manifest_bytes);
    s.file_bytes = sat_add(s.file_bytes, r.file_bytes);
    s.progress = sat_add(s.progress, p);
    if (!r.done && r.plan) {
      const std::uint64_t need = *r.plan;
      s.resumed = sat_add(s.resumed, need > total_ ? 0 : total_ - need);
    }
    if (r.plan || r.done) s.planned = true;
    // A strict `>` means that on equal times the first receiver in map order stays the latest.
    if (!latest || r.last > latest->last) latest = &r;
    s.rows.push_back(UploadRow{p, r.kind, r.ip, r.done});
  }
  // For example, a total of 100 bytes and 3 counted receivers give 300. With no receiver counted,
  // the total itself is used.
  s.expected = s.receivers == 0 ? total_ : sat_mul(total_, s.receivers);
  if (latest) {
    s.latest_kind = latest->kind;
    // A tunnel receiver shows up at the loopback listener; its address says nothing.
    if (!(latest->kind == RouteKind::tunnel && is_loopback(latest->ip))) s.latest_ip = latest->ip;
  }
  // A stable sort keeps rows with the same address in map order.
  std::stable_sort(s.rows.begin(), s.rows.end(),
                   [](const UploadRow& a, const UploadRow& b) { return ip_row_less(a.ip, b.ip); });
  return s;
}

// In-flight files are copied, while the finished indices are moved out, so each index is reported
// by exactly one call. The two counts stay cumulative.
UploadFileReport UploadProgress::take_files() {
  std::lock_guard lock(mu_);
  UploadFileReport rep;
  rep.active.reserve(active_.size());
  for (const auto& [index, f] : active_)
    rep.active.push_back(UploadFileRow{index, f.name, f.position, f.size});
  rep.completed = std::move(completed_);
  // A moved-from vector is valid but unspecified, so it is cleared so the next take starts empty.
  completed_.clear();
  rep.completed_count = done_count_;
  rep.file_count = file_count_;
  return rep;
}

}  // namespace brimlock::upload
