/*
 * Exercises the HTTP client against scripted loopback servers. It covers streamed and
 * length-delimited bodies, connection reuse and the idle pool, header and body sending, redirects,
 * the separate time limits, how failures are classified in ClientError, TLS checks, URL parsing,
 * NO_PROXY matching, runtime lifetime and cancellation. The helpers fetch, get and client build a
 * request, run it to completion on a runtime through run_task and copy out what the checks need.
 * Every client built through client() ignores proxy variables, so the environment cannot reroute
 * test traffic.
 */
#include "brimlock/http.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "temp_dir.hpp"

using namespace brimlock;
using namespace std::chrono_literals;
using testsupport::reply;
using testsupport::ScriptedServer;
using testsupport::ServerConn;

namespace {

// Keeps what the checks need from a Response after the task that read it has ended. url holds the
// final address after any redirects.
struct Fetched {
  unsigned status = 0;
  std::string body;
  http::Headers headers;
  std::string url;
};

// A send failure and a body failure are both returned unchanged, so callers see the client's own
// error and can inspect it with cerr_of.
rt::Task<Result<Fetched>> fetch(http::Client c, http::Request req) {
  auto r = co_await c.send(std::move(req));
  if (!r) co_return std::move(r).error();
  http::Response resp = std::move(r).value();
  auto body = co_await resp.text();
  if (!body) co_return std::move(body).error();
  co_return Fetched{resp.status(), std::move(body).value(), resp.headers(), resp.url()};
}

// timeout is the whole-request limit; nullopt leaves the client's default in place.
Result<Fetched> get(rt::Runtime& r, const http::Client& c, std::string url,
                    std::optional<http::Duration> timeout = std::nullopt) {
  http::Request req;
  req.url = std::move(url);
  req.timeout = timeout;
  return testsupport::run_task(r, fetch(c, std::move(req)));
}

// Forces proxy_from_env off so that proxy variables set by other tests or the shell cannot send
// loopback requests to a proxy.
http::Client client(http::ClientOptions o = {}) {
  o.proxy_from_env = false;
  auto c = http::Client::build(std::move(o));
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Each byte depends on its offset, so a lost, repeated or reordered chunk shows up as a mismatch.
// For example, i=2 gives 262&0xff = 6, and i=251 gives 32881+1 = 32882, whose low byte is 114.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// Falls back to a static default ClientError when the error carries none. After the EXPECT reports
// the problem, callers can still read kind, timeout and connect without a null dereference.
const http::ClientError& cerr_of(const Error& e) {
  static const http::ClientError none;
  const auto* d = http::client_error(e);
  EXPECT_NE(d, nullptr) << e.message();
  return d ? *d : none;
}

// The last cause is the deepest one, where OS and TLS messages such as "Connection refused" or
// certificate errors end up. Returns an empty string when there are no causes.
std::string innermost(const Error& e) {
  const auto& d = cerr_of(e);
  return d.causes.empty() ? std::string() : d.causes.back();
}

// Answers every request on a connection: /chunked/N streams N bytes in chunks,
// /len/N sends N bytes with a length, /echo returns what was sent.
void serve_basic(ServerConn& c) {
  while (auto req = c.read_request()) {
    if (req->target.rfind("/chunked/", 0) == 0) {
      std::size_t n = std::stoul(req->target.substr(9));
      std::string body = pattern(n);
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      // The body goes out in 7001-byte chunks with a hexadecimal size line: 7001 is written as
      // "1b59". For 197656 bytes that makes 28 full chunks (196028 bytes) and a last chunk of
      // 1628.
      for (std::size_t off = 0; off < n; off += 7001) {
        std::size_t k = std::min<std::size_t>(7001, n - off);
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", k);
        out += len;
        out += body.substr(off, k);
        out += "\r\n";
      }
      // The zero-size chunk and empty trailer end the body, so the connection stays usable for the
      // next request.
      out += "0\r\n\r\n";
      c.write(out);
    } else if (req->target.rfind("/len/", 0) == 0) {
      c.write(reply(200, pattern(std::stoul(req->target.substr(5)))));
    } else if (req->target == "/echo") {
      std::string seen = req->method + " " + req->target + "\n";
      // Sends back the headers exactly as received, so tests can see headers the client added
      // itself, such as Host and Content-Length.
      for (auto& [k, v] : req->headers) seen += k + ": " + v + "\n";
      seen += "\n" + req->body;
      c.write(reply(200, seen));
    } else {
      c.write(reply(404));
    }
  }
}

// read_exact fills the whole 65552-byte buffer unless the body ends first. Each non-empty read
// counts as one piece in *pieces.
rt::Task<Result<std::string>> read_in_sealed_chunks(http::Client c, std::string url, std::size_t* pieces) {
  http::Request req;
  req.url = std::move(url);
  auto r = co_await c.send(std::move(req));
  if (!r) co_return std::move(r).error();
  http::Response resp = std::move(r).value();
  std::string all;
  std::vector<std::uint8_t> buf(65536 + 16);
  for (;;) {
    std::span<std::uint8_t> s(buf);
    auto n = co_await resp.read_exact(s);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    ++*pieces;
    all.append(reinterpret_cast<const char*>(buf.data()), *n);
    // A short read means the body ended, so no further read is attempted.
    if (*n < buf.size()) break;
  }
  co_return all;
}

}  // namespace

TEST(HttpClient, StreamsBodiesAndReusesTheConnection) {
  rt::Runtime r(2);
  ScriptedServer srv(serve_basic);
  auto c = client();
  std::size_t pieces = 0;
  // Three full 65552-byte buffers plus 1000 bytes, so read_in_sealed_chunks must return exactly 4
  // pieces. The last one is short.
  const std::size_t total = 3 * (65536 + 16) + 1000;
  auto body = testsupport::run_task(r, read_in_sealed_chunks(c, srv.url() + "/chunked/" + std::to_string(total), &pieces));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, pattern(total));
  EXPECT_EQ(pieces, 4u);

  auto small = get(r, c, srv.url() + "/len/10");
  ASSERT_TRUE(small.ok()) << small.error().message();
  EXPECT_EQ(small->body, pattern(10));
  auto empty = get(r, c, srv.url() + "/len/0");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->body, "");
  // All three requests used one connection. This works only because each body was read to its end
  // before the next request was sent.
  EXPECT_EQ(srv.accepted(), 1);
  EXPECT_EQ(c.idle_connections(), 1u);
}

TEST(HttpClient, SendsMethodHeadersAndBody) {
  rt::Runtime r(2);
  ScriptedServer srv(serve_basic);
  auto c = client();
  http::Request req;
  req.method = "PUT";
  req.url = srv.url() + "/echo";
  req.headers = {{"Authorization", "Bearer abc"}, {"content-type", "application/json"}};
  req.body = R"({"port":1})";
  auto f = testsupport::run_task(r, fetch(c, req));
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_NE(f->body.find("PUT /echo\n"), std::string::npos);
  EXPECT_NE(f->body.find("Host: 127.0.0.1:" + std::to_string(srv.port())), std::string::npos);
  EXPECT_NE(f->body.find("Authorization: Bearer abc"), std::string::npos);
  // 10 is the length of {"port":1}, and the client set this header itself.
  EXPECT_NE(f->body.find("Content-Length: 10"), std::string::npos);
  EXPECT_NE(f->body.find("\n\n{\"port\":1}"), std::string::npos);

  // A header value that would start a new header line is refused before anything is sent.
  req.headers = {{"Authorization", "Bearer x\r\nX-Evil: 1"}};
  auto bad = testsupport::run_task(r, fetch(c, req));
  ASSERT_FALSE(bad.ok());
  // The bad header is rejected while the request is being built, with kind builder, not as a send
  // failure.
  EXPECT_EQ(cerr_of(bad.error()).kind, http::ErrorKind::builder);
}

TEST(HttpClient, FollowsRedirects) {
  rt::Runtime r(2);
  // Second server on another host name: sensitive headers must not travel there.
  ScriptedServer other(serve_basic);
  ScriptedServer srv([&](ServerConn& c) {
    while (auto req = c.read_request()) {
      const std::string& t = req->target;
      if (t.rfind("/hop/", 0) == 0) {
        int n = std::stoi(t.substr(5));
        // /hop/N redirects to /hop/N-1. So /hop/10 arrives after 10 redirects, while /hop/11 needs
        // 11 and fails with kind redirect.
        c.write(n == 0 ? reply(200, "arrived") : reply(302, "", "Location: /hop/" + std::to_string(n - 1) + "\r\n"));
      } else if (t == "/see-other") {
        c.write(reply(303, "", "Location: /echo\r\n"));
      } else if (t == "/temp") {
        // A relative Location: "echo" resolves against /temp to /echo.
        c.write(reply(307, "", "Location: echo\r\n"));
      } else if (t == "/away") {
        // An absolute URL under a different host name, which is where the client must drop
        // sensitive headers.
        c.write(reply(301, "", "Location: http://localhost:" + std::to_string(other.port()) + "/echo\r\n"));
      } else if (t == "/echo") {
        c.write(reply(200, req->method + " " + req->body));
      }
    }
  });
  auto c = client();
  auto ten = get(r, c, srv.url() + "/hop/10");
  ASSERT_TRUE(ten.ok()) << ten.error().message();
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(ten->url, srv.url() + "/hop/0");

  auto eleven = get(r, c, srv.url() + "/hop/11");
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(cerr_of(eleven.error()).kind, http::ErrorKind::redirect);

  http::Request post;
  post.method = "POST";
  post.body = "payload";
  post.url = srv.url() + "/see-other";
  auto so = testsupport::run_task(r, fetch(c, post));
  ASSERT_TRUE(so.ok());
  // After a 303 the client follows with a GET and no body, so the echo holds only the method and a
  // space.
  EXPECT_EQ(so->body, "GET ");
  post.url = srv.url() + "/temp";
  auto tmp = testsupport::run_task(r, fetch(c, post));
  ASSERT_TRUE(tmp.ok());
  // A 307 keeps both the method and the body.
  EXPECT_EQ(tmp->body, "POST payload");

  http::Request away;
  away.url = srv.url() + "/away";
  away.headers = {{"Authorization", "Bearer secret"}, {"X-Plain", "kept"}};
  auto a = testsupport::run_task(r, fetch(c, away));
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->body.find("Authorization"), std::string::npos);
  EXPECT_NE(a->body.find("X-Plain: kept"), std::string::npos);

  // With redirects off the 3xx answer itself comes back.
  http::ClientOptions o;
  o.max_redirects = 0;
  // With redirects off, the 302 counts as a successful response, not an error.
  auto no = get(r, client(o), srv.url() + "/hop/1");
  ASSERT_TRUE(no.ok());
  EXPECT_EQ(no->status, 302u);
}

TEST(HttpClient, TimeLimits) {
  rt::Runtime r(2);
  // Accepts the connection but never reads or answers.
  ScriptedServer silent([](ServerConn& c) { c.hang(); });
  ScriptedServer stalls([](ServerConn& c) {
    if (!c.read_request()) return;
    // Promises 100 bytes, sends 10, then stalls, so only the wait for more body bytes can time
    // out.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    c.hang();
  });

  // Whole-request limit while waiting for the answer.
  auto c = client();
  auto t = get(r, c, silent.url() + "/x", 300ms);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(cerr_of(t.error()).timeout);
  // The connection itself was made, so this timeout is not reported as a connect failure.
  EXPECT_FALSE(cerr_of(t.error()).connect);

  // Read limit: the wait for further body bytes.
  http::ClientOptions ro;
  ro.read_timeout = 300ms;
  auto rc = client(ro);
  auto body = testsupport::run_task(r, [](http::Client c, std::string url) -> rt::Task<Result<std::string>> {
    http::Request req;
    req.url = std::move(url);
    auto resp = co_await c.send(std::move(req));
    if (!resp) co_return std::move(resp).error();
    http::Response rs = std::move(resp).value();
    auto txt = co_await rs.text();
    co_return txt;
  }(rc, stalls.url() + "/x"));
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(cerr_of(body.error()).timeout);
  EXPECT_EQ(cerr_of(body.error()).kind, http::ErrorKind::body);

  // Whole-request limit while the body keeps flowing: reads that hardly ever
  // wait still end at the limit.
  ScriptedServer floods([](ServerConn& c) {
    if (!c.read_request()) return;
    // The declared length is never reached. The write loop stops as soon as a write fails after
    // the client has gone.
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n")) return;
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 100000 && c.write(block); ++i) {
    }
  });
  auto started = std::chrono::steady_clock::now();
  auto flood = testsupport::run_task(r, [](http::Client c, std::string url) -> rt::Task<Result<std::uint64_t>> {
    http::Request req;
    req.url = std::move(url);
    req.timeout = 300ms;
    auto resp = co_await c.send(std::move(req));
    if (!resp) co_return std::move(resp).error();
    http::Response rs = std::move(resp).value();
    std::vector<std::uint8_t> buf(65552);
    std::uint64_t total = 0;
    for (;;) {
      std::span<std::uint8_t> piece(buf);
      auto n = co_await rs.read_some(piece);
      if (!n) co_return std::move(n).error();
      if (*n == 0) co_return total;
      total += *n;
    }
  }(client(), floods.url() + "/x"));
  ASSERT_FALSE(flood.ok());
  EXPECT_TRUE(cerr_of(flood.error()).timeout);
  EXPECT_EQ(cerr_of(flood.error()).kind, http::ErrorKind::body);
  // The 300 ms whole-request limit must end the read long before the server's stream could finish
  // on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // Connect limit: a TLS handshake that never gets an answer.
  http::ClientOptions co;
  co.connect_timeout = 300ms;
  // An https request to a plain server that never answers leaves the TLS handshake waiting, so the
  // timeout counts as a connect failure.
  auto tc = get(r, client(co), "https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  ASSERT_FALSE(tc.ok());
  EXPECT_TRUE(cerr_of(tc.error()).timeout);
  EXPECT_TRUE(cerr_of(tc.error()).connect);
}

TEST(HttpClient, ConnectAndBodyFailures) {
  rt::Runtime r(2);
  auto c = client();
  auto refused = get(r, c, "http://127.0.0.1:" + std::to_string(testsupport::refused_port()) + "/");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(cerr_of(refused.error()).connect);
  EXPECT_FALSE(cerr_of(refused.error()).timeout);
  // The OS message for the refused connection is kept as the innermost cause.
  EXPECT_NE(innermost(refused.error()).find("Connection refused"), std::string::npos);

  ScriptedServer cut([](ServerConn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    c.close();
  });
  auto short_body = get(r, c, cut.url() + "/");
  ASSERT_FALSE(short_body.ok());
  EXPECT_EQ(cerr_of(short_body.error()).kind, http::ErrorKind::body);
  // A body cut short has no nested causes; the reason is only in the error's message.
  EXPECT_TRUE(cerr_of(short_body.error()).causes.empty());
  EXPECT_NE(short_body.error().message().find("end of file before message length reached"), std::string::npos);

  // Schemes other than http and https are rejected while building the request.
  auto bad_url = get(r, c, "ftp://127.0.0.1/");
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(cerr_of(bad_url.error()).kind, http::ErrorKind::builder);
}

TEST(HttpClient, RetriesWhenAPooledConnectionWasDropped) {
  rt::Runtime r(2);
  std::atomic<int> conns{0};
  ScriptedServer srv([&](ServerConn& c) {
    int n = ++conns;
    if (!c.read_request()) return;
    c.write(reply(200, "one"));
    // On the first connection the server answers once, reads the second request and closes without
    // a reply. The client retries on a new connection, and every connection's first reply is
    // "one". That is why the second body is "one" and two connections were accepted.
    if (n == 1) {
      // Takes the second request, then drops the connection unanswered.
      c.read_request();
      c.close();
      return;
    }
    while (c.read_request()) c.write(reply(200, "again"));
  });
  auto c = client();
  auto first = get(r, c, srv.url() + "/");
  ASSERT_TRUE(first.ok());
  auto second = get(r, c, srv.url() + "/");
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->body, "one");
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(HttpClient, IdlePoolLimits) {
  rt::Runtime r(2);
  ScriptedServer srv(serve_basic);
  http::ClientOptions o;
  o.pool_max_idle_per_host = 1;
  auto c = client(o);
  // Two responses held at once need two connections; only one is kept idle.
  auto both = testsupport::run_task(r, [](http::Client c, std::string url) -> rt::Task<int> {
    http::Request a;
    a.url = url + "/len/100000";
    auto ra = co_await c.send(std::move(a));
    http::Request b;
    b.url = url + "/len/100000";
    auto rb = co_await c.send(std::move(b));
    if (!ra || !rb) co_return -1;
    auto ta = co_await ra->text();
    auto tb = co_await rb->text();
    co_return (ta.ok() && tb.ok()) ? 2 : -2;
  }(c, srv.url()));
  EXPECT_EQ(both, 2);
  EXPECT_EQ(srv.accepted(), 2);
  EXPECT_EQ(c.idle_connections(), 1u);

  http::ClientOptions short_idle;
  short_idle.pool_idle_timeout = 50ms;
  auto s = client(short_idle);
  ASSERT_TRUE(get(r, s, srv.url() + "/len/1").ok());
  // Closed by the pool's own timer, without waiting for another request.
  for (int i = 0; i < 200 && s.idle_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.idle_connections(), 0u);
  ASSERT_TRUE(get(r, s, srv.url() + "/len/1").ok());
  // Two connections from the first client, plus one for each request on s, because the idle one
  // was closed in between.
  EXPECT_EQ(srv.accepted(), 4);
}

TEST(HttpClient, TlsChecksTheCertificateAndTheName) {
  rt::Runtime r(2);
  const auto& pki = testsupport::TestPki::get();
  ScriptedServer good(serve_basic, pki.good);
  ScriptedServer other(serve_basic, pki.other_name);
  ScriptedServer rogue(serve_basic, pki.untrusted);
  http::ClientOptions o;
  o.extra_root_certs_pem = pki.ca_pem;
  auto c = client(o);

  for (const char* host : {"127.0.0.1", "localhost", "localhost"}) {
    auto ok = get(r, c, good.url(host) + "/len/5");
    ASSERT_TRUE(ok.ok()) << host << ": " << ok.error().message();
    EXPECT_EQ(ok->body, pattern(5));
  }
  // One connection per name; the second request on localhost reused its connection.
  EXPECT_EQ(good.accepted(), 2);
  struct Case {
    const ScriptedServer* srv;
    const char* host;
    bool use_ca;
  } cases[] = {{&other, "localhost", true}, {&rogue, "127.0.0.1", true}, {&good, "localhost", false}};
  for (const auto& k : cases) {
    // The first two cases fail even with the test CA trusted: one certificate names another host,
    // the other is signed by an untrusted issuer. The third case shows the good server fails
    // without that CA.
    auto cl = k.use_ca ? c : client();
    auto f = get(r, cl, k.srv->url(k.host) + "/len/5");
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(cerr_of(f.error()).connect);
    EXPECT_NE(innermost(f.error()).find("certificate"), std::string::npos) << innermost(f.error());
  }
}

TEST(HttpClient, SocketsAreCloseOnExec) {
  rt::Runtime r(2);
  ScriptedServer srv(serve_basic);
  auto c = client();
  ASSERT_TRUE(get(r, c, srv.url() + "/len/3").ok());
  ASSERT_EQ(c.idle_connections(), 1u);
  int sockets = 0;
  for (const auto& s : testkit::open_sockets()) {
    ++sockets;
    EXPECT_TRUE(s.cloexec) << "fd " << s.fd;
  }
  // At least the listener and the accepted server socket are counted, besides the client's idle
  // pooled connection.
  EXPECT_GE(sockets, 2);
}

TEST(HttpUrl, ParsesAndResolves) {
  // The scheme and host are compared without case and the host is stored lower case. The fragment
  // is dropped from the target.
  auto u = http::parse_url("HTTP://Example.COM:8080/a/b?x=1#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->target, "/a/b?x=1");
  auto v6 = http::parse_url("http://[2001:db8::1]:53000");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->authority(), "[2001:db8::1]:53000");
  // An empty path becomes "/".
  EXPECT_EQ(v6->target, "/");
  // Rejected inputs include a bare path, an empty host, spaces in the host or path, ports 0 and
  // 70000, the file scheme and user information in the authority.
  for (const char* bad : {"", "/pair", "http://", "http://a b/", "http://h:0/", "http://h:70000/", "http://h/a b",
                          "file:///etc/passwd", "http://u:p@h/"})
    EXPECT_FALSE(http::parse_url(bad).ok()) << bad;
  auto base = *http::parse_url("https://h.test/dir/file?q");
  EXPECT_EQ(http::resolve_url(base, "/x")->to_string(), "https://h.test/x");
  // A relative reference replaces the last path segment "file", and the base's query is dropped.
  EXPECT_EQ(http::resolve_url(base, "y")->to_string(), "https://h.test/dir/y");
  // A scheme-relative reference keeps the base's https scheme.
  EXPECT_EQ(http::resolve_url(base, "//o.test/z")->to_string(), "https://o.test/z");
  EXPECT_EQ(http::resolve_url(base, "http://p.test:81/")->to_string(), "http://p.test:81/");
}

// A bare domain also matches its subdomains, but only at a dot boundary, so example.com does not
// match badexample.com. An empty rule list matches nothing.
TEST(HttpProxyEnv, NoProxyRules) {
  struct Case {
    const char* rules;
    const char* host;
    bool match;
  } cases[] = {
      {"*", "anything.test", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"a.test, b.test", "b.test", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"", "example.com", false},
  };
  for (const auto& k : cases) EXPECT_EQ(http::no_proxy_matches(k.rules, k.host), k.match) << k.rules << " " << k.host;
}

TEST(HttpClient, PooledConnectionsDoNotOutliveTheirRuntime) {
  ScriptedServer srv(serve_basic);
  auto c = client();
  {
    rt::Runtime r(2);
    ASSERT_TRUE(get(r, c, srv.url() + "/len/1").ok());
    // The idle connection belongs to this runtime's sockets.
    EXPECT_EQ(c.idle_connections(), 1u);
  }
  // The runtime's end closed its sockets; a new runtime makes a new connection.
  EXPECT_EQ(c.idle_connections(), 0u);
  {
    rt::Runtime r(2);
    ASSERT_TRUE(get(r, c, srv.url() + "/len/1").ok());
  }
  // The second runtime could not reuse the first connection, so the server saw two.
  EXPECT_EQ(srv.accepted(), 2);
}

TEST(HttpClient, AbortingTheTaskStopsTheRequest) {
  rt::Runtime r(2);
  ScriptedServer silent([](ServerConn& c) { c.hang(); });
  auto c = client();
  http::Request req;
  req.url = silent.url() + "/";
  auto fetched = [](http::Client c, http::Request req) -> rt::Task<bool> {
    auto f = co_await fetch(std::move(c), std::move(req));
    co_return f.ok();
  };
  auto h = rt::spawn(r.executor(), fetched(c, req));
  // Gives the request time to reach the silent server and wait there before the task is aborted.
  std::this_thread::sleep_for(100ms);
  h.abort();
  auto res = rt::block_on(r.executor(), h.join());
  // An aborted task reports cancellation instead of a result.
  EXPECT_TRUE(res.cancelled());

  // The kit's with_timeout cancels a request the same way.
  auto raced = testsupport::run_task(r, [](http::Client c, http::Request req) -> rt::Task<bool> {
    auto fetched = [](http::Client c, http::Request req) -> rt::Task<bool> {
      auto f = co_await fetch(std::move(c), std::move(req));
      co_return f.ok();
    };
    const rt::Duration limit = 100ms;
    auto waited = rt::with_timeout(limit, fetched(std::move(c), std::move(req)));
    auto got = co_await std::move(waited);
    co_return got.has_value();
  }(c, req));
  // with_timeout yields an empty value when the 100 ms limit ends first, so raced is false.
  EXPECT_FALSE(raced);
}
