#pragma once
// The share server: a running offer of files to one receiver at a time.
//
// A share listens on the LAN (its own listener) and, through the engine's
// loopback listener, behind the quick tunnel. Its router admits a receiver by
// short code (CPace) or by the long-code session handshake, then serves the
// sealed manifest, files, chunk ranges and bundles under the share's route
// prefix until the receiver posts "done", the share idles out or its handle
// is dropped.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
#include "brimlock/runtime.hpp"
#include "brimlock/upload.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::serve {

using crypto::Id16;
using crypto::ShareKeys;
using net::IpAddr;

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

// A local file is its absolute path, as a plain string, and an opener sits
// behind a pointer: a share may hold hundreds of thousands of sources.
using ShareSource = std::variant<std::string, std::shared_ptr<const SourceOpener>>;

// ---------------------------------------------------------------------------
// Notices to the send session

struct WrongCode {
  std::uint8_t remaining = 0;
};
struct Burned {};
// A receiver that was turned away because another one is being served: its
// own name and address (the refusal's body names the one being served).
struct Busy {
  std::string hostname;
  IpAddr ip;
};
struct Released {};
using ShareNotice = std::variant<WrongCode, Burned, Busy, Released>;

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

// The share's own state; private to the share server.
struct ShareState;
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

  // Opaque outside the share server.
  const SharedState& state() const { return state_; }
  // Whether a receiver has been admitted since the share started.
  bool receiver_admitted() const;
  // Length of the manifest's JSON text.
  std::size_t manifest_len() const;
  // Address of the receiver being served, if any.
  std::optional<IpAddr> active_ip() const;
  // Source addresses with a handshake-failure entry (for tests).
  std::size_t failure_addresses() const;
  const ShareKeys& keys() const { return keys_; }
  std::uint16_t lan_port() const { return lan_port_; }
  rt::Receiver<ShareNotice>& notices() { return notices_; }
  const std::shared_ptr<ShareSlot>& slot() const { return slot_; }

 private:
  friend Result<ShareHandle> start_share(ShareRuntime, std::shared_ptr<ShareSlot>, manifest::Manifest,
                                         std::vector<ShareSource>, upload::SharedUpload, rt::Duration);
  friend ShareKeys refresh_long_code(ShareHandle&);
  friend void release_codes(ShareHandle&);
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

// Takes the manifest and the sources over (a large share should move them in).
Result<ShareHandle> start_share(ShareRuntime run, std::shared_ptr<ShareSlot> slot, manifest::Manifest m,
                                std::vector<ShareSource> sources, upload::SharedUpload progress,
                                rt::Duration idle_limit);
ShareKeys refresh_long_code(ShareHandle& handle);
void arm_short_code(ShareHandle& handle, const Id16& pair_id, std::string code);
Result<LocalServer> bind_local_server(ShareRuntime run);
std::uint64_t idle_secs();
std::uint64_t idle_secs_from(const char* env_value);
// Ends every session and code, as when the receiver posts "done".
void release_codes(ShareHandle& handle);
// "/v1/{share id hex}/" and the keys it belongs to.
std::pair<std::string, ShareKeys> share_route_prefix(const ShareKeys& keys);

}  // namespace brimlock::serve
