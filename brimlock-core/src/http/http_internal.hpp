#pragma once
// The HTTP client's internals: error helpers, operation time limits, text
// helpers, environment proxies, pooled connections and the state behind a
// Response. Only the sources beside this header include it; everyone else
// uses brimlock/http.hpp.
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "../fast_socket.hpp"
#include "brimlock/http.hpp"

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
// Errors (error.cpp)

// The display text of a failed operation, in the words the error wording
// looks for (system texts kept, with their number).
std::string ec_text(const error_code& ec);
bool aborted(const error_code& ec);
[[noreturn]] void throw_cancelled();
Error builder_error(std::string cause);
std::string request_top(const std::string& url);
Error connect_error(const std::string& url, std::vector<std::string> causes, bool timeout);

// ---------------------------------------------------------------------------
// Operation time limits (timer.cpp)
//
// A timer on the awaiting coroutine's executor closes the socket (or cancels
// the resolver) when a limit runs out. The flag and the close happen under a
// lock that the coroutine also takes as soon as the operation returns, so the
// two never touch the socket at the same time.

struct WatchState;

class OpTimer {
 public:
  OpTimer(const asio::any_io_executor& ex, std::optional<TimePoint> deadline, std::function<void()> on_fire);
  ~OpTimer();
  OpTimer(const OpTimer&) = delete;
  OpTimer& operator=(const OpTimer&) = delete;

  // Disarms the timer; true when it fired during the operation.
  bool finish();

 private:
  std::shared_ptr<WatchState> st_;
  asio::steady_timer timer_;
};

std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b);
std::optional<TimePoint> after(std::optional<Duration> d);

// ---------------------------------------------------------------------------
// Small text helpers

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Proxies from the environment (proxy.cpp)

struct ProxyEnv {
  std::optional<std::string> http, https, all;
  std::string no_proxy;
};

ProxyEnv read_proxy_env();
std::optional<std::string> proxy_for(const ProxyEnv& env, const Url& url);

struct Proxy {
  Url url;
  std::optional<std::string> authorization;  // "Basic ..."
};

Result<Proxy> parse_proxy(std::string text);

// ---------------------------------------------------------------------------
// Connections and the pool (pool.cpp; dialing in connect.cpp)

namespace detail {

struct Conn {
  // Room for whole 64 KiB reads: the buffer otherwise stays as small as the
  // response head and a large body comes in 512-byte reads.
  Conn() { buf.reserve(64 * 1024); }

  asio::execution_context* ctx = nullptr;  // whose reactor the socket lives on
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buf;
  std::string key;
  TimePoint idle_since{};
  bool reused = false;

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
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
    if (n == 0 || n > 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
};

struct ClientImpl : std::enable_shared_from_this<ClientImpl> {
  ClientOptions opts;
  std::mutex tls_mu;
  std::shared_ptr<ssl::context> tls;  // built on first use
  ProxyEnv proxies;

  Result<std::shared_ptr<ssl::context>> tls_context();

  mutable std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;

  void purge_locked(TimePoint now);
  std::unique_ptr<Conn> take(const std::string& key);
  void put(std::unique_ptr<Conn> c);

  // The runtime whose sockets these are is going away: close them while its
  // reactor still exists.
  void drop_context(asio::execution_context* ctx);
  std::set<asio::execution_context*> guarded;
  // Contexts on which a timer is set to close connections that stayed idle
  // too long (so they do not linger until the next request).
  std::set<asio::execution_context*> reaping;
  void arm_reaper_locked(const asio::any_io_executor& ex, asio::execution_context* ctx);

  void put_locked(std::unique_ptr<Conn> c);
  std::size_t idle_count() const;

  ~ClientImpl();

  // One request and its response head (client.cpp).
  rt::Task<Result<Response>> exchange(const Url& url, const Request& req, std::optional<TimePoint> deadline);
  // A new connection: DNS, TCP, proxy tunnel, TLS (connect.cpp).
  rt::Task<Result<std::unique_ptr<Conn>>> connect(const Url& url, const std::optional<Proxy>& proxy,
                                                  const std::string& key, std::optional<TimePoint> deadline);
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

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
  std::optional<Error> failed;
  // A plain-TCP body of known length is read straight from the socket into
  // the caller's buffer (no parser copy); this many bytes are still to come.
  std::optional<std::uint64_t> raw_left;
  fast_socket::Streak raw_streak{64};  // reads in a row that did not wait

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

template <class F>
auto with_stream(Conn& c, F&& f) {
  if (c.tls) return f(*c.tls);
  return f(*c.plain);
}

// The TLS client context: the system's CA store plus the extra roots (connect.cpp).
Result<std::shared_ptr<ssl::context>> make_tls_context(const ClientOptions& options);

}  // namespace brimlock::http
