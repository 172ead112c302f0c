/*
 * Decides which receiver may use a share and runs the two ways in. One is a short-code PAKE done
 * in two requests; the other is a session handshake with the share keys, or with a reconnect
 * secret remembered from an earlier PAKE for that receiver id. Both paths end in admit_receiver,
 * which lets one receiver id hold the share, while any other gets 409 with the owner's name and
 * address. The pair state under pair_mu goes from active to burned when attempts run out, after
 * which that pair id gets 410. Failed handshakes are counted per address for peer_blocked.
 */
#include "serve_internal.hpp"

#include <algorithm>
#include <span>

#include "brimlock/log.hpp"
#include "brimlock/random.hpp"

namespace brimlock::serve {

using httpd::Response;

// ---------------------------------------------------------------------------
// Admission

std::pair<Admission, ActiveReceiver> admit_receiver(ShareState& st, const ReceiverId& id, const std::string& host,
                                                    const IpAddr& ip) {
  // The first receiver becomes the active one. The same id later updates its ip, and its host name
  // when a real one is given; any other id is busy. Nothing here clears the active receiver.
  std::lock_guard lock(st.active_mu);
  if (!st.active) {
    st.active = ActiveReceiver{host, id, ip};
    st.receiver_admitted = true;
    st.progress->set_active_receiver(host, ip);
    return {Admission::admitted, *st.active};
  }
  if (st.active->receiver_id == id) {
    st.active->ip = ip;
    if (host != wire::kUnknownDevice) st.active->host_name = host;
    st.progress->set_active_receiver(st.active->host_name, ip);
    return {Admission::admitted, *st.active};
  }
  return {Admission::busy, *st.active};
}

Response busy_response(const ActiveReceiver& a) {
  return json_response(409, wire::busy_payload_json(wire::BusyPayload{a.host_name, ip_text(a.ip)}));
}

// Counts failures per address in windows of kFailWindow that start at the address's first failure.
// A failure after its window has passed restarts the count at 1.
void note_handshake_failure(ShareState& st, const IpAddr& ip) {
  auto t = now(st);
  std::lock_guard lock(st.fail_mu);
  // Each source address leaves an entry: once a window's time has passed,
  // the entries whose windows passed are dropped, so the table holds at most
  // the addresses of the last two windows, not every address ever seen.
  if (t - st.failures_swept >= kFailWindow) {
    std::erase_if(st.failures, [&](const auto& kv) { return t - kv.second.start >= kFailWindow; });
    st.failures_swept = t;
  }
  // A new entry starts at count 0 with the window opening now, and is raised to 1 just below.
  auto [it, fresh] = st.failures.try_emplace(ip, FailWindow{0, t});
  auto& w = it->second;
  if (t - w.start < kFailWindow) {
    ++w.count;
  } else {
    w.start = t;
    w.count = 1;
  }
}

// Blocked only while the count has reached kBlockFailures and the window is still open; once the
// window passes, the address is free again even if no sweep has run.
bool peer_blocked(ShareState& st, const IpAddr& ip) {
  auto t = now(st);
  std::lock_guard lock(st.fail_mu);
  auto it = st.failures.find(ip);
  if (it == st.failures.end()) return false;
  return it->second.count >= kBlockFailures && t - it->second.start < kFailWindow;
}

// ---------------------------------------------------------------------------
// Pairing and session routes

namespace {

net::RouteKind kind_for(const httpd::Request& req, const IpAddr& ip) {
  // Tunnelled requests are tunnel routes whatever their address.
  return req.tunnel() ? net::RouteKind::tunnel : net::classify_route(ip);
}

ReceiverId receiver_id_of(const httpd::Request& req) {
  // The header must decode to exactly 16 bytes. Otherwise a random id is made, which matches no
  // earlier receiver or remembered secret.
  auto raw = decode_hex_header(req.header(wire::kReceiverHeader));
  ReceiverId id{};
  if (raw && raw->size() == 16) {
    std::copy(raw->begin(), raw->end(), id.begin());
  } else {
    random_bytes(id);
  }
  return id;
}

std::string bytes_text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The route kind is sent as its numeric enum value.
std::string kind_text(net::RouteKind k) { return std::to_string(static_cast<unsigned>(k)); }

// Burns the code; the caller holds the pair lock.
void burn(ShareState& st, const Id16& pair_id) {
  st.pair = PairBurned{pair_id};
  send_notice(st, Burned{});
}

// 410 when burned with this id, 404 otherwise; the caller holds the pair lock.
Response not_active(ShareState& st, const Id16& pair_id) {
  if (auto b = std::get_if<PairBurned>(&st.pair); b && b->pair_id == pair_id) return empty_response(410);
  return empty_response(404);
}

// Replaces any earlier secret for the same receiver id, so each id keeps one entry.
void remember_receiver(ShareState& st, const ReceiverId& rid, const ShareKeys& secret) {
  std::lock_guard lock(st.known_mu);
  std::erase_if(st.known, [&](const KnownReceiver& k) { return k.receiver_id == rid; });
  st.known.push_back(KnownReceiver{rid, secret});
}

}  // namespace

Response ping(ShareState& st, const Id16& pair_id) {
  std::lock_guard lock(st.pair_mu);
  // 410 for this burned pair, 204 while it is active, 404 for any other id.
  if (auto b = std::get_if<PairBurned>(&st.pair); b && b->pair_id == pair_id) return empty_response(410);
  if (auto a = std::get_if<PairActive>(&st.pair); a && a->pair_id == pair_id) return empty_response(204);
  return empty_response(404);
}

rt::Task<Response> pake_start(SharedState st, httpd::Request& req, Id16 pair_id, IpAddr ip) {
  auto rid = receiver_id_of(req);
  auto host = wire::peer_host_name(req.header(wire::kHostHeader));
  auto body = co_await req.read_body(kPakeBodyLimit);
  if (!body) co_return empty_response(400);

  // pair_mu is taken only after the body is read, so the lock is never held across an await.
  std::lock_guard lock(st->pair_mu);
  auto* a = std::get_if<PairActive>(&st->pair);
  if (!a || a->pair_id != pair_id) co_return not_active(*st, pair_id);
  auto t = now(*st);
  // Starts older than kPendingLife are dropped before counting or inserting.
  std::erase_if(a->pending, [&](const auto& kv) { return t - kv.second.started >= kPendingLife; });
  // Each start spends an attempt, and a start with none left burns the code.
  if (a->attempts_left == 0) {
    burn(*st, pair_id);
    co_return empty_response(410);
  }
  --a->attempts_left;
  auto started = pake::cpace_server_start(pair_id, a->code, crypto::as_bytes(*body), rid, host);
  if (!started.ok()) {
    log::info(kLogTarget, "PAKE start 消息无效",
              {{"ip", ip_text(ip)}, {"e", pake::pake_error_text(started.error())}});
    // An invalid start message still spends its attempt, and burns the code if it was the last
    // one.
    if (a->attempts_left == 0) {
      burn(*st, pair_id);
      co_return empty_response(410);
    }
    co_return empty_response(400);
  }
  auto& [server, reply] = started.value();
  // At kMaxPending, the oldest pending start is evicted to make room.
  if (a->pending.size() >= kMaxPending) {
    auto oldest = a->pending.begin();
    for (auto it = a->pending.begin(); it != a->pending.end(); ++it)
      if (it->second.started < oldest->second.started) oldest = it;
    a->pending.erase(oldest);
  }
  Id16 nonce{};
  // The reply's first 16 bytes key the pending entry, and pake_finish looks it up by the first 16
  // bytes of its body.
  std::copy_n(reply.begin(), 16, nonce.begin());
  a->pending.insert_or_assign(nonce, PendingPake{std::move(server), t});
  co_return bytes_response(bytes_text(reply));
}

rt::Task<Response> pake_finish(SharedState st, httpd::Request& req, Id16 pair_id, IpAddr ip) {
  auto body = co_await req.read_body(kPakeBodyLimit);
  if (!body || body->size() != pake::kFinishRequestSize) co_return empty_response(400);
  auto bytes = crypto::as_bytes(*body);

  std::lock_guard lock(st->pair_mu);
  auto* a = std::get_if<PairActive>(&st->pair);
  if (!a || a->pair_id != pair_id) co_return not_active(*st, pair_id);
  Id16 nonce{};
  std::copy_n(bytes.begin(), 16, nonce.begin());
  auto it = a->pending.find(nonce);
  if (it == a->pending.end()) co_return empty_response(404);  // the attempt is not given back
  // The entry is removed before the check, so each start can be finished at most once.
  auto pending = std::move(it->second);
  a->pending.erase(it);

  auto verdict = pake::cpace_server_check(pending.server, bytes);
  // The attempt was already spent at start. A wrong code notifies the remaining count, or burns
  // the code at zero, and answers 403 with that count.
  if (verdict != pake::Verdict::RightCode) {
    auto remaining = a->attempts_left;
    log::info(kLogTarget, "短码口令校验失败",
              {{"ip", ip_text(ip)},
               {"e", std::string(pake::verdict_name(verdict))},
               {"remaining", std::to_string(remaining)}});
    if (remaining > 0) {
      send_notice(*st, WrongCode{remaining});
    } else {
      burn(*st, pair_id);
    }
    co_return json_response(403, wire::rem_json(wire::Rem{remaining}));
  }

  auto rid = pending.server.receiver_id();
  auto host = pending.server.host_name();
  auto [admission, owner] = admit_receiver(*st, rid, host, ip);
  if (admission == Admission::busy) {
    // A correct code on a busy share gets back the attempt it spent, capped at kAttempts.
    a->attempts_left = static_cast<std::uint8_t>(std::min<int>(a->attempts_left + 1, kAttempts));
    log::info(kLogTarget, "短码正确但正在被使用",
              {{"ip", ip_text(ip)}, {"hostname", host}, {"owner_host", owner.host_name}, {"owner_ip", ip_text(owner.ip)}});
    send_notice(*st, Busy{host, ip});
    co_return busy_response(owner);
  }
  // Success restores the full attempt count.
  a->attempts_left = kAttempts;
  Id16 share_id;
  {
    std::shared_lock klock(st->keys_mu);
    share_id = st->keys.share_id;
  }
  auto [outcome, reply] = pake::cpace_server_finish(std::move(pending.server), share_id);
  // The receiver is already admitted when opening the session fails with 503.
  if (!open_session(*st, outcome.session, rid)) co_return empty_response(503);
  // The reconnect secret lets session_route accept this receiver id later.
  remember_receiver(*st, rid, outcome.reconnect);
  auto kind = kind_for(req, ip);
  st->progress->register_receiver(rid, ip, kind);
  touch_share(*st);
  log::info(kLogTarget, "接收方通过短码 PAKE 握手成功",
            {{"ip", ip_text(ip)}, {"hostname", host}, {"kind", kind_text(kind)}});
  co_return bytes_response(bytes_text(reply));
}

rt::Task<Response> session_route(SharedState st, httpd::Request& req, ShareKeys keys, IpAddr ip) {
  auto rid = receiver_id_of(req);
  auto host = wire::peer_host_name(req.header(wire::kHostHeader));
  auto body = co_await req.read_body(kSessionBodyLimit);
  if (!body) co_return empty_response(400);
  auto bytes = crypto::as_bytes(*body);

  // Tries the share keys first, then the secret remembered for this receiver id.
  auto hs = crypto::handshake_server(keys, bytes);
  if (!hs.ok()) {
    std::optional<ShareKeys> secret;
    {
      std::lock_guard lock(st->known_mu);
      for (auto& k : st->known)
        if (k.receiver_id == rid) secret = k.secret;
    }
    if (secret) hs = crypto::handshake_server(*secret, bytes);
  }
  if (!hs.ok()) {
    log::info(kLogTarget, "握手被拒", {{"ip", ip_text(ip)}, {"e", crypto::handshake_error_text(hs.error())}});
    // A handshake that fails with both keys is counted against the address and answered 404.
    note_handshake_failure(*st, ip);
    co_return empty_response(404);
  }
  auto [admission, owner] = admit_receiver(*st, rid, host, ip);
  if (admission == Admission::busy) {
    log::info(kLogTarget, "长码正确但正在被使用",
              {{"ip", ip_text(ip)}, {"hostname", host}, {"owner_host", owner.host_name}, {"owner_ip", ip_text(owner.ip)}});
    send_notice(*st, Busy{host, ip});
    co_return busy_response(owner);
  }
  // Admission happens before the session opens, so a 503 here leaves the receiver admitted.
  if (!open_session(*st, hs->keys, rid)) co_return empty_response(503);
  auto kind = kind_for(req, ip);
  st->progress->register_receiver(rid, ip, kind);
  log::info(kLogTarget, "接收方握手成功", {{"ip", ip_text(ip)}, {"hostname", host}, {"kind", kind_text(kind)}});
  co_return bytes_response(bytes_text(hs->body));
}

}  // namespace brimlock::serve
