// The client: building it, one request over a pooled or new connection up to
// the response head, and following redirects.
#include "http_internal.hpp"

#include "brimlock/format.hpp"

namespace brimlock::http {

// Sends one request and returns once the response head is parsed, leaving the body on the
// connection for the Response to read. The proxy, the pool key and the serialized request are
// built once. The loop then writes the request and reads the head, and it dials afresh at most
// once, only when a reused pooled connection fails before the server answered anything.
rt::Task<Result<Response>> ClientImpl::exchange(const Url& url, const Request& req,
                                                std::optional<TimePoint> deadline) {
  auto ex = co_await asio::this_coro::executor;
  const std::string url_text = url.to_string();

  std::optional<Proxy> proxy;
  // Proxies are only consulted when proxy_from_env is set, and a proxy entry that fails to parse
  // ends the request with that parse error instead of going direct.
  if (opts.proxy_from_env) {
    if (auto p = proxy_for(proxies, url)) {
      auto parsed = parse_proxy(*p);
      if (!parsed) co_return std::move(parsed).error();
      proxy = std::move(parsed).value();
    }
  }
  // The pool key joins scheme, host and port, the proxy's host and port, and the owner, so a
  // connection is never shared across proxies or runtimes.
  std::string key = url.scheme + "://" + url.host_port();
  if (proxy) key += " via " + proxy->url.host_port();
  // Connections are only reused on the runtime that made them (any of its
  // loops; a loop of its own outside a runtime).
  const void* owner = rt::Runtime::owning(ex);
  // Outside a runtime, the executor's execution context serves as the owner.
  if (!owner) owner = &asio::query(ex, asio::execution::context);
  key += format(" @{}", owner);

  bhttp::request<bhttp::string_body> breq;
  breq.version(11);
  auto verb = bhttp::string_to_verb(req.method);
  if (verb == bhttp::verb::unknown) co_return builder_error("invalid HTTP method");
  breq.method(verb);
  // Through a proxy, plain HTTP sends the absolute URL as the target and adds Proxy-Authorization;
  // every other case sends the origin-form target.
  breq.target(proxy && url.scheme == "http" ? url_text : url.target);
  breq.set(bhttp::field::host, url.authority());
  for (const auto& [name, value] : req.headers) {
    // Rejecting names with whitespace, CR, LF or a colon, and values with CR or LF, keeps caller
    // input from forging extra header lines.
    if (name.empty() || name.find_first_of(" \t\r\n:\0") != std::string::npos)
      co_return builder_error("invalid HTTP header name");
    for (char ch : value)
      if (ch == '\r' || ch == '\n' || ch == '\0') co_return builder_error("invalid HTTP header value");
    breq.insert(name, value);
  }
  if (proxy && url.scheme == "http" && proxy->authorization)
    breq.set(bhttp::field::proxy_authorization, *proxy->authorization);
  breq.body() = req.body;
  // Runs after the caller's headers, so the body framing headers it sets reflect the actual body.
  breq.prepare_payload();
  // A HEAD response never has a body even when it carries Content-Length, hence the parser skip
  // below.
  const bool head = verb == bhttp::verb::head;

  for (int attempt = 0;; ++attempt) {
    // A retry after a dropped pooled connection always dials afresh.
    std::unique_ptr<Conn> conn = attempt == 0 ? take(key) : nullptr;
    if (!conn) {
      // Connecting is bound by whichever comes first, the overall deadline or connect_timeout.
      auto cdeadline = earliest(deadline, after(opts.connect_timeout));
      auto cr = co_await connect(url, proxy, key, cdeadline);
      if (!cr) co_return std::move(cr).error();
      conn = std::move(cr).value();
    }
    const bool reused = conn->reused;
    tcp::socket* sock = &conn->socket();
    // On expiry the timer closes the socket, which makes the pending operation complete with an
    // error; finish() reports whether that happened, so the timeout is checked before ec.
    auto close_sock = [sock] {
      error_code ig;
      sock->close(ig);
    };

    error_code ec;
    bool fired;
    {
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
      // A write failure on a reused connection is retried once on a new one.
      if (reused && attempt == 0) continue;  // the server dropped the idle connection
      co_return make_client_error(ErrorKind::request, request_top(url_text), {ec_text(ec)});
    }

    auto parser = std::make_unique<Parser>();
    // No body limit is set here because the body is read later through the Response; the head is
    // capped at 64 KiB.
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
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
      // A retry is allowed only if no response bytes were buffered and the error is a close or
      // reset; once bytes have arrived, the error is reported instead.
      bool nothing_came = conn->buf.size() == 0 &&
                          (ec == asio::error::eof || ec == asio::error::connection_reset ||
                           ec == bhttp::error::end_of_stream || ec == asio::error::broken_pipe);
      if (reused && attempt == 0 && nothing_came) continue;
      // End of stream is reported with the same text as a socket EOF.
      if (ec == bhttp::error::end_of_stream) ec = asio::error::eof;
      co_return make_client_error(ErrorKind::request, request_top(url_text), {ec_text(ec)});
    }

    auto st = std::make_unique<ResponseState>();
    // The state keeps the client, connection and parser alive so the body can still be read after
    // this coroutine returns.
    st->client = shared_from_this();
    st->status = parser->get().result_int();
    st->reason = std::string(parser->get().reason());
    st->url = url_text;
    for (const auto& f : parser->get()) st->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    st->deadline = deadline;
    st->read_timeout = opts.read_timeout;
    st->conn = std::move(conn);
    st->parser = std::move(parser);
    // When the head already completes the message, for example a HEAD response, the state is
    // marked done and released at once.
    if (st->parser->is_done()) {
      st->done = true;
      st->release();
    } else if (!st->conn->tls && !st->parser->chunked()) {
      if (auto left = st->parser->content_length_remaining()) st->raw_left = *left;
    }
    co_return Response(std::move(st));
  }
}

// The proxy environment is read once here, so later changes to it do not affect this client.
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

// Follows redirects with one deadline computed up front, which covers the whole chain of hops.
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
    // A max_redirects of 0 returns every 3xx as is, as does a redirect without Location.
    if (!is_redirect(resp.status()) || impl->opts.max_redirects == 0) co_return resp;
    auto loc = resp.header("location");
    if (!loc) co_return resp;
    // With max_redirects 2, the first two redirects are followed and the third produces this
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
      if (cl && *cl <= 64 * 1024) {
        auto drained = co_await resp.text(64 * 1024);
        (void)drained;
      }
    }
    const unsigned s = resp.status();
    // A 303 turns any method but HEAD into a bodyless GET; a 301 or 302 does so only for POST,
    // while 307 and 308 keep the method and body.
    if (s == 303 && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
    } else if ((s == 301 || s == 302) && request.method == "POST") {
      request.method = "GET";
      request.body.clear();
    }
    // Once the body is gone, headers describing it would be false, so they are dropped.
    if (request.body.empty())
      std::erase_if(request.headers, [](const auto& h) {
        return iequals(h.first, "content-type") || iequals(h.first, "content-length");
      });
    // Moving to another scheme, host or port strips credential headers so they do not reach the
    // new origin.
    if (next->scheme != url.scheme || next->host != url.host || next->port != url.port)
      std::erase_if(request.headers, [](const auto& h) { return sensitive_header(h.first); });
    url = std::move(next).value();
  }
}

}  // namespace brimlock::http
