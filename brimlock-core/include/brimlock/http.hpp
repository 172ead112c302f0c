#pragma once
// The HTTP/1.1 client every outgoing request of the core goes through: the
// pairing service, the tunnel program download and the receiver's routes.
//
// A Client is a cheap shared handle (copy it into every task). It keeps idle
// connections per host for reuse, checks TLS peers against the system's CA
// store with SNI and host-name verification, can take its proxies from the
// environment (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY, either case;
// CONNECT for https), follows up to 10 redirects and streams response bodies:
// the caller reads the body piece by piece.
//
// Failures are brimlock::Error values carrying a ClientError detail (kind,
// time-out, connect phase, status and the cause texts, outermost first) so
// that callers can word them by cause (net::network_error_text).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimlock/error.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::http {

using Duration = std::chrono::steady_clock::duration;
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class ErrorKind : std::uint8_t {
  builder,   // the request could not be built (bad URL, bad header, bad proxy)
  request,   // connecting, sending, or waiting for the response head
  redirect,  // a redirect that cannot be followed (too many, bad Location)
  status,    // error_for_status on a 4xx/5xx answer
  body,      // reading the response body
  decode,    // the body could not be decoded
  upgrade,   // protocol upgrade (never produced by this client)
};

std::string_view error_kind_name(ErrorKind k);

struct ClientError final : ErrorDetail {
  ErrorKind kind = ErrorKind::request;
  bool timeout = false;  // a time limit ran out (connect, read or request)
  bool connect = false;  // arose while connecting (DNS, TCP, proxy, TLS)
  std::uint16_t status = 0;
  std::vector<std::string> causes;  // outermost first; each a display text
};

// The client detail of an error, if it is one.
const ClientError* client_error(const Error& e);
bool is_timeout(const Error& e);

// Builds a client error; the error's chain is `top` followed by the causes.
Error make_client_error(ErrorKind kind, std::string top, std::vector<std::string> causes,
                        bool timeout = false, bool connect = false, std::uint16_t status = 0);

struct ClientOptions {
  std::optional<Duration> connect_timeout;  // DNS + TCP + proxy tunnel + TLS handshake
  std::optional<Duration> read_timeout;     // longest wait for further bytes
  std::optional<Duration> timeout;          // default whole-request limit, body reading included
  std::size_t pool_max_idle_per_host = std::numeric_limits<std::size_t>::max();
  std::optional<Duration> pool_idle_timeout = std::chrono::seconds(90);
  std::optional<std::chrono::seconds> tcp_keepalive;
  bool proxy_from_env = true;  // read once, when the client is built; false: never use a proxy
  std::size_t max_redirects = 10;
  // PEM certificates trusted in addition to the system store.
  std::string extra_root_certs_pem;
};

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // lowercase; IPv6 without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  bool host_is_ip = false;

  std::string authority() const;  // host[:port], brackets for IPv6, port only when not default
  std::string host_port() const;  // host:port always (CONNECT target)
  std::string to_string() const;
  bool default_port() const;
};

// Parses an absolute http(s) URL. Bytes outside printable ASCII are
// percent-encoded in the target; control characters and spaces are refused.
Result<Url> parse_url(std::string_view text);
// Resolves a Location value against the URL it came from.
Result<Url> resolve_url(const Url& base, std::string_view location);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::optional<Duration> timeout;  // whole request (body reading included), overrides the client's
};

class Client;

namespace detail {
struct ClientImpl;
struct ResponseState;
}  // namespace detail

// A response whose body has not been read yet. The connection goes back to
// the pool once the body has been read to its end; dropping the response
// earlier closes the connection.
class Response {
 public:
  Response();
  ~Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;

  unsigned status() const;
  const std::string& reason() const;
  const std::string& url() const;  // the final URL, after redirects
  const Headers& headers() const;
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::uint64_t> content_length() const;

  // Up to buf.size() body bytes, as soon as some are there; 0 at the end.
  rt::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  // Fills buf unless the body ends first; the count read.
  rt::Task<Result<std::size_t>> read_exact(std::span<std::uint8_t> buf);
  // The whole (rest of the) body; more than `limit` bytes is a body error.
  rt::Task<Result<std::string>> text(std::size_t limit = std::numeric_limits<std::size_t>::max());
  bool body_done() const;

  // A status error (kind status) for 400 to 599, nothing otherwise.
  Status error_for_status() const;

 private:
  friend class Client;
  friend struct detail::ClientImpl;
  explicit Response(std::unique_ptr<detail::ResponseState> st);
  std::unique_ptr<detail::ResponseState> st_;
};

class Client {
 public:
  // The only failure is a TLS setup failure (no CA store, bad extra PEM).
  static Result<Client> build(ClientOptions options = {});

  // Sends a request and waits for the response head (following redirects).
  rt::Task<Result<Response>> send(Request request);

  const ClientOptions& options() const;
  // Idle pooled connections (tests look at reuse).
  std::size_t idle_connections() const;

 private:
  std::shared_ptr<detail::ClientImpl> impl_;
};

// The proxy the environment asks for when reaching `url`, if any
// ("http://host:port", user info kept). Exposed for tests.
std::optional<std::string> env_proxy_for(const Url& url);
// Whether NO_PROXY (or no_proxy) exempts the host.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace brimlock::http
