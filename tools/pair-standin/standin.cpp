/*
 * Runs an HTTP pairing service on Boost.Beast. accept_loop admits connections within total and
 * per-address caps, serve_connection reads size-limited requests under an idle timeout, and
 * State::handle answers /health and the /pair routes. All channel, rate-limit and connection
 * bookkeeping sits in one State guarded by mu, shared through shared_ptr by every coroutine and by
 * the PairStandin handle, while the request log has its own mutex. A channel is a four-digit code
 * holding a published reachability record and a random bearer token, expiring ttl after its
 * creation or last update. Destroying PairStandin sets stopping, aborts the tasks and waits up to
 * five seconds for sessions to end.
 */
#include "standin.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include <cstdio>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "brimlock/hex.hpp"
#include "brimlock/json.hpp"
#include "brimlock/pair.hpp"
#include "brimlock/random.hpp"
#include "brimlock/secret.hpp"

namespace brimlock::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Per-request parser limits; going past either makes serve_connection answer 413 or 431 and close
// the connection.
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::size_t kBodyLimit = 16 * 1024;
// Bounds only the in-memory list, since the request log file still gets a line for every request.
constexpr std::size_t kMaxLogged = 100000;  // requests() keeps the first ones

// One published code: record is what GET returns, token authorizes PUT and DELETE, and expires is
// compared with the service clock.
struct Channel {
  pair::LookupResp record;
  std::string token;
  rt::TimePoint expires;
};

// Token-bucket state; last is the time of the previous take and drives the refill.
struct Bucket {
  double tokens = 0;
  rt::TimePoint last{};
};

// Accepts dot-separated labels of 1 to 63 lowercase letters, digits or hyphens, at most 253
// characters in all. Example: "a..b" fails at the second dot, "host." fails on the empty final
// label, "Host" fails on the capital.
bool valid_dns_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  std::size_t label = 0;
  for (char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

bool valid_v4(const std::string& s) {
  error_code ec;
  asio::ip::make_address_v4(s, ec);
  return !ec;
}

// Any '%' zone suffix is refused before the address is parsed.
bool valid_v6(const std::string& s) {
  if (s.find('%') != std::string::npos) return false;
  error_code ec;
  asio::ip::make_address_v6(s, ec);
  return !ec;
}

// The reachability fields every record carries; an error text for the 400 body.
std::optional<std::string> check_reach(std::uint16_t port, const std::vector<std::string>& lan,
                                       const std::vector<std::string>& v6, const std::optional<std::string>& tunnel) {
  // Checks run in this order, so the first one that fails names the error; nullopt means all
  // passed.
  if (port == 0) return "port must not be 0";
  if (lan.size() > pair::kMaxLanAddrs) return "too many lan addresses";
  if (v6.size() > pair::kMaxV6Addrs) return "too many v6 addresses";
  for (const auto& a : lan)
    if (!valid_v4(a)) return "bad lan address";
  for (const auto& a : v6)
    if (!valid_v6(a)) return "bad v6 address";
  if (tunnel && !valid_dns_name(*tunnel)) return "bad tunnel host";
  return std::nullopt;
}

// limit is the largest multiple of n not above UINT32_MAX, and draws at or above it are repeated.
// For n = 10000, UINT32_MAX % 10000 = 7295, so limit = 4294960000 and v % n is uniform over 0 to
// 9999. n must be nonzero.
std::uint32_t random_below(std::uint32_t n) {
  // Rejection sampling so every value is equally likely.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    auto b = random_array<4>();
    std::uint32_t v = std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
    if (v < limit) return v % n;
  }
}

// Zero-pads to four digits, so 42 becomes "0042"; values below 10000 fit the buffer.
std::string channel_text(std::uint32_t n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04u", n);
  return buf;
}

}  // namespace

struct PairStandin::State {
  Options opts;
  // Read from the bound socket, so a requested port 0 becomes the one actually chosen.
  std::uint16_t port = 0;

  // Guards the fields from channels through stopping; methods ending in _locked expect it to be
  // held.
  mutable std::mutex mu;
  std::map<std::string, Channel> channels;
  std::map<std::string, Bucket> buckets;
  Bucket creates;  // service-wide, for new channels
  // The first take on creates fills it to a full burst.
  bool creates_started = false;
  std::map<std::string, std::size_t> per_address;  // open connections
  rt::TimePoint last_purge{};

  // Signalled by each ending session so that the destructor can wait for live to reach zero.
  std::condition_variable cv;
  std::size_t live = 0;
  std::uint64_t next_id = 0;
  // Keyed by id so that the destructor can abort them all and each session erases only its own
  // entry.
  std::map<std::uint64_t, rt::TaskHandle<void>> sessions;
  rt::TaskHandle<void> acceptor;
  // Once set, accept_loop admits nothing more.
  bool stopping = false;

  // Kept apart from mu: note_request runs before handle locks mu, and its file I/O holds only
  // log_mu.
  mutable std::mutex log_mu;
  std::vector<LoggedRequest> log;

  // Opens, appends to and closes request_log once per request, and keeps the first kMaxLogged
  // requests for requests(). The body is written verbatim, so a body with newlines spans several
  // file lines.
  void note_request(const bhttp::request<bhttp::string_body>& req) {
    LoggedRequest r{std::string(req.method_string()), std::string(req.target()), req.body()};
    std::lock_guard lock(log_mu);
    if (!opts.request_log.empty()) {
      if (std::FILE* f = std::fopen(opts.request_log.c_str(), "a")) {
        std::string line = r.method + " " + r.target + " " + r.body + "\n";
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
      }
    }
    if (log.size() < kMaxLogged) log.push_back(std::move(r));
  }

  // Drops expired channels (at most once a second of the service's clock).
  void purge_locked(rt::TimePoint now) {
    // A zero last_purge means no purge has run yet, so the first call always runs. Buckets
    // untouched for over ten minutes go too, and that client's next request starts a fresh, full
    // bucket.
    if (now - last_purge < std::chrono::seconds(1) && last_purge != rt::TimePoint{}) return;
    last_purge = now;
    std::erase_if(channels, [&](const auto& kv) { return kv.second.expires <= now; });
    std::erase_if(buckets, [&](const auto& kv) { return now - kv.second.last > std::chrono::minutes(10); });
  }

  // Unknown or expired codes give null, and an expired one is erased at once rather than at the
  // next purge. The pointer stays valid only while mu is held and the map is unchanged.
  Channel* find_locked(const std::string& ch, rt::TimePoint now) {
    auto it = channels.find(ch);
    if (it == channels.end()) return nullptr;
    if (it->second.expires <= now) {
      channels.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  // Refills, then spends: a fresh bucket starts at burst, otherwise it gains per_minute/60 tokens
  // per elapsed second, capped at burst. Example: burst 5, rate 60, 2.5 tokens left and 1.5 s
  // elapsed gives 4.0, and one is spent, leaving 3.0. Below 1 token the request is refused and
  // nothing is spent.
  static bool take(Bucket& b, bool fresh, double burst, double per_minute, rt::TimePoint now) {
    if (fresh) {
      b.tokens = burst;
    } else {
      double secs = std::chrono::duration<double>(now - b.last).count();
      b.tokens = std::min<double>(burst, b.tokens + secs * per_minute / 60.0);
    }
    b.last = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

  // Token bucket per client address.
  bool allow_locked(const std::string& client, rt::TimePoint now) {
    // fresh is true the first time a client is seen, or again after purge dropped its bucket.
    auto [it, fresh] = buckets.try_emplace(client);
    return take(it->second, fresh, opts.burst, opts.rate_per_minute, now);
  }

  // Token bucket of new channels for the whole service.
  bool allow_create_locked(rt::TimePoint now) {
    const bool fresh = !creates_started;
    creates_started = true;
    // Burst and refill both use creates_per_minute: up to that many channels at once, then that
    // many per minute.
    return take(creates, fresh, opts.creates_per_minute, opts.creates_per_minute, now);
  }

  using Response = bhttp::response<bhttp::string_body>;
  Response handle(const bhttp::request<bhttp::string_body>& req, const std::string& client);
};

namespace {

using Req = bhttp::request<bhttp::string_body>;
using Resp = bhttp::response<bhttp::string_body>;

// Builds every reply: no-store, a JSON content type only when there is a body, and keep-alive only
// for a 2xx answer to a keep-alive request.
Resp answer(const Req& req, bhttp::status status, std::string body = {}) {
  Resp r(status, req.version());
  r.set(bhttp::field::cache_control, "no-store");
  if (!body.empty()) r.set(bhttp::field::content_type, "application/json");
  r.body() = std::move(body);
  // A refused or failed request gives up its connection: a client can't hold
  // a slot with requests that do nothing.
  r.keep_alive(req.keep_alive() && static_cast<unsigned>(status) / 100 == 2);
  // Sets Content-Length from the body.
  r.prepare_payload();
  return r;
}

std::string error_body(std::string_view text) {
  json::Ordered j;
  j["error"] = std::string(text);
  return json::dump_compact(j);
}

// Compares exactly "bearer " with its one space, ignoring case, and returns the rest verbatim.
// Example: "BEARER abc" gives "abc", while "Basic x" or any value under seven characters gives
// nullopt.
std::optional<std::string> bearer(const Req& req) {
  auto it = req.find(bhttp::field::authorization);
  if (it == req.end()) return std::nullopt;
  std::string_view v = it->value();
  if (v.size() < 7) return std::nullopt;
  std::string scheme(v.substr(0, 7));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "bearer ") return std::nullopt;
  return std::string(v.substr(7));
}

bool token_matches(const std::string& given, const std::string& held) {
  std::span<const std::uint8_t> a(reinterpret_cast<const std::uint8_t*>(given.data()), given.size());
  std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(held.data()), held.size());
  return equal_ct(a, b);
}

}  // namespace

// Routes by path with any query string cut off. /health takes no lock and spends no token.
// Requests under /pair pass method checks and the per-client rate limit, then POST /pair creates a
// channel and /pair/CODE is read, updated or released.
PairStandin::State::Response PairStandin::State::handle(const Req& req, const std::string& client) {
  std::string_view target = req.target();
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  const auto method = req.method();

  if (target == "/health") {
    if (method != bhttp::verb::head && method != bhttp::verb::get) return answer(req, bhttp::status::method_not_allowed);
    return answer(req, bhttp::status::ok);
  }

  const bool collection = target == "/pair";
  // Any path starting with /pair/, even with an empty code, counts as an item; valid_channel
  // checks the code further down.
  const bool item = target.substr(0, 6) == "/pair/";
  if (!collection && !item) return answer(req, bhttp::status::not_found);
  if (collection && method != bhttp::verb::post) return answer(req, bhttp::status::method_not_allowed);
  if (item && method != bhttp::verb::get && method != bhttp::verb::put && method != bhttp::verb::delete_)
    return answer(req, bhttp::status::method_not_allowed);

  // The clock is read once, before locking, and every expiry decision in this request uses that
  // value.
  const rt::TimePoint now = opts.clock->now();
  std::lock_guard lock(mu);
  purge_locked(now);
  // Rate limiting comes after the path and method checks, so a 404 or 405 costs no token, but a
  // malformed body does.
  if (!allow_locked(client, now)) return answer(req, bhttp::status::too_many_requests);

  if (collection) {
    auto body = pair::CreateReq::from_json(req.body());
    if (!body) return answer(req, bhttp::status::bad_request, error_body(body.error().message()));
    // pair_id must be hex that decodes to exactly 16 bytes.
    if (!hex::decode_exact<16>(body->pair_id)) return answer(req, bhttp::status::bad_request, error_body("bad pair_id"));
    if (auto bad = check_reach(body->port, body->lan, body->v6, body->tunnel))
      return answer(req, bhttp::status::bad_request, error_body(*bad));
    // Capped at 10000 because only four-digit codes exist. Since || short-circuits, a creation
    // token is spent only when the channel cap is not yet reached.
    if (channels.size() >= std::min<std::size_t>(opts.max_channels, 10000) || !allow_create_locked(now))
      return answer(req, bhttp::status::service_unavailable);
    // A random free channel, so that codes do not follow one another.
    std::string ch;
    // Up to 64 random draws, then a scan of all 10000 codes from a random start, so ch is left
    // empty only when every code is taken.
    for (int i = 0; i < 64 && ch.empty(); ++i) {
      auto c = channel_text(random_below(10000));
      if (!channels.count(c)) ch = c;
    }
    for (std::uint32_t start = random_below(10000), i = 0; ch.empty() && i < 10000; ++i) {
      auto c = channel_text((start + i) % 10000);
      if (!channels.count(c)) ch = c;
    }
    if (ch.empty()) return answer(req, bhttp::status::service_unavailable);
    Channel rec;
    rec.record = pair::LookupResp{body->pair_id, body->port, body->lan, body->v6, body->tunnel};
    // 32 random bytes in hex, a 64-character token.
    rec.token = hex::encode(random_array<32>());
    rec.expires = now + opts.ttl;
    pair::CreateResp out{ch, rec.token, static_cast<std::uint64_t>(opts.ttl.count())};
    channels.emplace(ch, std::move(rec));
    return answer(req, bhttp::status::created, out.to_json());
  }

  const std::string ch(target.substr(6));
  // An ill-formed code is treated like an unknown one.
  Channel* rec = pair::valid_channel(ch) ? find_locked(ch, now) : nullptr;
  if (method == bhttp::verb::get) {
    if (!rec) return answer(req, bhttp::status::not_found);
    return answer(req, bhttp::status::ok, rec->record.to_json());
  }
  // Update and release need the channel's own token.
  auto token = bearer(req);
  // A missing token gives 401 before the channel is checked, so unknown codes also answer 401
  // without one; a wrong token on a live channel gives 403.
  if (!token) return answer(req, bhttp::status::unauthorized);
  if (!rec) return answer(req, bhttp::status::not_found);
  if (!token_matches(*token, rec->token)) return answer(req, bhttp::status::forbidden);
  if (method == bhttp::verb::delete_) {
    channels.erase(ch);
    return answer(req, bhttp::status::no_content);
  }
  // PUT replaces every reachability field and restarts the ttl; pair_id keeps its value from
  // creation.
  auto body = pair::UpdateReq::from_json(req.body());
  if (!body) return answer(req, bhttp::status::bad_request, error_body(body.error().message()));
  if (auto bad = check_reach(body->port, body->lan, body->v6, body->tunnel))
    return answer(req, bhttp::status::bad_request, error_body(*bad));
  rec->record.port = body->port;
  rec->record.lan = body->lan;
  rec->record.v6 = body->v6;
  rec->record.tunnel = body->tunnel;
  rec->expires = now + opts.ttl;
  return answer(req, bhttp::status::no_content);
}

namespace {

// buf outlives each request, so bytes already read past one request stay for the next, while every
// request gets a fresh parser carrying the size limits. Each read waits at most idle_timeout.
rt::Task<void> serve_connection(std::shared_ptr<PairStandin::State> st, tcp::socket sock) {
  error_code ec;
  auto remote = sock.remote_endpoint(ec);
  const std::string client = ec ? std::string("?") : remote.address().to_string();
  beast::flat_buffer buf;
  const rt::Duration idle = st->opts.idle_timeout;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    error_code rec;
    auto op = bhttp::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, rec));
    auto waited = rt::with_timeout(idle, std::move(op));
    auto got = co_await std::move(waited);
    if (!got) break;  // idle too long
    if (rec == bhttp::error::body_limit || rec == bhttp::error::header_limit) {
      // No request was parsed, so an empty HTTP/1.1 request with keep-alive off gives answer its
      // version. The write error is ignored because the connection closes either way.
      Req fake;
      fake.version(11);
      fake.keep_alive(false);
      auto r = answer(fake, rec == bhttp::error::body_limit ? bhttp::status::payload_too_large
                                                            : bhttp::status::request_header_fields_too_large);
      r.keep_alive(false);
      error_code wec;
      co_await bhttp::async_write(sock, r, asio::redirect_error(asio::use_awaitable, wec));
      break;
    }
    if (rec) break;
    Req req = parser.release();
    st->note_request(req);
    // With hang_health set, /health gets no answer: the session sleeps an hour and then closes.
    if (st->opts.hang_health && req.target() == "/health") {
      asio::steady_timer never(sock.get_executor(), std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
      break;
    }
    // The delay falls after logging and before handle, so the clock and the rate limit see the
    // later time.
    const rt::Duration delay = req.method() == bhttp::verb::post  ? st->opts.post_delay
                               : req.method() == bhttp::verb::put ? st->opts.put_delay
                                                                  : rt::Duration{};
    if (delay.count() > 0) {
      asio::steady_timer timer(sock.get_executor(), delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    Resp resp = st->handle(req, client);
    error_code wec;
    co_await bhttp::async_write(sock, resp, asio::redirect_error(asio::use_awaitable, wec));
    // A failed write or a reply without keep-alive ends the connection.
    if (wec || !resp.keep_alive()) break;
  }
  error_code ig;
  sock.shutdown(tcp::socket::shutdown_both, ig);
  sock.close(ig);
}

// Catches every exception from serve_connection so that the bookkeeping below still runs: under mu
// it drops its handle, frees its per-address slot and its live count, and wakes the destructor.
rt::Task<void> run_session(std::shared_ptr<PairStandin::State> st, tcp::socket sock, std::uint64_t id,
                           std::string address) {
  try {
    co_await serve_connection(st, std::move(sock));
  } catch (...) {
  }
  std::lock_guard lock(st->mu);
  st->sessions.erase(id);
  // The entry for an address is erased when its last connection ends, so the map keeps only
  // addresses that hold connections.
  if (auto it = st->per_address.find(address); it != st->per_address.end() && --it->second == 0)
    st->per_address.erase(it);
  --st->live;
  st->cv.notify_all();
}

rt::Task<void> accept_loop(std::shared_ptr<PairStandin::State> st, tcp::acceptor acc) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    error_code ec;
    tcp::socket sock(ex);
    co_await acc.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    // Aborting or closing the acceptor ends the loop; any other accept error is skipped and the
    // loop accepts again.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    rt::set_cloexec(sock.native_handle());
    auto remote = sock.remote_endpoint(ec);
    std::string address = ec ? std::string("?") : remote.address().to_string();
    std::lock_guard lock(st->mu);
    if (st->stopping) co_return;
    if (st->live >= st->opts.max_connections) continue;  // sock closes here
    // operator[] makes a zero entry for a new address. Held can only be zero here when the
    // per-address cap is zero, and then the entry is erased again, so a refused address leaves
    // nothing behind.
    auto& held = st->per_address[address];
    if (held >= st->opts.max_connections_per_address) {
      if (held == 0) st->per_address.erase(address);
      continue;
    }
    ++held;
    const std::uint64_t id = st->next_id++;
    ++st->live;
    // The id keys the handle so that run_session later erases exactly its own entry.
    st->sessions.emplace(id, rt::spawn(ex, run_session(st, std::move(sock), id, std::move(address))));
  }
}

}  // namespace

// Opens, binds and listens before any task starts, so any failure reaches the caller as an error.
// reuse_address lets a restart bind a port that still has connections in TIME_WAIT.
Result<std::unique_ptr<PairStandin>> PairStandin::start(rt::Executor ex, Options options) {
  error_code ec;
  auto addr = asio::ip::make_address(options.address, ec);
  if (ec) return make_error("bad listen address `{}`", options.address);
  tcp::endpoint ep(addr, options.port);
  tcp::acceptor acc(ex);
  acc.open(ep.protocol(), ec);
  if (ec) return make_error("cannot open a socket: {}", ec.message());
  rt::set_cloexec(acc.native_handle());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return make_error("cannot listen on {}: {}", ep, ec.message());
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return make_error("cannot listen on {}: {}", ep, ec.message());

  std::unique_ptr<PairStandin> s(new PairStandin());
  s->st_ = std::make_shared<State>();
  s->st_->opts = std::move(options);
  s->st_->port = acc.local_endpoint().port();
  auto task = accept_loop(s->st_, std::move(acc));
  s->st_->acceptor = rt::spawn(ex, std::move(task));
  return s;
}

// Holds mu while aborting, and the wait releases it so that each ending run_session can take mu
// and lower live. The calling thread blocks for at most five seconds, and sessions still running
// then keep State alive through their shared_ptr.
PairStandin::~PairStandin() {
  std::unique_lock lock(st_->mu);
  st_->stopping = true;
  st_->acceptor.abort();
  for (auto& [id, h] : st_->sessions) h.abort();
  st_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return st_->live == 0; });
}

std::uint16_t PairStandin::port() const { return st_->port; }

// Returns a copy taken under log_mu.
std::vector<LoggedRequest> PairStandin::requests() const {
  std::lock_guard lock(st_->log_mu);
  return st_->log;
}

std::string PairStandin::url() const {
  const std::string& a = st_->opts.address;
  std::string host = a.find(':') != std::string::npos ? "[" + a + "]" : a;
  return "http://" + host + ":" + std::to_string(st_->port);
}

// Counts unexpired channels without erasing any.
std::size_t PairStandin::channels_held() const {
  std::lock_guard lock(st_->mu);
  const auto now = st_->opts.clock->now();
  return std::count_if(st_->channels.begin(), st_->channels.end(),
                       [&](const auto& kv) { return kv.second.expires > now; });
}

// Unknown or expired codes give nullopt; nothing is erased.
std::optional<std::uint16_t> PairStandin::published_port(const std::string& channel) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->channels.find(channel);
  if (it == st_->channels.end() || it->second.expires <= st_->opts.clock->now()) return std::nullopt;
  return it->second.record.port;
}

Status parse_listen(const std::string& text, Options& options) {
  std::string host;
  std::string port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) return make_error("--listen wants ADDRESS:PORT, got `{}`", text);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return make_error("--listen wants ADDRESS:PORT, got `{}`", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  error_code ec;
  asio::ip::make_address(host, ec);
  if (ec) return make_error("--listen: `{}` is not an IP address", host);
  unsigned p = 0;
  // The whole port text must be digits, so an empty text, a sign or trailing characters fail, as
  // does any value above 65535.
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || p > 65535)
    return make_error("--listen: `{}` is not a port", port);
  options.address = host;
  options.port = static_cast<std::uint16_t>(p);
  return {};
}

}  // namespace brimlock::standin
