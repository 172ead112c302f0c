#pragma once
// What one share has delivered: per receiver, per file and in total. The share
// server's routes write it; the engine's progress ticker reads it every 150 ms.
// All state sits behind one lock; every operation holds it only for its own
// short work and never blocks inside it.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brimlock/net.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::upload {

using ReceiverId = std::array<std::uint8_t, 16>;
using net::IpAddr;
using net::RouteKind;

// Indexes completed by "done" are capped, so a huge share cannot make the
// report lists explode.
inline constexpr std::uint64_t kDoneFileCap = 20'000;

struct UploadReceiver {
  std::optional<std::uint64_t> plan;  // bytes still needed, from the posted plan
  rt::TimePoint last{};               // latest accounted activity
  std::uint64_t manifest_bytes = 0;
  std::uint64_t file_bytes = 0;
  IpAddr ip;
  bool done = false;
  RouteKind kind = RouteKind::waiting;
};

struct UploadActiveFile {
  std::string name;
  std::uint64_t position = 0;  // end of the furthest chunk streamed
  std::uint64_t size = 0;
};

struct CurrentReceiver {
  std::string host_name;
  IpAddr ip;
  bool operator==(const CurrentReceiver&) const = default;
};

struct UploadRow {
  std::uint64_t progress = 0;
  RouteKind kind = RouteKind::waiting;
  IpAddr ip;
  bool done = false;
  bool operator==(const UploadRow&) const = default;
};

// Only receivers that fetched the manifest are counted.
struct UploadSnapshot {
  std::optional<CurrentReceiver> current;
  std::optional<IpAddr> latest_ip;
  RouteKind latest_kind = RouteKind::waiting;
  std::uint64_t receivers = 0;
  std::uint64_t done_receivers = 0;
  std::uint64_t manifest_bytes = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t expected = 0;
  std::uint64_t progress = 0;
  std::uint64_t resumed = 0;
  bool planned = false;
  std::uint64_t changed_sources = 0;
  bool expired = false;
  bool released = false;
  std::vector<UploadRow> rows;  // IPv4 before IPv6, each ascending
};

struct UploadFileRow {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  bool operator==(const UploadFileRow&) const = default;
};

struct UploadFileReport {
  std::vector<UploadFileRow> active;    // by index ascending
  std::vector<std::uint64_t> completed;  // completed since the last take
  std::uint64_t completed_count = 0;     // size of the done-files set
  std::uint64_t file_count = 0;
};

// The shared record. Times come from the given clock so tests can order them.
class UploadProgress {
 public:
  explicit UploadProgress(std::shared_ptr<rt::Clock> clock = rt::Clock::real());

  void reset(std::uint64_t total);
  void set_file_count(std::uint64_t count);
  void register_receiver(const ReceiverId& id, const IpAddr& ip, RouteKind kind);
  void set_active_receiver(std::string host_name, const IpAddr& ip);
  void add_manifest_bytes(const ReceiverId& id, std::uint64_t bytes);
  void add_sent_bytes(const ReceiverId& id, std::uint64_t bytes);
  void note_chunk_progress(std::uint64_t file_index, const std::string& name,
                           std::uint64_t position, std::uint64_t size, bool final_chunk);
  void set_receiver_plan(const ReceiverId& id, std::uint64_t need);
  void mark_receiver_done(const ReceiverId& id);
  void count_source_change();
  void mark_expired();
  void mark_released();
  bool expired() const;
  UploadSnapshot snapshot() const;
  UploadFileReport take_files();

 private:
  void complete_file_locked(std::uint64_t index);

  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex mu_;
  std::vector<std::uint64_t> completed_;
  std::optional<CurrentReceiver> current_;
  std::map<ReceiverId, UploadReceiver> receivers_;
  std::map<std::uint64_t, UploadActiveFile> active_;
  std::vector<bool> done_files_;  // by file index: one bit each, however many files
  std::uint64_t done_count_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t changed_sources_ = 0;
  std::uint64_t file_count_ = 0;
  bool expired_ = false;
  bool released_ = false;
};

using SharedUpload = std::shared_ptr<UploadProgress>;

// The operations by their protocol names, on the shared record.
inline void reset_upload(UploadProgress& u, std::uint64_t total) { u.reset(total); }
inline void set_file_count(UploadProgress& u, std::uint64_t count) { u.set_file_count(count); }
inline void register_receiver(UploadProgress& u, const ReceiverId& id, const IpAddr& ip,
                              RouteKind kind) {
  u.register_receiver(id, ip, kind);
}
inline void set_active_receiver(UploadProgress& u, std::string host_name, const IpAddr& ip) {
  u.set_active_receiver(std::move(host_name), ip);
}
inline void add_manifest_bytes(UploadProgress& u, const ReceiverId& id, std::uint64_t bytes) {
  u.add_manifest_bytes(id, bytes);
}
inline void add_sent_bytes(UploadProgress& u, const ReceiverId& id, std::uint64_t bytes) {
  u.add_sent_bytes(id, bytes);
}
inline void note_chunk_progress(UploadProgress& u, std::uint64_t file_index,
                                const std::string& name, std::uint64_t position,
                                std::uint64_t size, bool final_chunk) {
  u.note_chunk_progress(file_index, name, position, size, final_chunk);
}
inline void set_receiver_plan(UploadProgress& u, const ReceiverId& id, std::uint64_t need) {
  u.set_receiver_plan(id, need);
}
inline void mark_receiver_done(UploadProgress& u, const ReceiverId& id) {
  u.mark_receiver_done(id);
}
inline void count_source_change(UploadProgress& u) { u.count_source_change(); }
inline void mark_expired(UploadProgress& u) { u.mark_expired(); }
inline void mark_released(UploadProgress& u) { u.mark_released(); }
inline bool upload_expired(const UploadProgress& u) { return u.expired(); }
inline UploadSnapshot upload_snapshot(const UploadProgress& u) { return u.snapshot(); }
inline UploadFileReport take_upload_files(UploadProgress& u) { return u.take_files(); }

// Row order of the snapshot: every IPv4 address before every IPv6 address,
// each family by its bytes.
bool ip_row_less(const IpAddr& a, const IpAddr& b);

}  // namespace brimlock::upload
