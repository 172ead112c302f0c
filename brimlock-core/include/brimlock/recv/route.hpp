#pragma once
// Finding the sender: every published way to reach it becomes a candidate,
// all candidates are probed at once and the first that answers correctly
// wins. Also the short-code lookup at the pairing service and the CPace
// client that turns a short code into an authenticated route.
#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <shared_mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "brimlock/crypto.hpp"
#include "brimlock/event.hpp"
#include "brimlock/http.hpp"
#include "brimlock/net.hpp"
#include "brimlock/net/http.hpp"
#include "brimlock/recv.hpp"
#include "brimlock/runtime.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::recv {

// ---------------------------------------------------------------------------
// Candidates

struct Candidate {
  std::string url;    // base URL without a trailing "/"
  std::string label;  // shown in failure texts
  bool is_tunnel = false;
  std::optional<net::IpAddr> address;  // none for the tunnel
  bool operator==(const Candidate&) const = default;
};

// Why one candidate did not work. A fatal failure ends the whole selection.
struct ProbeFailure {
  std::string label;
  std::string text;
  bool fatal = false;
  bool operator==(const ProbeFailure&) const = default;
};

inline constexpr std::string_view kTunnelLabel = "Cloudflare 隧道";

// All IPv4 candidates in input order, then all IPv6 ones; no sorting, no
// removal of duplicates.
std::vector<Candidate> build_candidates(const std::vector<net::SocketAddrV4>& lan,
                                        const std::vector<net::SocketAddrV6>& v6);
Candidate tunnel_candidate(const std::string& host);
Candidate multicast_candidate(const net::SocketAddrV4& addr);

// A published tunnel host is used only when it is a plain DNS name.
std::optional<std::string> filter_tunnel_host(const std::optional<std::string>& host);

// BRIMLOCK_ONLY_TUNNEL set to anything non-empty: no address candidates.
bool only_tunnel_env();

// The receiver's identity towards a sender: the same device, code and save
// folder always give the same id.
crypto::Id16 receiver_id(const crypto::Id16& pair_or_share_id, std::string_view device_name,
                         const std::filesystem::path& save_dir);

// ---------------------------------------------------------------------------
// Sender reply bodies

// The 403 body {"remaining": n}; none when unreadable.
std::optional<std::uint8_t> read_rem(std::span<const std::uint8_t> body);
std::optional<wire::BusyPayload> read_busy_payload(std::span<const std::uint8_t> body);
// The text for a 409 answer.
std::string busy_message(std::span<const std::uint8_t> body);

// ---------------------------------------------------------------------------
// Texts shared by the probes, the lookup and the PAKE client

inline constexpr std::string_view kBurnedText =
    "短码已失效（连续输错 3 次已作废），请让发送方提供新的短码";
inline constexpr std::string_view kTunnelSenderGoneText = "隧道还在, 但发送端已经不在线";

// "503 Service Unavailable": a status with its standard reason phrase.
std::string status_with_reason(unsigned status);

// "连不上发送方:" with one "\n  label — text" line per failure, then the hint.
std::string unreachable_text(const std::vector<ProbeFailure>& failures, std::string_view hint);

// ---------------------------------------------------------------------------
// The probe race

inline constexpr std::chrono::seconds kSelectionDeadline{40};
inline constexpr std::chrono::seconds kTunnelHeadStart{1};

template <class W>
using ProbeResult = std::variant<W, ProbeFailure>;

// How a race ended: a winner, a fatal failure, or neither (with the failures
// in the order they happened; the deadline adds ("选路", "超时")).
template <class W>
struct RaceOutcome {
  std::optional<W> winner;
  std::optional<ProbeFailure> fatal;
  std::vector<ProbeFailure> failures;
};

// Probes race each other; the first success wins and everything still
// running is stopped when the race object goes away. Senders found by LAN
// discovery can be fed in while the race runs and become probes themselves.
template <class W>
class ProbeRace {
 public:
  using Probe = rt::Task<ProbeResult<W>>;
  using ProbeFactory = std::function<Probe(Candidate)>;

  ProbeRace(rt::Executor ex, std::shared_ptr<rt::Clock> clock) : ex_(ex), clock_(std::move(clock)) {
    auto [tx, rx] = rt::unbounded_channel<Msg>(ex_);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Starts a probe now. `delay` holds it back first (the tunnel's head start
  // for local candidates).
  void start(Probe probe, rt::Duration delay = rt::Duration::zero()) {
    ++running_;
    tasks_.emplace_back(rt::spawn(ex_, run_probe(std::move(probe), delay, clock_, tx_)));
  }

  // Every address found is probed once, unless its URL was already seen.
  void feed_finds(rt::Receiver<net::SocketAddrV4> found, ProbeFactory factory) {
    finds_open_ = true;
    factory_ = std::move(factory);
    tasks_.emplace_back(rt::spawn(ex_, forward_finds(std::move(found), tx_)));
  }

  void mark_seen(const std::string& url) { seen_.push_back(url); }
  const std::vector<std::string>& seen() const { return seen_; }

  // Callbacks for the diagnostic log lines of the caller.
  std::function<void(const ProbeFailure&)> on_failure;

  // Runs until a winner, a fatal failure, the deadline (from now), or until
  // no probe runs and no more finds can come.
  rt::Task<RaceOutcome<W>> run(rt::Duration deadline_in) {
    RaceOutcome<W> out;
    tasks_.emplace_back(rt::spawn(ex_, deadline_timer(clock_, clock_->now() + deadline_in, tx_)));
    while (running_ > 0 || finds_open_) {
      auto msg = co_await rx_.recv();
      if (!msg) break;
      switch (msg->kind) {
        case Msg::won:
          --running_;
          out.winner.emplace(std::move(*msg->win));
          co_return out;
        case Msg::failed:
          --running_;
          if (msg->failure.fatal) {
            out.fatal = std::move(msg->failure);
            co_return out;
          }
          if (on_failure) on_failure(msg->failure);
          out.failures.push_back(std::move(msg->failure));
          break;
        case Msg::abnormal:
          --running_;
          break;
        case Msg::found: {
          auto cand = multicast_candidate(msg->addr);
          if (std::find(seen_.begin(), seen_.end(), cand.url) != seen_.end()) break;
          seen_.push_back(cand.url);
          start(factory_(std::move(cand)));
          break;
        }
        case Msg::finds_closed:
          finds_open_ = false;
          break;
        case Msg::deadline:
          out.failures.push_back({"选路", "超时", false});
          co_return out;
      }
    }
    co_return out;
  }

 private:
  struct Msg {
    enum Kind { won, failed, abnormal, found, finds_closed, deadline } kind = abnormal;
    std::optional<W> win;
    ProbeFailure failure;
    net::SocketAddrV4 addr;
  };

  static rt::Task<void> run_probe(Probe probe, rt::Duration delay, std::shared_ptr<rt::Clock> clock,
                                  rt::Sender<Msg> tx) {
    Msg m;
    try {
      if (delay > rt::Duration::zero()) co_await clock->sleep_for(delay);
      auto r = co_await std::move(probe);
      if (r.index() == 0) {
        m.kind = Msg::won;
        m.win.emplace(std::move(std::get<0>(r)));
      } else {
        m.kind = Msg::failed;
        m.failure = std::move(std::get<1>(r));
      }
    } catch (...) {
      m.kind = Msg::abnormal;
    }
    tx.try_send(std::move(m));
  }

  static rt::Task<void> forward_finds(rt::Receiver<net::SocketAddrV4> found, rt::Sender<Msg> tx) {
    for (;;) {
      auto addr = co_await found.recv();
      if (!addr) break;
      Msg m;
      m.kind = Msg::found;
      m.addr = *addr;
      tx.try_send(std::move(m));
    }
    Msg end;
    end.kind = Msg::finds_closed;
    tx.try_send(std::move(end));
  }

  static rt::Task<void> deadline_timer(std::shared_ptr<rt::Clock> clock, rt::TimePoint at,
                                       rt::Sender<Msg> tx) {
    co_await clock->sleep_until(at);
    Msg m;
    m.kind = Msg::deadline;
    tx.try_send(std::move(m));
  }

  rt::Executor ex_;
  std::shared_ptr<rt::Clock> clock_;
  rt::Sender<Msg> tx_;
  rt::Receiver<Msg> rx_;
  std::vector<rt::ScopedTask<void>> tasks_;
  std::vector<std::string> seen_;
  ProbeFactory factory_;
  std::size_t running_ = 0;
  bool finds_open_ = false;
};

// ---------------------------------------------------------------------------
// Routes

// The receiver's two HTTP clients: LAN (never a proxy) for address
// candidates, internet (system proxies) for the tunnel.
using RecvClients = net::RecvHttpClients;

// The connected route. Shared and read-only once built.
struct ActiveRoute {
  std::string base_url;
  std::string label;
  http::Client client;
  crypto::SessionKeys keys;
  event::RouteInfo info;
  bool is_tunnel = false;
};

// tunnel for the tunnel, lan without an address, else classified.
event::RouteInfo route_info_for(const Candidate& c);

// "{base}/v1/{share id hex}/{path}".
std::string route_url(const ActiveRoute& route, std::string_view path);
// Authenticated requests on the route; only the client's own limits apply.
http::Request route_get(const ActiveRoute& route, std::string_view path);
http::Request route_post(const ActiveRoute& route, std::string_view path);

// An asynchronous lock (held across waits, unlike a mutex).
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* l) : l_(l) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (l_) std::exchange(l_, nullptr)->unlock();
    }

   private:
    AsyncLock* l_ = nullptr;
  };

  explicit AsyncLock(rt::Executor ex) : ch_(ex, 1) {}
  rt::Task<Guard> lock();

 private:
  void unlock();
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// One per receive: the current route, shared by the session, the workers
// and the progress updates.
class RouteCell {
 public:
  RouteCell(rt::Executor ex, LongCode long_code, RecvClients clients, crypto::Id16 receiver_id,
            std::shared_ptr<const ActiveRoute> first,
            std::shared_ptr<rt::Clock> clock = rt::Clock::real());

  // The route and the generation it belongs to.
  std::pair<std::shared_ptr<const ActiveRoute>, std::uint64_t> current() const;
  // Stores a new route, then raises the generation.
  void replace(std::shared_ptr<const ActiveRoute> route);
  std::uint64_t generation() const { return generation_.load(); }

  AsyncLock& reselect_lock() { return reselect_lock_; }
  const LongCode& long_code() const { return long_code_; }
  const RecvClients& clients() const { return clients_; }
  const crypto::Id16& receiver_id() const { return receiver_id_; }
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ActiveRoute> route_;
  std::atomic<std::uint64_t> generation_{0};
  AsyncLock reselect_lock_;
  LongCode long_code_;
  RecvClients clients_;
  crypto::Id16 receiver_id_;
  std::shared_ptr<rt::Clock> clock_;
};

std::pair<std::shared_ptr<const ActiveRoute>, std::uint64_t> current_route(const RouteCell& cell);

// ---------------------------------------------------------------------------
// Probes and selection

inline constexpr std::chrono::seconds kPingLimitLocal{4};
inline constexpr std::chrono::seconds kPingLimitTunnel{20};
inline constexpr std::chrono::seconds kSessionLimitLocal{6};
inline constexpr std::chrono::seconds kSessionLimitTunnel{25};
inline constexpr std::chrono::milliseconds kDiscoveryWindow{2500};

// The value of x-brimlock-host for this device.
std::string host_header_value();

// The short-code ping: 204 means the sender holds this pair id.
rt::Task<ProbeResult<Candidate>> probe_pair(Candidate candidate, http::Client client, crypto::Id16 pair_id);

// The session handshake with the long code's keys.
rt::Task<ProbeResult<ActiveRoute>> probe_session(Candidate candidate, http::Client client,
                                                 crypto::ShareKeys keys, crypto::Id16 receiver_id);

// Probes every published way (and senders found by LAN discovery) at once.
rt::Task<Result<ActiveRoute>> select_route(LongCode long_code, RecvClients clients, crypto::Id16 receiver_id,
                                           std::shared_ptr<rt::Clock> clock = rt::Clock::real());

// After a broken route: replaces the cell's route unless somebody already did
// since `seen_generation`, and publishes the route in the progress state.
rt::Task<Result<std::shared_ptr<const ActiveRoute>>> reselect_route(std::shared_ptr<RouteCell> cell,
                                                                    std::uint64_t seen_generation,
                                                                    std::shared_ptr<event::ProgressState> progress);

// ---------------------------------------------------------------------------
// Short code: lookup and PAKE

inline constexpr std::chrono::seconds kLookupLimit{10};
inline constexpr std::chrono::seconds kPakeLimitLocal{8};
inline constexpr std::chrono::seconds kPakeLimitTunnel{25};

// What the pairing service's record yields.
struct ChannelInfo {
  crypto::Id16 pair_id{};
  std::vector<net::SocketAddrV4> lan;
  std::vector<net::SocketAddrV6> v6;
  std::optional<std::string> tunnel;
};

rt::Task<Result<ChannelInfo>> lookup_channel(std::string channel);

struct ShortConnection {
  std::shared_ptr<const ActiveRoute> route;
  LongCode long_code;
  crypto::Id16 receiver_id{};
  RecvClients clients;
};

// Lookup, probes, CPace: a short code turned into an authenticated route.
rt::Task<Result<ShortConnection>> connect_short_code(pair::ShortCode code, std::filesystem::path save_dir,
                                                     std::shared_ptr<rt::Clock> clock = rt::Clock::real());

}  // namespace brimlock::recv
