/*
 * Checks how net::network_error_text turns HTTP client errors into one short line of text. The
 * first test drives a real client against scripted loopback servers, one for each way a request
 * fails; the second builds errors directly with make_client_error and states, row by row, which
 * causes and flags give which text. The last test checks the options net::recv_http_clients gives
 * its LAN and internet clients.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "brimlock/http.hpp"
#include "brimlock/net.hpp"
#include "brimlock/net/http.hpp"
#include "loopback_server.hpp"

using namespace brimlock;
using namespace std::chrono_literals;
using testsupport::reply;
using testsupport::ScriptedServer;
using testsupport::ServerConn;

namespace {

// Sends a GET, reads the whole body and applies error_for_status, so every
// way a request can fail comes back as one error.
rt::Task<Status> attempt(http::Client c, std::string url, std::optional<http::Duration> timeout) {
  http::Request req;
  req.url = std::move(url);
  req.timeout = timeout;
  auto r = co_await c.send(std::move(req));
  if (!r) co_return std::move(r).error();
  http::Response resp = std::move(r).value();
  // A 503 arrives as a normal response, so only this step turns the busy server's reply into an
  // error.
  auto st = resp.error_for_status();
  if (!st) co_return st;
  // Reading the body is what catches the cut server, which promises 100 bytes and closes after 10.
  auto body = co_await resp.text();
  if (!body) co_return std::move(body).error();
  co_return Status{};
}

}  // namespace

TEST(NetworkErrorText, RealFailuresOnLoopback) {
  rt::Runtime r(2);
  const auto& pki = testsupport::TestPki::get();
  ScriptedServer silent([](ServerConn& c) { c.hang(); });
  ScriptedServer busy([](ServerConn& c) {
    while (c.read_request()) c.write(reply(503, "", "", "Service Unavailable"));
  });
  ScriptedServer cut([](ServerConn& c) {
    if (!c.read_request()) return;
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    c.close();
  });
  // Serves a certificate for another name and is reached as localhost; the untrusted server's
  // certificate is not covered by the client's roots.
  ScriptedServer other_name([](ServerConn& c) { c.read_request(); }, pki.other_name);
  ScriptedServer untrusted([](ServerConn& c) { c.read_request(); }, pki.untrusted);

  http::ClientOptions o;
  o.proxy_from_env = false;
  // Trusting the test CA means only the two bad-certificate servers fail TLS.
  o.extra_root_certs_pem = pki.ca_pem;
  auto c = std::move(http::Client::build(o)).value();

  // refused_port gives a port with no listener, and the silent server hangs until the 300 ms
  // limit.
  struct Case {
    std::string name, url;
    std::optional<http::Duration> timeout;
    std::string want;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(testsupport::refused_port()) + "/", {}, "连不上 (Connection refused (os error 111))"},
      {"never answers", silent.url() + "/", 300ms, "超时"},
      {"certificate for another name", other_name.url("localhost") + "/", {}, "连不上 (TLS 握手失败)"},
      {"untrusted CA", untrusted.url() + "/", {}, "连不上 (TLS 握手失败)"},
      {"status 503", busy.url() + "/", {}, "HTTP 503"},
      {"body cut short", cut.url() + "/", {}, "读取响应中断"},
  };
  for (auto& k : cases) {
    auto st = testsupport::run_task(r, attempt(c, k.url, k.timeout));
    ASSERT_FALSE(st.ok()) << k.name;
    EXPECT_EQ(net::network_error_text(st.error()), k.want) << k.name << ": " << st.error().message();
  }
}

TEST(NetworkErrorText, CauseGroups) {
  using K = http::ErrorKind;
  // The rows read as rules: causes are trimmed, matching ignores case, the timeout flag wins over
  // connect, a connect error puts its reason in parentheses, causes carrying a URL or host name
  // fall back to the generic text, an unmatched last cause is shown as is, and with no causes the
  // kind picks the text.
  struct Case {
    K kind;
    bool timeout, connect;
    std::uint16_t status;
    std::vector<std::string> causes;
    std::string want;
  } cases[] = {
      {K::request, false, true, 0, {"tcp connect error", "  Connection refused (os error 111) \n"}, "连不上 (Connection refused (os error 111))"},
      {K::request, false, true, 0, {"tcp connect error", "Connection timed out (os error 110)"}, "连不上 (超时)"},
      {K::request, true, true, 0, {"tcp connect error", "Connection timed out (os error 110)"}, "超时"},
      {K::request, false, false, 0, {"operation TIMED OUT"}, "超时"},
      {K::request, false, true, 0, {"dns error", "failed to lookup address information: no such host"}, "连不上 (域名解析失败)"},
      {K::request, false, false, 0, {"Temporary failure in name resolution"}, "域名解析失败"},
      {K::request, false, true, 0, {"invalid peer certificate: UnknownIssuer for url (https://x.test/)"}, "连不上 (TLS 握手失败)"},
      {K::request, false, false, 0, {"received fatal alert: HandshakeFailure"}, "TLS 握手失败"},
      {K::request, false, false, 0, {"https://pair.invalid/pair/1234"}, "网络异常"},
      {K::request, false, false, 0, {"error for url (somewhere)"}, "网络异常"},
      {K::request, false, false, 0, {"gone: abc.trycloudflare.com"}, "网络异常"},
      {K::request, false, false, 0, {"gone: abc.workers.dev"}, "网络异常"},
      {K::request, false, false, 0, {"outer", "Connection reset by peer (os error 104)"}, "Connection reset by peer (os error 104)"},
      {K::status, false, false, 503, {}, "HTTP 503"},
      {K::status, false, false, 404, {}, "HTTP 404"},
      {K::body, false, false, 0, {}, "读取响应中断"},
      {K::redirect, false, false, 0, {}, "重定向异常"},
      {K::decode, false, false, 0, {}, "响应解码失败"},
      {K::request, false, false, 0, {}, "网络请求失败"},
      {K::request, false, true, 0, {}, "连不上"},
      {K::body, true, false, 0, {}, "超时"},
  };
  for (const auto& k : cases) {
    // Every row uses the same top message with a URL in it, so only the causes and flags differ
    // between rows.
    auto e = http::make_client_error(k.kind, "error sending request for url (http://h.test/)", k.causes, k.timeout,
                                     k.connect, k.status);
    EXPECT_EQ(net::network_error_text(e), k.want) << e.message();
    // Wrapping in the caller's context does not change the wording.
    EXPECT_EQ(net::network_error_text(e.context("连接短码服务失败")), k.want);
  }
}

// The LAN client ignores proxy settings and has shorter connect and read limits; neither client
// has an overall timeout.
TEST(RecvHttpClients, LimitsAsSpecified) {
  auto c = net::recv_http_clients();
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->lan.options().proxy_from_env);
  EXPECT_EQ(c->lan.options().connect_timeout, http::Duration(3s));
  EXPECT_EQ(c->lan.options().read_timeout, http::Duration(30s));
  EXPECT_EQ(c->lan.options().pool_max_idle_per_host, 16u);
  EXPECT_FALSE(c->lan.options().timeout.has_value());
  EXPECT_TRUE(c->internet.options().proxy_from_env);
  EXPECT_EQ(c->internet.options().connect_timeout, http::Duration(15s));
  EXPECT_EQ(c->internet.options().read_timeout, http::Duration(60s));
  EXPECT_EQ(c->internet.options().pool_max_idle_per_host, 16u);
  EXPECT_FALSE(c->internet.options().timeout.has_value());
}
