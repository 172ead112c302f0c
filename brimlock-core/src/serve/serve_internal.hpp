#pragma once
// The share server's internals: its state, admission, sessions, streaming and
// the router. Only the sources beside this header include it; the engine and
// the tests use brimlock/serve.hpp.
//
// Lock order: pake/finish holds the pair lock for its whole run and takes the
// active-receiver, keys (read), sessions, known-receivers, upload and
// last-activity locks inside it, one after the other; nothing is ever locked
// while the upload or last-activity lock is held.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimlock/pake.hpp"
#include "brimlock/serve.hpp"

namespace brimlock::serve {

using crypto::SessionKeys;
using ReceiverId = std::array<std::uint8_t, 16>;

inline constexpr std::string_view kLogTarget = "brimlock_core::serve";

inline constexpr std::size_t kMaxSessions = 32;
inline constexpr std::size_t kMaxPending = 4;
inline constexpr std::uint8_t kAttempts = 3;
inline constexpr std::uint32_t kBlockFailures = 20;
inline constexpr auto kPendingLife = std::chrono::seconds(30);
inline constexpr auto kFailWindow = std::chrono::seconds(600);
inline constexpr auto kSessionIdle = std::chrono::seconds(600);
inline constexpr auto kIdleTick = std::chrono::seconds(5);
inline constexpr std::uint64_t kDefaultIdleSecs = 3600;
inline constexpr std::size_t kPakeBodyLimit = 128;
inline constexpr std::size_t kSessionBodyLimit = 256;
inline constexpr std::size_t kPlanBodyLimit = 1024;
inline constexpr std::uint64_t kMaxBundleFiles = 4096;

// ---------------------------------------------------------------------------
// Served files

// One file of the share: where it is read from and its manifest entry.
struct ServedFile {
  const ShareSource& source;
  const manifest::FileEntry& entry;
};

// ---------------------------------------------------------------------------
// Admission state

struct PendingPake {
  pake::PakeServer server;
  rt::TimePoint started;
};

struct PairIdle {};
struct PairActive {
  std::string code;  // the 4 secret digits: the CPace password
  std::map<Id16, PendingPake> pending;
  Id16 pair_id{};
  std::uint8_t attempts_left = kAttempts;
};
struct PairBurned {
  Id16 pair_id{};
};
using PairSlot = std::variant<PairIdle, PairActive, PairBurned>;

struct KnownReceiver {
  ReceiverId receiver_id{};
  ShareKeys secret;  // reconnect secret in the ShareKeys layout
};

struct ActiveReceiver {
  std::string host_name;
  ReceiverId receiver_id{};
  IpAddr ip;
};

struct FailWindow {
  std::uint32_t count = 0;
  rt::TimePoint start;
};

// ---------------------------------------------------------------------------
// Sessions and plans

struct Session {
  SessionKeys keys;
  Secret<32> token;
  ReceiverId receiver_id{};
  rt::TimePoint last_use;
};

// ---------------------------------------------------------------------------
// Share state

struct ShareState {
  ShareRuntime run;
  // The manifest's entries and their sources, index = file index. The JSON
  // text is not kept: each manifest request writes it afresh, a chunk at a
  // time, from these (its length is known from the start).
  std::vector<manifest::FileEntry> entries;
  std::vector<ShareSource> sources;
  std::uint64_t manifest_total = 0;
  std::uint64_t manifest_len = 0;
  rt::Duration idle_limit{};
  upload::SharedUpload progress;
  rt::Sender<ShareNotice> notice_tx;

  mutable std::shared_mutex keys_mu;
  std::string prefix;
  ShareKeys keys;

  std::mutex sessions_mu;
  std::map<Id16, Session> sessions;
  std::mutex known_mu;
  std::vector<KnownReceiver> known;
  std::mutex active_mu;
  std::optional<ActiveReceiver> active;
  std::mutex pair_mu;
  PairSlot pair;
  std::mutex fail_mu;
  std::map<IpAddr, FailWindow> failures;
  rt::TimePoint failures_swept{};  // when windows that had passed were last dropped
  mutable std::mutex activity_mu;
  rt::TimePoint last_activity;

  std::atomic<bool> receiver_admitted{false};
  std::atomic<bool> released{false};
  std::atomic<bool> stopped{false};
};

inline std::string ip_text(const IpAddr& ip) { return ip.to_string(); }

inline ServedFile served(const ShareState& st, std::size_t index) { return {st.sources[index], st.entries[index]}; }
inline std::size_t file_count(const ShareState& st) { return st.entries.size(); }
// The manifest's JSON text, a piece at a time; `st` must outlive it.
inline manifest::ManifestText manifest_text(const ShareState& st) {
  return manifest::ManifestText(manifest::kManifestVersion, st.manifest_total, st.entries.size(),
                                [&st](std::size_t i) -> const manifest::FileEntry& { return st.entries[i]; });
}

inline void send_notice(ShareState& st, ShareNotice n) {
  st.notice_tx.try_send(std::move(n));  // a gone send session is ignored
}

inline rt::TimePoint now(const ShareState& st) { return st.run.clock->now(); }

// ---------------------------------------------------------------------------
// Life cycle

void release_codes(ShareState& state);
std::pair<std::string, ShareKeys> share_prefix(const ShareState& state);
void touch_share(ShareState& state);
// ---------------------------------------------------------------------------
// Router and admission

rt::Task<httpd::Response> handle_request(SharedState state, httpd::Request& req);

enum class Admission { admitted, busy };
std::pair<Admission, ActiveReceiver> admit_receiver(ShareState& state, const ReceiverId& id, const std::string& host,
                                                    const IpAddr& ip);
httpd::Response busy_response(const ActiveReceiver& active);
void note_handshake_failure(ShareState& state, const IpAddr& ip);
bool peer_blocked(ShareState& state, const IpAddr& ip);

std::optional<std::vector<std::uint8_t>> decode_hex_header(std::optional<std::string_view> header);
// ---------------------------------------------------------------------------
// Content routes

// False when the table is full (the caller answers 503).
bool open_session(ShareState& state, const SessionKeys& keys, const ReceiverId& receiver_id);
std::optional<std::pair<SessionKeys, ReceiverId>> authenticate_request(ShareState& state,
                                                                      std::optional<std::string_view> authorization);

// One file's part of a streamed body; its name and source are the share's.
struct StreamJob {
  crypto::ChunkCipher cipher;
  std::uint64_t file_index = 0;
  std::uint64_t size = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

std::uint64_t stream_body_len(const std::vector<StreamJob>& jobs);
bool source_unchanged(const ServedFile& f);
Result<int> open_source(const ShareSource& s);
std::string display_source_path(const ShareSource& s);

httpd::Response empty_response(unsigned status);
httpd::Response json_response(unsigned status, std::string json);
httpd::Response bytes_response(std::string bytes);


// ---------------------------------------------------------------------------
// Routes under the pair prefix and the session route (pairing.cpp)

httpd::Response ping(ShareState& st, const Id16& pair_id);
rt::Task<httpd::Response> pake_start(SharedState st, httpd::Request& req, Id16 pair_id, IpAddr ip);
rt::Task<httpd::Response> pake_finish(SharedState st, httpd::Request& req, Id16 pair_id, IpAddr ip);
rt::Task<httpd::Response> session_route(SharedState st, httpd::Request& req, ShareKeys keys, IpAddr ip);

// ---------------------------------------------------------------------------
// Routes behind a session token (content.cpp)

rt::Task<httpd::Response> manifest_route(SharedState st, SessionKeys keys, ReceiverId rid);
rt::Task<httpd::Response> file_route(SharedState st, SessionKeys keys, ReceiverId rid, std::string_view index_text,
                                     std::optional<std::string_view> query);
rt::Task<httpd::Response> bundle_route(SharedState st, SessionKeys keys, ReceiverId rid,
                                       std::optional<std::string_view> query);
rt::Task<httpd::Response> plan_route(SharedState st, httpd::Request& req, ReceiverId rid);
httpd::Response done_route(ShareState& st, ReceiverId rid, const IpAddr& ip);

}  // namespace brimlock::serve
