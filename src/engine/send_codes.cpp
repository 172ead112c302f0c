// The short code of a send session: taken from the warm slot or created,
// published with the share's addresses, replaced, kept alive and given back.
#include "brimlock/net.hpp"
#include "brimlock/random.hpp"
#include "engine/send_session.hpp"

namespace corvane::engine {

namespace net = brimlock::net;

namespace {

// Sends the page the current code text, its state, its error and a countdown in seconds, tagged
// with the reason for the report. It is called after every step that may have changed the lease.
void report_codes(SendSession& s, std::uint64_t refresh_in_secs, const char* reason) {
  s.emit(SendCodesUpdated{s.id, short_code_text(s.code.lease), s.code.short_state, s.code.short_error,
                          refresh_in_secs, reason});
}

// Copies all three parts of the acquisition. A failed acquisition therefore leaves the lease
// empty, the state "unavailable" and the error message set.
void take_acquired(SessionCode& code, AcquiredCode acquired) {
  code.lease = std::move(acquired.lease);
  code.short_state = std::move(acquired.short_state);
  code.short_error = std::move(acquired.short_error);
}

// Announces the lease's channel again with the current LAN IPv4 and IPv6 endpoints and the given
// host. Channel and token are copied because the session keeps owning the lease.
rt::Task<brimlock::Status> publish(const pair::PairLease& lease, std::optional<std::string> host, std::uint16_t port) {
  auto channel = lease.channel;
  auto token = lease.manage_token;
  auto st = co_await pair::update_channel(std::move(channel), std::move(token), net::lan_ipv4_endpoints(port),
                                          net::ipv6_endpoints(port), std::move(host), port);
  co_return st;
}

// Release, then create: the service never holds two channels for one share.
rt::Task<void> replace_code(SendSession& s) {
  serve::refresh_long_code(*s.share);
  // Clearing burned lets later publish fallbacks and tunnel changes acquire codes for this share
  // again.
  s.code.burned = false;
  co_await release_session_code(s.code);
  auto acquired = co_await acquire_send_code(*s.share, s.code.published_host, s.lan_port);
  take_acquired(s.code, std::move(acquired));
  // The deadline is set even when the acquisition failed. With no lease, auto_replace_when_due
  // then does nothing, and only a manual refresh or a tunnel change brings a code back.
  s.code.deadline = s.now() + kCodeLifetime;
}

}  // namespace

std::optional<std::string> short_code_text(const std::optional<pair::PairLease>& lease) {
  // No lease gives no text. Otherwise the result is channel and secret joined with no separator.
  if (!lease) return std::nullopt;
  auto code = pair::lease_short_code(*lease);
  return code.channel + code.secret;
}

rt::Task<AcquiredCode> acquire_send_code(serve::ShareHandle& share, std::optional<std::string> tunnel_host,
                                         std::uint16_t port) {
  // Each acquisition gets a new random 16-byte id. The same id is armed on the share together with
  // the channel's secret.
  const auto pair_id = brimlock::random_array<16>();
  auto lease = co_await pair::create_channel(pair_id, port, net::lan_ipv4_endpoints(port), net::ipv6_endpoints(port),
                                             std::move(tunnel_host));
  // On failure the share is not armed and there is nothing to release.
  if (!lease.ok()) co_return AcquiredCode{"unavailable", std::nullopt, lease.error().message()};
  serve::arm_short_code(share, pair_id, lease->secret);
  co_return AcquiredCode{"ready", std::move(lease).value(), std::nullopt};
}

// Runs detached from the session. It takes channel and token by value because the session may
// replace or drop its lease in the meantime.
rt::Task<void> publish_send_code_task(std::string channel, std::string manage_token,
                                      std::optional<std::string> tunnel_host, std::uint16_t port,
                                      std::weak_ptr<SessionInbox> inbox) {
  auto st = co_await pair::update_channel(std::move(channel), std::move(manage_token), net::lan_ipv4_endpoints(port),
                                          net::ipv6_endpoints(port), std::move(tunnel_host), port);
  // If the inbox is gone the session has ended and the result is dropped. Otherwise main_loop
  // passes it to on_publish_result.
  if (auto in = inbox.lock()) in->set_publish_result(st.ok());
}

rt::Task<void> release_session_code(SessionCode& code) {
  // With nothing held this returns at once, so callers may call it freely.
  if (!code.lease) co_return;
  auto lease = std::move(*code.lease);
  // The lease is cleared before the await, so code running while the release is under way sees no
  // lease and cannot release it a second time.
  code.lease.reset();
  co_await pair::release_channel(std::move(lease.channel), std::move(lease.manage_token));
}

rt::Task<void> initial_code(SendSession& s) {
  // A warm code is armed at once and published in the background, so the session need not wait for
  // the service. The outcome returns through the inbox.
  if (auto warm = take_warm_code(s.engine->shared)) {
    serve::arm_short_code(*s.share, warm->lease.pair_id, warm->lease.secret);
    rt::spawn(s.engine->runtime->executor(),
              publish_send_code_task(warm->lease.channel, warm->lease.manage_token, s.code.published_host, s.lan_port,
                                     s.inbox));
    s.code.lease = std::move(warm->lease);
    // The code counts as "ready" before the publish is confirmed. A failed publish is handled
    // later by on_publish_result.
    s.code.short_state = "ready";
    s.code.short_error.reset();
  } else {
    auto acquired = co_await acquire_send_code(*s.share, s.code.published_host, s.lan_port);
    take_acquired(s.code, std::move(acquired));
  }
  // The lifetime starts now in both branches, including after a failed acquisition.
  s.code.deadline = s.now() + kCodeLifetime;
  s.code.burned = false;
}

rt::Task<void> on_publish_result(SendSession& s, bool ok) {
  if (ok) {
    // A confirmed publish restarts the lifetime from the moment of confirmation.
    s.code.deadline = s.now() + kCodeLifetime;
    co_return;
  }
  // A failed publish is left alone while a receiver is using the code or after the code is burned.
  if (s.in_use() || s.code.burned) co_return;
  // The warm channel could not carry this share: give it back before taking
  // a new one, or it stays live at the service until its lifetime ends.
  co_await release_session_code(s.code);
  auto acquired = co_await acquire_send_code(*s.share, s.code.published_host, s.lan_port);
  take_acquired(s.code, std::move(acquired));
  s.code.deadline = s.now() + kCodeLifetime;
  report_codes(s, kCodeLifetime.count(), "preload_fallback");
}

rt::Task<void> tunnel_host_change(SendSession& s) {
  // Takes the engine's newer tunnel cell if there is one; otherwise the session keeps its own.
  if (auto cell = current_tunnel(*s.engine->shared)) s.cell = std::move(cell);
  auto host = tunnel_host_of(s.cell->get());
  // Nothing changes when there is no host or the host is the same. Losing the host later does not
  // clear published_host.
  if (!host || host == s.code.published_host) co_return;
  s.code.published_host = host;
  // The state is reset from whether a lease exists. Any earlier error is dropped before the code
  // is published again or acquired below.
  s.code.short_state = s.code.lease ? "ready" : "unavailable";
  s.code.short_error.reset();
  if (s.code.lease) {
    // The republish result is ignored and the deadline stays as it was.
    auto st = co_await publish(*s.code.lease, host, s.lan_port);
    (void)st;
  } else if (!s.in_use() && !s.code.burned) {
    auto acquired = co_await acquire_send_code(*s.share, host, s.lan_port);
    take_acquired(s.code, std::move(acquired));
    // The lifetime restarts only if the acquisition succeeded.
    if (s.code.lease) s.code.deadline = s.now() + kCodeLifetime;
  }
  report_codes(s, secs_until(s.code.deadline, s.now()), "tunnel_ready");
}

rt::Task<void> auto_replace_when_due(SendSession& s) {
  // Replaces the code only when no receiver is using it, a lease is held and the deadline has
  // passed.
  if (s.in_use() || !s.code.lease || s.now() < s.code.deadline) co_return;
  co_await replace_code(s);
  report_codes(s, kCodeLifetime.count(), "auto_refresh");
}

rt::Task<void> replace_on_request(SendSession& s) {
  // A manual replacement ignores the deadline and also works without a lease, but never while the
  // code is in use.
  if (s.in_use()) co_return;
  co_await replace_code(s);
  report_codes(s, kCodeLifetime.count(), "manual");
}

rt::Task<void> keep_alive(SendSession& s) {
  // Republishes only while a receiver is using the code. An idle code is replaced when its
  // deadline passes instead.
  if (!s.in_use() || !s.code.lease) co_return;
  auto st = co_await publish(*s.code.lease, s.code.published_host, s.lan_port);
  (void)st;
}

rt::Task<void> on_burned(SendSession& s) {
  // Set before the release, so tunnel changes and publish fallbacks do not acquire a new code for
  // this share.
  s.code.burned = true;
  co_await release_session_code(s.code);
  s.emit(SendBurned{s.id});
}

rt::Task<void> on_released(SendSession& s) {
  co_await release_session_code(s.code);
  s.emit(SendReleased{s.id});
}

}  // namespace corvane::engine
