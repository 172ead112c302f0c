// Which clients go through the environment's proxy. This file owns its
// environment: proxies and the CA file are set before any client is built.
#include <gtest/gtest.h>

#include <cstdlib>

#include "brimlock/net.hpp"
#include "brimlock/net/http.hpp"
#include "brimlock/pair.hpp"
#include "loopback_server.hpp"

using namespace brimlock;
using testsupport::reply;
using testsupport::ScriptedServer;
using testsupport::ServerConn;

namespace {

const std::string kCreated =
    reply(201, R"({"channel":"0042","manage_token":")" + std::string(64, 'k') + R"(","ttl_secs":300})");

void serve_created(ServerConn& c) {
  while (c.read_request()) c.write(kCreated);
}

rt::Task<Result<unsigned>> status_of(http::Client c, std::string url) {
  http::Request req;
  req.url = std::move(url);
  auto r = co_await c.send(std::move(req));
  if (!r) co_return std::move(r).error();
  co_return r->status();
}

Result<pair::PairLease> create(rt::Runtime& r) {
  return testsupport::run_task(r, pair::create_channel({}, 53000, {}, {}, std::nullopt));
}

}  // namespace

TEST(PairProxy, ServiceClientUsesTheProxyLoopbackAndLanClientsNever) {
  const auto& pki = testsupport::TestPki::get();
  testsupport::TestProxy proxy;
  ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  rt::Runtime r(2);
  ScriptedServer tls_service(serve_created, pki.good);
  ScriptedServer plain_service(serve_created);
  const std::string service_base = "https://service.test:" + std::to_string(tls_service.port());

  // The service client: CONNECT through the proxy, TLS checked for service.test.
  ::setenv("BRIMLOCK_PAIR_URL", service_base.c_str(), 1);
  auto via = create(r);
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{"CONNECT service.test:" + std::to_string(tls_service.port())});

  // The loopback client ignores the proxy settings.
  ::setenv("BRIMLOCK_PAIR_URL", (plain_service.url() + "/").c_str(), 1);
  auto direct = create(r);
  ASSERT_TRUE(direct.ok()) << direct.error().message();
  EXPECT_EQ(proxy.seen().size(), 1u);

  // The receiver's LAN client never asks the proxy; its internet client does.
  auto clients = net::recv_http_clients();
  ASSERT_TRUE(clients.ok());
  auto lan = testsupport::run_task(r, status_of(clients->lan, plain_service.url() + "/v1/x"));
  ASSERT_TRUE(lan.ok()) << lan.error().message();
  EXPECT_EQ(proxy.seen().size(), 1u);
  auto internet = testsupport::run_task(r, status_of(clients->internet, service_base + "/v1/x"));
  ASSERT_TRUE(internet.ok()) << internet.error().message();
  EXPECT_EQ(proxy.seen().size(), 2u);
  ::unsetenv("BRIMLOCK_PAIR_URL");
}
