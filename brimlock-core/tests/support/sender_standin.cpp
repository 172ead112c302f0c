/*
 * Plays the sender over a ScriptedServer. Each connection thread loops in serve(), which turns the
 * request path into a route name and records it under mu_. The test's hook may then answer;
 * otherwise answer() does. answer() keeps the short-code state, the pending CPace servers by
 * nonce, and the sessions made by CPace or the handshake. Content routes check a request token
 * against those sessions.
 */
#include "sender_standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "brimlock/hex.hpp"
#include "brimlock/json.hpp"

namespace testsupport {

using namespace brimlock;

namespace {

std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string as_string(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Seals the manifest JSON chunk by chunk with the session's manifest cipher, each chunk with its
// index and a last flag set only on the final one, and joins the sealed chunks in order;
// open_manifest reverses this.
std::string sealed_manifest(const crypto::SessionKeys& keys, const std::string& json) {
  auto cipher = crypto::manifest_cipher(keys);
  const auto n = wire::chunk_count(json.size());
  std::string out;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto start = static_cast<std::size_t>(i * wire::kChunkSize);
    std::vector<std::uint8_t> chunk(json.begin() + static_cast<std::ptrdiff_t>(start),
                                    json.begin() + static_cast<std::ptrdiff_t>(
                                                       start + wire::chunk_len(json.size(), i)));
    crypto::seal_chunk(cipher, i, i + 1 == n, chunk);
    out += as_string(chunk);
  }
  return out;
}

}  // namespace

HookReply HookReply::status(int code, std::string body, std::string headers) {
  return {raw, reply(code, body, headers)};
}

StandinSender::StandinSender(crypto::ShareKeys keys, std::string manifest_json, StandinOptions options)
    : keys_(std::move(keys)), manifest_json_(std::move(manifest_json)), bind_ip_(options.bind_ip) {
  // Last: its connection threads call serve(), which needs everything above.
  server_ = std::make_unique<ScriptedServer>([this](ServerConn& c) { serve(c); }, options.tls, bind_ip_,
                                             options.port);
}

StandinSender::~StandinSender() = default;

// An address containing a colon is treated as IPv6 and bracketed: bind_ip "::1" on port 8080 gives
// "[::1]:8080".
std::string StandinSender::host_port() const {
  const std::string port = std::to_string(server_->port());
  if (bind_ip_.find(':') != std::string::npos) return "[" + bind_ip_ + "]:" + port;
  return bind_ip_ + ":" + port;
}

// Re-arming also clears burned_ and restores three attempts, so a burned code can be made usable
// again.
void StandinSender::arm_short_code(const crypto::Id16& pair_id, std::string secret) {
  std::lock_guard lock(mu_);
  armed_ = true;
  burned_ = false;
  attempts_left_ = 3;
  pair_id_ = pair_id;
  secret_ = std::move(secret);
}

void StandinSender::set_hook(Hook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

int StandinSender::count(const std::string& route) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<std::chrono::steady_clock::time_point> StandinSender::first_seen(const std::string& route) const {
  std::lock_guard lock(mu_);
  auto it = first_seen_.find(route);
  if (it == first_seen_.end()) return std::nullopt;
  return it->second;
}

std::vector<HttpRequestSeen> StandinSender::requests(const std::string& route) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(route);
  return it == seen_.end() ? std::vector<HttpRequestSeen>{} : it->second;
}

void StandinSender::serve(ServerConn& c) {
  for (;;) {
    auto req = c.read_request();
    if (!req) return;
    // The query is dropped before matching. "/v1/pair/<id>/pake/start?x=1" becomes "pake/start"
    // and "/v1/<share id>/manifest" becomes "manifest"; a path with no slash after the id stays
    // "other".
    std::string path = req->target.substr(0, req->target.find('?'));
    std::string route = "other";
    const std::string pair_prefix = "/v1/pair/";
    const std::string share_prefix = "/v1/" + hex::encode(keys_.share_id) + "/";
    if (path.rfind(pair_prefix, 0) == 0) {
      auto rest = path.substr(pair_prefix.size());
      auto slash = rest.find('/');
      if (slash != std::string::npos) route = rest.substr(slash + 1);
    } else if (path.rfind(share_prefix, 0) == 0) {
      route = path.substr(share_prefix.size());
    } else if (path.rfind("/v1/", 0) == 0) {
      // Another share id (reconnect secrets share the share id; any works here).
      auto rest = path.substr(4);
      auto slash = rest.find('/');
      if (slash != std::string::npos) route = rest.substr(slash + 1);
    }
    Hook hook;
    int nth;
    {
      std::lock_guard lock(mu_);
      // nth counts from 1 for each route, and emplace keeps only the first arrival time. The hook
      // is copied out, so it runs after the lock is released and may call count() or requests()
      // without deadlocking.
      nth = ++counts_[route];
      first_seen_.emplace(route, std::chrono::steady_clock::now());
      seen_[route].push_back(*req);
      hook = hook_;
    }
    if (hook) {
      if (auto h = hook(route, nth, *req)) {
        // A raw hook reply is written, and the loop then reads the next request on the same
        // connection. A nullopt from the hook falls through to the normal answer.
        if (h->kind == HookReply::hang) return c.hang();
        if (h->kind == HookReply::close) return c.close();
        if (!c.write(h->bytes)) return;
        continue;
      }
    }
    if (!c.write(answer(route, *req))) return;
  }
}

std::string StandinSender::answer(const std::string& route, const HttpRequestSeen& req) {
  // The whole answer runs under mu_, so attempts, pending servers and sessions change one request
  // at a time across connection threads.
  std::lock_guard lock(mu_);
  if (route == "ping") {
    if (burned_) return reply(410);
    return armed_ ? reply(204) : reply(404);
  }
  if (route == "pake/start") {
    if (burned_) return reply(410);
    if (!armed_) return reply(404);
    // Each start spends one attempt. A start that arrives with none left burns the code, and after
    // that ping and both CPace routes answer 410.
    if (attempts_left_ == 0) {
      burned_ = true;
      return reply(410);
    }
    --attempts_left_;
    crypto::Id16 rid{};
    if (auto h = req.header("x-brimlock-receiver")) {
      if (auto d = hex::decode_exact<16>(*h)) rid = *d;
    }
    auto started = pake::cpace_server_start(pair_id_, secret_, as_span(req.body), rid, "standin");
    if (!started.ok()) return reply(400);
    auto [server, body] = std::move(started).value();
    std::array<std::uint8_t, 16> nonce{};
    // The first 16 bytes of the start reply index the pending server; finish looks it up by the
    // first 16 bytes of its 48-byte body.
    std::copy(body.begin(), body.begin() + 16, nonce.begin());
    pending_.insert_or_assign(hex::encode(nonce), std::move(server));
    return reply(200, as_string(body));
  }
  if (route == "pake/finish") {
    if (burned_) return reply(410);
    if (!armed_ || req.body.size() != 48) return reply(armed_ ? 400 : 404);
    auto it = pending_.find(hex::encode(std::span(reinterpret_cast<const std::uint8_t*>(req.body.data()), 16)));
    if (it == pending_.end()) return reply(404);
    auto verdict = pake::cpace_server_check(it->second, as_span(req.body));
    if (verdict != pake::Verdict::RightCode) {
      pending_.erase(it);
      // A wrong confirmation drops its pending server and reports the attempts left; at zero the
      // code is burned. A right one restores three attempts.
      if (attempts_left_ == 0) burned_ = true;
      return reply(403, "{\"remaining\":" + std::to_string(attempts_left_) + "}");
    }
    attempts_left_ = 3;
    auto server = std::move(it->second);
    pending_.erase(it);
    auto [outcome, body] = pake::cpace_server_finish(std::move(server), keys_.share_id);
    sessions_[hex::encode(outcome.session.session_id)] = outcome.session;
    reconnect_.push_back(outcome.reconnect);
    return reply(200, as_string(body));
  }
  if (route == "session") {
    auto r = crypto::handshake_server(keys_, as_span(req.body));
    // The long-code secret is tried first, then each reconnect secret handed out by a finished
    // CPace, in order; the first that completes wins.
    for (std::size_t i = 0; !r.ok() && i < reconnect_.size(); ++i) {
      r = crypto::handshake_server(reconnect_[i], as_span(req.body));
    }
    if (!r.ok()) return reply(404);
    sessions_[hex::encode(r->keys.session_id)] = r->keys;
    return reply(200, as_string(r->body));
  }
  // Content routes need a valid token.
  auto auth = req.header("authorization");
  // Every auth failure (a missing header, an unparsable token, an unknown session or a wrong
  // token) answers 404, the same as an unknown route.
  if (!auth) return reply(404);
  auto token = crypto::parse_request_token(*auth);
  if (!token) return reply(404);
  auto s = sessions_.find(hex::encode(token->session_id));
  if (s == sessions_.end()) return reply(404);
  auto want = crypto::request_token(s->second);
  if (!equal_ct(want.span(), token->token.span())) return reply(404);
  if (route == "manifest") {
    // x-brimlock-len carries the plaintext length, which the receiver needs to work out the chunk
    // layout of the sealed body.
    return reply(200, sealed_manifest(s->second, manifest_json_),
                 "x-brimlock-len: " + std::to_string(manifest_json_.size()) + "\r\n");
  }
  if (route == "plan" || route == "done") return reply(204);
  return reply(404);
}

}  // namespace testsupport
