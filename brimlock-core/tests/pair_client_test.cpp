/*
 * Tests the pairing-service client in brimlock::pair against loopback servers: creating, updating
 * and releasing a channel, the health probe, the service base URL taken from BRIMLOCK_PAIR_URL,
 * HTTP client options, and JSON reading of lookup records. FakeService answers every request with
 * one fixed reply and records each request under a mutex. For its lifetime it points
 * BRIMLOCK_PAIR_URL at itself, so the pair functions reach it with no argument. Because that
 * variable is process-wide, each FakeService must live only while its own calls run, and tests
 * that set the variable by hand unset it afterwards. Every call runs to completion on an
 * rt::Runtime through run_task.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "brimlock/net/http.hpp"
#include "brimlock/log.hpp"
#include "brimlock/pair.hpp"
#include "loopback_server.hpp"

using namespace brimlock;
using testsupport::HttpRequestSeen;
using testsupport::reply;
using testsupport::ScriptedServer;
using testsupport::ServerConn;

namespace {

// Exactly 64 bytes, the length create_channel accepts for a manage token; the rows below refuse 63
// and 65.
const std::string kToken(64, 't');

// A pairing service that gives one scripted answer and keeps what it was asked.
class FakeService {
 public:
  // srv_ is declared last, so mu_, seen_ and answer_ exist before the handler can run. The handler
  // loops until read_request yields nothing, so one connection can carry several requests, each
  // given the same reply. The trailing slash added to the URL is stripped by pair_service_base, as
  // PairServiceBase shows, so targets still come out as /pair.
  explicit FakeService(std::string answer)
      : answer_(std::move(answer)), srv_([this](ServerConn& c) {
          while (auto req = c.read_request()) {
            std::string a;
            {
              // The reply is copied under the lock and written after it is released, so a slow
              // write never blocks last() or count().
              std::lock_guard lock(mu_);
              seen_.push_back(*req);
              a = answer_;
            }
            c.write(a);
          }
        }) {
    ::setenv("BRIMLOCK_PAIR_URL", (srv_.url() + "/").c_str(), 1);
  }
  // Unsetting the variable makes later code fall back to the built-in base unless it sets the
  // variable again.
  ~FakeService() { ::unsetenv("BRIMLOCK_PAIR_URL"); }
  // back() on an empty list is undefined, so this is only called after a request has reached the
  // server.
  HttpRequestSeen last() {
    std::lock_guard lock(mu_);
    return seen_.back();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<HttpRequestSeen> seen_;
  std::string answer_;
  ScriptedServer srv_;
};

// create_answer("0042", kToken) gives {"channel":"0042","manage_token":"tt…t","ttl_secs":120}. The
// ttl is spliced in unquoted, so callers can pass text like "-1" to reach the client's number
// checks.
std::string create_answer(std::string_view channel, std::string_view token, std::string_view ttl = "120") {
  return std::string(R"({"channel":")") + std::string(channel) + R"(","manage_token":")" + std::string(token) +
         R"(","ttl_secs":)" + std::string(ttl) + "}";
}

// Bytes 0 through 15, which show up hex-encoded as 000102…0f in the body checked by RequestBody.
std::array<std::uint8_t, 16> test_pair_id() {
  std::array<std::uint8_t, 16> id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

net::SocketAddrV4 v4(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address_v4(ip), port}; }
net::SocketAddrV6 v6(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address_v6(ip), port}; }

// The defaults give no LAN addresses, no IPv6, no tunnel and port 53000. The reply comes from
// whichever server BRIMLOCK_PAIR_URL names at the moment of the call.
Result<pair::PairLease> create(rt::Runtime& r, std::vector<net::SocketAddrV4> lan = {},
                         std::vector<net::SocketAddrV6> six = {}, std::optional<std::string> tunnel = {},
                         std::uint16_t port = 53000) {
  return testsupport::run_task(r, pair::create_channel(test_pair_id(), port, std::move(lan), std::move(six),
                                                       std::move(tunnel)));
}

}  // namespace


// The rows pin these rules. Only 200 and 201 succeed; 429 and 503 get messages of their own, and
// other codes are named in the error. The channel must be exactly four ASCII digits. The token
// must be exactly 64 bytes, and one holding CR, LF or a space is refused even at that length.
// ttl_secs is a required unsigned integer raised to at least 60: 0 and 30 become 60, 61 stays.
// Duplicate keys fail; unknown keys are ignored.
TEST(PairCreate, OddAnswers) {
  rt::Runtime r(2);
  struct Case {
    std::string answer;
    std::string error;  // empty: success
    std::int64_t ttl = 0;
  } cases[] = {
      {reply(201, create_answer("0042", kToken)), "", 120},
      {reply(200, create_answer("0042", kToken)), "", 120},
      {reply(202, create_answer("0042", kToken)), "短码服务返回状态 202"},
      {reply(204), "短码服务返回状态 204"},
      {reply(500), "短码服务返回状态 500"},
      {reply(429), "短码申请过于频繁，请稍后再试"},
      {reply(503), "短码频道暂满或服务未就绪"},
      {reply(201, create_answer("12a4", kToken)), "短码服务返回了不合法的频道号"},
      {reply(201, create_answer("123", kToken)), "短码服务返回了不合法的频道号"},
      {reply(201, create_answer("12345", kToken)), "短码服务返回了不合法的频道号"},
      {reply(201, create_answer("0042", std::string(63, 't'))), "短码服务返回了不合法的管理令牌"},
      {reply(201, create_answer("0042", std::string(65, 't'))), "短码服务返回了不合法的管理令牌"},
      // 64 bytes, but they would break the Authorization header.
      {reply(201, create_answer("0042", std::string(62, 't') + "\\r\\n")), "短码服务返回了不合法的管理令牌"},
      {reply(201, create_answer("0042", std::string(63, 't') + " ")), "短码服务返回了不合法的管理令牌"},
      {reply(201, R"({"channel":"0042","manage_token":")" + kToken + R"("})"),
       "短码服务响应格式异常: missing field `ttl_secs`"},
      {reply(201, create_answer("0042", kToken, "0")), "", 60},
      {reply(201, create_answer("0042", kToken, "30")), "", 60},
      {reply(201, create_answer("0042", kToken, "61")), "", 61},
      {reply(201, create_answer("0042", kToken, "-1")), "短码服务响应格式异常: invalid value: integer `-1`, expected u64"},
      {reply(201, R"({"channel":"0042","channel":"0043","manage_token":")" + kToken + R"(","ttl_secs":90})"),
       "短码服务响应格式异常: duplicate field `channel`"},
      {reply(201, R"({"channel":"0042","manage_token":")" + kToken + R"(","ttl_secs":90,"expires_at":"2030-01-01"})"),
       "", 90},
  };
  // A fresh FakeService per row, destroyed at the end of each pass, so each create sees only its
  // own reply.
  for (const auto& k : cases) {
    FakeService svc(k.answer);
    auto lease = create(r);
    if (k.error.empty()) {
      ASSERT_TRUE(lease.ok()) << k.answer << " -> " << lease.error().message();
      EXPECT_EQ(lease->channel, "0042");
      EXPECT_EQ(lease->manage_token, kToken);
      EXPECT_EQ(lease->ttl.count(), k.ttl);
      EXPECT_EQ(lease->pair_id, test_pair_id());
      // The reply carries no secret, so these four digits are produced on the client side.
      ASSERT_EQ(lease->secret.size(), 4u);
      for (char c : lease->secret) EXPECT_TRUE(c >= '0' && c <= '9');
    } else {
      ASSERT_FALSE(lease.ok()) << k.answer;
      EXPECT_EQ(lease.error().message(), k.error) << k.answer;
    }
  }
  // The answer breaks off in the middle of its body.
  {
    // The server promises 50 body bytes, sends 6 and closes, so the client sees a cut-off read
    // rather than complete but bad JSON.
    ScriptedServer cut([](ServerConn& c) {
      if (!c.read_request()) return;
      c.write("HTTP/1.1 201 Created\r\nContent-Length: 50\r\n\r\n{\"chan");
      c.close();
    });
    ::setenv("BRIMLOCK_PAIR_URL", cut.url().c_str(), 1);
    auto lease = create(r);
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().message(), "读取短码服务响应失败: 读取响应中断");
    ::unsetenv("BRIMLOCK_PAIR_URL");
  }
  // An answer far bigger than any pairing record is not read to its end.
  {
    // (1 << 20) + 1 is 1048577 spaces, one byte past 1 MiB; the read fails with the size error
    // rather than a JSON error.
    FakeService huge(reply(201, std::string((1 << 20) + 1, ' ')));
    auto lease = create(r);
    ASSERT_FALSE(lease.ok());
    EXPECT_EQ(lease.error().message(), "读取短码服务响应失败: response body too large");
  }
  // Not JSON at all: the reader's own description follows the text.
  FakeService junk(reply(201, "<html>"));
  // outermost() is the client's own message and chain() holds the parser's cause beneath it. Only
  // the presence of a cause is checked, not its wording.
  auto bad = create(r);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().outermost(), "短码服务响应格式异常");
  EXPECT_GT(bad.error().chain().size(), 1u);
}

TEST(PairCreate, RequestBody) {
  rt::Runtime r(2);
  FakeService svc(reply(201, create_answer("0042", kToken)));
  ASSERT_TRUE(create(r, {v4("192.0.2.1", 53000)}).ok());
  auto req = svc.last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/pair");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // Key order is fixed: the pair id as lowercase hex, the port, LAN addresses without their ports,
  // an empty v6 list, and JSON null for no tunnel.
  EXPECT_EQ(req.body,
            R"({"pair_id":"000102030405060708090a0b0c0d0e0f","port":53000,"lan":["192.0.2.1"],"v6":[],"tunnel":null})");

  // Ten LAN and six IPv6 endpoints go in; the body keeps the first eight and the first four, in
  // input order. No entry carries the endpoints' own port 9, because the port field holds the
  // separate port argument.
  std::vector<net::SocketAddrV4> lan;
  for (int i = 1; i <= 10; ++i) lan.push_back(v4(("10.0.0." + std::to_string(i)).c_str(), 9));
  std::vector<net::SocketAddrV6> six;
  for (int i = 1; i <= 6; ++i) six.push_back(v6(("2001:db8::" + std::to_string(i)).c_str(), 9));
  ASSERT_TRUE(create(r, lan, six, std::string("abc.trycloudflare.com"), 4000).ok());
  // Parses the sent body back with the service's request type, so the check does not depend on
  // exact spacing.
  auto many = pair::CreateReq::from_json(svc.last().body);
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->port, 4000);
  EXPECT_EQ(many->lan, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                                 "10.0.0.6", "10.0.0.7", "10.0.0.8"}));
  EXPECT_EQ(many->v6, (std::vector<std::string>{"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4"}));
  EXPECT_EQ(many->tunnel, "abc.trycloudflare.com");
  EXPECT_EQ(svc.last().body.find(":9\""), std::string::npos);
}

TEST(PairUpdate, StatusesAndRequest) {
  rt::Runtime r(2);
  {
    FakeService svc(reply(204));
    auto st = testsupport::run_task(
        r, pair::update_channel("0042", kToken, {v4("192.0.2.5", 1)}, {v6("2001:db8::7", 1)}, std::nullopt, 53000));
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto req = svc.last();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.target, "/pair/0042");
    EXPECT_EQ(req.header("authorization"), "Bearer " + kToken);
    EXPECT_EQ(req.header("content-type"), "application/json");
    // Unlike create, the update body has no pair_id; the channel travels in the path and the token
    // in the Bearer header.
    EXPECT_EQ(req.body, R"({"port":53000,"lan":["192.0.2.5"],"v6":["2001:db8::7"],"tunnel":null})");
  }
  {
    FakeService svc(reply(404));
    auto st = testsupport::run_task(r, pair::update_channel("0042", kToken, {}, {}, std::nullopt, 1));
    ASSERT_FALSE(st.ok());
    // A non-success status becomes an error that names the code.
    EXPECT_EQ(st.error().message(), "更新短码状态 404");
  }
  ::setenv("BRIMLOCK_PAIR_URL", ("http://127.0.0.1:" + std::to_string(testsupport::refused_port())).c_str(), 1);
  auto st = testsupport::run_task(r, pair::update_channel("0042", kToken, {}, {}, std::nullopt, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "更新短码地址失败: 连不上 (Connection refused (os error 111))");
  ::unsetenv("BRIMLOCK_PAIR_URL");
}

// release_channel returns nothing. An error status such as 500 is neither reported nor logged,
// while a transport failure produces exactly one debug event.
TEST(PairRelease, NeverFailsAndLogsTransportErrors) {
  rt::Runtime r(2);
  std::mutex mu;
  std::vector<log::Event> events;
  log::set_sink([&](const log::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  {
    FakeService svc(reply(500));
    testsupport::run_task(r, pair::release_channel("0042", kToken));
    auto req = svc.last();
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.target, "/pair/0042");
    EXPECT_EQ(req.header("authorization"), "Bearer " + kToken);
  }
  // Nothing is logged, because the 500 is an answer from the service, not a transport failure.
  EXPECT_TRUE(events.empty());
  // A service that takes the connection and never answers: the 2 s limit ends it.
  {
    // hang keeps the connection open without replying, so the release can only end on its own
    // deadline and log the timeout.
    ScriptedServer silent([](ServerConn& c) { c.hang(); });
    ::setenv("BRIMLOCK_PAIR_URL", silent.url().c_str(), 1);
    testsupport::run_task(r, pair::release_channel("0042", kToken));
  }
  ::unsetenv("BRIMLOCK_PAIR_URL");
  // The sink is cleared before the captured vector and mutex go out of scope, since the lambda
  // holds them by reference.
  log::set_sink(nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::debug);
  EXPECT_EQ(events[0].target, "brimlock_core::pair");
  EXPECT_EQ(events[0].message, "释放短码频道失败 (将由服务端 TTL 自动回收)");
  // The two fields carry the channel and the failure reason, in that order.
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].value, "0042");
  EXPECT_EQ(events[0].fields[1].value, "超时");
}

// The probe is HEAD /health, and it is true for a 200. Both a 503 and an unreachable service give
// false, never an error.
TEST(PairHealth, OnlyTwoHundreds) {
  rt::Runtime r(2);
  {
    FakeService ok(reply(200));
    EXPECT_TRUE(testsupport::run_task(r, pair::check_pair_health()));
    EXPECT_EQ(ok.last().method, "HEAD");
    EXPECT_EQ(ok.last().target, "/health");
  }
  {
    FakeService down(reply(503));
    EXPECT_FALSE(testsupport::run_task(r, pair::check_pair_health()));
  }
  ::setenv("BRIMLOCK_PAIR_URL", ("http://127.0.0.1:" + std::to_string(testsupport::refused_port())).c_str(), 1);
  EXPECT_FALSE(testsupport::run_task(r, pair::check_pair_health()));
  ::unsetenv("BRIMLOCK_PAIR_URL");
}

// With the variable unset, the built-in base is used, and it must be an https URL whose host is
// net::kPairServiceDomain. A set value loses every trailing slash, so "///" becomes empty. An
// empty value, or the value carrying a stray 0xff byte, falls back to the built-in base.
TEST(PairServiceBase, FromTheEnvironment) {
  ::unsetenv("BRIMLOCK_PAIR_URL");
  EXPECT_EQ(pair::pair_service_base(), pair::kBuiltinPairServiceBase);
  auto base_host = http::parse_url(pair::kBuiltinPairServiceBase);
  ASSERT_TRUE(base_host.ok());
  EXPECT_EQ(base_host->host, net::kPairServiceDomain);
  EXPECT_EQ(base_host->scheme, "https");
  struct Case {
    const char* value;
    std::string base;
  } cases[] = {
      {"http://127.0.0.1:5000/", "http://127.0.0.1:5000"},
      {"https://pair.example.test//", "https://pair.example.test"},
      {"///", ""},
      {"", std::string(pair::kBuiltinPairServiceBase)},
      {"http://x\xff/", std::string(pair::kBuiltinPairServiceBase)},
  };
  for (const auto& k : cases) {
    ::setenv("BRIMLOCK_PAIR_URL", k.value, 1);
    EXPECT_EQ(pair::pair_service_base(), k.base) << k.value;
  }
  // An empty base fails every request as an invalid URL.
  ::setenv("BRIMLOCK_PAIR_URL", "/", 1);
  rt::Runtime r(2);
  auto lease = create(r);
  ASSERT_FALSE(lease.ok());
  EXPECT_EQ(lease.error().message().rfind("连接短码服务失败: ", 0), 0u) << lease.error().message();
  ::unsetenv("BRIMLOCK_PAIR_URL");
}

TEST(PairHttpClient, LoopbackPrefixRule) {
  struct Case {
    const char* base;
    bool proxies;
  } cases[] = {
      {"http://127.0.0.1:8787", false}, {"http://localhost:8787/", false}, {"http://127.0.0.1", false},
      {"https://127.0.0.1:8787", true}, {"http://127.0.0.2:8787", true},  {"https://pair.example.test", true},
  };
  for (const auto& k : cases) {
    ::setenv("BRIMLOCK_PAIR_URL", k.base, 1);
    auto c = pair::pair_http_client();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->options().proxy_from_env, k.proxies) << k.base;
    EXPECT_EQ(c->options().connect_timeout, http::Duration(std::chrono::seconds(5)));
    EXPECT_EQ(c->options().tcp_keepalive, std::chrono::seconds(30));
    EXPECT_EQ(c->options().pool_idle_timeout, http::Duration(std::chrono::seconds(90)));
    EXPECT_FALSE(c->options().timeout.has_value());
  }
  ::unsetenv("BRIMLOCK_PAIR_URL");
}

// Reading ignores unknown keys like "extra" and treats a missing or null tunnel as absent. port
// must fit in 16 bits, so 65536 fails, and duplicate keys and non-string LAN entries are refused.
// Writing emits all five keys in fixed order, with the unset v6 written as [].
TEST(PairRecords, LookupRespReading) {
  auto ok = pair::LookupResp::from_json(
      R"({"pair_id":"00112233445566778899aabbccddeeff","port":53000,"lan":["192.0.2.5"],"v6":[],"extra":1})");
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->tunnel.has_value());
  auto null_tunnel = pair::LookupResp::from_json(R"({"pair_id":"a","port":1,"lan":[],"v6":[],"tunnel":null})");
  ASSERT_TRUE(null_tunnel.ok());
  EXPECT_FALSE(null_tunnel->tunnel.has_value());
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"pair_id":"a","port":65536,"lan":[],"v6":[]})", "invalid value: integer `65536`, expected u16"},
      {R"({"pair_id":"a","lan":[],"v6":[]})", "missing field `port`"},
      {R"({"pair_id":"a","port":1,"port":2,"lan":[],"v6":[]})", "duplicate field `port`"},
      {R"({"pair_id":"a","port":1,"lan":[1],"v6":[]})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& b : bad) {
    auto r = pair::LookupResp::from_json(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_EQ(r.error().message(), b.error) << b.text;
  }
  pair::LookupResp w;
  w.pair_id = "ab";
  w.port = 7;
  w.lan = {"192.0.2.1"};
  w.tunnel = "x.trycloudflare.com";
  EXPECT_EQ(w.to_json(), R"({"pair_id":"ab","port":7,"lan":["192.0.2.1"],"v6":[],"tunnel":"x.trycloudflare.com"})");
}
