/*
 * Turns a sender's advertised addresses into candidates, races probes over them and keeps the
 * winner as the active route. A long code goes straight to `select_route`, which opens a session
 * on each candidate with `probe_session` and adds LAN senders found by multicast while the race
 * runs. A short code first goes through `lookup_channel`, then `probe_pair` reachability checks,
 * then two CPace round trips; `connect_short_code` returns the session route plus a long code
 * holding the reconnect keys. `RouteCell` holds the shared route under a generation counter, and
 * `reselect_route` uses it so that only one caller reselects after a route drops.
 */
#include "brimlock/net/http.hpp"
#include "brimlock/recv/route.hpp"

#include <cstdlib>

#include "brimlock/utf8.hpp"
#include "brimlock/format.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/host.hpp"
#include "brimlock/json.hpp"
#include "brimlock/log.hpp"
#include "brimlock/mcast.hpp"
#include "brimlock/pair.hpp"
#include "brimlock/pake.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::recv {

// ---------------------------------------------------------------------------
// Candidates

std::vector<Candidate> build_candidates(const std::vector<net::SocketAddrV4>& lan,
                                        const std::vector<net::SocketAddrV6>& v6) {
  // LAN addresses go first, then IPv6, so the race starts LAN probes first.
  std::vector<Candidate> out;
  out.reserve(lan.size() + v6.size());
  for (const auto& a : lan) {
    auto text = a.to_string();
    // The fields are url, label, is_tunnel and address; the address lets `route_info_for` classify
    // the route later.
    out.push_back({"http://" + text, "局域网 " + text, false, net::IpAddr(a.ip)});
  }
  for (const auto& a : v6) {
    auto text = a.to_string();
    out.push_back({"http://" + text, "IPv6 " + text, false, net::IpAddr(a.ip)});
  }
  return out;
}

Candidate tunnel_candidate(const std::string& host) {
  // No address is set; `route_info_for` marks it as a tunnel anyway because `is_tunnel` is true.
  return {"https://" + host, std::string(kTunnelLabel), true, std::nullopt};
}

Candidate multicast_candidate(const net::SocketAddrV4& addr) {
  auto text = addr.to_string();
  // Differs from a LAN candidate built by `build_candidates` only in its label, which marks it as
  // found by multicast.
  return {"http://" + text, format("局域网 {} (组播找到)", text), false, net::IpAddr(addr.ip)};
}

std::optional<std::string> filter_tunnel_host(const std::optional<std::string>& host) {
  // Any host that `host::is_dns_name` rejects is dropped, so no tunnel candidate is built from it.
  if (host && host::is_dns_name(*host)) return host;
  return std::nullopt;
}

bool only_tunnel_env() {
  const char* v = std::getenv("BRIMLOCK_ONLY_TUNNEL");
  // Any non-empty value turns it on, even "0"; a variable set to the empty string counts as unset.
  return v != nullptr && v[0] != '\0';
}

crypto::Id16 receiver_id(const crypto::Id16& pair_or_share_id, std::string_view device_name,
                         const std::filesystem::path& save_dir) {
  // The id depends on the pair or share id, the device name and the save folder, so receiving the
  // same share into another folder gives a different id.
  const std::string folder = save_dir.string();
  auto key = crypto::derive_key(crypto::Label::ReceiverId,
                                {crypto::Bytes(pair_or_share_id), crypto::as_bytes(device_name),
                                 crypto::as_bytes(folder)});
  crypto::Id16 id{};
  // Keeps the first 16 bytes (`id.size()`) of the derived key.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = key[i];
  return id;
}

// ---------------------------------------------------------------------------
// Sender reply bodies

namespace {

// A reply body as text; none when it is not UTF-8.
std::optional<std::string_view> utf8_body(std::span<const std::uint8_t> body) {
  // A view over the caller's bytes, not a copy; it lives only as long as `body`.
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::uint8_t> read_rem(std::span<const std::uint8_t> body) {
  // Non-UTF-8 bodies and bodies that fail to parse both give nullopt, and callers read that as an
  // unknown count.
  auto text = utf8_body(body);
  if (!text) return std::nullopt;
  auto rem = wire::parse_rem(*text);
  if (!rem.ok()) return std::nullopt;
  return rem->remaining;
}

std::optional<wire::BusyPayload> read_busy_payload(std::span<const std::uint8_t> body) {
  auto text = utf8_body(body);
  if (!text) return std::nullopt;
  auto busy = wire::parse_busy_payload(*text);
  if (!busy.ok()) return std::nullopt;
  return std::move(busy).value();
}

std::string busy_message(std::span<const std::uint8_t> body) {
  if (auto p = read_busy_payload(body)) {
    return format("配对码正确，但正在被其他设备使用（主机名：{}，IP：{}）", p->hostname, p->ip);
  }
  // The fallback when the body is missing or has no readable busy payload, so host and IP are left
  // out.
  return "配对码正确，但正在被其他设备使用";
}

std::string unreachable_text(const std::vector<ProbeFailure>& failures, std::string_view hint) {
  std::string text = "连不上发送方:";
  // Each failure gets its own indented line as "label — text". The hint is appended as given, so
  // callers pass either "" or text that starts with a newline.
  for (const auto& f : failures) text += format("\n  {} — {}", f.label, f.text);
  text += hint;
  return text;
}

// ---------------------------------------------------------------------------
// Routes

namespace {

constexpr std::string_view kLogTarget = "brimlock_core::recv";
// Caps every reply body read in this file at 64 KiB.
constexpr std::size_t kReplyBodyLimit = 64 * 1024;

std::string id_hex(const crypto::Id16& id) { return hex::encode(id); }

std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// These statuses mean "sender gone" only for tunnel candidates; on a LAN route the same status is
// reported with its reason phrase.
bool tunnel_gone_status(unsigned status) { return status == 502 || status == 503 || status == 530; }

}  // namespace

// "404 Not Found": the status with its standard reason phrase.
std::string status_with_reason(unsigned status) {
  // Stays null for any code not listed, e.g. 299 gives "299 <unknown status code>".
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return format("{} {}", status, reason ? reason : "<unknown status code>");
}

event::RouteInfo route_info_for(const Candidate& c) {
  event::RouteInfo info;
  // The tunnel flag takes precedence; a candidate without an address counts as LAN; otherwise the
  // address decides the kind.
  info.peer = c.address;
  if (c.is_tunnel) {
    info.kind = net::RouteKind::tunnel;
  } else if (!c.address) {
    info.kind = net::RouteKind::lan;
  } else {
    info.kind = net::classify_route(*c.address);
  }
  return info;
}

std::string route_url(const ActiveRoute& route, std::string_view path) {
  // The URL is base, then share prefix, then path, e.g. base_url + share_prefix(id) + "/x".
  return route.base_url + wire::share_prefix(route.keys.share_id) + std::string(path);
}

http::Request route_get(const ActiveRoute& route, std::string_view path) {
  http::Request req;
  req.method = "GET";
  req.url = route_url(route, path);
  // Each request on an established route carries the token header built from the route's session
  // keys.
  req.headers.emplace_back(wire::kAuthorizationHeader, crypto::request_token_header(route.keys));
  return req;
}

http::Request route_post(const ActiveRoute& route, std::string_view path) {
  // Builds the GET and changes only the method, so the POST keeps the same URL and token header.
  http::Request req = route_get(route, path);
  req.method = "POST";
  return req;
}

rt::Task<AsyncLock::Guard> AsyncLock::lock() {
  boost::system::error_code ec;
  // The channel works as the lock: this send waits while the channel has no room, and `unlock`
  // takes one item out to make room again.
  co_await ch_.async_send(boost::system::error_code{},
                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // A cancelled wait is rethrown instead of handing out a guard.
  rt::rethrow_if_cancelled(ec);
  co_return Guard(this);
}

void AsyncLock::unlock() {
  ch_.try_receive([](boost::system::error_code) {});
}

RouteCell::RouteCell(rt::Executor ex, LongCode long_code, RecvClients clients, crypto::Id16 receiver_id,
                     std::shared_ptr<const ActiveRoute> first, std::shared_ptr<rt::Clock> clock)
    : route_(std::move(first)),
      reselect_lock_(ex),
      long_code_(std::move(long_code)),
      clients_(std::move(clients)),
      receiver_id_(receiver_id),
      clock_(std::move(clock)) {}

std::pair<std::shared_ptr<const ActiveRoute>, std::uint64_t> RouteCell::current() const {
  std::shared_ptr<const ActiveRoute> route;
  {
    std::shared_lock lock(mu_);
    // Copying the shared pointer keeps this route alive for the caller even if `replace` swaps it
    // out right after.
    route = route_;
  }
  return {std::move(route), generation_.load()};
}

void RouteCell::replace(std::shared_ptr<const ActiveRoute> route) {
  {
    std::unique_lock lock(mu_);
    route_ = std::move(route);
  }
  // The bump comes after the new route is stored. A caller holding the old generation then sees a
  // mismatch in `reselect_route` and takes the new route instead of reselecting again.
  generation_.fetch_add(1);
}

std::pair<std::shared_ptr<const ActiveRoute>, std::uint64_t> current_route(const RouteCell& cell) {
  return cell.current();
}

// ---------------------------------------------------------------------------
// Probes and selection

std::string host_header_value() { return wire::encode_host_header(host::device_name()); }

rt::Task<ProbeResult<Candidate>> probe_pair(Candidate candidate, http::Client client, crypto::Id16 pair_id) {
  http::Request req;
  req.method = "GET";
  req.url = candidate.url + wire::pair_prefix(pair_id) + std::string(wire::kPing);
  // Tunnel and local candidates get separate ping limits.
  req.timeout = candidate.is_tunnel ? rt::Duration(kPingLimitTunnel) : rt::Duration(kPingLimitLocal);
  auto sent = co_await client.send(std::move(req));
  if (!sent.ok()) co_return ProbeFailure{candidate.label, net::network_error_text(sent.error()), false};
  const unsigned status = sent->status();
  // A 204 means the pair endpoint answers; the candidate itself becomes the race result.
  if (status == 204) co_return candidate;
  // This is the only failure here flagged true in its third field; 404 and every other status
  // leave the other candidates racing.
  if (status == 410) co_return ProbeFailure{candidate.label, std::string(kBurnedText), true};
  if (status == 404) co_return ProbeFailure{candidate.label, "短码已过期或发送方已刷新/结束分享", false};
  if (candidate.is_tunnel && tunnel_gone_status(status)) {
    co_return ProbeFailure{candidate.label, std::string(kTunnelSenderGoneText), false};
  }
  co_return ProbeFailure{candidate.label, format("发送端返回 {}", status_with_reason(status)), false};
}

namespace {

// A refusal's body, read as far as it goes (an unreadable body counts as empty).
rt::Task<std::string> read_refusal_body(http::Response& resp) {
  auto body = co_await resp.text(kReplyBodyLimit);
  if (!body.ok()) co_return std::string();
  co_return std::move(body).value();
}

}  // namespace

rt::Task<ProbeResult<ActiveRoute>> probe_session(Candidate candidate, http::Client client,
                                                 crypto::ShareKeys keys, crypto::Id16 receiver_id) {
  // `start` holds the client's handshake state and is consumed by `handshake_client_finish` once
  // the reply arrives.
  auto start = crypto::handshake_client_start(keys);
  http::Request req;
  req.method = "POST";
  req.url = candidate.url + wire::share_prefix(keys.share_id) + std::string(wire::kSession);
  // The receiver id goes as hex, so the sender can tell this receiver from others using the same
  // share.
  req.headers.emplace_back(wire::kReceiverHeader, id_hex(receiver_id));
  req.headers.emplace_back(wire::kHostHeader, host_header_value());
  req.body.assign(start.body.begin(), start.body.end());
  req.timeout = candidate.is_tunnel ? rt::Duration(kSessionLimitTunnel) : rt::Duration(kSessionLimitLocal);
  auto sent = co_await client.send(std::move(req));
  if (!sent.ok()) co_return ProbeFailure{candidate.label, net::network_error_text(sent.error()), false};
  http::Response resp = std::move(sent).value();
  const unsigned status = resp.status();
  // Only a 200 completes the handshake; the route gets the keys the handshake produced, not the
  // keys from the code.
  if (status == 200) {
    auto body = co_await resp.text(kReplyBodyLimit);
    if (!body.ok()) co_return ProbeFailure{candidate.label, net::network_error_text(body.error()), false};
    auto keys_out = crypto::handshake_client_finish(std::move(start), keys, as_span(*body));
    if (!keys_out.ok()) co_return ProbeFailure{candidate.label, crypto::handshake_error_text(keys_out.error()), false};
    ActiveRoute route;
    route.base_url = candidate.url;
    route.label = candidate.label;
    route.client = client;
    route.keys = std::move(keys_out).value();
    route.info = route_info_for(candidate);
    route.is_tunnel = candidate.is_tunnel;
    co_return route;
  }
  if (status == 409) {
    // A 409 body may carry the busy holder's host name and IP. This failure is flagged true,
    // unlike the 404 below.
    auto body = co_await read_refusal_body(resp);
    co_return ProbeFailure{candidate.label, busy_message(as_span(body)), true};
  }
  if (status == 404) {
    co_return ProbeFailure{candidate.label, "发送端不认这个接收码 (可能已刷新、已释放、已过期，或接收码不对)", false};
  }
  // Same tunnel-only reading of 502/503/530 as in `probe_pair`.
  if (candidate.is_tunnel && tunnel_gone_status(status)) {
    co_return ProbeFailure{candidate.label, std::string(kTunnelSenderGoneText), false};
  }
  co_return ProbeFailure{candidate.label, format("发送端返回 {}", status_with_reason(status)), false};
}

rt::Task<Result<ActiveRoute>> select_route(LongCode long_code, RecvClients clients, crypto::Id16 receiver_id,
                                           std::shared_ptr<rt::Clock> clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  ProbeRace<ActiveRoute> race(ex, clock);
  race.on_failure = [](const ProbeFailure& f) {
    log::info(kLogTarget, "候选不通", {{"label", f.label}, {"e", f.text}});
  };

  std::vector<Candidate> candidates;
  // The environment switch drops only the code's own addresses; multicast discovery below still
  // runs and can still feed LAN finds.
  if (!only_tunnel_env()) candidates = build_candidates(long_code.lan, long_code.v6);
  for (auto& c : candidates) {
    // Records the URL in the race's seen set, which the empty check after the race reads.
    race.mark_seen(c.url);
    race.start(probe_session(c, clients.lan, long_code.keys, receiver_id));
  }
  const bool has_tunnel = long_code.tunnel.has_value();
  if (has_tunnel) {
    // With no LAN candidates the tunnel probe starts at once; otherwise it waits
    // `kTunnelHeadStart`, giving the LAN probes a head start.
    auto delay = candidates.empty() ? rt::Duration::zero() : rt::Duration(kTunnelHeadStart);
    race.start(probe_session(tunnel_candidate(*long_code.tunnel), clients.internet, long_code.keys, receiver_id),
               delay);
  }

  // Multicast finds reach the race through a channel that holds up to 8 addresses.
  auto [found_tx, found_rx] = rt::channel<net::SocketAddrV4>(ex, 8);
  // The scoped task ties discovery to this frame, so it ends when `select_route` returns.
  rt::ScopedTask<void> discovery(
      rt::spawn(ex, mcast::discover_senders(long_code.keys, kDiscoveryWindow, std::move(found_tx))));
  auto lan_client = clients.lan;
  auto keys = long_code.keys;
  // Every find is probed as a session over the LAN client with the long code's keys. The values
  // are captured by copy, so the callback does not depend on locals of this frame.
  race.feed_finds(std::move(found_rx), [lan_client, keys, receiver_id](Candidate c) {
    return probe_session(std::move(c), lan_client, keys, receiver_id);
  });

  auto out = co_await race.run(kSelectionDeadline);
  // A winner is checked before any fatal failure, so one fatal candidate does not hide a working
  // route.
  if (out.winner) {
    log::info(kLogTarget, "已连上发送端", {{"label", out.winner->label}});
    co_return std::move(*out.winner);
  }
  if (out.fatal) co_return Error(out.fatal->text);
  // This case means nothing was ever tried: no code address, no multicast find, no tunnel and no
  // failure to report.
  if (race.seen().empty() && !has_tunnel && out.failures.empty()) {
    co_return Error(
        "连不上发送方: 接收码里没有可用的地址, 组播也没找到 (对方可能不在同一局域网, 且没有公网链接)");
  }
  co_return Error(unreachable_text(
      out.failures,
      has_tunnel ? "" : "\n  (接收码里没有公网链接: 对方的 Cloudflare 隧道没建起来, 只能同一局域网传输)"));
}

rt::Task<Result<std::shared_ptr<const ActiveRoute>>> reselect_route(std::shared_ptr<RouteCell> cell,
                                                                    std::uint64_t seen_generation,
                                                                    std::shared_ptr<event::ProgressState> progress) {
  // Reselects on one cell run one at a time; the guard is held until this coroutine returns.
  auto guard = co_await cell->reselect_lock().lock();
  std::shared_ptr<const ActiveRoute> route;
  // A matching generation means nobody replaced the route since the caller saw it fail. Example:
  // two transfers see generation 3 fail; the first reselects and bumps it to 4; the second then
  // finds 4 ≠ 3 and takes the current route without probing.
  if (cell->generation() == seen_generation) {
    log::info(kLogTarget, "当前通路断开, 重新选路");
    auto selected = co_await select_route(cell->long_code(), cell->clients(), cell->receiver_id(), cell->clock());
    // On failure the cell keeps its old route and generation.
    if (!selected.ok()) co_return std::move(selected).error();
    route = std::make_shared<const ActiveRoute>(std::move(selected).value());
    cell->replace(route);
  } else {
    route = cell->current().first;
  }
  // Progress gets the route info whether this call selected the route or reused one.
  if (progress) progress->set_route_info(route->info);
  co_return route;
}

// ---------------------------------------------------------------------------
// Short code: lookup and PAKE

namespace {

bool four_digits(std::string_view s) {
  // Exactly four ASCII digits: "0042" passes, "42" and "004a" fail.
  if (s.size() != 4) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<net::Ipv4Addr> parse_v4(const std::string& text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v4(text, ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<net::Ipv6Addr> parse_v6(const std::string& text) {
  // Scope ids and brackets are not part of the standard text form.
  if (text.empty() || text.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address_v6(text, ec);
  if (ec) return std::nullopt;
  return a;
}

}  // namespace

rt::Task<Result<ChannelInfo>> lookup_channel(std::string channel) {
  if (!four_digits(channel)) co_return Error("短码频道号不合法");
  // The channel is already checked as four digits, so it goes into the path as it stands.
  const std::string url = pair::pair_service_base() + "/pair/" + channel;
  auto client = pair::pair_http_client();
  if (!client.ok()) co_return std::move(client).error();
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = kLookupLimit;
  auto sent = co_await client->send(std::move(req));
  if (!sent.ok()) co_return pair::pair_connect_error(sent.error());
  http::Response resp = std::move(sent).value();
  switch (resp.status()) {
    case 200: break;
    case 404: co_return Error("短码不存在、已过期或已释放，请核对短码或让发送方重新提供");
    case 429: co_return Error("短码查询过于频繁，请稍后再试");
    case 503: co_return Error("短码服务暂不可用，请稍后再试");
    // Any status not listed is reported with its number.
    default: co_return make_error("短码服务返回状态 {}", resp.status());
  }
  // The lookup answer is read only up to `pair::kMaxAnswerBytes`.
  auto body = co_await resp.text(pair::kMaxAnswerBytes);
  if (!body.ok()) co_return pair::pair_read_info_error(body.error());
  auto record = pair::LookupResp::from_json(*body);
  if (!record.ok()) co_return std::move(record).error().context("短码信息格式异常");
  const pair::LookupResp& r = *record;
  // One port serves every address in the record, so port 0 makes all of them unusable.
  if (r.port == 0) co_return Error("短码信息缺少有效端口");
  // The pair id must decode to exactly 16 bytes.
  auto pair_id = hex::decode_exact<16>(r.pair_id);
  if (!pair_id) co_return Error("短码信息里的 pair_id 不合法");

  ChannelInfo info;
  info.pair_id = *pair_id;
  // Only the first 8 LAN entries are looked at, and unparseable ones are skipped without being
  // replaced by later ones. Example: 10 entries with the second one bad give 7 addresses.
  for (std::size_t i = 0; i < r.lan.size() && i < 8; ++i) {
    if (auto a = parse_v4(r.lan[i])) info.lan.push_back({*a, r.port});
  }
  // Likewise only the first 4 IPv6 entries are looked at.
  for (std::size_t i = 0; i < r.v6.size() && i < 4; ++i) {
    if (auto a = parse_v6(r.v6[i])) info.v6.push_back({*a, r.port});
  }
  info.tunnel = filter_tunnel_host(r.tunnel);
  co_return info;
}

namespace {

// The two CPace round trips over the winning route.
rt::Task<Result<pake::PakeOutcome>> run_cpace(const Candidate& winner, http::Client client,
                                              const crypto::Id16& pair_id, const std::string& secret,
                                              const crypto::Id16& receiver_id) {
  // One limit, chosen by the winner's kind, applies to each of the two round trips.
  const rt::Duration limit = winner.is_tunnel ? rt::Duration(kPakeLimitTunnel) : rt::Duration(kPakeLimitLocal);
  const std::string base = winner.url + wire::pair_prefix(pair_id);

  // The state moves from start to confirm to finish, so the three CPace calls must run in this
  // order.
  auto [state, start_body] = pake::cpace_client_start(pair_id, secret);
  http::Request start;
  start.method = "POST";
  start.url = base + std::string(wire::kPakeStart);
  // Only the start request carries the receiver and host headers; the finish request below has
  // neither.
  start.headers.emplace_back(wire::kReceiverHeader, id_hex(receiver_id));
  start.headers.emplace_back(wire::kHostHeader, host_header_value());
  start.body.assign(start_body.begin(), start_body.end());
  start.timeout = limit;
  auto sent = co_await client.send(std::move(start));
  if (!sent.ok()) co_return make_error("PAKE 握手失败: {}", net::network_error_text(sent.error()));
  http::Response resp = std::move(sent).value();
  switch (resp.status()) {
    case 200: break;
    case 404: co_return Error("短码已过期或发送方已刷新/结束分享");
    case 410: co_return Error(std::string(kBurnedText));
    default: co_return make_error("发送端拒绝握手 (HTTP {})", resp.status());
  }
  auto reply = co_await resp.text(kReplyBodyLimit);
  if (!reply.ok()) co_return make_error("读取握手回复失败: {}", net::network_error_text(reply.error()));
  // A reply that fails confirmation ends the exchange before anything is sent to finish.
  auto confirmed = pake::cpace_client_confirm(std::move(state), as_span(*reply));
  if (!confirmed.ok()) co_return make_error("PAKE 握手异常: {}", pake::pake_error_text(confirmed.error()));
  auto [confirmed_state, finish_body] = std::move(confirmed).value();

  http::Request finish;
  finish.method = "POST";
  finish.url = base + std::string(wire::kPakeFinish);
  finish.body.assign(finish_body.begin(), finish_body.end());
  finish.timeout = limit;
  auto fsent = co_await client.send(std::move(finish));
  if (!fsent.ok()) co_return make_error("PAKE 确认失败: {}", net::network_error_text(fsent.error()));
  http::Response fresp = std::move(fsent).value();
  switch (fresp.status()) {
    case 200: {
      auto body = co_await fresp.text(kReplyBodyLimit);
      if (!body.ok()) co_return make_error("读取确认回复失败: {}", net::network_error_text(body.error()));
      auto outcome = pake::cpace_client_finish(std::move(confirmed_state), as_span(*body));
      if (!outcome.ok()) co_return make_error("发送端身份校验失败: {}", pake::pake_error_text(outcome.error()));
      co_return std::move(outcome).value();
    }
    case 403: {
      // On a 403 the body may hold the remaining tries. A missing count gives the plain message, a
      // positive count shows how many are left, and zero means the code is used up.
      auto body = co_await read_refusal_body(fresp);
      auto rem = read_rem(as_span(body));
      if (!rem) co_return Error("短码不对，请核对后重试");
      if (*rem > 0) co_return make_error("短码不对，请核对后重试（还剩 {} 次机会）", static_cast<unsigned>(*rem));
      co_return Error("短码不对，已达 3 次试错上限并作废，请让发送方提供新的短码");
    }
    case 404: co_return Error("短码已过期或发送方已释放");
    // A 409 at finish is worded as a busy pairing code, the same as in `probe_session`.
    case 409: {
      auto body = co_await read_refusal_body(fresp);
      co_return Error(busy_message(as_span(body)));
    }
    case 410: co_return Error(std::string(kBurnedText));
    default: co_return make_error("发送端拒绝确认 (HTTP {})", fresp.status());
  }
}

}  // namespace

rt::Task<Result<ShortConnection>> connect_short_code(pair::ShortCode code, std::filesystem::path save_dir,
                                                     std::shared_ptr<rt::Clock> clock) {
  // Nothing is probed until the rendezvous record is fetched and checked.
  auto looked_up = co_await lookup_channel(code.channel);
  if (!looked_up.ok()) co_return std::move(looked_up).error();
  ChannelInfo info = std::move(looked_up).value();

  // The receiver id is built from the pair id, so the same device and folder give the same id for
  // this pair across attempts.
  const crypto::Id16 rid = receiver_id(info.pair_id, host::device_name(), save_dir);
  auto built = net::recv_http_clients();
  if (!built.ok()) co_return std::move(built).error();
  RecvClients clients = std::move(built).value();

  auto ex = co_await boost::asio::this_coro::executor;
  ProbeRace<Candidate> race(ex, clock);
  race.on_failure = [](const ProbeFailure& f) {
    log::info(kLogTarget, "短码候选不通", {{"label", f.label}, {"e", f.text}});
  };
  std::vector<Candidate> candidates;
  if (!only_tunnel_env()) candidates = build_candidates(info.lan, info.v6);
  // These probes only check reachability with `probe_pair`; this race has no multicast feed and no
  // seen set.
  for (auto& c : candidates) race.start(probe_pair(c, clients.lan, info.pair_id));
  if (info.tunnel) {
    auto delay = candidates.empty() ? rt::Duration::zero() : rt::Duration(kTunnelHeadStart);
    race.start(probe_pair(tunnel_candidate(*info.tunnel), clients.internet, info.pair_id), delay);
  }
  // Checked after the probes are started; when there is neither an address nor a tunnel, nothing
  // was started and the race never runs.
  if (candidates.empty() && !info.tunnel) {
    co_return Error("短码里没有可用地址 (发送方可能未在局域网且没有公网链接)");
  }
  auto out = co_await race.run(kSelectionDeadline);
  // Unlike `select_route`, a fatal failure is checked here before the winner.
  if (out.fatal) co_return Error(out.fatal->text);
  if (!out.winner) {
    co_return Error(unreachable_text(out.failures, info.tunnel ? "" : "\n  (发送方没有公网链接，只能同一局域网传输)"));
  }
  Candidate winner = std::move(*out.winner);
  log::info(kLogTarget, "短码可达性探测命中", {{"label", winner.label}});

  // The CPace exchange uses the same client kind that won the reachability race.
  http::Client client = winner.is_tunnel ? clients.internet : clients.lan;
  auto pake_outcome = co_await run_cpace(winner, client, info.pair_id, code.secret, rid);
  if (!pake_outcome.ok()) co_return std::move(pake_outcome).error();

  auto route = std::make_shared<ActiveRoute>();
  route->base_url = winner.url;
  route->label = winner.label;
  route->client = client;
  // The PAKE session keys serve the route now; the separate reconnect keys go into the long code
  // below.
  route->keys = pake_outcome->session;
  route->info = route_info_for(winner);
  route->is_tunnel = winner.is_tunnel;

  ShortConnection conn;
  conn.route = std::move(route);
  conn.long_code.lan = std::move(info.lan);
  conn.long_code.v6 = std::move(info.v6);
  conn.long_code.tunnel = std::move(info.tunnel);
  // With the reconnect keys and the sender's addresses in the long code, `select_route` and
  // `reselect_route` can open new sessions later without the short code.
  conn.long_code.keys = pake_outcome->reconnect;
  conn.receiver_id = rid;
  conn.clients = std::move(clients);
  co_return conn;
}

}  // namespace brimlock::recv
