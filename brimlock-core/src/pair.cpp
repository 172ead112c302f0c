/*
 * Talks to the pairing service, which holds this host's reachability record (port, LAN and IPv6
 * addresses, optional tunnel) under a four-digit channel. The request and response types serialize
 * to compact JSON with fields in a fixed order and parse back through json::Record. create_channel
 * posts a CreateReq and turns the CreateResp into a PairLease. update_channel replaces the
 * addresses using the manage token, and release_channel deletes the channel. All requests share
 * one cached http::Client per base kind (loopback or not), chosen from pair_service_base on each
 * call.
 */
#include "brimlock/pair.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "brimlock/hex.hpp"
#include "brimlock/json.hpp"
#include "brimlock/log.hpp"
#include "brimlock/net/http.hpp"
#include "brimlock/utf8.hpp"

namespace brimlock::pair {

namespace {

constexpr std::string_view kLogTarget = "brimlock_core::pair";

json::Ordered string_array(const std::vector<std::string>& v) {
  json::Ordered a = json::Ordered::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// A missing value is written as JSON null rather than omitted.
json::Ordered opt_string(const std::optional<std::string>& s) {
  return s ? json::Ordered(*s) : json::Ordered(nullptr);
}

// The parsed document is stored in the caller's holder, which is then passed to Record::open with
// the record name and field names.
Result<json::Record> open_record(std::string_view text, json::Value& holder, std::string_view name,
                                 std::vector<std::string> fields) {
  BRIMLOCK_TRY(holder, json::parse(text));
  return json::Record::open(holder, name, std::move(fields));
}

Result<std::vector<std::string>> string_list(const json::Record& r, std::string_view field) {
  BRIMLOCK_TRY(const json::Value* v, r.get(field));
  return json::as_string_list(*v);
}

// Both prefixes are exactly 16 characters long, so this is a prefix test on the base URL.
bool is_loopback_base(std::string_view base) {
  auto head = base.substr(0, 16);
  return head == "http://127.0.0.1" || head == "http://localhost";
}

http::ClientOptions pair_client_options(bool loopback) {
  using namespace std::chrono_literals;
  http::ClientOptions o;
  // A loopback service is reached without any proxy taken from the environment; other bases use
  // the environment's proxy settings.
  o.proxy_from_env = !loopback;
  o.connect_timeout = 5s;
  o.pool_idle_timeout = 90s;
  o.tcp_keepalive = 30s;
  return o;
}

// One lazily built client per base kind, shared by all callers; mu guards both slots.
struct ClientSlots {
  std::mutex mu;
  std::optional<http::Client> loopback;
  std::optional<http::Client> service;
};

ClientSlots& client_slots() {
  // A function-local static, so it is constructed on first use with thread-safe initialization.
  static ClientSlots slots;
  return slots;
}

}  // namespace

namespace {

// The reachability fields that CreateReq, UpdateReq and LookupResp share, in
// their wire order after the optional pair_id.
template <class R>
void put_reach(json::Ordered& j, const R& r) {
  j["port"] = r.port;
  j["lan"] = string_array(r.lan);
  j["v6"] = string_array(r.v6);
  j["tunnel"] = opt_string(r.tunnel);
}

template <class R>
Status read_reach(const json::Record& rec, R& out) {
  // Stops at the first missing or mistyped field and returns that error.
  BRIMLOCK_TRY(out.port, rec.u16("port"));
  BRIMLOCK_TRY(out.lan, string_list(rec, "lan"));
  BRIMLOCK_TRY(out.v6, string_list(rec, "v6"));
  BRIMLOCK_TRY(out.tunnel, rec.opt_str("tunnel"));
  return {};
}

// A record with pair_id first, then the reachability fields.
template <class R>
std::string paired_reach_json(const R& r) {
  json::Ordered j;
  j["pair_id"] = r.pair_id;
  put_reach(j, r);
  return json::dump_compact(j);
}

template <class R>
Result<R> paired_reach_from_json(std::string_view text, std::string_view name) {
  json::Value v;
  BRIMLOCK_TRY(auto rec, open_record(text, v, name, {"pair_id", "port", "lan", "v6", "tunnel"}));
  R out;
  BRIMLOCK_TRY(out.pair_id, rec.str("pair_id"));
  BRIMLOCK_CHECK(read_reach(rec, out));
  return out;
}

}  // namespace

std::string CreateReq::to_json() const { return paired_reach_json(*this); }

Result<CreateReq> CreateReq::from_json(std::string_view text) {
  return paired_reach_from_json<CreateReq>(text, "CreateReq");
}

std::string UpdateReq::to_json() const {
  json::Ordered j;
  put_reach(j, *this);
  return json::dump_compact(j);
}

Result<UpdateReq> UpdateReq::from_json(std::string_view text) {
  json::Value v;
  BRIMLOCK_TRY(auto rec, open_record(text, v, "UpdateReq", {"port", "lan", "v6", "tunnel"}));
  UpdateReq out;
  BRIMLOCK_CHECK(read_reach(rec, out));
  return out;
}

std::string CreateResp::to_json() const {
  json::Ordered j;
  j["channel"] = channel;
  j["manage_token"] = manage_token;
  j["ttl_secs"] = ttl_secs;
  return json::dump_compact(j);
}

Result<CreateResp> CreateResp::from_json(std::string_view text) {
  json::Value v;
  BRIMLOCK_TRY(auto r, open_record(text, v, "CreateResp", {"channel", "manage_token", "ttl_secs"}));
  CreateResp out;
  BRIMLOCK_TRY(out.channel, r.str("channel"));
  BRIMLOCK_TRY(out.manage_token, r.str("manage_token"));
  BRIMLOCK_TRY(out.ttl_secs, r.u64("ttl_secs"));
  return out;
}

std::string LookupResp::to_json() const { return paired_reach_json(*this); }

Result<LookupResp> LookupResp::from_json(std::string_view text) {
  return paired_reach_from_json<LookupResp>(text, "LookupResp");
}

// Keeps only the address part, dropping ports, and at most limit entries in input order.
std::vector<std::string> v4_addr_strings(std::span<const net::SocketAddrV4> addrs, std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < addrs.size() && i < limit; ++i) out.push_back(addrs[i].ip.to_string());
  return out;
}

std::vector<std::string> v6_addr_strings(std::span<const net::SocketAddrV6> addrs, std::size_t limit) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < addrs.size() && i < limit; ++i) {
    net::Ipv6Addr ip = addrs[i].ip;
    ip.scope_id(0);  // the bare address, never a zone
    out.push_back(ip.to_string());
  }
  return out;
}

// Each wrapper prefixes the phrase from network_error_text with a message naming the step that
// failed.
Error pair_connect_error(const Error& e) { return make_error("连接短码服务失败: {}", net::network_error_text(e)); }
Error pair_read_resp_error(const Error& e) {
  return make_error("读取短码服务响应失败: {}", net::network_error_text(e));
}
Error pair_read_info_error(const Error& e) { return make_error("读取短码信息失败: {}", net::network_error_text(e)); }
Error pair_update_error(const Error& e) { return make_error("更新短码地址失败: {}", net::network_error_text(e)); }

bool valid_channel(std::string_view channel) {
  // Exactly four ASCII digits, e.g. "0042"; "42" fails.
  return channel.size() == 4 && std::all_of(channel.begin(), channel.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_manage_token(std::string_view token) {
  // Exactly 64 characters in 0x21 to 0x7e; spaces, control bytes and non-ASCII bytes (negative
  // char values) are refused.
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Read on every call, so a change to BRIMLOCK_PAIR_URL applies to the next request. An empty or
// non-UTF-8 value falls back to the built-in base.
std::string pair_service_base() {
  const char* v = std::getenv("BRIMLOCK_PAIR_URL");
  if (v && *v && utf8::valid(v)) {
    // Trailing slashes are stripped so that joins such as base + "/pair" produce a single slash.
    std::string base(v);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return std::string(kBuiltinPairServiceBase);
}

Result<http::Client> pair_http_client() {
  // The slot follows the current base, so switching the variable between a loopback and a
  // non-loopback URL selects the other cached client.
  const bool loopback = is_loopback_base(pair_service_base());
  auto& slots = client_slots();
  {
    std::lock_guard lock(slots.mu);
    auto& slot = loopback ? slots.loopback : slots.service;
    // Returns a copy of the cached client; the slot keeps its own.
    if (slot) return *slot;
  }
  // Built outside the lock; if another thread stored one meanwhile, keep that one.
  BRIMLOCK_TRY(auto built, http::Client::build(pair_client_options(loopback)));
  std::lock_guard lock(slots.mu);
  auto& slot = loopback ? slots.loopback : slots.service;
  if (!slot) slot = std::move(built);
  return *slot;
}

rt::Task<bool> check_pair_health() {
  using namespace std::chrono_literals;
  // Any failure, whether building the client, sending, or a status outside 2xx, reports false.
  auto client = pair_http_client();
  if (!client) co_return false;
  http::Request req;
  req.method = "HEAD";
  req.url = pair_service_base() + "/health";
  req.timeout = 3s;
  http::Client c = std::move(client).value();
  auto resp = co_await c.send(std::move(req));
  co_return resp.ok() && resp->status() >= 200 && resp->status() <= 299;
}

namespace {

// One JSON request to the pairing service, through the shared client.
rt::Task<Result<http::Response>> send_json(http::Client c, std::string method, std::string url, std::string body,
                                           std::optional<std::string> manage_token) {
  using namespace std::chrono_literals;
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  // Each JSON request gets an 8 s timeout.
  req.timeout = 8s;
  // The bearer header is added only when a token is given; create requests send none.
  if (manage_token) req.headers.push_back({"Authorization", "Bearer " + *manage_token});
  req.headers.push_back({"content-type", "application/json"});
  req.body = std::move(body);
  auto sent = co_await c.send(std::move(req));
  co_return sent;
}

}  // namespace

rt::Task<Result<PairLease>> create_channel(std::array<std::uint8_t, 16> pair_id, std::uint16_t port,
                                           std::vector<net::SocketAddrV4> lan, std::vector<net::SocketAddrV6> v6,
                                           std::optional<std::string> tunnel) {
  // POSTs the reachability record under the hex-encoded pair_id and returns a lease for the
  // assigned channel.
  const std::string url = pair_service_base() + "/pair";
  CreateReq body;
  body.pair_id = hex::encode(pair_id);
  body.port = port;
  // Address lists are cut to kMaxLanAddrs and kMaxV6Addrs and sent without ports; the single port
  // field applies to all of them.
  body.lan = v4_addr_strings(lan, kMaxLanAddrs);
  body.v6 = v6_addr_strings(v6, kMaxV6Addrs);
  body.tunnel = std::move(tunnel);

  std::string method = "POST";
  std::string json = body.to_json();
  std::optional<std::string> no_token;
  // A client that cannot be built is its own error, not a connection failure.
  auto client = pair_http_client();
  if (!client) co_return std::move(client).error();
  auto sent = co_await send_json(std::move(client).value(), std::move(method), url, std::move(json),
                                 std::move(no_token));
  if (!sent) co_return pair_connect_error(sent.error());
  http::Response resp = std::move(sent).value();

  const unsigned status = resp.status();
  // Only 200 and 201 count as success. 429 and 503 get their own messages, and any other code is
  // reported by number.
  if (status != 200 && status != 201) {
    if (status == 429) co_return make_error("短码申请过于频繁，请稍后再试");
    if (status == 503) co_return make_error("短码频道暂满或服务未就绪");
    co_return make_error("短码服务返回状态 {}", status);
  }
  // The body is read with a cap of kMaxAnswerBytes.
  auto text = co_await resp.text(kMaxAnswerBytes);
  if (!text) co_return pair_read_resp_error(text.error());
  auto parsed = CreateResp::from_json(*text);
  if (!parsed) co_return std::move(parsed).error().context("短码服务响应格式异常");
  CreateResp answer = std::move(parsed).value();
  if (!valid_channel(answer.channel)) co_return make_error("短码服务返回了不合法的频道号");
  // The token goes into an Authorization header later: only visible ASCII.
  if (!valid_manage_token(answer.manage_token)) co_return make_error("短码服务返回了不合法的管理令牌");

  PairLease lease;
  lease.channel = std::move(answer.channel);
  lease.manage_token = std::move(answer.manage_token);
  // The secret half of the short code is generated locally after the exchange and is never part of
  // the request body.
  lease.secret = random_code_secret();
  // The service's TTL is raised to at least 60 s: 10 gives 60 s, while 300 stays 300 s.
  lease.ttl = std::chrono::seconds(std::max<std::uint64_t>(answer.ttl_secs, 60));
  lease.pair_id = pair_id;
  co_return lease;
}

rt::Task<Status> update_channel(std::string channel, std::string manage_token, std::vector<net::SocketAddrV4> lan,
                                std::vector<net::SocketAddrV6> v6, std::optional<std::string> tunnel,
                                std::uint16_t port) {
  // The channel is appended to the path as given.
  const std::string url = pair_service_base() + "/pair/" + channel;
  UpdateReq body;
  body.port = port;
  body.lan = v4_addr_strings(lan, kMaxLanAddrs);
  body.v6 = v6_addr_strings(v6, kMaxV6Addrs);
  body.tunnel = std::move(tunnel);

  std::string method = "PUT";
  std::string json = body.to_json();
  std::optional<std::string> token = std::move(manage_token);
  auto client = pair_http_client();
  if (!client) co_return std::move(client).error();
  auto sent = co_await send_json(std::move(client).value(), std::move(method), url, std::move(json),
                                 std::move(token));
  if (!sent) co_return pair_update_error(sent.error());
  const unsigned status = sent->status();
  // Any 2xx status counts as success; the response body is not read.
  if (status < 200 || status > 299) co_return make_error("更新短码状态 {}", status);
  co_return Status{};
}

// Best effort: an unbuildable client, a send failure or any status ends the task without an error,
// and only send failures are logged, at debug level.
rt::Task<void> release_channel(std::string channel, std::string manage_token) {
  using namespace std::chrono_literals;
  auto client = pair_http_client();
  if (!client) co_return;
  http::Client c = std::move(client).value();
  http::Request req;
  req.method = "DELETE";
  req.url = pair_service_base() + "/pair/" + channel;
  req.timeout = 2s;
  // Only the bearer header is sent, with no body.
  req.headers = {{"Authorization", "Bearer " + manage_token}};
  auto sent = co_await c.send(std::move(req));
  if (!sent)
    log::debug(kLogTarget, "释放短码频道失败 (将由服务端 TTL 自动回收)",
               {{"channel", channel}, {"e", net::network_error_text(sent.error())}});
}

}  // namespace brimlock::pair
