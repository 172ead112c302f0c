/*
 * Implements an HTTP/1.1 client on Boost.Beast. URLs are parsed and resolved, a proxy is picked
 * from the environment, and Client::send runs exchange once per redirect hop under one deadline.
 * exchange takes a pooled connection or dials one (resolve, TCP connect, optional CONNECT tunnel,
 * TLS handshake), writes the request, reads the head and hands the connection to a Response, whose
 * ResponseState reads the body on demand. When a keep-alive body ends, the connection goes back to
 * ClientImpl's idle pool, keyed by scheme, host, port, proxy and owning runtime. Each socket wait
 * is bounded by an OpTimer, and a PoolGuard closes pooled sockets before their context shuts down.
 */
#include "brimlock/http.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <mutex>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "brimlock/format.hpp"
#include "fast_socket.hpp"

namespace brimlock::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// ---------------------------------------------------------------------------
// Errors

std::string_view error_kind_name(ErrorKind k) {
  switch (k) {
    case ErrorKind::builder: return "builder";
    case ErrorKind::request: return "request";
    case ErrorKind::redirect: return "redirect";
    case ErrorKind::status: return "status";
    case ErrorKind::body: return "body";
    case ErrorKind::decode: return "decode";
    case ErrorKind::upgrade: return "upgrade";
  }
  // Reached only for a value that matches none of the listed kinds.
  return "request";
}

const ClientError* client_error(const Error& e) { return e.detail<ClientError>(); }

bool is_timeout(const Error& e) {
  const ClientError* d = client_error(e);
  return d && d->timeout;
}

// Builds an Error whose innermost message is the last cause, wrapped by each earlier cause and
// finally by top. It attaches a ClientError carrying the flags that is_timeout and callers read.
// Example: top T with causes {"dns error", "operation timed out"} starts from "operation timed
// out", adds "dns error" as context, then T. With no causes the error is just top.
Error make_client_error(ErrorKind kind, std::string top, std::vector<std::string> causes, bool timeout,
                        bool connect, std::uint16_t status) {
  auto d = std::make_shared<ClientError>();
  d->kind = kind;
  d->timeout = timeout;
  d->connect = connect;
  d->status = status;
  d->causes = causes;
  // The chain reads from the top message inwards through the causes.
  Error e(causes.empty() ? top : causes.back());
  if (!causes.empty()) {
    // Counts down from the second-to-last index: with three causes it wraps with causes[1], then
    // with causes[0].
    for (std::size_t i = causes.size() - 1; i-- > 0;) e = std::move(e).context(causes[i]);
    e = std::move(e).context(std::move(top));
  }
  e.set_detail(std::move(d));
  return e;
}

namespace {

// The display text of a failed operation, in the words the error wording
// looks for (system texts kept, with their number).
std::string ec_text(const error_code& ec) {
  if (ec == bhttp::error::partial_message) return "end of file before message length reached";
  if (ec == asio::error::eof) return "connection closed before message completed";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

bool aborted(const error_code& ec) { return ec == asio::error::operation_aborted; }

// Cancellation leaves as an operation_aborted exception rather than as a Result, so callers cannot
// mistake it for a request error.
[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

// ---------------------------------------------------------------------------
// Operation time limits
//
// A timer on the awaiting coroutine's executor closes the socket (or cancels
// the resolver) when a limit runs out. The flag and the close happen under a
// lock that the coroutine also takes as soon as the operation returns, so the
// two never touch the socket at the same time.

struct WatchState {
  std::mutex mu;
  // Cleared by finish. Once it is false the handler does nothing, so a limit that passes after the
  // operation returned cannot close a socket that is in use again.
  bool armed = true;
  // Set only by the handler, under mu, just before on_fire runs.
  bool fired = false;
  std::function<void()> on_fire;
};

class OpTimer {
 public:
  // Without a deadline no wait is started, and finish then always returns false. The handler holds
  // its own shared_ptr to the state, so it stays valid even if it runs after the OpTimer is gone.
  OpTimer(const asio::any_io_executor& ex, std::optional<TimePoint> deadline, std::function<void()> on_fire)
      : st_(std::make_shared<WatchState>()), timer_(ex) {
    st_->on_fire = std::move(on_fire);
    if (!deadline) return;
    timer_.expires_at(*deadline);
    timer_.async_wait([st = st_](const error_code& ec) {
      if (ec) return;
      std::lock_guard lock(st->mu);
      if (!st->armed) return;
      st->fired = true;
      if (st->on_fire) st->on_fire();
    });
  }
  ~OpTimer() { finish(); }
  OpTimer(const OpTimer&) = delete;
  OpTimer& operator=(const OpTimer&) = delete;

  // Disarms the timer; true when it fired during the operation.
  bool finish() {
    bool fired;
    {
      std::lock_guard lock(st_->mu);
      st_->armed = false;
      st_->on_fire = nullptr;
      fired = st_->fired;
    }
    timer_.cancel();
    return fired;
  }

 private:
  std::shared_ptr<WatchState> st_;
  asio::steady_timer timer_;
};

// An empty value means no limit, so the other value wins; with both set, the sooner one wins.
std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<TimePoint> after(std::optional<Duration> d) {
  if (!d) return std::nullopt;
  return Clock::now() + *d;
}

// ---------------------------------------------------------------------------
// Small text helpers

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Strips only spaces and tabs, the optional white space around HTTP header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Standard base64 with '=' padding: each three bytes make four characters, and a tail of one or
// two bytes is padded. Example: "ab" gives "YWI=".
std::string base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
    i += 3;
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += (i + 1 < in.size()) ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' followed by two hex digits of either case becomes that byte; any other '%' is copied
// unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Used for faults in the request or the options themselves, found before any I/O.
Error builder_error(std::string cause) {
  return make_client_error(ErrorKind::builder, "builder error", {std::move(cause)});
}

}  // namespace

// ---------------------------------------------------------------------------
// URLs

bool Url::default_port() const {
  // Only 80 for http and 443 for https count as default, so authority drops the port for those two
  // alone.
  return (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
}

std::string Url::authority() const {
  // A host containing ':' is an IPv6 address and must be bracketed: host ::1 on port 8080 gives
  // "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (default_port()) return h;
  return h + ":" + std::to_string(port);
}

// Unlike authority, always includes the port; exchange uses it in the pool key and connect uses it
// as the CONNECT target.
std::string Url::host_port() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Url::to_string() const { return scheme + "://" + authority() + target; }

namespace {

// Cuts off the fragment and rejects spaces, control bytes and DEL. It percent-encodes each byte at
// or above 0x80 in uppercase hex (0xC3 becomes "%C3") and makes the target start with '/': an
// empty tail gives "/", and "?q=1" gives "/?q=1".
Result<std::string> clean_target(std::string_view t) {
  std::string out;
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '#') break;
    if (c <= 0x20 || c == 0x7f) return builder_error("invalid URL character");
    if (c >= 0x80) {
      out += format("%{}{}", "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]);
      continue;
    }
    out += ch;
  }
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

// Allows letters, digits, '-', '.' and '_' in any order, up to 253 characters; label structure is
// not checked here.
bool valid_reg_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Accepts only absolute http and https URLs without user info. An IPv6 literal is normalised by
// the address parser. A name is lowercased and, if it parses as IPv4, replaced by that address's
// text. The port defaults by scheme and must be 1 to 65535 in plain digits.
Result<Url> parse_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return builder_error("relative URL without a base");
  Url u;
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return builder_error("URL scheme is not allowed");
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'; whatever follows, possibly nothing, becomes
  // the target.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auth.find('@') != std::string_view::npos) return builder_error("URL user info is not supported");
  std::string_view host;
  std::string_view port;
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return builder_error("invalid IPv6 address");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return builder_error("invalid port number");
      port = after.substr(1);
    }
    error_code ec;
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return builder_error("invalid IPv6 address");
    u.host = a.to_string();
    u.host_is_ip = true;
  } else {
    // The last ':' separates the port, so a name with a second colon keeps one and then fails
    // valid_reg_name.
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    } else {
      host = auth;
    }
    if (host.empty()) return builder_error("empty host");
    if (!valid_reg_name(host)) return builder_error("invalid domain character");
    u.host = lower(host);
    error_code ec;
    auto a = asio::ip::make_address_v4(u.host, ec);
    u.host_is_ip = !ec;
    if (!ec) u.host = a.to_string();
  }
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars must consume every character, so "80x", "+80", "0" and "65536" are all rejected.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || v > 65535 || v == 0)
      return builder_error("invalid port number");
    u.port = static_cast<std::uint16_t>(v);
  }
  BRIMLOCK_TRY(u.target, clean_target(tail));
  return u;
}

// Resolves a Location value against base. Text before "://" made only of scheme characters marks
// an absolute URL, and "//host/..." takes base's scheme. "/p" replaces the target, and "?q" keeps
// base's path with a new query. Anything else is appended to base's path up to its last '/'.
// Example: base target "/a/b?x" with "c" gives "/a/c".
Result<Url> resolve_url(const Url& base, std::string_view location) {
  location = trim(location);
  if (location.find("://") != std::string_view::npos) {
    auto colon = location.find("://");
    bool scheme_ok = colon > 0;
    for (std::size_t i = 0; i < colon && scheme_ok; ++i)
      scheme_ok = std::isalnum(static_cast<unsigned char>(location[i])) || location[i] == '+' ||
                  location[i] == '-' || location[i] == '.';
    if (scheme_ok) return parse_url(location);
  }
  if (location.substr(0, 2) == "//") return parse_url(base.scheme + ":" + std::string(location));
  Url u = base;
  if (!location.empty() && location[0] == '/') {
    BRIMLOCK_TRY(u.target, clean_target(location));
    return u;
  }
  if (!location.empty() && location[0] == '?') {
    std::string path = base.target.substr(0, base.target.find('?'));
    BRIMLOCK_TRY(u.target, clean_target(path + std::string(location)));
    return u;
  }
  std::string path = base.target.substr(0, base.target.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  BRIMLOCK_TRY(u.target, clean_target(path + std::string(location)));
  return u;
}

// ---------------------------------------------------------------------------
// Proxies from the environment

namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The uppercase name wins. An empty value counts as unset, so an empty HTTP_PROXY falls through to
// http_proxy.
std::optional<std::string> env_either(const char* upper, const char* lower_name) {
  if (auto v = env_nonempty(upper)) return v;
  return env_nonempty(lower_name);
}

struct ProxyEnv {
  std::optional<std::string> http, https, all;
  std::string no_proxy;
};

// Client::build calls this once and stores the snapshot, so later changes to the environment do
// not reach an existing client; env_proxy_for reads the environment again on each call.
ProxyEnv read_proxy_env() {
  ProxyEnv p;
  p.http = env_either("HTTP_PROXY", "http_proxy");
  p.https = env_either("HTTPS_PROXY", "https_proxy");
  p.all = env_either("ALL_PROXY", "all_proxy");
  p.no_proxy = env_either("NO_PROXY", "no_proxy").value_or("");
  return p;
}

// NO_PROXY is checked first, then the proxy for the URL's scheme, then ALL_PROXY, which may itself
// be unset.
std::optional<std::string> proxy_for(const ProxyEnv& env, const Url& url) {
  if (no_proxy_matches(env.no_proxy, url.host)) return std::nullopt;
  if (url.scheme == "https" && env.https) return env.https;
  if (url.scheme == "http" && env.http) return env.http;
  return env.all;
}

struct Proxy {
  Url url;
  std::optional<std::string> authorization;  // "Basic ..."
};

Result<Proxy> parse_proxy(std::string text) {
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto sep = text.find("://");
  std::string scheme = lower(text.substr(0, sep));
  if (scheme != "http") return builder_error(format("unsupported proxy scheme `{}`", scheme));
  std::string rest = text.substr(sep + 3);
  Proxy p;
  auto slash = rest.find('/');
  auto at = rest.rfind('@', slash);
  if (at != std::string::npos) {
    std::string userinfo = percent_decode(rest.substr(0, at));
    p.authorization = "Basic " + base64(userinfo);
    rest = rest.substr(at + 1);
  }
  // The host part is parsed as an http URL, so a proxy given without a port gets 80.
  auto u = parse_url("http://" + rest);
  if (!u) return builder_error("invalid proxy URL");
  p.url = std::move(u).value();
  return p;
}

bool cidr_match(std::string_view entry, const asio::ip::address& ip) {
  auto slash = entry.find('/');
  std::string net_text(entry.substr(0, slash));
  error_code ec;
  auto net = asio::ip::make_address(net_text, ec);
  if (ec) return false;
  if (slash == std::string_view::npos) return net == ip;
  unsigned bits = 0;
  auto pfx = entry.substr(slash + 1);
  auto r = std::from_chars(pfx.data(), pfx.data() + pfx.size(), bits);
  if (r.ec != std::errc()) return false;
  if (net.is_v4() != ip.is_v4()) return false;
  auto cmp = [bits](const unsigned char* a, const unsigned char* b, unsigned total) {
    unsigned n = std::min(bits, total);
    for (unsigned i = 0; i < n; ++i) {
      // Bits count from the most significant bit of the first byte: bit i is bit 7 - i % 8 of byte
      // i / 8.
      unsigned byte = i / 8, bit = 7 - i % 8;
      if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
  };
  if (ip.is_v4()) {
    auto a = net.to_v4().to_bytes();
    auto b = ip.to_v4().to_bytes();
    return cmp(a.data(), b.data(), 32);
  }
  auto a = net.to_v6().to_bytes();
  auto b = ip.to_v6().to_bytes();
  return cmp(a.data(), b.data(), 128);
}

}  // namespace

// Splits the list on commas and trims and lowercases each entry; "*" matches every host. An IP
// host, brackets removed, matches an entry by address or prefix. A name host matches an entry's
// domain exactly or as a dot-separated suffix, after a leading "*." or "." and any ":port" are
// dropped. Example: "example.com" matches "api.example.com" but not "badexample.com".
bool no_proxy_matches(std::string_view no_proxy, std::string_view host_in) {
  std::string host = lower(host_in);
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool is_ip = !ec;
  std::size_t pos = 0;
  while (pos <= no_proxy.size()) {
    auto comma = no_proxy.find(',', pos);
    std::string entry = lower(trim(no_proxy.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    // After the last entry pos moves past the end, which stops the loop. The <= test makes an
    // empty list run once, with one empty entry that is skipped.
    pos = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (is_ip) {
      std::string e = entry;
      // Brackets around an IPv6 entry are removed, and only the text inside them is compared.
      if (e.front() == '[') {
        auto close = e.find(']');
        e = e.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      }
      if (cidr_match(e, ip)) return true;
      continue;
    }
    // A domain, with an optional leading "*." or "." and an optional port.
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
    auto colon = entry.find(':');
    if (colon != std::string::npos) entry = entry.substr(0, colon);
    std::string bare = entry.front() == '.' ? entry.substr(1) : entry;
    if (bare.empty()) continue;
    if (host == bare) return true;
    // The byte before the suffix must be '.', so a match always falls on a label boundary.
    if (host.size() > bare.size() && host.compare(host.size() - bare.size(), bare.size(), bare) == 0 &&
        host[host.size() - bare.size() - 1] == '.')
      return true;
  }
  return false;
}

std::optional<std::string> env_proxy_for(const Url& url) { return proxy_for(read_proxy_env(), url); }

// ---------------------------------------------------------------------------
// Connections and the pool

namespace detail {

struct ClientImpl;

// An execution-context service that tells every client with pooled
// connections on that context to close them when the context shuts down
// (a socket must not outlive its reactor).
class PoolGuard : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PoolGuard(asio::execution_context& ctx) : asio::execution_context::service(ctx), ctx_(&ctx) {}
  // Drops entries for clients that are already destroyed before adding the new one, so the list
  // does not keep dead clients. ClientImpl::put calls this once per context, tracked in its
  // guarded set.
  void watch(std::weak_ptr<ClientImpl> client) {
    std::lock_guard lock(mu_);
    std::erase_if(clients_, [](const std::weak_ptr<ClientImpl>& w) { return w.expired(); });
    clients_.push_back(std::move(client));
  }

 private:
  void shutdown() override;
  asio::execution_context* ctx_;
  std::mutex mu_;
  std::vector<std::weak_ptr<ClientImpl>> clients_;
};

asio::execution_context::id PoolGuard::id;

struct Conn {
  // Room for whole 64 KiB reads: the buffer otherwise stays as small as the
  // response head and a large body comes in 512-byte reads.
  Conn() { buf.reserve(64 * 1024); }

  asio::execution_context* ctx = nullptr;  // whose reactor the socket lives on
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buf;
  // The pool key built by exchange; put files the connection under it.
  std::string key;
  // Set when the connection enters the pool; purge_locked compares it against pool_idle_timeout.
  TimePoint idle_since{};
  // True only for connections handed out by take. exchange retries once when such a connection
  // fails before any answer arrives.
  bool reused = false;

  // For a TLS connection this is the TCP socket under the stream; timers close it, and alive peeks
  // at it.
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  // Errors are ignored, because a timer or the peer may already have closed the socket.
  void close() {
    error_code ig;
    socket().shutdown(tcp::socket::shutdown_both, ig);
    socket().close(ig);
  }
  // Whether an idle connection still looks usable: nothing to read and not
  // closed by the peer.
  bool alive() {
    if (!socket().is_open()) return false;
    char b;
    ssize_t n = ::recv(socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // Any readable byte on an idle connection is data the pool cannot use, and 0 means the peer
    // closed. Only "would block" counts as alive.
    if (n == 0 || n > 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
};

// Shared by the Client and by each Response it made (through ResponseState::client), so the pool
// outlives a Client dropped while a body is still being read. The reaper and the PoolGuard hold it
// only weakly.
struct ClientImpl : std::enable_shared_from_this<ClientImpl> {
  ClientOptions opts;
  std::mutex tls_mu;
  // Guarded by tls_mu. tls_context builds it on the first https connection, unless Client::build
  // already built it to check extra roots.
  std::shared_ptr<ssl::context> tls;  // built on first use
  ProxyEnv proxies;

  Result<std::shared_ptr<ssl::context>> tls_context();

  // Guards idle, guarded and reaping; it is mutable so the const idle_count can lock it.
  mutable std::mutex mu;
  // Idle connections per key, oldest first: put_locked appends and take pops from the back, so the
  // most recently idled connection is reused first.
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;

  // Closes and drops connections idle for at least pool_idle_timeout, then erases keys left empty;
  // with no timeout set nothing is purged. The caller holds mu.
  void purge_locked(TimePoint now) {
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](std::unique_ptr<Conn>& c) {
        bool old = opts.pool_idle_timeout && now - c->idle_since >= *opts.pool_idle_timeout;
        if (old) c->close();
        return old;
      });
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }

  // Tries the newest idle connection first and closes each one that alive rejects, until one
  // passes or the key runs out. A key's entry is erased when it empties, so idle never holds empty
  // lists.
  std::unique_ptr<Conn> take(const std::string& key) {
    std::lock_guard lock(mu);
    purge_locked(Clock::now());
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      auto c = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle.erase(it);
      if (c->alive()) {
        c->reused = true;
        return c;
      }
      c->close();
      // Looked up again because the erase above may have invalidated the iterator.
      it = idle.find(key);
    }
    return nullptr;
  }

  void put(std::unique_ptr<Conn> c);

  // The runtime whose sockets these are is going away: close them while its
  // reactor still exists.
  void drop_context(asio::execution_context* ctx) {
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end();) {
      std::erase_if(it->second, [&](std::unique_ptr<Conn>& c) {
        if (c->ctx != ctx) return false;
        c->close();
        return true;
      });
      it = it->second.empty() ? idle.erase(it) : std::next(it);
    }
    // Forgetting the context lets a later put on it register the guard and the reaper again.
    guarded.erase(ctx);
    reaping.erase(ctx);
  }
  std::set<asio::execution_context*> guarded;
  // Contexts on which a timer is set to close connections that stayed idle
  // too long (so they do not linger until the next request).
  std::set<asio::execution_context*> reaping;
  void arm_reaper_locked(const asio::any_io_executor& ex, asio::execution_context* ctx);

  // When the key already holds pool_max_idle_per_host connections, the new one is not kept; it is
  // destroyed when its unique_ptr leaves this function.
  void put_locked(std::unique_ptr<Conn> c) {
    purge_locked(Clock::now());
    auto& list = idle[c->key];
    if (list.size() >= opts.pool_max_idle_per_host) return;
    c->idle_since = Clock::now();
    list.push_back(std::move(c));
  }

  std::size_t idle_count() const {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& [k, v] : idle) n += v.size();
    return n;
  }

  // Closes every pooled socket. The reaper and the guard see the client only through weak
  // pointers, so they do nothing afterwards.
  ~ClientImpl() {
    for (auto& [k, v] : idle)
      for (auto& c : v) c->close();
  }

  rt::Task<Result<Response>> exchange(const Url& url, const Request& req, std::optional<TimePoint> deadline);
  rt::Task<Result<std::unique_ptr<Conn>>> connect(const Url& url, const std::optional<Proxy>& proxy,
                                                  const std::string& key, std::optional<TimePoint> deadline);
};

// Declines, and so destroys, a connection with unread bytes in its buffer, a closed socket or no
// recorded context. It declines every connection when pooling is off: max idle 0 or a non-positive
// idle timeout.
void ClientImpl::put(std::unique_ptr<Conn> c) {
  if (!c || c->buf.size() != 0 || !c->socket().is_open() || !c->ctx) return;
  if (opts.pool_max_idle_per_host == 0) return;
  if (opts.pool_idle_timeout && *opts.pool_idle_timeout <= Duration::zero()) return;
  bool watch = false;
  {
    std::lock_guard lock(mu);
    // Only the first put on a context registers with that context's PoolGuard. The guard call is
    // made with mu released; the guard's shutdown in turn calls drop_context, which takes mu.
    watch = guarded.insert(c->ctx).second;
  }
  if (watch) asio::use_service<PoolGuard>(*c->ctx).watch(weak_from_this());
  std::lock_guard lock(mu);
  auto ex = c->socket().get_executor();
  auto* ctx = c->ctx;
  put_locked(std::move(c));
  // At most one reaper runs per context at a time, as recorded in reaping.
  if (opts.pool_idle_timeout && !reaping.count(ctx)) arm_reaper_locked(ex, ctx);
}

// The wait lasts 20 ms longer than the idle timeout, so a connection pooled just as the timer was
// set has already expired when purge_locked runs: with a 90 s timeout the wait is 90.02 s. The
// reaper re-arms while connections of this context remain; a cancelled wait only clears the entry.
void ClientImpl::arm_reaper_locked(const asio::any_io_executor& ex, asio::execution_context* ctx) {
  reaping.insert(ctx);
  auto timer = std::make_shared<asio::steady_timer>(ex, *opts.pool_idle_timeout + std::chrono::milliseconds(20));
  // The lambda owns the timer through its shared_ptr and sees the client only weakly, so
  // destroying the client ends the chain.
  timer->async_wait([timer, ctx, weak = weak_from_this()](const error_code& ec) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu);
    self->reaping.erase(ctx);
    if (ec) return;
    self->purge_locked(Clock::now());
    for (auto& [key, list] : self->idle)
      for (auto& conn : list)
        if (conn->ctx == ctx) {
          self->arm_reaper_locked(timer->get_executor(), ctx);
          return;
        }
  });
}

// Takes the list out under mu_ and then calls drop_context without holding mu_; clients already
// destroyed are skipped.
void PoolGuard::shutdown() {
  std::vector<std::weak_ptr<ClientImpl>> clients;
  {
    std::lock_guard lock(mu_);
    clients.swap(clients_);
  }
  for (auto& w : clients)
    if (auto c = w.lock()) c->drop_context(ctx_);
}

using Parser = bhttp::response_parser<bhttp::buffer_body>;

// Owns a response's connection and parser between reads. The destructor closes any connection that
// was never released.
struct ResponseState {
  std::shared_ptr<ClientImpl> client;
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Parser> parser;
  unsigned status = 0;
  std::string reason;
  std::string url;
  Headers headers;
  std::optional<TimePoint> deadline;
  std::optional<Duration> read_timeout;
  bool done = false;
  // Once set, every later read_some returns this error, and release will not pool the connection.
  std::optional<Error> failed;
  // A plain-TCP body of known length is read straight from the socket into
  // the caller's buffer (no parser copy); this many bytes are still to come.
  std::optional<std::uint64_t> raw_left;
  fast_socket::Streak raw_streak{64};  // reads in a row that did not wait

  // Pools the connection only after a complete keep-alive message with no failure. Otherwise conn
  // is still set and gets closed; after put it is already empty.
  void release() {
    if (conn && parser && parser->keep_alive() && !failed) client->put(std::move(conn));
    if (conn) conn->close();
    conn.reset();
  }
  ~ResponseState() {
    if (conn) conn->close();
  }
};

}  // namespace detail

using detail::Conn;
using detail::ClientImpl;
using detail::Parser;
using detail::ResponseState;

namespace {

// Calls f with the TLS stream or with the plain socket, so one Beast call serves both; f must
// return the same type for either stream.
template <class F>
auto with_stream(Conn& c, F&& f) {
  if (c.tls) return f(*c.tls);
  return f(*c.plain);
}

std::string request_top(const std::string& url) { return format("error sending request for url ({})", url); }

// Marks the error as a connection failure (connect flag set) of kind request.
Error connect_error(const std::string& url, std::vector<std::string> causes, bool timeout) {
  return make_client_error(ErrorKind::request, request_top(url), std::move(causes), timeout, true);
}

// A failed certificate check is reported first, from OpenSSL's verify result, whatever the
// handshake code was. A peer that hung up gets a fixed text, and other TLS messages lose their
// trailing parenthesised part.
std::string tls_failure_text(ssl::stream<tcp::socket>& s, const error_code& ec) {
  long vr = SSL_get_verify_result(s.native_handle());
  if (vr != X509_V_OK) return format("invalid peer certificate: {}", X509_verify_cert_error_string(vr));
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof)
    return "tls handshake eof: the peer closed the connection";
  std::string m = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    if (auto p = m.find(" ("); p != std::string::npos) m = m.substr(0, p);
  }
  return "tls error: " + m;
}

// Keep-alive idle time and probe interval are both set to the configured seconds, at least 1;
// failures to set options are ignored.
void apply_socket_options(tcp::socket& s, const ClientOptions& o) {
  rt::set_cloexec(s.native_handle());
  error_code ig;
  s.set_option(tcp::no_delay(true), ig);
  if (o.tcp_keepalive) {
    s.set_option(asio::socket_base::keep_alive(true), ig);
    int secs = static_cast<int>(std::max<std::int64_t>(1, o.tcp_keepalive->count()));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

// Resolves host:port within the deadline. Errors are connect errors.
rt::Task<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host, std::uint16_t port,
                                                     std::optional<TimePoint> deadline, const std::string& url) {
  // An IP literal skips the resolver. On timeout the lookup is cancelled and a timed-out dns error
  // is returned, and outside cancellation is rethrown. A lookup that succeeds with no addresses is
  // an error too, so a returned list is never empty.
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::resolver::results_type results;
  bool fired;
  {
    OpTimer t(ex, deadline, [&resolver] { resolver.cancel(); });
    auto service = std::to_string(port);
    results = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
    fired = t.finish();
  }
  // The timeout is checked before ec, because the resolver cancel made by the timer also shows up
  // as operation_aborted.
  if (fired) co_return connect_error(url, {"dns error", "operation timed out"}, true);
  if (aborted(ec)) throw_cancelled();
  if (ec || results.empty()) {
    std::string why = ec ? ec.message() : std::string("no addresses");
    co_return connect_error(url, {"dns error", "failed to lookup address information: " + why}, false);
  }
  std::vector<tcp::endpoint> out;
  for (const auto& r : results) out.push_back(r.endpoint());
  co_return out;
}

// Opens a TCP connection to the first endpoint of host:port that answers.
rt::Task<Result<std::monostate>> tcp_connect(tcp::socket& sock, const std::string& host, std::uint16_t port,
                                             const ClientOptions& o, std::optional<TimePoint> deadline,
                                             const std::string& url) {
  auto eps_r = co_await resolve(host, port, deadline, url);
  if (!eps_r) co_return std::move(eps_r).error();
  auto eps = std::move(eps_r).value();
  auto ex = co_await asio::this_coro::executor;
  error_code last;
  // Each endpoint gets a fresh descriptor, and an endpoint that fails passes on to the next. A
  // timeout ends the whole attempt, since one deadline covers every endpoint. When all fail, the
  // last failure is reported.
  for (const auto& ep : eps) {
    error_code ec;
    sock.close(ec);
    // Close-on-exec from the start: another thread may be spawning a child.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = error_code(errno, boost::system::system_category());
      continue;
    }
    // If assign fails, sock has not taken the descriptor, so it is closed here.
    sock.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    apply_socket_options(sock, o);
    bool fired;
    {
      OpTimer t(ex, deadline, [&sock] {
        error_code ig;
        sock.close(ig);
      });
      co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      fired = t.finish();
    }
    if (fired) co_return connect_error(url, {"tcp connect error", "operation timed out"}, true);
    if (aborted(ec)) throw_cancelled();
    if (!ec) co_return std::monostate{};
    last = ec;
  }
  co_return connect_error(url, {"tcp connect error", ec_text(last)}, false);
}

}  // namespace

// Builds a connection for key. It records the executor's context for the pool guard and dials the
// proxy or the target. For https through a proxy it opens a CONNECT tunnel first, then it runs the
// TLS handshake with name or IP checking. Each step has its own timer on the same deadline, and
// every failure comes back as a connect error.
rt::Task<Result<std::unique_ptr<Conn>>> ClientImpl::connect(const Url& url, const std::optional<Proxy>& proxy,
                                                            const std::string& key,
                                                            std::optional<TimePoint> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_unique<Conn>();
  c->key = key;
  c->ctx = &asio::query(ex, asio::execution::context);
  const std::string url_text = url.to_string();
  const bool https = url.scheme == "https";
  if (https) {
    auto ctx = tls_context();
    // A TLS context that cannot be built is reported with the innermost message of its chain.
    if (!ctx.ok()) co_return connect_error(url_text, {ctx.error().chain().back()}, false);
    c->tls = std::make_unique<ssl::stream<tcp::socket>>(ex, **ctx);
  } else
    c->plain = std::make_unique<tcp::socket>(ex);
  tcp::socket& sock = c->socket();

  const std::string& host = proxy ? proxy->url.host : url.host;
  const std::uint16_t port = proxy ? proxy->url.port : url.port;
  auto tc = co_await tcp_connect(sock, host, port, opts, deadline, url_text);
  if (!tc) co_return std::move(tc).error();

  if (proxy && https) {
    // Tunnel through the proxy, then speak TLS to the target inside it.
    bhttp::request<bhttp::empty_body> creq(bhttp::verb::connect, url.host_port(), 11);
    creq.set(bhttp::field::host, url.host_port());
    if (proxy->authorization) creq.set(bhttp::field::proxy_authorization, *proxy->authorization);
    bhttp::response_parser<bhttp::empty_body> cp;
    // The answer to CONNECT is read as a head only.
    cp.skip(true);
    error_code ec;
    bool fired;
    {
      OpTimer t(ex, deadline, [&sock] {
        error_code ig;
        sock.close(ig);
      });
      co_await bhttp::async_write(sock, creq, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await bhttp::async_read(sock, c->buf, cp, asio::redirect_error(asio::use_awaitable, ec));
      fired = t.finish();
    }
    if (fired) co_return connect_error(url_text, {"proxy tunnel error", "operation timed out"}, true);
    if (aborted(ec)) throw_cancelled();
    if (ec) co_return connect_error(url_text, {"proxy tunnel error", ec_text(ec)}, false);
    unsigned st = cp.get().result_int();
    if (st < 200 || st > 299)
      co_return connect_error(url_text, {"proxy tunnel error", format("unsuccessful tunnel (proxy answered {})", st)},
                              false);
    // The handshake reads from the socket, not from buf, so bytes the proxy sent past its answer
    // would never reach TLS; such a connection is refused.
    if (c->buf.size() != 0)
      co_return connect_error(url_text, {"proxy tunnel error", "unexpected bytes after the tunnel answer"}, false);
  }

  if (https) {
    SSL* s = c->tls->native_handle();
    // Names get SNI and hostname verification; IP literals get address verification and no SNI.
    if (!url.host_is_ip) {
      SSL_set_tlsext_host_name(s, url.host.c_str());
      SSL_set1_host(s, url.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), url.host.c_str());
    }
    error_code ec;
    bool fired;
    {
      OpTimer t(ex, deadline, [&sock] {
        error_code ig;
        sock.close(ig);
      });
      co_await c->tls->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
      fired = t.finish();
    }
    if (fired) co_return connect_error(url_text, {"tls handshake error", "operation timed out"}, true);
    if (aborted(ec)) throw_cancelled();
    if (ec) co_return connect_error(url_text, {"tls handshake error", tls_failure_text(*c->tls, ec)}, false);
  }
  co_return c;
}

// Makes one request and reads the response head, leaving the body to Response. The pool key and
// the request are built once, then the loop runs at most twice. The second pass happens only after
// a pooled connection failed before any answer, and it always dials afresh.
rt::Task<Result<Response>> ClientImpl::exchange(const Url& url, const Request& req,
                                                std::optional<TimePoint> deadline) {
  auto ex = co_await asio::this_coro::executor;
  const std::string url_text = url.to_string();

  std::optional<Proxy> proxy;
  if (opts.proxy_from_env) {
    if (auto p = proxy_for(proxies, url)) {
      auto parsed = parse_proxy(*p);
      if (!parsed) co_return std::move(parsed).error();
      proxy = std::move(parsed).value();
    }
  }
  std::string key = url.scheme + "://" + url.host_port();
  if (proxy) key += " via " + proxy->url.host_port();
  // Connections are only reused on the runtime that made them (any of its
  // loops; a loop of its own outside a runtime).
  const void* owner = rt::Runtime::owning(ex);
  if (!owner) owner = &asio::query(ex, asio::execution::context);
  key += format(" @{}", owner);

  bhttp::request<bhttp::string_body> breq;
  breq.version(11);
  auto verb = bhttp::string_to_verb(req.method);
  if (verb == bhttp::verb::unknown) co_return builder_error("invalid HTTP method");
  breq.method(verb);
  // A plain http request through a proxy carries the absolute URL as its target; https through the
  // tunnel uses the origin path.
  breq.target(proxy && url.scheme == "http" ? url_text : url.target);
  breq.set(bhttp::field::host, url.authority());
  for (const auto& [name, value] : req.headers) {
    // Names with spaces, tabs, line breaks or ':' and values with line breaks are refused before
    // anything is sent, so header text cannot split the request.
    if (name.empty() || name.find_first_of(" \t\r\n:\0") != std::string::npos)
      co_return builder_error("invalid HTTP header name");
    for (char ch : value)
      if (ch == '\r' || ch == '\n' || ch == '\0') co_return builder_error("invalid HTTP header value");
    breq.insert(name, value);
  }
  if (proxy && url.scheme == "http" && proxy->authorization)
    breq.set(bhttp::field::proxy_authorization, *proxy->authorization);
  breq.body() = req.body;
  // Sets the length header from the body.
  breq.prepare_payload();
  const bool head = verb == bhttp::verb::head;

  for (int attempt = 0;; ++attempt) {
    // A retry after a dropped pooled connection always dials afresh.
    std::unique_ptr<Conn> conn = attempt == 0 ? take(key) : nullptr;
    if (!conn) {
      // Connecting is bounded by the sooner of the whole-request deadline and connect_timeout.
      auto cdeadline = earliest(deadline, after(opts.connect_timeout));
      auto cr = co_await connect(url, proxy, key, cdeadline);
      if (!cr) co_return std::move(cr).error();
      conn = std::move(cr).value();
    }
    const bool reused = conn->reused;
    tcp::socket* sock = &conn->socket();
    auto close_sock = [sock] {
      error_code ig;
      sock->close(ig);
    };

    error_code ec;
    bool fired;
    {
      // Each write or head read gets read_timeout from now, capped by the request deadline.
      OpTimer t(ex, earliest(deadline, after(opts.read_timeout)), close_sock);
      auto op = with_stream(*conn, [&](auto& s) {
        return bhttp::async_write(s, breq, asio::redirect_error(asio::use_awaitable, ec));
      });
      co_await std::move(op);
      fired = t.finish();
    }
    if (fired) co_return make_client_error(ErrorKind::request, request_top(url_text), {"operation timed out"}, true);
    if (aborted(ec)) throw_cancelled();
    if (ec) {
      if (reused && attempt == 0) continue;  // the server dropped the idle connection
      co_return make_client_error(ErrorKind::request, request_top(url_text), {ec_text(ec)});
    }

    auto parser = std::make_unique<Parser>();
    // The body has no size cap here, because text applies its own limit; a head over 64 KiB fails.
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    // A HEAD response has no body whatever its Content-Length says, so the parser stops after the
    // head.
    if (head) parser->skip(true);
    {
      OpTimer t(ex, earliest(deadline, after(opts.read_timeout)), close_sock);
      auto op = with_stream(*conn, [&](auto& s) {
        return bhttp::async_read_header(s, conn->buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
      });
      co_await std::move(op);
      fired = t.finish();
    }
    if (fired) co_return make_client_error(ErrorKind::request, request_top(url_text), {"operation timed out"}, true);
    if (aborted(ec)) throw_cancelled();
    if (ec) {
      // A retry is taken only when the reused connection gave back no byte at all and ended with a
      // close or reset, the sign of a server that dropped it while idle.
      bool nothing_came = conn->buf.size() == 0 &&
                          (ec == asio::error::eof || ec == asio::error::connection_reset ||
                           ec == bhttp::error::end_of_stream || ec == asio::error::broken_pipe);
      if (reused && attempt == 0 && nothing_came) continue;
      // Beast's end_of_stream is reported with the same text as asio's eof.
      if (ec == bhttp::error::end_of_stream) ec = asio::error::eof;
      co_return make_client_error(ErrorKind::request, request_top(url_text), {ec_text(ec)});
    }

    auto st = std::make_unique<ResponseState>();
    st->client = shared_from_this();
    st->status = parser->get().result_int();
    st->reason = std::string(parser->get().reason());
    st->url = url_text;
    for (const auto& f : parser->get()) st->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    st->deadline = deadline;
    st->read_timeout = opts.read_timeout;
    st->conn = std::move(conn);
    st->parser = std::move(parser);
    // A response with no body to read, such as one to HEAD or with a zero Content-Length, is done
    // already, and its connection is released at once.
    if (st->parser->is_done()) {
      st->done = true;
      st->release();
    } else if (!st->conn->tls && !st->parser->chunked()) {
      if (auto left = st->parser->content_length_remaining()) st->raw_left = *left;
    }
    co_return Response(std::move(st));
  }
}

// ---------------------------------------------------------------------------
// Response

Response::Response() = default;
Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::Response(std::unique_ptr<ResponseState> st) : st_(std::move(st)) {}

// A default-constructed or moved-from Response reports status 0 and empty texts.
unsigned Response::status() const { return st_ ? st_->status : 0; }
const std::string& Response::reason() const {
  static const std::string empty;
  return st_ ? st_->reason : empty;
}
const std::string& Response::url() const {
  static const std::string empty;
  return st_ ? st_->url : empty;
}
const Headers& Response::headers() const {
  static const Headers empty;
  return st_ ? st_->headers : empty;
}
// Case-insensitive; the first matching header wins.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers())
    if (iequals(k, name)) return v;
  return std::nullopt;
}
// Only a value made wholly of decimal digits counts, so " 12" or "12, 12" gives nullopt.
std::optional<std::uint64_t> Response::content_length() const {
  auto v = header("content-length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  if (r.ec != std::errc() || r.ptr != v->data() + v->size()) return std::nullopt;
  return n;
}
bool Response::body_done() const { return !st_ || st_->done; }

namespace {

// A read smaller than this takes whatever the socket holds of the body, up
// to this much, into the connection's buffer in one call: a body of many
// small files is read in few calls, not one per file.
constexpr std::size_t kReadAhead = 64 * 1024;

// Bytes already buffered behind the head come first; then the socket is
// read without waiting, and only when nothing is there does the read go
// through the reactor (with its time limit). A long run of reads that never
// waited yields once in a while so other work on this thread gets a turn.
rt::Task<Result<std::size_t>> read_raw(ResponseState* st, std::span<std::uint8_t> buf) {
  Conn& conn = *st->conn;
  tcp::socket* sock = &conn.socket();
  auto fail_cancelled = [st]() {
    st->conn->close();
    st->failed = make_client_error(ErrorKind::body, "error reading response body", {"cancelled"});
  };
  // Pending cancellation is checked first, because a read that never waits never reaches the
  // reactor, where cancellation would otherwise be seen.
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    fail_cancelled();
    throw_cancelled();
  }
  // Never asks for more than the body has left, so bytes of a following response stay in the
  // socket.
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *st->raw_left));
  std::size_t n = 0;
  error_code ec;
  // A body that keeps flowing never waits, so the whole-request limit is
  // checked here as well as by the timer of a wait.
  bool fired = st->deadline && Clock::now() >= *st->deadline;
  if (fired) {
  } else if (conn.buf.size() != 0) {
    // Bytes buffered after the head, or left by an earlier read-ahead, are served first, one copy
    // per call.
    n = asio::buffer_copy(asio::buffer(buf.data(), want), conn.buf.data());
    conn.buf.consume(n);
  } else {
    fast_socket::Attempt tried;
    const auto ahead = static_cast<std::size_t>(std::min<std::uint64_t>(*st->raw_left, kReadAhead));
    // Every 64th read in a row that did not wait is sent through the reactor instead.
    if (st->raw_streak.due()) {
      tried.would_block = true;
    } else if (want < ahead) {
      auto room = conn.buf.prepare(ahead);
      tried = fast_socket::try_recv(sock->native_handle(),
                                    std::span<std::uint8_t>(static_cast<std::uint8_t*>(room.data()), ahead));
      if (tried.n > 0) {
        conn.buf.commit(tried.n);
        tried.n = asio::buffer_copy(asio::buffer(buf.data(), want), conn.buf.data());
        conn.buf.consume(tried.n);
      }
    } else {
      // A request at least as large as the read-ahead goes straight into the caller's buffer.
      tried = fast_socket::try_recv(sock->native_handle(), buf.subspan(0, want));
    }
    if (tried.n > 0) {
      n = tried.n;
    } else if (!tried.would_block) {
      ec = tried.ec;
    } else {
      // A read that had to wait starts a new streak.
      st->raw_streak.reset();
      auto ex = co_await asio::this_coro::executor;
      {
        OpTimer t(ex, earliest(st->deadline, after(st->read_timeout)), [sock] {
          error_code ig;
          sock->close(ig);
        });
        n = co_await sock->async_read_some(asio::buffer(buf.data(), want),
                                           asio::redirect_error(asio::use_awaitable, ec));
        fired = t.finish();
      }
      if (!fired && aborted(ec)) {
        fail_cancelled();
        throw_cancelled();
      }
    }
  }
  // A socket closed by the timer is reported as a timeout, not as the error the read returned.
  if (fired)
    st->failed = make_client_error(ErrorKind::body, "error reading response body", {"operation timed out"}, true);
  else if (ec == asio::error::eof)
    st->failed = make_client_error(ErrorKind::body,
                                   "error reading response body: end of file before message length reached", {});
  else if (ec)
    st->failed = make_client_error(ErrorKind::body, "error reading response body", {ec_text(ec)});
  if (st->failed) {
    st->conn->close();
    co_return *st->failed;
  }
  *st->raw_left -= n;
  // The last byte releases the connection here, and the next read_some returns 0 through its done
  // check.
  if (*st->raw_left == 0) {
    st->done = true;
    st->release();
  }
  co_return n;
}

}  // namespace

// Returns up to buf.size() body bytes, and 0 once the body is over; after a failure it keeps
// returning that error. Known-length plain bodies go through read_raw, while others let the parser
// decode straight into buf.
rt::Task<Result<std::size_t>> Response::read_some(std::span<std::uint8_t> buf) {
  ResponseState* st = st_.get();
  if (!st || st->done) co_return std::size_t{0};
  if (st->failed) co_return *st->failed;
  if (buf.empty()) co_return std::size_t{0};
  if (st->raw_left) {
    auto n = co_await read_raw(st, buf);
    co_return n;
  }
  auto ex = co_await asio::this_coro::executor;
  Conn& conn = *st->conn;
  tcp::socket* sock = &conn.socket();
  for (;;) {
    auto& body = st->parser->get().body();
    // The parser's buffer body writes into the caller's buffer; the bytes written are buf.size()
    // minus the size left afterwards.
    body.data = buf.data();
    body.size = buf.size();
    error_code ec;
    bool fired;
    {
      OpTimer t(ex, earliest(st->deadline, after(st->read_timeout)), [sock] {
        error_code ig;
        sock->close(ig);
      });
      auto op = with_stream(conn, [&](auto& s) {
        return bhttp::async_read_some(s, conn.buf, *st->parser, asio::redirect_error(asio::use_awaitable, ec));
      });
      co_await std::move(op);
      fired = t.finish();
    }
    std::size_t n = buf.size() - st->parser->get().body().size;
    // Cleared so the parser does not keep pointing into the caller's buffer after this call.
    st->parser->get().body().data = nullptr;
    // need_buffer only means buf was filled, the normal end of a full read.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (fired || ec) {
      if (!fired && aborted(ec)) {
        st->conn->close();
        st->failed = make_client_error(ErrorKind::body, "error reading response body", {"cancelled"});
        throw_cancelled();
      }
      if (fired)
        st->failed = make_client_error(ErrorKind::body, "error reading response body", {"operation timed out"}, true);
      else if (ec == bhttp::error::partial_message)
        // The peer hung up mid-body: nothing more to say than that.
        st->failed = make_client_error(ErrorKind::body,
                                       "error reading response body: end of file before message length reached", {});
      else
        st->failed = make_client_error(ErrorKind::body, "error reading response body", {ec_text(ec)});
      st->conn->close();
      co_return *st->failed;
    }
    if (st->parser->is_done()) {
      st->done = true;
      st->release();
    }
    // A pass that yielded only framing, such as a chunk header, loops again, because returning 0
    // would mean the body had ended.
    if (n > 0 || st->done) co_return n;
  }
}

// Returns fewer than buf.size() bytes only when the body ends first.
rt::Task<Result<std::size_t>> Response::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto piece = buf.subspan(got);
    auto r = co_await read_some(piece);
    if (!r) co_return std::move(r).error();
    if (*r == 0) break;
    got += *r;
  }
  co_return got;
}

// Reads in 16 KiB pieces. Going over limit closes the connection and marks the response failed, so
// later reads return the same error.
rt::Task<Result<std::string>> Response::text(std::size_t limit) {
  std::string out;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    std::span<std::uint8_t> piece(buf);
    auto r = co_await read_some(piece);
    if (!r) co_return std::move(r).error();
    if (*r == 0) break;
    if (out.size() + *r > limit) {
      auto e = make_client_error(ErrorKind::body, "error reading response body", {"response body too large"});
      if (st_) {
        if (st_->conn) st_->conn->close();
        st_->failed = e;
      }
      co_return e;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return out;
}

// Only 400 to 599 are errors; the error's kind is status, and it carries the code. Example: 404
// Not Found gives "HTTP status client error (404 Not Found) for url (...)".
Status Response::error_for_status() const {
  unsigned s = status();
  if (s < 400 || s > 599) return {};
  std::string top = format("HTTP status {} error ({} {}) for url ({})", s < 500 ? "client" : "server", s,
                           reason(), url());
  return make_client_error(ErrorKind::status, std::move(top), {}, false, false, static_cast<std::uint16_t>(s));
}

// ---------------------------------------------------------------------------
// Client

namespace {
// Verifies the peer against the system store plus any extra PEM roots, requires TLS 1.2 or later,
// turns off compression and offers its protocol over ALPN. Exceptions thrown while building the
// context become builder errors.
Result<std::shared_ptr<ssl::context>> make_tls_context(const ClientOptions& options) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return builder_error(format("tls: cannot load the system certificate store: {}", ec.message()));
    if (!options.extra_root_certs_pem.empty()) {
      ctx->add_certificate_authority(asio::buffer(options.extra_root_certs_pem), ec);
      if (ec) return builder_error(format("tls: bad extra root certificate: {}", ec.message()));
    }
    ctx->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_COMPRESSION);
    // Each entry is a length byte followed by the protocol name, the form SSL_CTX_set_alpn_protos
    // takes.
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn);
    return ctx;
  } catch (const std::exception& e) {
    return builder_error(format("tls: {}", e.what()));
  }
}
}  // namespace

// The context is built at most once, under tls_mu. A failure is not cached, so the next https
// connection tries again.
Result<std::shared_ptr<ssl::context>> ClientImpl::tls_context() {
  std::lock_guard lock(tls_mu);
  if (!tls) {
    auto made = make_tls_context(opts);
    if (!made.ok()) return std::move(made).error();
    tls = std::move(made).value();
  }
  return tls;
}

Result<Client> Client::build(ClientOptions options) {
  auto impl = std::make_shared<ClientImpl>();
  // Loading the system certificate store takes tens of milliseconds; a client
  // that only speaks plain HTTP never needs it, so it waits for the first
  // https connection. Extra roots are still checked here.
  if (!options.extra_root_certs_pem.empty()) {
    auto made = make_tls_context(options);
    if (!made.ok()) return std::move(made).error();
    impl->tls = std::move(made).value();
  }
  // Proxy variables are read once here, and exchange uses this snapshot.
  if (options.proxy_from_env) impl->proxies = read_proxy_env();
  impl->opts = std::move(options);
  Client c;
  c.impl_ = std::move(impl);
  return c;
}

const ClientOptions& Client::options() const { return impl_->opts; }
std::size_t Client::idle_connections() const { return impl_->idle_count(); }

namespace {
bool is_redirect(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool sensitive_header(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "cookie") || iequals(name, "proxy-authorization") ||
         iequals(name, "www-authenticate");
}
}  // namespace

// Follows redirects up to max_redirects under one deadline, computed here from the request's
// timeout or else the client's, so the whole chain shares it. With max_redirects 0, or with no
// Location header, a redirect response is returned as it is.
rt::Task<Result<Response>> Client::send(Request request) {
  auto impl = impl_;
  auto url_r = parse_url(request.url);
  if (!url_r) co_return std::move(url_r).error();
  Url url = std::move(url_r).value();
  auto limit = request.timeout ? request.timeout : impl->opts.timeout;
  std::optional<TimePoint> deadline = after(limit);

  for (std::size_t redirects = 0;;) {
    auto r = co_await impl->exchange(url, request, deadline);
    if (!r) co_return std::move(r).error();
    Response resp = std::move(r).value();
    if (!is_redirect(resp.status()) || impl->opts.max_redirects == 0) co_return resp;
    auto loc = resp.header("location");
    if (!loc) co_return resp;
    // Example: with max_redirects 2 the first two redirects are followed and the third is an
    // error.
    if (redirects >= impl->opts.max_redirects)
      co_return make_client_error(ErrorKind::redirect, format("error following redirect for url ({})", url.to_string()),
                                  {"too many redirects"});
    ++redirects;
    auto next = resolve_url(url, *loc);
    if (!next)
      co_return make_client_error(ErrorKind::redirect, format("error following redirect for url ({})", url.to_string()),
                                  {"invalid redirect location"});
    // Let a short redirect body go so the connection can be reused.
    if (!resp.body_done()) {
      auto cl = resp.content_length();
      // A longer or unknown-length body is not drained; the Response is destroyed at the end of
      // this pass and its connection closed.
      if (cl && *cl <= 64 * 1024) {
        auto drained = co_await resp.text(64 * 1024);
        (void)drained;
      }
    }
    const unsigned s = resp.status();
    // 303 turns any method except HEAD into a bodiless GET, and 301 and 302 do so only for POST;
    // 307 and 308 keep both method and body.
    if (s == 303 && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
    } else if ((s == 301 || s == 302) && request.method == "POST") {
      request.method = "GET";
      request.body.clear();
    }
    // With no body left, the type and length headers would no longer match it, so they are
    // removed.
    if (request.body.empty())
      std::erase_if(request.headers, [](const auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length");
      });
    // Credential headers are dropped whenever scheme, host or port changes, so they are not sent
    // on to another origin.
    if (next->scheme != url.scheme || next->host != url.host || next->port != url.port)
      std::erase_if(request.headers, [](const auto& h) { return sensitive_header(h.first); });
    url = std::move(next).value();
  }
}

}  // namespace brimlock::http
