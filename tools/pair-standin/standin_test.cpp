#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "brimlock/pair.hpp"
#include "http_test_client.hpp"
#include "loopback_server.hpp"
#include "standin.hpp"

using namespace brimlock;
using namespace std::chrono_literals;

namespace {

// Status and full body of one answer; a request that failed in transport is reported as status 0
// with an empty body.
struct Raw {
  unsigned status = 0;
  std::string body;
};

// Sends the request and reads the whole body as text; a send or read error is passed on instead of
// a Raw.
rt::Task<Result<Raw>> raw_request(http::Client c, http::Request req) {
  auto r = co_await c.send(std::move(req));
  if (!r) co_return std::move(r).error();
  http::Response resp = std::move(r).value();
  auto body = co_await resp.text();
  if (!body) co_return std::move(body).error();
  co_return Raw{resp.status(), std::move(body).value()};
}

// Ignores proxy settings from the environment, so requests to the loopback service go to it
// directly.
http::Client plain_client() {
  http::ClientOptions o;
  o.proxy_from_env = false;
  return std::move(http::Client::build(o)).value();
}

class StandinTest : public ::testing::Test {
 protected:
  // Forces port 0 whatever the caller set, so each test gets a free port. A failed ASSERT here
  // returns only from start, leaving svc_ null.
  void start(standin::Options o) {
    o.port = 0;
    auto s = standin::PairStandin::start(rt_.executor(), std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().message();
    svc_ = std::move(s).value();
    ::setenv("BRIMLOCK_PAIR_URL", svc_->url().c_str(), 1);
  }
  void TearDown() override {
    svc_.reset();
    ::unsetenv("BRIMLOCK_PAIR_URL");
  }

  // Goes around the pair client, so tests can see exact status codes; a transport failure is
  // recorded as a test failure and yields status 0.
  Raw request(std::string method, std::string path, std::string body = {}, http::Headers headers = {}) {
    http::Request req;
    req.method = std::move(method);
    req.url = svc_->url() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto r = testsupport::run_task(rt_, raw_request(client_, std::move(req)));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Raw{};
  }

  // The pair id is 0xab followed by fifteen zero bytes, which is why the stored record shows "ab"
  // and thirty zeros; port 53000.
  Result<pair::PairLease> create(std::vector<net::SocketAddrV4> lan = {}, std::optional<std::string> tunnel = {}) {
    std::array<std::uint8_t, 16> id{};
    id[0] = 0xab;
    return testsupport::run_task(rt_, pair::create_channel(id, 53000, std::move(lan), {}, std::move(tunnel)));
  }
  // Every update publishes this tunnel host and empty lists for the two {} arguments, which is
  // what the lifecycle test expects to read back.
  Status update(const pair::PairLease& l, std::string token, std::uint16_t port) {
    return testsupport::run_task(rt_, pair::update_channel(l.channel, std::move(token), {}, {},
                                                           std::string("t.trycloudflare.com"), port));
  }

  // Two worker threads; rt_ is declared first, so it is destroyed after svc_ and client_.
  rt::Runtime rt_{2};
  http::Client client_ = plain_client();
  std::unique_ptr<standin::PairStandin> svc_;
};

net::SocketAddrV4 v4(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address_v4(ip), port}; }

}  // namespace

// Covers create, lookup, update, refusal of a wrong token and release, then checks that nothing
// stays held.
TEST_F(StandinTest, ClientLifecycleAgainstTheStandin) {
  start({});
  EXPECT_TRUE(testsupport::run_task(rt_, pair::check_pair_health()));
  auto lease = create({v4("192.0.2.1", 53000), v4("10.0.0.2", 53000)});
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  EXPECT_TRUE(pair::valid_channel(lease->channel));
  EXPECT_EQ(lease->manage_token.size(), 64u);
  EXPECT_EQ(lease->ttl, 300s);

  auto got = request("GET", "/pair/" + lease->channel);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, R"({"pair_id":"ab000000000000000000000000000000","port":53000,"lan":["192.0.2.1","10.0.0.2"],"v6":[],"tunnel":null})");

  ASSERT_TRUE(update(*lease, lease->manage_token, 54000).ok());
  auto rec = pair::LookupResp::from_json(request("GET", "/pair/" + lease->channel).body);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->port, 54000);
  EXPECT_EQ(rec->tunnel, "t.trycloudflare.com");
  EXPECT_TRUE(rec->lan.empty());

  // Someone else's token changes nothing and releases nothing.
  std::string wrong = lease->manage_token;
  // Changes only the last character, so the token differs from the real one in exactly one place.
  wrong[63] = wrong[63] == 'a' ? 'b' : 'a';
  auto denied = update(*lease, wrong, 1);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().message(), "更新短码状态 403");
  // The result is ignored; the lookup that follows shows the channel was not released.
  testsupport::run_task(rt_, pair::release_channel(lease->channel, wrong));
  EXPECT_EQ(request("GET", "/pair/" + lease->channel).status, 200u);
  // A request with no bearer token gets 401, not the 403 given for a wrong token.
  EXPECT_EQ(request("PUT", "/pair/" + lease->channel, "{}").status, 401u);

  testsupport::run_task(rt_, pair::release_channel(lease->channel, lease->manage_token));
  EXPECT_EQ(request("GET", "/pair/" + lease->channel).status, 404u);
  auto gone = update(*lease, lease->manage_token, 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "更新短码状态 404");
  EXPECT_EQ(svc_->channels_held(), 0u);
}

// Trace: created at 0s, looked up at 59s, updated at 59s, alive at 118s (59s after the update),
// gone at 120s (61s after it).
TEST_F(StandinTest, ChannelsExpireUnlessUpdated) {
  auto clock = std::make_shared<rt::ManualClock>();
  standin::Options o;
  o.ttl = 60s;
  o.clock = clock;
  start(o);
  auto lease = create();
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->ttl, 60s);
  const std::string path = "/pair/" + lease->channel;
  clock->advance(59s);
  EXPECT_EQ(request("GET", path).status, 200u);
  ASSERT_TRUE(update(*lease, lease->manage_token, 2).ok());  // a new lifetime from now
  clock->advance(59s);
  EXPECT_EQ(request("GET", path).status, 200u);
  clock->advance(2s);
  EXPECT_EQ(request("GET", path).status, 404u);
  EXPECT_EQ(svc_->channels_held(), 0u);
}

// A rate of 60 per minute refills one request per second. The two creates fill both channels, the
// third gets 503, the fourth exceeds the burst of 3, and later lookups show the per-address limit
// refilling.
TEST_F(StandinTest, FullAndTooOften) {
  auto clock = std::make_shared<rt::ManualClock>();
  standin::Options o;
  o.max_channels = 2;
  o.burst = 3;
  o.rate_per_minute = 60;
  o.clock = clock;
  start(o);
  ASSERT_TRUE(create().ok());
  ASSERT_TRUE(create().ok());
  auto full = create();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "短码频道暂满或服务未就绪");
  auto often = create();  // a fourth request, beyond the burst of 3
  ASSERT_FALSE(often.ok());
  EXPECT_EQ(often.error().message(), "短码申请过于频繁，请稍后再试");
  EXPECT_EQ(request("GET", "/pair/0000").status, 429u);
  clock->advance(1s);  // one request's worth back
  EXPECT_EQ(request("GET", "/pair/0000").status, 404u);
  EXPECT_EQ(request("GET", "/pair/0000").status, 429u);
  // Health is never limited.
  EXPECT_TRUE(testsupport::run_task(rt_, pair::check_pair_health()));
}

// Creates from many addresses, each within its own rate, meet the bound of
// the whole service: 503, while lookups and the per-address rate go on.
TEST_F(StandinTest, NewChannelsPerMinuteBoundAcrossAddresses) {
  // Six creates per minute give a burst of 6 and one new create every 10s. Each create comes from
  // its own source address, so the per-address limit never applies.
  auto clock = std::make_shared<rt::ManualClock>();
  standin::Options o;
  o.creates_per_minute = 6;
  o.clock = clock;
  start(o);
  const std::string body = R"({"pair_id":"00112233445566778899aabbccddeeff","port":1,"lan":[],"v6":[],"tunnel":null})";
  auto create_from = [&](int host) {
    testkit::HttpTestClient c("127.0.0.1", svc_->port());
    c.bind_source("127.0.0." + std::to_string(host));
    return c.request("POST", "/pair", {{"content-type", "application/json"}}, body).status;
  };
  for (int host = 2; host < 8; ++host) EXPECT_EQ(create_from(host), 201u) << host;
  EXPECT_EQ(create_from(8), 503u);
  EXPECT_EQ(create_from(9), 503u);
  auto refused = create();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "短码频道暂满或服务未就绪");
  // Lookups still work while creates are refused.
  EXPECT_EQ(request("GET", "/pair/0000").status, 404u);
  EXPECT_EQ(svc_->channels_held(), 6u);
  clock->advance(10s);  // one create's worth back
  EXPECT_EQ(create_from(10), 201u);
  EXPECT_EQ(create_from(11), 503u);
}

// 64 peers from one address that each send a refused request and hold on to
// their connections leave room for a real client.
TEST_F(StandinTest, PeersHoldingConnectionsLeaveRoom) {
  // Uses a 64-connection cap with the default of 16 connections per address.
  standin::Options o;
  o.max_connections = 64;
  start(o);
  std::vector<std::unique_ptr<testkit::HttpTestClient>> peers;
  unsigned answered = 0;
  // Each peer's request gets a 404, and since any answer other than 2xx closes its connection, the
  // service should drop each one. Peers that fail to connect or send are skipped.
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<testkit::HttpTestClient>("127.0.0.1", svc_->port());
    c->bind_source("127.0.0.2");
    if (!c->connect()) continue;
    if (!c->send_raw("GET /pair/0000 HTTP/1.1\r\nHost: x\r\n\r\n")) continue;
    if (c->read_raw(64 * 1024, 2s).find(" 404 ") != std::string::npos) ++answered;
    EXPECT_TRUE(c->closed_by_peer(2s)) << "peer " << i << " kept its connection";
    peers.push_back(std::move(c));
  }
  EXPECT_GE(answered, 1u);
  // Silent connections from one address get only a share of the slots.
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<testkit::HttpTestClient>("127.0.0.1", svc_->port());
    c->bind_source("127.0.0.3");
    if (c->connect()) peers.push_back(std::move(c));
  }
  auto lease = create();
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  EXPECT_EQ(request("GET", "/pair/" + lease->channel).status, 200u);
}

// Each case checks one validation rule. A missing tunnel field is still accepted, but these are
// refused: uppercase hex in pair_id, port 0, a lan entry with a port, nine lan entries, a v6
// address with a zone, a tunnel with a space, and a 17 KiB body.
TEST_F(StandinTest, RefusesBadAndOversizedRequests) {
  start({});
  const std::string id = "00112233445566778899aabbccddeeff";
  const http::Headers json = {{"content-type", "application/json"}};
  struct Case {
    std::string method, path, body;
    unsigned status;
  } cases[] = {
      {"POST", "/pair", "not json", 400},
      {"POST", "/pair", R"({"pair_id":")" + id + R"(","port":1,"lan":[],"v6":[]})", 201},
      {"POST", "/pair", R"({"pair_id":"00112233445566778899AABBCCDDEEFF","port":1,"lan":[],"v6":[],"tunnel":null})", 400},
      {"POST", "/pair", R"({"pair_id":")" + id + R"(","port":0,"lan":[],"v6":[],"tunnel":null})", 400},
      {"POST", "/pair", R"({"pair_id":")" + id + R"(","port":1,"lan":["192.0.2.1:5"],"v6":[],"tunnel":null})", 400},
      {"POST", "/pair",
       R"({"pair_id":")" + id + R"(","port":1,"lan":["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5","1.1.1.6","1.1.1.7","1.1.1.8","1.1.1.9"],"v6":[],"tunnel":null})",
       400},
      {"POST", "/pair", R"({"pair_id":")" + id + R"(","port":1,"lan":[],"v6":["fe80::1%eth0"],"tunnel":null})", 400},
      {"POST", "/pair", R"({"pair_id":")" + id + R"(","port":1,"lan":[],"v6":[],"tunnel":"Bad Host"})", 400},
      {"POST", "/pair", std::string(17 * 1024, ' '), 413},
      {"GET", "/pair", "", 405},
      {"GET", "/pair/12a4", "", 404},
      {"GET", "/elsewhere", "", 404},
      {"GET", "/health", "", 200},
  };
  for (const auto& k : cases) EXPECT_EQ(request(k.method, k.path, k.body, json).status, k.status) << k.method << " " << k.path << " " << k.body.substr(0, 60);
  // One 9000-byte header makes the service refuse the request head with 431.
  auto big_header = request("GET", "/health", "", {{"x-filler", std::string(9000, 'a')}});
  EXPECT_EQ(big_header.status, 431u);
}

// Runs the built executable with an ephemeral port and a 90-second ttl, then reads its URL from
// the first line of its stdout.
TEST(StandinProgram, PrintsItsUrlAndServes) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, stdout is redirected to the pipe. Exit code 127 marks a failed exec, which
  // leaves the parent with an empty line.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(STANDIN_EXE, STANDIN_EXE, "--listen", "127.0.0.1:0", "--ttl", "90", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // The port is not known in advance, so only the prefix is checked.
  ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;

  rt::Runtime r(2);
  ::setenv("BRIMLOCK_PAIR_URL", line.c_str(), 1);
  EXPECT_TRUE(testsupport::run_task(r, pair::check_pair_health()));
  auto lease = testsupport::run_task(r, pair::create_channel({}, 7, {}, {}, std::nullopt));
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  // A ttl of 90s shows that the --ttl flag reached the service.
  EXPECT_EQ(lease->ttl, 90s);
  ::unsetenv("BRIMLOCK_PAIR_URL");

  ::kill(pid, SIGTERM);
  int status = 0;
  // SIGTERM must end the program with a normal exit and status 0.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
