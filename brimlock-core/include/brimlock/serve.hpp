#pragma once
// The share server: a running offer of files to one receiver at a time.
//
// A share listens on the LAN (its own listener) and, through the engine's
// loopback listener, behind the quick tunnel. Its router admits a receiver by
// short code (CPace) or by the long-code session handshake, then serves the
// sealed manifest, files, chunk ranges and bundles under the share's route
// prefix until the receiver posts "done", the share idles out or its handle
// is dropped.
//
// Lock order: pake/finish holds the pair lock for its whole run and takes the
// active-receiver, keys (read), sessions, known-receivers, upload and
// last-activity locks inside it, one after the other; nothing is ever locked
// while the upload or last-activity lock is held.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/error.hpp"
#include "brimlock/http_server.hpp"
#include "brimlock/manifest.hpp"
#include "brimlock/net.hpp"
#include "brimlock/pake.hpp"
#include "brimlock/runtime.hpp"
#include "brimlock/upload.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::serve {

using crypto::Id16;
using crypto::SessionKeys;
using crypto::ShareKeys;
using net::IpAddr;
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
// Sources and served files

// A source that is not a plain path (a staged item, for instance): a label
// for logs, a way to open a fresh read descriptor (owned by the caller), the
// length and a stamp (nanoseconds since 1970).
struct SourceOpener {
  std::string label;
  std::function<Result<int>()> open;
  std::uint64_t len = 0;
  std::uint64_t stamp = 0;
};

using ShareSource = std::variant<std::filesystem::path, SourceOpener>;

struct ServedFile {
  ShareSource source;
  manifest::FileEntry entry;
};

// ---------------------------------------------------------------------------
// Notices to the send session

struct WrongCode {
  std::uint8_t remaining = 0;
};
struct Burned {};
struct Busy {
  std::string hostname;
  IpAddr ip;
};
struct Released {};
using ShareNotice = std::variant<WrongCode, Burned, Busy, Released>;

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

// What a share needs of the process: where its tasks run, where blocking
// reads go, the clock of its time rules and the HTTP limits.
struct ShareRuntime {
  rt::Executor ex;
  rt::BlockingPool* pool = nullptr;
  std::shared_ptr<rt::Clock> clock = rt::Clock::real();
  httpd::Limits limits;
  // Tests force the IPv4-only LAN listener.
  bool ipv6 = true;
};

struct ShareState {
  ShareRuntime run;
  std::vector<ServedFile> files;
  std::string manifest_json;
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
  mutable std::mutex activity_mu;
  rt::TimePoint last_activity;

  std::atomic<bool> receiver_admitted{false};
  std::atomic<bool> released{false};
  std::atomic<bool> stopped{false};
};

using SharedState = std::shared_ptr<ShareState>;

// The share the loopback listener currently serves.
struct ShareSlot {
  std::shared_mutex mu;
  SharedState state;
};

struct LocalServer {
  std::shared_ptr<ShareSlot> slot;
  std::unique_ptr<httpd::Server> accept;
  std::uint16_t port = 0;
};

// A running share; dropping it stops the share.
class ShareHandle {
 public:
  ShareHandle() = default;
  ShareHandle(ShareHandle&&) = default;
  ShareHandle& operator=(ShareHandle&& o) noexcept;
  ~ShareHandle();

  const SharedState& state() const { return state_; }
  const ShareKeys& keys() const { return keys_; }
  std::uint16_t lan_port() const { return lan_port_; }
  rt::Receiver<ShareNotice>& notices() { return notices_; }
  const std::shared_ptr<ShareSlot>& slot() const { return slot_; }

 private:
  friend Result<ShareHandle> start_share(ShareRuntime, std::shared_ptr<ShareSlot>, const manifest::Manifest&,
                                         std::vector<ShareSource>, upload::SharedUpload, rt::Duration);
  friend ShareKeys refresh_long_code(ShareHandle&);
  void stop();

  // tasks
  std::unique_ptr<httpd::Server> accept_;
  rt::ScopedTask<void> idle_watch_;
  SharedState state_;
  ShareKeys keys_;
  std::shared_ptr<ShareSlot> slot_;
  std::optional<rt::TaskHandle<void>> responder_;
  rt::Receiver<ShareNotice> notices_;
  std::uint16_t lan_port_ = 0;
};

// ---------------------------------------------------------------------------
// Life cycle

Result<ShareHandle> start_share(ShareRuntime run, std::shared_ptr<ShareSlot> slot, const manifest::Manifest& m,
                                std::vector<ShareSource> sources, upload::SharedUpload progress,
                                rt::Duration idle_limit);
ShareKeys refresh_long_code(ShareHandle& handle);
void arm_short_code(ShareHandle& handle, const Id16& pair_id, std::string code);
Result<LocalServer> bind_local_server(ShareRuntime run);
std::uint64_t idle_secs();
std::uint64_t idle_secs_from(const char* env_value);
void release_codes(ShareState& state);
std::pair<std::string, ShareKeys> share_prefix(const ShareState& state);
// "/v1/{share id hex}/" and the keys it belongs to.
std::pair<std::string, ShareKeys> share_route_prefix(const ShareKeys& keys);

}  // namespace brimlock::serve
