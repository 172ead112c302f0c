/*
 * Routes each share-server request after a gate that answers a bare 404 when the share is stopped,
 * released or expired, or when the peer is blocked. The path splits into two trees. Pairing routes
 * sit under the pair prefix and are keyed by a 16-byte hex id. Share routes sit under the current
 * share prefix, where only the session route works without an Authorization token. Any unmatched
 * method or path falls through to the same empty 404, so a refusal looks like an unknown address.
 */
#include "serve_internal.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "brimlock/hex.hpp"

namespace brimlock::serve {

using httpd::Response;

// ---------------------------------------------------------------------------
// Response forms

Response empty_response(unsigned status) { return Response::empty(status); }

// Only the JSON form sets a content-type; bytes_response below always answers 200 with no headers.
Response json_response(unsigned status, std::string json) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json; charset=utf-8");
  r.body = std::move(json);
  return r;
}

Response bytes_response(std::string bytes) {
  Response r;
  r.status = 200;
  r.body = std::move(bytes);
  return r;
}

// ---------------------------------------------------------------------------
// Text helpers

std::optional<std::vector<std::uint8_t>> decode_hex_header(std::optional<std::string_view> header) {
  // An absent header and a header that fails to decode both give nullopt, so callers cannot tell
  // them apart.
  if (!header) return std::nullopt;
  return hex::decode(*header);
}

// ---------------------------------------------------------------------------
// Router

namespace {

// The forwarded peer header is used only when req.tunnel() is set. A missing header, one failing
// header_text_ok, or one that does not parse as an address falls back to the socket peer.
IpAddr effective_peer(const httpd::Request& req) {
  if (req.tunnel()) {
    if (auto h = req.header(wire::kTunnelPeerHeader); h && wire::header_text_ok(*h)) {
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address(std::string(*h), ec);
      if (!ec) return httpd::unmap(a);
    }
  }
  return req.peer();
}

}  // namespace

rt::Task<Response> handle_request(SharedState st, httpd::Request& req) {
  auto ip = effective_peer(req);
  // The block check uses the effective address, so a tunneled client is judged by its forwarded
  // address, not by the loopback peer.
  if (st->stopped.load() || st->released.load() || st->progress->expired() || peer_blocked(*st, ip))
    co_return empty_response(404);

  std::string_view target = req.target();
  std::optional<std::string_view> query;
  std::string_view path = target;
  // Splits at the first '?': "/x?a?b" gives path "/x" and query "a?b". "/x?" gives an empty query,
  // which differs from no query.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (path.empty()) path = "/";
  auto method = req.method();

  // substr clamps at the end, so a path shorter than the prefix simply fails to match.
  if (path.substr(0, wire::kPairPrefix.size()) == wire::kPairPrefix) {
    auto rest = path.substr(wire::kPairPrefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) co_return empty_response(404);
    auto id = hex::decode_exact<16>(rest.substr(0, slash));
    if (!id) co_return empty_response(404);
    auto sub = rest.substr(slash + 1);
    if (method == "GET" && sub == wire::kPing) co_return ping(*st, *id);
    if (method == "POST" && sub == wire::kPakeStart) {
      auto r = co_await pake_start(st, req, *id, ip);
      co_return r;
    }
    if (method == "POST" && sub == wire::kPakeFinish) {
      auto r = co_await pake_finish(st, req, *id, ip);
      co_return r;
    }
    co_return empty_response(404);
  }

  // Prefix and keys are copied together under the shared lock. A concurrent refresh_long_code then
  // cannot mix them, and requests on the old prefix get 404.
  auto [prefix, keys] = share_prefix(*st);
  if (path.substr(0, prefix.size()) != prefix) co_return empty_response(404);
  // Only requests under the share prefix count as activity for the idle watch, so pairing or stray
  // paths cannot keep the share alive.
  touch_share(*st);
  auto rest = path.substr(prefix.size());
  if (method == "POST" && rest == wire::kSession) {
    auto r = co_await session_route(st, req, keys, ip);
    co_return r;
  }
  // A missing or wrong token is answered 404, not 401, like every other refusal.
  auto auth = authenticate_request(*st, req.header(wire::kAuthorizationHeader));
  if (!auth) co_return empty_response(404);
  auto& [skeys, rid] = *auth;
  if (method == "GET") {
    if (rest == wire::kManifest) {
      auto r = co_await manifest_route(st, skeys, rid);
      co_return r;
    }
    if (rest.substr(0, wire::kFilePrefix.size()) == wire::kFilePrefix) {
      auto r = co_await file_route(st, skeys, rid, rest.substr(wire::kFilePrefix.size()), query);
      co_return r;
    }
    if (rest == wire::kBundle) {
      auto r = co_await bundle_route(st, skeys, rid, query);
      co_return r;
    }
  } else if (method == "POST") {
    if (rest == wire::kPlan) {
      auto r = co_await plan_route(st, req, rid);
      co_return r;
    }
    // done_route runs synchronously and needs the peer address as well as the receiver id.
    if (rest == wire::kDone) co_return done_route(*st, rid, ip);
  }
  co_return empty_response(404);
}

}  // namespace brimlock::serve
