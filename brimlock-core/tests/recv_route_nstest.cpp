// Route selection, re-selection and the manifest fetch against a scriptable
// sender stand-in, inside a fresh network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "brimlock/net/http.hpp"
#include "brimlock/wire.hpp"
#include "brimlock/host.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/json.hpp"
#include "brimlock/log.hpp"
#include "brimlock/pair.hpp"
#include "brimlock/serve.hpp"
#include "brimlock/mcast.hpp"
#include "brimlock/recv.hpp"
#include "brimlock/recv/download.hpp"
#include "brimlock/recv/manifest.hpp"
#include "brimlock/recv/route.hpp"
#include "loopback_server.hpp"
#include "sender_standin.hpp"
#include "temp_dir.hpp"

using namespace brimlock;
using namespace brimlock::recv;
using namespace std::chrono_literals;
using testsupport::HookReply;
using testsupport::StandinOptions;
using testsupport::StandinSender;

namespace {

// A version 1 manifest with one 3-byte file named a.txt. FetchTest checks that name and count
// after the fetch.
const char* kManifest =
    R"({"version":1,"total":3,"files":[{"name":"a.txt","size":3,"mtime":0,"hash":")"
    "0000000000000000000000000000000000000000000000000000000000000000"
    R"("}]})";

// Seed bytes run from `seed_byte` to `seed_byte + 15` (1..16 by default). Tests pass other seed
// bytes (5, 9) to get keys that differ from a sender's.
crypto::ShareKeys share_keys(std::uint8_t seed_byte = 1) {
  Secret<16> seed;
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<std::uint8_t>(seed_byte + i);
  return crypto::derive_share_keys(seed);
}

net::SocketAddrV4 v4(const char* ip, std::uint16_t port) {
  return {boost::asio::ip::make_address_v4(ip), port};
}

RecvClients test_clients() {
  auto built = net::recv_http_clients();
  EXPECT_TRUE(built.ok());
  RecvClients c = std::move(built).value();
  // The tunnel stand-in's certificate comes from the test CA.
  http::ClientOptions internet;
  internet.connect_timeout = 15s;
  internet.read_timeout = 60s;
  internet.proxy_from_env = false;
  internet.extra_root_certs_pem = testsupport::TestPki::get().ca_pem;
  c.internet = std::move(http::Client::build(internet)).value();
  return c;
}

// Records the variable's value at construction and restores it on destruction, or unsets it if it
// was absent. `name_` is kept as a pointer, so the name must outlive the guard; every caller here
// passes a literal.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
  void set(const char* v) { ::setenv(name_, v, 1); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// `rid` is a zero-filled receiver id. Tests check that it appears hex-encoded in handshake
// headers.
struct RouteTest : ::testing::Test {
  rt::Runtime runtime{4};
  crypto::Id16 rid{};

  // Runs a selection to completion. With the default real clock, the head start and the deadline
  // pass in real time.
  Result<ActiveRoute> select(LongCode code, std::shared_ptr<rt::Clock> clock = rt::Clock::real()) {
    return testsupport::run_task(runtime, select_route(std::move(code), test_clients(), rid, clock));
  }
};

// select_route as a task of its own (its result has no default value).
rt::TaskHandle<std::optional<Result<ActiveRoute>>> spawn_select(rt::Runtime& runtime, LongCode code,
                                                                crypto::Id16 rid,
                                                                std::shared_ptr<rt::Clock> clock) {
  // Used where the test must move a manual clock while selection is still running. The clients are
  // built inside the task so nothing refers to the caller's stack.
  return rt::spawn(runtime.executor(),
                   [](LongCode code, crypto::Id16 rid,
                      std::shared_ptr<rt::Clock> clock) -> rt::Task<std::optional<Result<ActiveRoute>>> {
                     auto clients = test_clients();
                     auto r = co_await select_route(std::move(code), std::move(clients), rid, std::move(clock));
                     co_return std::optional<Result<ActiveRoute>>(std::move(r));
                   }(std::move(code), rid, std::move(clock)));
}

// Splits on '\n' and keeps a trailing empty piece. For example, "a\nb" gives {"a","b"} and "a\n"
// gives {"a",""}. When no newline is left, substr with npos takes the rest.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find('\n', start);
    out.push_back(s.substr(start, pos == std::string::npos ? pos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

// The three candidates are a closed port, a sender that hangs up, and a working sender. Only the
// working one can win, and its label and base URL name its port.
TEST_F(RouteTest, LiveAddressWinsOverDeadOnes) {
  auto keys = share_keys();
  StandinSender live(keys, kManifest);
  StandinSender hanging(keys, kManifest);
  hanging.set_hook([](auto&, int, auto&) { return HookReply::hang_up(); });
  LongCode code;
  code.lan = {v4("127.0.0.1", testsupport::refused_port()), v4("127.0.0.1", hanging.port()), v4("127.0.0.1", live.port())};
  code.keys = keys;
  auto r = select(code);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->label, "局域网 127.0.0.1:" + std::to_string(live.port()));
  EXPECT_EQ(r->base_url, "http://127.0.0.1:" + std::to_string(live.port()));
  EXPECT_EQ(r->info.kind, net::RouteKind::lan);
  EXPECT_FALSE(r->is_tunnel);
  // The handshake carried the receiver id and host headers.
  auto seen = live.requests("session");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-brimlock-receiver"), hex::encode(rid));
  EXPECT_TRUE(seen[0].header("x-brimlock-host").has_value());
  // The handshake body must be exactly 64 bytes.
  EXPECT_EQ(seen[0].body.size(), 64u);
  // The session keys work for authenticated requests.
  auto manifest = testsupport::run_task(runtime, [](ActiveRoute route) -> rt::Task<unsigned> {
    auto req = route_get(route, "manifest");
    auto resp = co_await route.client.send(std::move(req));
    co_return resp.ok() ? resp->status() : 0u;
  }(*r));
  EXPECT_EQ(manifest, 200u);
}

// A 409 carrying hostname and ip ends selection without waiting for the hanging candidate. The
// error text embeds both values from the reply body.
TEST_F(RouteTest, BusySenderEndsSelectionAtOnce) {
  auto keys = share_keys();
  StandinSender busy(keys, kManifest);
  busy.set_hook([](auto& route, int, auto&) -> std::optional<HookReply> {
    if (route == "session") return HookReply::status(409, R"({"hostname":"desk","ip":"10.0.0.9"})");
    return std::nullopt;
  });
  StandinSender hanging(keys, kManifest);
  hanging.set_hook([](auto&, int, auto&) { return HookReply::hang_up(); });
  LongCode code;
  code.lan = {v4("127.0.0.1", hanging.port()), v4("127.0.0.1", busy.port())};
  code.keys = keys;
  auto r = select(code);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "配对码正确，但正在被其他设备使用（主机名：desk，IP：10.0.0.9）");
}

// The code holds keys from seed 5. `gone` answers 500 to every route, so its own keys never
// matter. The expected error has four lines: a header, one line per failed candidate in either
// order, and a final hint that the code has no tunnel.
TEST_F(RouteTest, AllCandidatesFailOneLineEach) {
  auto keys = share_keys();
  StandinSender refusing(keys, kManifest);  // answers 404: it holds other keys
  StandinSender gone(share_keys(9), kManifest);
  gone.set_hook([](auto&, int, auto&) { return HookReply::status(500); });
  const auto dead = testsupport::refused_port();
  LongCode code;
  code.lan = {v4("127.0.0.1", dead), v4("127.0.0.1", gone.port())};
  code.keys = share_keys(5);
  auto r = select(code);
  ASSERT_FALSE(r.ok());
  auto lines = lines_of(r.error().message());
  ASSERT_EQ(lines.size(), 4u) << r.error().message();
  EXPECT_EQ(lines[0], "连不上发送方:");
  // Failures arrive in any order; each has its label and text.
  std::set<std::string> got(lines.begin() + 1, lines.begin() + 3);
  EXPECT_TRUE(got.count("  局域网 127.0.0.1:" + std::to_string(gone.port()) +
                        " — 发送端返回 500 Internal Server Error"))
      << r.error().message();
  bool refused_line = false;
  for (const auto& l : got) {
    // Only the prefix is compared, because the refusal text in parentheses carries the system's
    // connect error.
    if (l.rfind("  局域网 127.0.0.1:" + std::to_string(dead) + " — 连不上 (", 0) == 0) refused_line = true;
  }
  EXPECT_TRUE(refused_line) << r.error().message();
  EXPECT_EQ(lines[3], "  (接收码里没有公网链接: 对方的 Cloudflare 隧道没建起来, 只能同一局域网传输)");

  // The sender that holds other keys refuses with 404.
  LongCode other;
  other.lan = {v4("127.0.0.1", refusing.port())};
  other.keys = share_keys(5);
  auto r2 = select(other);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(lines_of(r2.error().message())[1],
            "  局域网 127.0.0.1:" + std::to_string(refusing.port()) +
                " — 发送端不认这个接收码 (可能已刷新、已释放、已过期，或接收码不对)");
}

// With no addresses, no tunnel and no multicast find, the error is a single line rather than a
// candidate listing.
TEST_F(RouteTest, NothingToProbe) {
  LongCode code;
  code.keys = share_keys();
  auto r = select(code);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "连不上发送方: 接收码里没有可用的地址, 组播也没找到 (对方可能不在同一局域网, 且没有公网链接)");
}

TEST_F(RouteTest, TunnelStartsOneSecondAfterAddresses) {
  auto keys = share_keys();
  StandinSender lan(keys, kManifest);
  lan.set_hook([](auto&, int, auto&) { return HookReply::status(404); });
  StandinOptions tls;
  tls.port = 443;
  tls.tls = testsupport::TestPki::get().good;
  StandinSender tunnel(keys, kManifest, tls);

  LongCode code;
  code.lan = {v4("127.0.0.1", lan.port())};
  code.tunnel = "localhost";
  code.keys = keys;
  auto clock = std::make_shared<rt::ManualClock>();
  auto task = spawn_select(runtime, code, rid, clock);
  // The LAN candidate is refused at once; the tunnel waits for its head start.
  for (int i = 0; i < 500 && lan.count("session") == 0; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tunnel.count("session"), 0);
  // 999ms is one millisecond short of the head start, so the tunnel must still be silent.
  clock->advance(999ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tunnel.count("session"), 0);
  clock->advance(1ms);
  auto r = rt::block_on(runtime.executor(), task.join());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value()->ok()) << r.value()->error().message();
  const ActiveRoute& route = r.value()->value();
  EXPECT_EQ(route.label, "Cloudflare 隧道");
  EXPECT_EQ(route.base_url, "https://localhost");
  EXPECT_TRUE(route.is_tunnel);
  EXPECT_EQ(route.info.kind, net::RouteKind::tunnel);
  // A tunnel route carries no peer address.
  EXPECT_FALSE(route.info.peer.has_value());
  EXPECT_EQ(tunnel.count("session"), 1);
}

// With BRIMLOCK_ONLY_TUNNEL set to "1", LAN candidates are not probed at all. The guard restores
// the variable when the test ends.
TEST_F(RouteTest, OnlyTunnelSkipsAddresses) {
  EnvGuard env("BRIMLOCK_ONLY_TUNNEL");
  env.set("1");
  auto keys = share_keys();
  StandinSender lan(keys, kManifest);
  StandinOptions tls;
  tls.port = 443;
  tls.tls = testsupport::TestPki::get().good;
  StandinSender tunnel(keys, kManifest, tls);
  LongCode code;
  code.lan = {v4("127.0.0.1", lan.port())};
  code.tunnel = "localhost";
  code.keys = keys;
  // A manual clock that never moves: the tunnel must start without delay.
  auto r = select(code, std::make_shared<rt::ManualClock>());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->is_tunnel);
  EXPECT_EQ(lan.count("session"), 0);
}

// The LAN probe hangs. The tunnel starts at 1s and is refused, since nothing listens on 443.
// Moving 39s more reaches the 40s deadline. The hanging candidate never finished, so the error has
// three lines: header, tunnel failure, timeout.
TEST_F(RouteTest, DeadlineAddsTimeoutLine) {
  auto keys = share_keys();
  StandinSender hanging(keys, kManifest);
  hanging.set_hook([](auto&, int, auto&) { return HookReply::hang_up(); });
  LongCode code;
  code.lan = {v4("127.0.0.1", hanging.port())};
  code.tunnel = "localhost";  // nothing listens on 443: refused after its head start
  code.keys = keys;
  auto clock = std::make_shared<rt::ManualClock>();
  auto task = spawn_select(runtime, code, rid, clock);
  for (int i = 0; i < 500 && hanging.count("session") == 0; ++i) std::this_thread::sleep_for(2ms);
  // Both the tunnel's head start and the overall deadline must be asleep on
  // the clock before it moves, or the head start would miss this advance.
  for (int i = 0; i < 1000 && clock->sleepers() < 2; ++i) std::this_thread::sleep_for(2ms);
  // The race logs every candidate that failed; wait for the tunnel's.
  auto tunnel_failed = std::make_shared<std::atomic<bool>>(false);
  // The sink is installed before the clock moves so the tunnel's failure event cannot be missed.
  // It is cleared after the wait so later log events do not reach this lambda.
  log::set_sink([tunnel_failed](const log::Event& e) {
    for (const auto& f : e.fields) {
      if (e.message == "候选不通" && f.value == "Cloudflare 隧道") *tunnel_failed = true;
    }
  });
  clock->advance(1s);   // the tunnel probe starts and is refused
  for (int i = 0; i < 2500 && !*tunnel_failed; ++i) std::this_thread::sleep_for(2ms);
  log::set_sink({});
  EXPECT_TRUE(*tunnel_failed);
  clock->advance(39s);  // the overall deadline
  auto r = rt::block_on(runtime.executor(), task.join());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r.value()->ok());
  auto lines = lines_of(r.value()->error().message());
  ASSERT_EQ(lines.size(), 3u) << r.value()->error().message();
  EXPECT_EQ(lines[0], "连不上发送方:");
  EXPECT_EQ(lines[1].rfind("  Cloudflare 隧道 — 连不上", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "  选路 — 超时");
}

// The cell starts at generation 0 with a route to port 1. `reselect_route(cell, 0, …)` runs a new
// selection, stores the result and raises the generation to 1. It also writes the new route kind
// into the progress state.
TEST_F(RouteTest, ReselectionThroughTheSessionHandshake) {
  auto keys = share_keys();
  StandinSender sender(keys, kManifest);
  LongCode code;
  code.lan = {v4("127.0.0.1", sender.port())};
  code.keys = keys;
  auto first = std::make_shared<ActiveRoute>();
  first->base_url = "http://127.0.0.1:1";
  first->label = "old";
  auto cell = std::make_shared<RouteCell>(runtime.executor(), code, test_clients(), rid, first);
  auto progress = event::ProgressState::create();

  auto r = testsupport::run_task(runtime, reselect_route(cell, 0, progress));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->label, "局域网 127.0.0.1:" + std::to_string(sender.port()));
  EXPECT_EQ(cell->generation(), 1u);
  // The cell holds the same route object that re-selection returned.
  EXPECT_EQ(cell->current().first, *r);
  EXPECT_EQ(progress->route_info().kind, net::RouteKind::lan);
  EXPECT_EQ(sender.count("session"), 1);
  EXPECT_EQ(sender.requests("session")[0].header("x-brimlock-receiver"), hex::encode(rid));

  // A worker that saw generation 0 finds the route already replaced.
  auto again = testsupport::run_task(runtime, reselect_route(cell, 0, progress));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(cell->generation(), 1u);
  EXPECT_EQ(sender.count("session"), 1);
}

// The code has no addresses, so the only candidate comes from the multicast responder, which
// announces the sender's port. The ScopedTask stops the responder when the test ends.
TEST_F(RouteTest, ReselectionThroughAMulticastFindOnly) {
  auto keys = share_keys();
  StandinSender sender(keys, kManifest);
  auto responder = mcast::start_mcast_responder(runtime.executor(), keys, sender.port());
  ASSERT_TRUE(responder.has_value());
  rt::ScopedTask<void> stop_responder(std::move(*responder));

  LongCode code;  // no published address at all
  code.keys = keys;
  auto r = select(code);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_NE(r->label.find("(组播找到)"), std::string::npos) << r->label;
  EXPECT_NE(r->label.find(":" + std::to_string(sender.port())), std::string::npos) << r->label;
  EXPECT_EQ(sender.count("session"), 1);

  // A find whose URL equals a published candidate is not probed twice.
  LongCode published;
  published.keys = keys;
  published.lan = {v4("127.0.0.1", sender.port())};
  StandinSender& s = sender;
  s.set_hook([](auto& route, int, auto&) -> std::optional<HookReply> {
    if (route == "session") return HookReply::status(404);
    return std::nullopt;
  });
  auto r2 = select(published);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(sender.count("session"), 2) << r2.error().message();
}

// ---------------------------------------------------------------------------
// Manifest fetch

namespace {

// `retries` holds the text of each Retrying event. `generation` is the cell's generation after the
// fetch, which counts the re-selections the fetch made.
struct FetchResult {
  Result<manifest::Manifest> manifest;
  std::vector<std::string> retries;
  std::uint64_t generation;
};

}  // namespace

// The first route comes from a real selection, costing one session request, and the cell starts at
// generation 0. After the fetch returns, no more events are sent. The drain loop stops at the
// first empty `try_recv`, and every event must be a Retrying tagged with seq 42.
struct FetchTest : RouteTest {
  FetchResult fetch(StandinSender& sender) {
    LongCode code;
    code.lan = {v4("127.0.0.1", sender.port())};
    code.keys = sender.keys();
    auto clients = test_clients();
    auto first = select(code);
    EXPECT_TRUE(first.ok());
    auto cell = std::make_shared<RouteCell>(runtime.executor(), code, clients, rid,
                                            std::make_shared<ActiveRoute>(std::move(first).value()));
    auto progress = event::ProgressState::create();
    auto [tx, rx] = event_channel(runtime.executor());
    auto m = testsupport::run_task(runtime, fetch_manifest(cell, progress, tx, 42));
    tx.close();
    std::vector<std::string> retries;
    while (auto ev = rx.try_recv()) {
      auto* r = std::get_if<recv_event::Retrying>(&*ev);
      EXPECT_NE(r, nullptr);
      if (r) {
        EXPECT_EQ(r->recv_seq, 42u);
        retries.push_back(r->text);
      }
    }
    return {std::move(m), std::move(retries), cell->generation()};
  }
};

// The first manifest request gets a 503. This produces one Retrying event and one re-selection,
// which is the second session request and generation 1. The second manifest request then succeeds.
TEST_F(FetchTest, FailsOnceThenWorks) {
  StandinSender sender(share_keys(), kManifest);
  sender.set_hook([](auto& route, int nth, auto&) -> std::optional<HookReply> {
    if (route == "manifest" && nth == 1) return HookReply::status(503);
    return std::nullopt;
  });
  auto f = fetch(sender);
  ASSERT_TRUE(f.manifest.ok()) << f.manifest.error().message();
  EXPECT_EQ(f.manifest->files.size(), 1u);
  EXPECT_EQ(f.manifest->files[0].name, "a.txt");
  EXPECT_EQ(f.retries,
            std::vector<std::string>{"取文件清单失败 (发送端返回 503 Service Unavailable), 正在重试..."});
  EXPECT_EQ(f.generation, 1u) << "one re-selection";
  EXPECT_EQ(sender.count("session"), 2);
}

// Each case replaces only the manifest reply, and none of them may be retried. From
// ShortBodyFourTimes, a declared length of L expects L+16 bytes. So with length 0, 17 bytes is one
// too many, while 16 bytes passes the length check and fails authentication of chunk 0. The value
// 1073741825 is one byte over 1 GiB.
TEST_F(FetchTest, FinalFailuresAreNotRetried) {
  struct Case {
    const char* what;
    std::function<std::optional<HookReply>(const StandinSender&, const testsupport::HttpRequestSeen&)> hook;
    std::string want;
  };
  // A sealed body of the real manifest is needed for two of the cases; the
  // stand-in's own answer is taken and then altered.
  const std::string len_header = "x-brimlock-len: ";
  const std::vector<Case> cases = {
      {"length above 1 GiB",
       [](auto&, auto&) { return HookReply::status(200, std::string(16, 'x'), "x-brimlock-len: 1073741825\r\n"); },
       "取文件清单失败: 清单长度不合法"},
      {"length missing", [](auto&, auto&) { return HookReply::status(200, std::string(16, 'x')); },
       "取文件清单失败: 清单长度不合法"},
      {"length with a minus",
       [](auto&, auto&) { return HookReply::status(200, std::string(16, 'x'), "x-brimlock-len: -1\r\n"); },
       "取文件清单失败: 清单长度不合法"},
      {"body longer than announced",
       [](auto&, auto&) { return HookReply::status(200, std::string(17, 'x'), "x-brimlock-len: 0\r\n"); },
       "取文件清单失败: 清单比声明的长"},
      {"tampered chunk",
       [](auto&, auto&) { return HookReply::status(200, std::string(16, 'x'), "x-brimlock-len: 0\r\n"); },
       "取文件清单失败: 第 0 块校验失败: 内容被篡改或密钥不匹配"},
  };
  // Each case gets a fresh sender so the manifest request count starts at zero.
  for (const auto& c : cases) {
    StandinSender sender(share_keys(), kManifest);
    // The hook captures the case and the sender by reference. Both outlive every request the
    // sender serves within this iteration.
    sender.set_hook([&](auto& route, int, auto& req) -> std::optional<HookReply> {
      if (route == "manifest") return c.hook(sender, req);
      return std::nullopt;
    });
    auto f = fetch(sender);
    ASSERT_FALSE(f.manifest.ok()) << c.what;
    EXPECT_EQ(f.manifest.error().message(), c.want) << c.what;
    EXPECT_TRUE(f.retries.empty()) << c.what;
    EXPECT_EQ(sender.count("manifest"), 1) << c.what;
  }
}

// A version 2 manifest fails validation after a successful fetch. That error is final and is not
// retried.
TEST_F(FetchTest, InvalidManifestEndsWithItsOwnError) {
  StandinSender sender(share_keys(), R"({"version":2,"total":0,"files":[]})");
  auto f = fetch(sender);
  ASSERT_FALSE(f.manifest.ok());
  EXPECT_EQ(f.manifest.error().message(), "文件清单版本 (2) 不认识, 请双方升级到同一版本");
  EXPECT_TRUE(f.retries.empty());
}

// Announcing 100 bytes means 116 sealed bytes are expected, and 115 arrive. Each short body is
// retried after a re-selection, up to four fetches. That gives three Retrying events and
// generation 3. The fourth failure ends the fetch with no retry text.
TEST_F(FetchTest, ShortBodyFourTimes) {
  StandinSender sender(share_keys(), kManifest);
  sender.set_hook([](auto& route, int, auto&) -> std::optional<HookReply> {
    // Announces 100 bytes of JSON (116 sealed) and sends one byte less.
    if (route == "manifest") return HookReply::status(200, std::string(115, 'x'), "x-brimlock-len: 100\r\n");
    return std::nullopt;
  });
  auto f = fetch(sender);
  ASSERT_FALSE(f.manifest.ok());
  EXPECT_EQ(f.manifest.error().message(), "取文件清单失败: 取清单时连接中断");
  EXPECT_EQ(f.retries.size(), 3u);
  for (const auto& r : f.retries) EXPECT_EQ(r, "取文件清单失败 (取清单时连接中断), 正在重试...");
  EXPECT_EQ(f.generation, 3u);
  EXPECT_EQ(sender.count("manifest"), 4);
}

// The manifest connection is closed every time. The first session belongs to the initial
// selection, and the re-selection's session gets a 404. So one Retrying event is sent, and the
// fetch ends with the selection's listing error.
TEST_F(FetchTest, FailedReselectionEndsTheFetch) {
  StandinSender sender(share_keys(), kManifest);
  sender.set_hook([](auto& route, int nth, auto&) -> std::optional<HookReply> {
    if (route == "manifest") return HookReply::close_now();
    if (route == "session" && nth > 1) return HookReply::status(404);
    return std::nullopt;
  });
  auto f = fetch(sender);
  ASSERT_FALSE(f.manifest.ok());
  EXPECT_EQ(lines_of(f.manifest.error().message())[0], "连不上发送方:");
  EXPECT_EQ(f.retries.size(), 1u);
}

// ---------------------------------------------------------------------------
// Short code: lookup and PAKE against a scripted pairing service and sender

namespace {

// A pairing service that answers every lookup with one scripted reply.
struct ScriptedPairing {
  // Members initialise in declaration order: `lookups`, then `server`, then `env`. The counter
  // exists before the server can accept connections, and the variable is pointed at the server
  // only once the server is built. On destruction, the variable is restored before the server goes
  // away. A failed write ends that connection.
  explicit ScriptedPairing(std::function<std::string(const testsupport::HttpRequestSeen&)> answer)
      : server([answer, this](testsupport::ServerConn& c) {
          while (auto req = c.read_request()) {
            ++lookups;
            if (!c.write(answer(*req))) return;
          }
        }),
        env("BRIMLOCK_PAIR_URL") {
    env.set(server.url().c_str());
  }
  std::atomic<int> lookups{0};
  testsupport::ScriptedServer server;
  EnvGuard env;
};

// Builds a lookup answer with keys in a fixed order. `tunnel` is written as JSON null when absent.
std::string record(const std::string& pair_hex, std::uint16_t port, const std::vector<std::string>& lan,
                   const std::vector<std::string>& v6, std::optional<std::string> tunnel = std::nullopt) {
  json::Ordered j;
  j["pair_id"] = pair_hex;
  j["port"] = port;
  j["lan"] = lan;
  j["v6"] = v6;
  if (tunnel) j["tunnel"] = *tunnel; else j["tunnel"] = nullptr;
  return json::dump_compact(j);
}

// Fills all 16 bytes with `b`.
crypto::Id16 pair_id_of(std::uint8_t b) {
  crypto::Id16 id{};
  id.fill(b);
  return id;
}

}  // namespace

// `save_dir` feeds the receiver id, as ProbesThenCpace checks.
struct ShortCodeTest : RouteTest {
  std::filesystem::path save_dir = "/tmp/收件";
  Result<ShortConnection> connect(const std::string& channel, const std::string& secret) {
    return testsupport::run_task(runtime, connect_short_code(pair::ShortCode{channel, secret}, save_dir));
  }
};

// Each case gets a fresh scripted service and must cause exactly one lookup. A 201 is an error
// even with a valid record. A pair id with upper-case hex or missing two characters is refused.
// Addresses with a port, non-addresses and a zoned IPv6 address are all dropped, as is a tunnel
// host with capitals, which leaves nothing to probe.
TEST_F(ShortCodeTest, LookupStatusesAndRecords) {
  const std::string good_pair = hex::encode(pair_id_of(3));
  struct Case {
    const char* what;
    std::string reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"404", testsupport::reply(404), "短码不存在、已过期或已释放，请核对短码或让发送方重新提供"},
      {"429", testsupport::reply(429), "短码查询过于频繁，请稍后再试"},
      {"503", testsupport::reply(503), "短码服务暂不可用，请稍后再试"},
      {"500", testsupport::reply(500), "短码服务返回状态 500"},
      {"201", testsupport::reply(201, record(good_pair, 1, {}, {})), "短码服务返回状态 201"},
      {"not json", testsupport::reply(200, "nope"), "短码信息格式异常: "},
      {"missing lan", testsupport::reply(200, R"({"pair_id":")" + good_pair + R"(","port":1,"v6":[]})"),
       "短码信息格式异常: missing field `lan`"},
      {"port 0", testsupport::reply(200, record(good_pair, 0, {"127.0.0.1"}, {})), "短码信息缺少有效端口"},
      {"upper-case pair id",
       testsupport::reply(200, record("AB" + good_pair.substr(2), 1, {"127.0.0.1"}, {})),
       "短码信息里的 pair_id 不合法"},
      {"short pair id", testsupport::reply(200, record(good_pair.substr(2), 1, {"127.0.0.1"}, {})),
       "短码信息里的 pair_id 不合法"},
      {"no usable address", testsupport::reply(200, record(good_pair, 1, {"127.0.0.1:53000", "x"}, {"::1%lo"})),
       "短码里没有可用地址 (发送方可能未在局域网且没有公网链接)"},
      {"tunnel host not a DNS name", testsupport::reply(200, record(good_pair, 1, {}, {}, "Bad.Example.com")),
       "短码里没有可用地址 (发送方可能未在局域网且没有公网链接)"},
  };
  for (const auto& c : cases) {
    ScriptedPairing pairing([&](auto&) { return c.reply; });
    auto r = connect("1234", "5678");
    ASSERT_FALSE(r.ok()) << c.what;
    // An expected text ending in a space is a prefix, since the rest comes from the JSON parser.
    if (c.want.back() == ' ') {
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << c.what << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.what;
    }
    EXPECT_EQ(pairing.lookups.load(), 1) << c.what;
  }

  // A malformed channel is refused without asking the service.
  for (std::string channel : std::vector<std::string>{"12a4", "123", "12345"}) {
    ScriptedPairing pairing([&](auto&) { return testsupport::reply(404); });
    auto r = connect(channel, "5678");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "短码频道号不合法");
    EXPECT_EQ(pairing.lookups.load(), 0);
  }

  // The service cannot be reached.
  {
    // The guard restores the service URL that the earlier loops left in place, once this block
    // ends.
    EnvGuard env("BRIMLOCK_PAIR_URL");
    env.set(("http://127.0.0.1:" + std::to_string(testsupport::refused_port())).c_str());
    auto r = connect("1234", "5678");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("连接短码服务失败: 连不上", 0), 0u) << r.error().message();
  }
}

// The lookup answer is read with the create answer's limit: one longer is
// refused before it is parsed, and however long the service makes it, the
// receiver holds no more of it than the limit.
TEST_F(ShortCodeTest, LookupAnswerPastTheLimitIsRefused) {
  // Trailing spaces are valid JSON whitespace. The answer at exactly the limit therefore parses,
  // and one byte more is refused. The padding assumes the record is no longer than the limit.
  const std::string good = record(hex::encode(pair_id_of(3)), 53000, {"10.0.0.1"}, {});
  for (const std::size_t size : {pair::kMaxAnswerBytes, pair::kMaxAnswerBytes + 1}) {
    const std::string padded = good + std::string(size - good.size(), ' ');
    ScriptedPairing pairing([&](auto&) { return testsupport::reply(200, padded); });
    auto r = testsupport::run_task(runtime, lookup_channel("1234"));
    if (size == pair::kMaxAnswerBytes) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->lan.size(), 1u);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "读取短码信息失败: response body too large");
    }
  }

  // 8 MiB of one record's address list, streamed by the service.
  const std::string head = R"({"pair_id":"x","port":1,"v6":[],"lan":[0)";
  std::string piece;
  while (piece.size() < 64 * 1024) piece += ",0";
  const std::size_t pieces = (8u << 20) / piece.size();
  testsupport::ScriptedServer service([&](testsupport::ServerConn& c) {
    if (!c.read_request()) return;
    const std::size_t length = head.size() + pieces * piece.size() + 2;
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head)) return;
    for (std::size_t i = 0; i < pieces; ++i)
      if (!c.write(piece)) return;
    c.write("]}");
  });
  EnvGuard env("BRIMLOCK_PAIR_URL");
  env.set(service.url().c_str());
  // The peak is measured from here (writing 5 to clear_refs resets VmHWM).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const auto start_kib = testkit::proc_status_kib(0, "VmHWM");
  auto r = testsupport::run_task(runtime, lookup_channel("1234"));
  const auto peak_kib = testkit::proc_status_kib(0, "VmHWM");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "读取短码信息失败: response body too large");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_LOG_(INFO) << "peak grew by " << (peak_kib - start_kib) / 1024 << " MiB, not judged under a sanitizer";
#else
  ASSERT_GT(start_kib, 0u) << "VmHWM not readable";
  // The growth must stay below 8 MiB, the size of the streamed list. This shows the body was never
  // held whole.
  EXPECT_LT(peak_kib - start_kib, 8u * 1024) << "the lookup raised the peak from " << start_kib / 1024 << " to "
                                             << peak_kib / 1024 << " MiB";
#endif
}

// The first eight lan entries are taken before parsing: .1, the two bad ones, then .4 to .8.
// Dropping the two bad ones leaves six, from .1 to .8. The six IPv6 entries are cut to the first
// four. Every kept address gets the record's port 53000.
TEST_F(ShortCodeTest, LookupKeepsTheFirstEightAndFourAddresses) {
  std::vector<std::string> lan;
  for (int i = 1; i <= 10; ++i) lan.push_back("10.0.0." + std::to_string(i));
  lan[1] = "10.0.0.2:53000";  // a text with a port does not parse
  lan[2] = "010.0.0.3";       // nor one with a leading zero
  std::vector<std::string> v6;
  for (int i = 1; i <= 6; ++i) v6.push_back("2a01:4f8::" + std::to_string(i));
  ScriptedPairing pairing([&](auto&) {
    return testsupport::reply(200, record(hex::encode(pair_id_of(3)), 53000, lan, v6, "quiet-sun.example.com"));
  });
  auto r = testsupport::run_task(runtime, lookup_channel("1234"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->lan.size(), 6u);
  EXPECT_EQ(r->lan.front().to_string(), "10.0.0.1:53000");
  EXPECT_EQ(r->lan.back().to_string(), "10.0.0.8:53000");
  ASSERT_EQ(r->v6.size(), 4u);
  EXPECT_EQ(r->v6.back().to_string(), "[2a01:4f8::4]:53000");
  EXPECT_EQ(r->tunnel, std::optional<std::string>("quiet-sun.example.com"));
  EXPECT_EQ(r->pair_id, pair_id_of(3));
  auto seen = pairing.lookups.load();
  EXPECT_EQ(seen, 1);
}

// The lookup answer names only `sender`. The expected trace is a ping probe, then a PAKE start
// with a 32-byte body and a finish with a 48-byte body. The receiver id sent in the headers is
// derived from the pair id, the device name and `save_dir`.
TEST_F(ShortCodeTest, ProbesThenCpace) {
  auto keys = share_keys();
  StandinSender sender(keys, kManifest);
  sender.arm_short_code(pair_id_of(3), "5678");
  StandinSender other(keys, kManifest);  // not armed: ping answers 404
  ScriptedPairing pairing([&](auto&) {
    return testsupport::reply(200, record(hex::encode(pair_id_of(3)), sender.port(), {"127.0.0.1"}, {}));
  });
  auto r = connect("1234", "5678");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->route->label, "局域网 127.0.0.1:" + std::to_string(sender.port()));
  EXPECT_EQ(r->route->info.kind, net::RouteKind::lan);
  EXPECT_EQ(r->long_code.lan.size(), 1u);
  EXPECT_FALSE(r->long_code.tunnel.has_value());
  // The long code carries the reconnect secret, not the share's keys.
  EXPECT_EQ(r->long_code.keys.share_id, keys.share_id);
  EXPECT_EQ(r->long_code.keys.seed.array(), (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(r->receiver_id, receiver_id(pair_id_of(3), host::device_name(), save_dir));
  auto start = sender.requests("pake/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].header("x-brimlock-receiver"), hex::encode(r->receiver_id));
  EXPECT_EQ(start[0].header("x-brimlock-host"), wire::encode_host_header(host::device_name()));
  EXPECT_EQ(start[0].body.size(), 32u);
  EXPECT_EQ(sender.requests("pake/finish").at(0).body.size(), 48u);

  // Reconnecting with the long code's reconnect secret works on the same sender.
  auto again = select(r->long_code);
  ASSERT_TRUE(again.ok()) << again.error().message();
}

// Each wrong secret lowers the remaining count: 2, then 1. The third try uses up the code, and a
// fourth attempt reports it as already used up.
TEST_F(ShortCodeTest, WrongCodesCountDownAndBurn) {
  StandinSender sender(share_keys(), kManifest);
  sender.arm_short_code(pair_id_of(3), "5678");
  ScriptedPairing pairing([&](auto&) {
    return testsupport::reply(200, record(hex::encode(pair_id_of(3)), sender.port(), {"127.0.0.1"}, {}));
  });
  const std::vector<std::string> want = {
      "短码不对，请核对后重试（还剩 2 次机会）",
      "短码不对，请核对后重试（还剩 1 次机会）",
      "短码不对，已达 3 次试错上限并作废，请让发送方提供新的短码",
      "短码已失效（连续输错 3 次已作废），请让发送方提供新的短码",
  };
  for (const auto& w : want) {
    auto r = connect("1234", "0000");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), w);
  }
}

// Each case overrides one route on a fresh armed sender, and the other routes behave normally. The
// lengths show a PAKE start answer must be 48 bytes and a finish answer 64 bytes. A 403 adds the
// remaining count only when the body is JSON with `remaining`.
TEST_F(ShortCodeTest, SenderRepliesWordedForTheUser) {
  struct Case {
    const char* route;
    HookReply reply;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ping", HookReply::status(410), "短码已失效（连续输错 3 次已作废），请让发送方提供新的短码"},
      {"pake/start", HookReply::status(404), "短码已过期或发送方已刷新/结束分享"},
      {"pake/start", HookReply::status(410), "短码已失效（连续输错 3 次已作废），请让发送方提供新的短码"},
      {"pake/start", HookReply::status(500), "发送端拒绝握手 (HTTP 500)"},
      {"pake/start", HookReply::status(200, std::string(47, 'x')), "PAKE 握手异常: 消息长度不对"},
      {"pake/start", HookReply::status(200, std::string(48, '\0')), "PAKE 握手异常: 无效的群元素"},
      {"pake/start", HookReply::close_now(), "PAKE 握手失败: "},
      {"pake/finish", HookReply::status(403), "短码不对，请核对后重试"},
      {"pake/finish", HookReply::status(403, "not json"), "短码不对，请核对后重试"},
      {"pake/finish", HookReply::status(403, R"({"remaining":2})"), "短码不对，请核对后重试（还剩 2 次机会）"},
      {"pake/finish", HookReply::status(404), "短码已过期或发送方已释放"},
      {"pake/finish", HookReply::status(409, R"({"hostname":"别人的电脑","ip":"10.0.0.9"})"),
       "配对码正确，但正在被其他设备使用（主机名：别人的电脑，IP：10.0.0.9）"},
      {"pake/finish", HookReply::status(409), "配对码正确，但正在被其他设备使用"},
      {"pake/finish", HookReply::status(410), "短码已失效（连续输错 3 次已作废），请让发送方提供新的短码"},
      {"pake/finish", HookReply::status(418), "发送端拒绝确认 (HTTP 418)"},
      {"pake/finish", HookReply::status(200, std::string(64, 'x')), "发送端身份校验失败: 确认值不匹配"},
      {"pake/finish", HookReply::status(200, std::string(63, 'x')), "发送端身份校验失败: 消息长度不对"},
      {"pake/finish", HookReply::close_now(), "PAKE 确认失败: "},
  };
  for (const auto& c : cases) {
    StandinSender sender(share_keys(), kManifest);
    sender.arm_short_code(pair_id_of(3), "5678");
    sender.set_hook([&](auto& route, int, auto&) -> std::optional<HookReply> {
      if (route == c.route) return c.reply;
      return std::nullopt;
    });
    ScriptedPairing pairing([&](auto&) {
      return testsupport::reply(200, record(hex::encode(pair_id_of(3)), sender.port(), {"127.0.0.1"}, {}));
    });
    auto r = connect("1234", "5678");
    ASSERT_FALSE(r.ok()) << c.route << " " << c.want;
    // Texts ending in a space are prefixes, since a closed connection appends the client's error.
    if (c.want.back() == ' ') {
      EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.route;
    }
  }
}

TEST_F(ShortCodeTest, NoWinnerListsEveryCandidate) {
  StandinSender a(share_keys(), kManifest);  // not armed: 404
  // A record has one port for all its addresses: the IPv6 sender shares it.
  StandinOptions v6;
  v6.bind_ip = "::1";
  v6.port = a.port();
  StandinSender c(share_keys(), kManifest, v6);
  c.set_hook([](auto&, int, auto&) { return HookReply::status(502); });
  ScriptedPairing pairing([&](auto&) {
    return testsupport::reply(200, record(hex::encode(pair_id_of(3)), a.port(), {"127.0.0.1", "127.0.0.2"}, {"::1"}));
  });
  auto r = connect("1234", "5678");
  ASSERT_FALSE(r.ok());
  auto lines = lines_of(r.error().message());
  ASSERT_EQ(lines.size(), 5u) << r.error().message();
  EXPECT_EQ(lines[0], "连不上发送方:");
  std::set<std::string> mid(lines.begin() + 1, lines.begin() + 4);
  const std::string port = std::to_string(a.port());
  EXPECT_TRUE(mid.count("  局域网 127.0.0.1:" + port + " — 短码已过期或发送方已刷新/结束分享")) << r.error().message();
  EXPECT_TRUE(mid.count("  IPv6 [::1]:" + port + " — 发送端返回 502 Bad Gateway")) << r.error().message();
  bool refused = false;
  for (const auto& l : mid) refused |= l.rfind("  局域网 127.0.0.2:" + port + " — 连不上", 0) == 0;
  EXPECT_TRUE(refused) << r.error().message();
  EXPECT_EQ(lines[4], "  (发送方没有公网链接，只能同一局域网传输)");
}

// In tunnel-only mode, a record without a tunnel host leaves nothing to probe, so the sender is
// never pinged.
TEST_F(ShortCodeTest, OnlyTunnelWithoutTunnelHost) {
  EnvGuard env("BRIMLOCK_ONLY_TUNNEL");
  env.set("1");
  StandinSender sender(share_keys(), kManifest);
  sender.arm_short_code(pair_id_of(3), "5678");
  ScriptedPairing pairing([&](auto&) {
    return testsupport::reply(200, record(hex::encode(pair_id_of(3)), sender.port(), {"127.0.0.1"}, {}));
  });
  auto r = connect("1234", "5678");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "短码里没有可用地址 (发送方可能未在局域网且没有公网链接)");
  EXPECT_EQ(sender.count("ping"), 0);
}

// A ping answered with 410 ends probing at once with the used-up wording, while the ::1 candidate
// is still hanging. No PAKE start follows.
TEST_F(ShortCodeTest, BurnedCodeEndsProbingAtOnce) {
  StandinSender burned(share_keys(), kManifest);
  burned.set_hook([](auto& route, int, auto&) -> std::optional<HookReply> {
    if (route == "ping") return HookReply::status(410);
    return std::nullopt;
  });
  StandinOptions v6;
  v6.bind_ip = "::1";
  v6.port = burned.port();
  StandinSender hanging(share_keys(), kManifest, v6);
  hanging.set_hook([](auto&, int, auto&) { return HookReply::hang_up(); });
  ScriptedPairing pairing([&](auto&) {
    return testsupport::reply(200, record(hex::encode(pair_id_of(3)), burned.port(), {"127.0.0.1"}, {"::1"}));
  });
  auto r = connect("1234", "5678");
  ASSERT_FALSE(r.ok());
  // Not a listing of candidates: the hanging one was not waited for.
  EXPECT_EQ(r.error().message(), "短码已失效（连续输错 3 次已作废），请让发送方提供新的短码");
  EXPECT_EQ(burned.count("pake/start"), 0);
}
