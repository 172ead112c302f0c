// Dialing a connection: DNS and TCP within the connect limit, the CONNECT
// tunnel through a proxy, and TLS with SNI and host-name checks.
#include "http_internal.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "brimlock/format.hpp"

namespace brimlock::http {

namespace {

// Builds the display cause for a failed handshake. The certificate verification result is checked
// first, because a rejected certificate shows up here only as a generic handshake error. A peer
// close, whether truncated or eof, gets its own text. For OpenSSL-category errors the message is
// cut at its first " (", so a message such as "wrong version number (SSL routines)" becomes "tls
// error: wrong version number".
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

// Run on each freshly assigned socket before it connects. Failures to set an option are ignored,
// so the dial goes on without that option. With tcp_keepalive set, its count is used as seconds
// for both the idle time and the probe interval. A count of 0 or less becomes 1.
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
  error_code ec;
  // A literal IP address skips DNS and yields one endpoint, so no deadline or resolver is
  // involved.
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(ip, port)};
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::resolver::results_type results;
  bool fired;
  {
    // On expiry the timer cancels the resolver, and the lookup then returns operation_aborted.
    OpTimer t(ex, deadline, [&resolver] { resolver.cancel(); });
    auto service = std::to_string(port);
    results = co_await resolver.async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
    fired = t.finish();
  }
  // The timer is checked before aborted() because a timer-caused cancel also reports
  // operation_aborted. Checking in the other order would turn a timeout into a caller
  // cancellation.
  if (fired) co_return connect_error(url, {"dns error", "operation timed out"}, true);
  // operation_aborted without the timer firing means the coroutine itself was cancelled. That case
  // leaves as an exception, not as a Result.
  if (aborted(ec)) throw_cancelled();
  if (ec || results.empty()) {
    std::string why = ec ? ec.message() : std::string("no addresses");
    co_return connect_error(url, {"dns error", "failed to lookup address information: " + why}, false);
  }
  std::vector<tcp::endpoint> out;
  // Endpoints keep the resolver's order, and tcp_connect tries them in that order.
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
  // Each endpoint gets a new socket. The last failure is kept, so the final error names the cause
  // from the last endpoint tried.
  for (const auto& ep : eps) {
    error_code ec;
    // Drops the previous attempt's socket, if any, before a new descriptor is assigned. Errors are
    // ignored.
    sock.close(ec);
    // Close-on-exec from the start: another thread may be spawning a child.
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      last = error_code(errno, boost::system::system_category());
      continue;
    }
    // If assign fails, the descriptor still belongs to this code, hence the explicit ::close
    // below.
    sock.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    apply_socket_options(sock, o);
    bool fired;
    {
      // Expiry closes the socket, which makes async_connect fail. The same overall deadline covers
      // every endpoint.
      OpTimer t(ex, deadline, [&sock] {
        error_code ig;
        sock.close(ig);
      });
      co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
      fired = t.finish();
    }
    // A timeout on one endpoint ends the whole dial; the remaining endpoints are not tried.
    if (fired) co_return connect_error(url, {"tcp connect error", "operation timed out"}, true);
    if (aborted(ec)) throw_cancelled();
    if (!ec) co_return std::monostate{};
    last = ec;
  }
  // Reached only when every endpoint failed. resolve never yields an empty list, so last holds a
  // real error.
  co_return connect_error(url, {"tcp connect error", ec_text(last)}, false);
}

}  // namespace

// Any failure or exception while building the context becomes a builder error. The context
// verifies peers, requires at least TLS 1.2, disables compression and offers only HTTP/1.1 through
// ALPN.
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
    // ALPN wire format is a list of length-prefixed names; 8 is the length of "http/1.1".
    static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx->native_handle(), alpn, sizeof alpn);
    return ctx;
  } catch (const std::exception& e) {
    return builder_error(format("tls: {}", e.what()));
  }
}

// Built once under tls_mu and shared by every later connection. A failed build is not stored, so
// the next call tries again.
Result<std::shared_ptr<ssl::context>> ClientImpl::tls_context() {
  std::lock_guard lock(tls_mu);
  if (!tls) {
    auto made = make_tls_context(opts);
    if (!made.ok()) return std::move(made).error();
    tls = std::move(made).value();
  }
  return tls;
}

// Steps run in order: the TCP connection goes to the proxy or the target, HTTPS through a proxy
// first opens a CONNECT tunnel, and then TLS is negotiated with the target. Plain HTTP through a
// proxy stops after TCP. Each step has its own timer but the same overall deadline.
rt::Task<Result<std::unique_ptr<Conn>>> ClientImpl::connect(const Url& url, const std::optional<Proxy>& proxy,
                                                            const std::string& key,
                                                            std::optional<TimePoint> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_unique<Conn>();
  c->key = key;
  // Records which execution context owns the socket, so the pool can group connections by context
  // and close them when it shuts down.
  c->ctx = &asio::query(ex, asio::execution::context);
  const std::string url_text = url.to_string();
  const bool https = url.scheme == "https";
  if (https) {
    auto ctx = tls_context();
    // Only the innermost cause of the builder error is carried into the connect error.
    if (!ctx.ok()) co_return connect_error(url_text, {ctx.error().chain().back()}, false);
    c->tls = std::make_unique<ssl::stream<tcp::socket>>(ex, **ctx);
  } else
    c->plain = std::make_unique<tcp::socket>(ex);
  // For HTTPS this is the TCP layer under TLS, so the dial and the tunnel exchange raw bytes below
  // TLS.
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
    // Tells the parser the answer has no body, so the read ends after the header instead of
    // waiting for body bytes.
    cp.skip(true);
    error_code ec;
    bool fired;
    {
      OpTimer t(ex, deadline, [&sock] {
        error_code ig;
        sock.close(ig);
      });
      co_await bhttp::async_write(sock, creq, asio::redirect_error(asio::use_awaitable, ec));
      // The answer is read into c->buf, and only when the write succeeded.
      if (!ec) co_await bhttp::async_read(sock, c->buf, cp, asio::redirect_error(asio::use_awaitable, ec));
      fired = t.finish();
    }
    if (fired) co_return connect_error(url_text, {"proxy tunnel error", "operation timed out"}, true);
    if (aborted(ec)) throw_cancelled();
    if (ec) co_return connect_error(url_text, {"proxy tunnel error", ec_text(ec)}, false);
    // Any 2xx opens the tunnel. For example, a 407 is refused with "unsuccessful tunnel (proxy
    // answered 407)".
    unsigned st = cp.get().result_int();
    if (st < 200 || st > 299)
      co_return connect_error(url_text, {"proxy tunnel error", format("unsuccessful tunnel (proxy answered {})", st)},
                              false);
    // Bytes read past the answer would belong to the TLS stream, which reads from the socket and
    // never sees c->buf.
    if (c->buf.size() != 0)
      co_return connect_error(url_text, {"proxy tunnel error", "unexpected bytes after the tunnel answer"}, false);
  }

  if (https) {
    SSL* s = c->tls->native_handle();
    // A host name gets SNI and certificate name matching; an IP literal is matched against the
    // certificate's IP entries instead. Both must be set before the handshake.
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
  // The connection goes back with an empty buffer and reused still false.
  co_return c;
}

}  // namespace brimlock::http
