// Proxies come from the environment, so this file owns its environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "brimlock/http.hpp"
#include "loopback_server.hpp"

using namespace brimlock;
using testsupport::reply;
using testsupport::ScriptedServer;
using testsupport::ServerConn;

namespace {

// Sends a request with only the URL set and returns the body as text. A send failure is passed on
// unchanged, and so is a failure to read the body.
rt::Task<Result<std::string>> fetch_text(http::Client c, std::string url) {
  http::Request req;
  req.url = std::move(url);
  auto r = co_await c.send(std::move(req));
  if (!r) co_return std::move(r).error();
  http::Response resp = std::move(r).value();
  auto t = co_await resp.text();
  co_return t;
}

// Answers each request on the connection until the client stops sending. The "direct " prefix
// tells a reply from this server apart from one the proxy made itself.
void serve_ok(ServerConn& c) {
  while (auto req = c.read_request()) c.write(reply(200, "direct " + req->target));
}

// Both spellings are cleared because the lookup honours lower-case and upper-case names alike, as
// the EnvironmentNames test shows.
void clear_proxy_env() {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                        "NO_PROXY", "no_proxy"})
    ::unsetenv(v);
}

}  // namespace

TEST(HttpProxy, GoesThroughTheEnvironmentsProxy) {
  rt::Runtime r(2);
  const auto& pki = testsupport::TestPki::get();
  testsupport::TestProxy proxy;
  ScriptedServer tls_srv(serve_ok, pki.good);
  // Clears any proxy settings inherited from the process before setting the test's own.
  clear_proxy_env();
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::setenv("NO_PROXY", "localhost, 10.0.0.0/8", 1);

  // Trusting the test CA lets TLS inside the CONNECT tunnel verify service.test's certificate.
  http::ClientOptions o;
  o.extra_root_certs_pem = pki.ca_pem;
  auto c = std::move(http::Client::build(o)).value();
  const std::string port = std::to_string(tls_srv.port());

  // https: a CONNECT tunnel, TLS inside it checked against the target's name.
  auto viaconnect = testsupport::run_task(r, fetch_text(c, "https://service.test:" + port + "/a"));
  ASSERT_TRUE(viaconnect.ok()) << viaconnect.error().message();
  EXPECT_EQ(*viaconnect, "direct /a");
  // http: the absolute URL goes to the proxy.
  auto plain = testsupport::run_task(r, fetch_text(c, "http://plain.test:8080/b?c=1"));
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  // The "proxied" prefix shows the proxy answered this request itself. The request never reached
  // tls_srv.
  EXPECT_EQ(*plain, "proxied http://plain.test:8080/b?c=1");
  // NO_PROXY names go direct.
  auto direct = testsupport::run_task(r, fetch_text(c, "https://localhost:" + port + "/d"));
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  // The proxy logs the first line of each request it got. The localhost request is missing because
  // it matched NO_PROXY.
  EXPECT_EQ(proxy.seen(), (std::vector<std::string>{"CONNECT service.test:" + port,
                                                    "GET http://plain.test:8080/b?c=1"}));

  // A client with proxies off never asks the proxy.
  o.proxy_from_env = false;
  auto off = std::move(http::Client::build(o)).value();
  auto d2 = testsupport::run_task(r, fetch_text(off, "https://127.0.0.1:" + port + "/e"));
  ASSERT_TRUE(d2.ok()) << d2.error().message();
  EXPECT_EQ(proxy.seen().size(), 2u);

  // A tunnel refused by the proxy is a connect failure.
  auto refused = testsupport::run_task(r, fetch_text(c, "https://service.test:1/"));
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(http::client_error(refused.error()), nullptr);
  EXPECT_TRUE(http::client_error(refused.error())->connect);
  // Leaves no proxy variables behind for other tests in the process.
  clear_proxy_env();
}

TEST(HttpProxy, EnvironmentNames) {
  clear_proxy_env();
  auto url = [](const char* u) { return std::move(http::parse_url(u)).value(); };
  EXPECT_FALSE(http::env_proxy_for(url("https://a.test/")).has_value());
  ::setenv("https_proxy", "http://p1:3128", 1);
  ::setenv("ALL_PROXY", "http://p2:3128", 1);
  // An https URL takes https_proxy before ALL_PROXY. The http URL below has no http proxy set, so
  // it falls back to ALL_PROXY.
  EXPECT_EQ(http::env_proxy_for(url("https://a.test/")), "http://p1:3128");
  EXPECT_EQ(http::env_proxy_for(url("http://a.test/")), "http://p2:3128");
  ::setenv("no_proxy", "a.test", 1);
  // The lower-case no_proxy is honoured too. It matches a.test only, so b.test is still proxied.
  EXPECT_FALSE(http::env_proxy_for(url("https://a.test/")).has_value());
  EXPECT_TRUE(http::env_proxy_for(url("https://b.test/")).has_value());
  clear_proxy_env();
}
