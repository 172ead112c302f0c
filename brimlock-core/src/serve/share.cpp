/*
 * Starts, refreshes and stops a share. start_share binds the LAN listener and creates fresh keys.
 * It fills a ShareState, then starts the HTTP server, idle watch and multicast responder. Last, it
 * publishes the state into the slot that the loopback server reads per request. ShareHandle owns
 * those tasks, and stop tears them down after marking the state stopped. Both handlers answer 404
 * when no state is reachable, and every 404 closes its connection.
 */
#include "serve_internal.hpp"

#include <cstdlib>
#include <limits>

#include "brimlock/log.hpp"
#include "brimlock/mcast.hpp"
#include "brimlock/random.hpp"
#include "brimlock/utf8.hpp"

namespace brimlock::serve {

using httpd::Response;

// ---------------------------------------------------------------------------
// Share life cycle

std::uint64_t idle_secs_from(const char* env_value) {
  // An unset, non-UTF-8, unparsable or zero value falls back to kDefaultIdleSecs (3600). A value
  // of "7200" gives 7200.
  if (!env_value) return kDefaultIdleSecs;
  std::string_view v(env_value);
  if (!utf8::valid(v)) return kDefaultIdleSecs;
  auto n = wire::parse_u64(v);
  if (!n || *n == 0) return kDefaultIdleSecs;
  return *n;
}

// Reads the environment afresh on each call.
std::uint64_t idle_secs() { return idle_secs_from(std::getenv("BRIMLOCK_IDLE_SECS")); }

std::pair<std::string, ShareKeys> share_route_prefix(const ShareKeys& keys) {
  return {wire::share_prefix(keys.share_id), keys};
}

// Readers share the lock; only refresh_long_code takes it exclusively.
std::pair<std::string, ShareKeys> share_prefix(const ShareState& st) {
  std::shared_lock lock(st.keys_mu);
  return {st.prefix, st.keys};
}

void touch_share(ShareState& st) {
  auto t = now(st);
  std::lock_guard lock(st.activity_mu);
  st.last_activity = t;
}

void release_codes(ShareState& st) {
  // exchange makes the release run once; later calls return at once. The router gate then refuses
  // everything because released is set.
  if (st.released.exchange(true)) return;
  {
    std::lock_guard lock(st.sessions_mu);
    st.sessions.clear();
  }
  {
    std::lock_guard lock(st.known_mu);
    st.known.clear();
  }
  {
    std::lock_guard lock(st.pair_mu);
    // Resetting to PairIdle drops any armed code and pending handshakes.
    st.pair = PairIdle{};
  }
  st.progress->mark_released();
  send_notice(st, Released{});
}

namespace {

// Each call draws a new 16-byte random seed, so every share and every refresh gets unrelated keys.
ShareKeys fresh_keys() {
  Secret<16> seed;
  random_bytes(seed.span());
  return crypto::derive_share_keys(seed);
}

std::optional<rt::TaskHandle<void>> start_responder(const ShareRuntime& run, const ShareKeys& keys,
                                                    std::uint16_t port) {
  return mcast::start_mcast_responder(run.ex, keys, port);
}

// Polls every kIdleTick (5 s), so expiry is noticed up to one tick late. With a 3600 s limit and a
// last touch at t, it fires between t+3600 and about t+3605. It marks the upload expired, which
// the router gate then refuses, and ends.
rt::Task<void> idle_watch(std::shared_ptr<ShareState> st) {
  for (;;) {
    rt::TimePoint last;
    {
      std::lock_guard lock(st->activity_mu);
      last = st->last_activity;
    }
    auto idle = now(*st) - last;
    if (idle >= st->idle_limit) {
      auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(idle).count();
      log::info(kLogTarget, "分享闲置过期", {{"idle", format("{}s", secs)}});
      st->progress->mark_expired();
      co_return;
    }
    auto clock = st->run.clock;
    co_await clock->sleep_for(kIdleTick);
  }
}

// Every refusal without a valid token is a 404; it also ends the connection,
// so a peer can't keep a slot with requests that are refused.
Response closing_refusal(Response r) {
  // Only 404s close the connection; other statuses keep it open.
  if (r.status == 404) r.close = true;
  return r;
}

httpd::Handler lan_handler(std::weak_ptr<ShareState> weak) {
  return [weak](httpd::Request& req) -> rt::Task<Response> {
    // The handler holds a weak pointer, so the server does not keep a stopped share's state alive.
    // Once the state is gone, requests get 404.
    auto st = weak.lock();
    if (!st) co_return closing_refusal(empty_response(404));
    auto r = co_await handle_request(st, req);
    co_return closing_refusal(std::move(r));
  };
}

}  // namespace

Result<ShareHandle> start_share(ShareRuntime run, std::shared_ptr<ShareSlot> slot, manifest::Manifest m,
                                std::vector<ShareSource> sources, upload::SharedUpload progress,
                                rt::Duration idle_limit) {
  // Sources and manifest entries share one index, so their counts must match.
  if (sources.size() != m.files.size()) return make_error("分享的源文件数与清单不符");
  auto acc = httpd::bind_any(run.ex, run.ipv6);
  if (!acc.ok()) return std::move(acc).error().context("绑定局域网端口失败");

  auto keys = fresh_keys();
  progress->reset(m.total);
  progress->set_file_count(m.files.size());
  auto [tx, rx] = rt::unbounded_channel<ShareNotice>(run.ex);

  auto st = std::make_shared<ShareState>();
  st->run = run;
  auto [prefix, k] = share_route_prefix(keys);
  st->prefix = prefix;
  st->keys = keys;
  const std::size_t count = m.files.size();
  st->manifest_total = m.total;
  st->entries = std::move(m.files);
  st->sources = std::move(sources);
  // Computed after entries are moved in, because manifest_text reads st.entries.
  st->manifest_len = manifest_text(*st).length();
  st->idle_limit = idle_limit;
  st->progress = progress;
  st->notice_tx = tx;
  st->pair = PairIdle{};
  st->last_activity = run.clock->now();

  ShareHandle h;
  httpd::ServerOptions opts;
  opts.limits = run.limits;
  // One LAN address holds at most half the slots: a receiver needs at most
  // 16 workers and a few requests beside them. (The loopback listener has
  // one peer, the tunnel program, and no such bound.)
  if (opts.limits.max_per_address == 0) opts.limits.max_per_address = std::max<std::size_t>(1, opts.limits.max_connections / 2);
  // The LAN listener is not a tunnel, so effective_peer ignores the forwarded peer header here.
  opts.tunnel = false;
  h.accept_ = httpd::serve(run.ex, std::move(acc).value(), lan_handler(st), opts);
  h.lan_port_ = h.accept_->port();
  // The idle watch holds a shared pointer to the state until the handle aborts it.
  h.idle_watch_ = rt::ScopedTask<void>(rt::spawn(run.ex, idle_watch(st)));
  h.responder_ = start_responder(run, keys, h.lan_port_);
  // Publishing the state into the slot makes the loopback handler route to this share.
  if (slot) {
    std::unique_lock lock(slot->mu);
    slot->state = st;
  }
  h.state_ = st;
  h.keys_ = keys;
  h.slot_ = slot;
  h.notices_ = std::move(rx);
  log::info(kLogTarget, "分享已开始", {{"lan_port", std::to_string(h.lan_port_)}, {"files", std::to_string(count)}});
  return h;
}

// Swaps prefix and keys under the exclusive lock. From then on, requests on the old prefix get
// 404, while the sessions table is left as it was. The responder is restarted so it answers with
// the new keys.
ShareKeys refresh_long_code(ShareHandle& h) {
  auto keys = fresh_keys();
  auto [prefix, k] = share_route_prefix(keys);
  {
    std::unique_lock lock(h.state_->keys_mu);
    h.state_->prefix = prefix;
    h.state_->keys = keys;
  }
  h.keys_ = keys;
  if (h.responder_) h.responder_->abort();
  h.responder_ = start_responder(h.state_->run, keys, h.lan_port_);
  log::info(kLogTarget, "长码已刷新");
  return keys;
}

// Replaces whatever slot was there, burned or active, and resets attempts to kAttempts.
void arm_short_code(ShareHandle& h, const Id16& pair_id, std::string code) {
  PairActive a;
  a.code = std::move(code);
  a.pair_id = pair_id;
  a.attempts_left = kAttempts;
  std::lock_guard lock(h.state()->pair_mu);
  h.state()->pair = std::move(a);
}

// stopped is set first, so requests still in flight are refused at the router gate. The slot is
// cleared only if it still holds this state, so a newer share's state is not removed.
void ShareHandle::stop() {
  if (!state_) return;
  state_->stopped = true;
  if (slot_) {
    std::unique_lock lock(slot_->mu);
    if (slot_->state == state_) slot_->state.reset();
  }
  if (accept_) accept_->stop();
  if (responder_) responder_->abort();
  responder_.reset();
  idle_watch_.abort();
  accept_.reset();
}

ShareHandle::~ShareHandle() { stop(); }

// This and the following accessors return empty values when the handle has no state.
bool ShareHandle::receiver_admitted() const { return state_ && state_->receiver_admitted.load(); }

std::size_t ShareHandle::manifest_len() const { return state_ ? state_->manifest_len : 0; }

std::size_t ShareHandle::failure_addresses() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->fail_mu);
  return state_->failures.size();
}

std::optional<IpAddr> ShareHandle::active_ip() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->active_mu);
  if (!state_->active) return std::nullopt;
  return state_->active->ip;
}

void release_codes(ShareHandle& handle) {
  if (handle.state_) release_codes(*handle.state_);
}

// Stops this handle's own share before taking the other's parts.
ShareHandle& ShareHandle::operator=(ShareHandle&& o) noexcept {
  if (this != &o) {
    stop();
    accept_ = std::move(o.accept_);
    idle_watch_ = std::move(o.idle_watch_);
    state_ = std::move(o.state_);
    keys_ = o.keys_;
    slot_ = std::move(o.slot_);
    responder_ = std::move(o.responder_);
    // A moved-from std::optional stays engaged, so it is reset to keep the source's stop or
    // destructor from aborting the responder.
    o.responder_.reset();
    notices_ = std::move(o.notices_);
    lan_port_ = o.lan_port_;
  }
  return *this;
}

// One loopback listener serves whichever share is currently in the slot, looking it up under the
// shared lock on each request.
Result<LocalServer> bind_local_server(ShareRuntime run) {
  auto acc = httpd::bind_loopback(run.ex);
  if (!acc.ok()) return std::move(acc).error().context("绑定本机端口失败");
  LocalServer ls;
  ls.slot = std::make_shared<ShareSlot>();
  std::weak_ptr<ShareSlot> weak = ls.slot;
  httpd::Handler h = [weak](httpd::Request& req) -> rt::Task<Response> {
    SharedState st;
    if (auto slot = weak.lock()) {
      std::shared_lock lock(slot->mu);
      st = slot->state;
    }
    if (!st) co_return closing_refusal(empty_response(404));
    auto r = co_await handle_request(st, req);
    co_return closing_refusal(std::move(r));
  };
  httpd::ServerOptions opts;
  opts.limits = run.limits;
  // Marks this listener as the tunnel, so its requests may carry the forwarded peer header.
  opts.tunnel = true;
  ls.accept = httpd::serve(run.ex, std::move(acc).value(), h, opts);
  ls.port = ls.accept->port();
  return ls;
}

}  // namespace brimlock::serve
