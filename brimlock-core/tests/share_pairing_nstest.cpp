// Short-code pairing, the session handshake and admission against a running
// share, driven by a client built from the core's own crypto.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "brimlock/wire.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/log.hpp"
#include "brimlock/host.hpp"
#include "brimlock/mcast.hpp"
#include "brimlock/random.hpp"
#include "brimlock/serve.hpp"
#include "share_fixture.hpp"

using namespace brimlock;
using namespace brimlock::testkit;
using namespace std::chrono_literals;

namespace {

std::string notice_text(const serve::ShareNotice& n) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, serve::WrongCode>) return "WrongCode" + std::to_string(v.remaining);
        if constexpr (std::is_same_v<T, serve::Burned>) return "Burned";
        if constexpr (std::is_same_v<T, serve::Busy>) return "Busy " + v.hostname + " " + v.ip.to_string();
        if constexpr (std::is_same_v<T, serve::Released>) return "Released";
      },
      n);
}

std::vector<std::string> texts(const std::vector<serve::ShareNotice>& ns) {
  std::vector<std::string> out;
  for (auto& n : ns) out.push_back(notice_text(n));
  return out;
}

class SharePairing : public ShareFixture {
 protected:
  void SetUp() override {
    make_files({10, 70000});
    start();
    arm();
  }
  // The share started again, armed, in the slot of a loopback listener
  // (where a tunnel's requests arrive); local_ keeps the listener.
  void restart_behind_loopback() {
    auto bound = serve::bind_local_server(runtime());
    ASSERT_TRUE(bound.ok());
    local_ = std::move(bound).value();
    share.reset();
    start(local_->slot);
    arm();
  }
  std::optional<serve::LocalServer> local_;
};

}  // namespace

TEST_F(SharePairing, AttemptMachine) {
  // S: start with the right code, W: start with a wrong code, B: start with
  // an invalid CPace message, F: finish the latest start, U: finish with an
  // unknown nonce, L: finish body of 47 bytes, P: ping, O: ping another id.
  struct Step {
    char op;
    unsigned status;
    int remaining = -1;
    std::vector<std::string> notices = {};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"three wrong codes burn",
       {{'P', 204}, {'W', 200}, {'F', 403, 2, {"WrongCode2"}}, {'W', 200}, {'F', 403, 1, {"WrongCode1"}},
        {'W', 200}, {'F', 403, 0, {"Burned"}}, {'P', 410}, {'S', 410}, {'O', 404}}},
      {"invalid starts cost attempts and burn",
       {{'B', 400}, {'B', 400}, {'B', 410, -1, {"Burned"}}, {'P', 410}}},
      {"a right code gives the attempts back",
       {{'W', 200}, {'F', 403, 2, {"WrongCode2"}}, {'S', 200}, {'F', 200}, {'W', 200}, {'F', 403, 2, {"WrongCode2"}}}},
      {"a start with none left burns", {{'S', 200}, {'S', 200}, {'S', 200}, {'S', 410, -1, {"Burned"}}, {'P', 410}}},
      {"an unknown nonce is 404 and not given back",
       {{'S', 200}, {'U', 404}, {'W', 200}, {'F', 403, 1, {"WrongCode1"}}}},
      {"finishing after the burn is 410", {{'S', 200}, {'B', 400}, {'B', 410, -1, {"Burned"}}, {'F', 410}}},
      {"a finish body of the wrong length is 400", {{'S', 200}, {'L', 400}, {'F', 200}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    share.reset();
    start();
    pair_id = random_array<16>();
    arm();
    auto cl = client(random_array<16>());
    std::deque<ShareClient::Started> starts;
    Id16 other = random_array<16>();
    int n = 0;
    for (auto& s : c.steps) {
      SCOPED_TRACE(std::string("step ") + std::to_string(n++) + " " + s.op);
      HttpReply r;
      switch (s.op) {
        case 'S':
        case 'W': {
          auto st = cl.pake_start(pair_id, s.op == 'S' ? code : "0000");
          r = st.reply;
          if (r.status == 200) {
            EXPECT_EQ(r.body.size(), 48u);
            starts.push_back(std::move(st));
          }
          break;
        }
        case 'B':
          r = cl.pake_start_raw(pair_id, std::string(32, '\0'));
          break;
        case 'F': {
          ASSERT_FALSE(starts.empty());
          auto f = cl.pake_finish(pair_id, starts.back());
          starts.pop_back();
          r = f.reply;
          if (r.status == 200) {
            EXPECT_EQ(r.body.size(), 64u);
            EXPECT_TRUE(f.outcome.has_value()) << "the sender's confirmation opens";
          }
          break;
        }
        case 'U':
          r = cl.pake_finish_raw(pair_id, std::string(48, 'x'));
          break;
        case 'L':
          r = cl.pake_finish_raw(pair_id, std::string(47, 'x'));
          break;
        case 'P':
          r = cl.ping(pair_id);
          break;
        case 'O':
          r = cl.ping(other);
          break;
      }
      EXPECT_EQ(r.status, s.status);
      if (s.remaining >= 0) {
        EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
        auto rem = wire::parse_rem(r.body);
        ASSERT_TRUE(rem.ok()) << r.body;
        EXPECT_EQ(rem->remaining, s.remaining);
        EXPECT_EQ(r.body, "{\"remaining\":" + std::to_string(s.remaining) + "}");
      } else if (r.status != 200) {
        EXPECT_EQ(r.body, "") << "refusals have empty bodies";
      }
      EXPECT_EQ(r.header("cache-control"), "no-store");
      EXPECT_EQ(texts(notices()), s.notices);
    }
  }
}

TEST_F(SharePairing, PendingExchangesAreEvictedAndPruned) {
  auto cl = client(random_array<16>());
  // Three starts use every attempt; a right finish gives them back.
  std::vector<ShareClient::Started> st;
  for (int i = 0; i < 3; ++i) {
    st.push_back(cl.pake_start(pair_id, code));
    ASSERT_EQ(st.back().reply.status, 200u);
    clock->advance(1s);
  }
  ASSERT_EQ(cl.pake_finish(pair_id, st[0]).reply.status, 200u);
  // Pending now: 1, 2. Add 3 and 4 (four pending), then a fifth evicts 1, the oldest.
  for (int i = 0; i < 3; ++i) {
    st.push_back(cl.pake_start(pair_id, code));
    ASSERT_EQ(st.back().reply.status, 200u);
    clock->advance(1s);
  }
  EXPECT_EQ(cl.pake_finish(pair_id, st[1]).reply.status, 404u) << "evicted";
  EXPECT_EQ(cl.pake_finish(pair_id, st[2]).reply.status, 200u);

  // An exchange left for 30 seconds is dropped at the next start.
  auto old = cl.pake_start(pair_id, code);
  ASSERT_EQ(old.reply.status, 200u);
  clock->advance(30s);
  auto fresh = cl.pake_start(pair_id, code);
  ASSERT_EQ(fresh.reply.status, 200u);
  EXPECT_EQ(cl.pake_finish(pair_id, old).reply.status, 404u);
  EXPECT_EQ(cl.pake_finish(pair_id, fresh).reply.status, 200u);
}

TEST_F(SharePairing, OneReceiverPerShare) {
  auto a = client(random_array<16>(), "甲的电脑");
  ASSERT_EQ(a.pair(pair_id, code).reply.status, 200u);
  EXPECT_TRUE(share->receiver_admitted());
  EXPECT_TRUE(notices().empty());

  // Another device from another address: the refusal names the receiver
  // being served, the notice to the sender the one that tried.
  auto b = client(random_array<16>(), "乙");
  b.http().bind_source("127.0.0.2");
  auto r = b.pair(pair_id, code);
  EXPECT_EQ(r.reply.status, 409u);
  EXPECT_EQ(r.reply.body, R"({"hostname":"甲的电脑","ip":"127.0.0.1"})");
  EXPECT_EQ(r.reply.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(texts(notices()), std::vector<std::string>{"Busy 乙 127.0.0.2"});
  // The attempt came back: a wrong code now leaves 2, not 1.
  auto w = b.pake_start(pair_id, "9999");
  EXPECT_EQ(b.pake_finish(pair_id, w).reply.body, R"({"remaining":2})");
  notices();

  // The long code is refused to the other receiver too, with the same payload.
  auto s = b.session(share->keys());
  EXPECT_EQ(s.status, 409u);
  EXPECT_EQ(s.body, R"({"hostname":"甲的电脑","ip":"127.0.0.1"})");
  EXPECT_EQ(texts(notices()), std::vector<std::string>{"Busy 乙 127.0.0.2"});
  // The admitted receiver may pair again: the code stays active.
  EXPECT_EQ(a.pair(pair_id, code).reply.status, 200u);
  EXPECT_EQ(a.ping(pair_id).status, 204u);
}

TEST_F(SharePairing, SessionRouteWithLongCodeAndReconnectSecret) {
  // Long code: the share's current keys.
  auto a = client(random_array<16>());
  auto r = a.session(share->keys());
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.size(), 80u);
  auto m = a.fetch_manifest();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, man);

  // A short-code receiver (the same receiver id) reconnects with its secret,
  // also after the long code was refreshed.
  auto paired = a.pair(pair_id, code);
  ASSERT_TRUE(paired.outcome.has_value());
  auto secret = paired.outcome->reconnect;
  auto old_keys = share->keys();
  serve::refresh_long_code(*share);
  EXPECT_EQ(a.session(old_keys).status, 404u) << "the old prefix no longer matches";
  auto again = a.session_raw(serve::share_route_prefix(share->keys()).first,
                             std::string(reinterpret_cast<const char*>(crypto::handshake_client_start(secret).body.data()), 64));
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(a.session(share->keys()).status, 200u);

  // Another receiver id cannot use that secret: 404.
  auto other = client(random_array<16>());
  EXPECT_EQ(other.session_raw(serve::share_route_prefix(share->keys()).first,
                              std::string(reinterpret_cast<const char*>(crypto::handshake_client_start(secret).body.data()), 64))
                .status,
            404u);
  // Bad bodies: too long is 400, wrong length is a failed handshake (404).
  auto prefix = serve::share_route_prefix(share->keys()).first;
  EXPECT_EQ(a.session_raw(prefix, std::string(257, 'x')).status, 400u);
  std::mutex mu;
  std::vector<std::string> refusals;
  log::set_sink([&](const log::Event& e) {
    if (e.message != "握手被拒") return;
    std::lock_guard lock(mu);
    for (const auto& f : e.fields)
      if (f.name == "e") refusals.push_back(f.value);
  });
  EXPECT_EQ(a.session_raw(prefix, std::string(63, 'x')).status, 404u);
  log::set_sink({});
  // The refusal is logged with the error's text, not its number.
  EXPECT_EQ(refusals, std::vector<std::string>{"握手消息格式不对"});
}

TEST_F(SharePairing, HandshakeFailuresBlockOneAddressForTenMinutes) {
  ASSERT_NO_FATAL_FAILURE(restart_behind_loopback());
  const std::uint16_t port = local_->port;
  auto prefix = serve::share_route_prefix(share->keys()).first;

  ShareClient bad("127.0.0.1", port, random_array<16>());
  bad.extra_headers = {{"cf-connecting-ip", "203.0.113.7"}};
  ShareClient good("127.0.0.1", port, random_array<16>());
  good.extra_headers = {{"cf-connecting-ip", "::ffff:198.51.100.2"}};
  for (int i = 0; i < 19; ++i) EXPECT_EQ(bad.session_raw(prefix, std::string(64, 'x')).status, 404u);
  EXPECT_EQ(bad.ping(pair_id).status, 204u) << "19 failures do not block";
  EXPECT_EQ(bad.session_raw(prefix, std::string(64, 'x')).status, 404u);
  EXPECT_EQ(bad.ping(pair_id).status, 404u) << "20 failures block every request";
  EXPECT_EQ(bad.session(share->keys()).status, 404u);
  EXPECT_EQ(good.ping(pair_id).status, 204u) << "only that address";
  clock->advance(599s);
  EXPECT_EQ(bad.ping(pair_id).status, 404u);
  clock->advance(1s);
  EXPECT_EQ(bad.ping(pair_id).status, 204u) << "600 seconds after the first failure";
  EXPECT_EQ(bad.session(share->keys()).status, 200u);
}

// The table of handshake failures keeps an entry per source address only
// while its window may matter: addresses that failed once, a window apart,
// do not pile up, and a window still running survives the dropping.
TEST_F(SharePairing, FailureTableDropsWindowsThatHavePassed) {
  ASSERT_NO_FATAL_FAILURE(restart_behind_loopback());
  const std::uint16_t port = local_->port;
  auto prefix = serve::share_route_prefix(share->keys()).first;
  const auto fail_from = [&](const std::string& ip, int times) {
    ShareClient c("127.0.0.1", port, random_array<16>());
    c.extra_headers = {{"cf-connecting-ip", ip}};
    for (int i = 0; i < times; ++i) EXPECT_EQ(c.session_raw(prefix, std::string(64, 'x')).status, 404u) << ip;
  };
  const auto ping_from = [&](const std::string& ip) {
    ShareClient c("127.0.0.1", port, random_array<16>());
    c.extra_headers = {{"cf-connecting-ip", ip}};
    return c.ping(pair_id).status;
  };

  const std::size_t per_window = 25;
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < per_window; ++i)
      fail_from("10.0." + std::to_string(round) + "." + std::to_string(i), 1);
    EXPECT_LE(share->failure_addresses(), 2 * per_window) << "after window " << round;
    clock->advance(600s);
  }

  fail_from("203.0.113.1", 1);
  clock->advance(300s);
  fail_from("203.0.113.2", 20);
  EXPECT_EQ(ping_from("203.0.113.2"), 404u) << "20 failures block";
  clock->advance(300s);
  fail_from("203.0.113.3", 1);
  EXPECT_EQ(share->failure_addresses(), 2u) << "the first address's window has passed, the second's has not";
  EXPECT_EQ(ping_from("203.0.113.2"), 404u) << "still blocked";
  EXPECT_EQ(ping_from("203.0.113.1"), 204u);
}

TEST_F(SharePairing, LoopbackListenerServesTheSlotsShareAsTunnel) {
  auto bound = serve::bind_local_server(runtime());
  ASSERT_TRUE(bound.ok());
  auto local = std::move(bound).value();
  ShareClient lo("127.0.0.1", local.port, random_array<16>());
  EXPECT_EQ(lo.ping(pair_id).status, 404u) << "no share in the slot";

  share.reset();
  start(local.slot);
  arm();
  ASSERT_EQ(lo.pair(pair_id, code).reply.status, 200u);
  ASSERT_TRUE(lo.fetch_manifest().ok());
  auto snap = progress->snapshot();
  ASSERT_EQ(snap.rows.size(), 1u);
  EXPECT_EQ(snap.rows[0].kind, net::RouteKind::tunnel);
  EXPECT_EQ(snap.rows[0].ip.to_string(), "127.0.0.1");
  EXPECT_FALSE(snap.latest_ip.has_value()) << "a loopback tunnel peer shows no address";

  // cf-connecting-ip is read on the loopback listener only.
  auto peer = client(lo.receiver_id());
  peer.extra_headers = {{"cf-connecting-ip", "203.0.113.9"}};
  ASSERT_EQ(peer.pair(pair_id, code).reply.status, 200u);
  EXPECT_EQ(share->active_ip()->to_string(), "127.0.0.1") << "LAN listener ignores the header";
  lo.extra_headers = {{"cf-connecting-ip", "203.0.113.9"}};
  ASSERT_EQ(lo.pair(pair_id, code).reply.status, 200u);
  EXPECT_EQ(share->active_ip()->to_string(), "203.0.113.9");

  // A newer share replaces the old one in the slot; dropping the old handle
  // leaves the newer one there.
  auto older = std::move(*share);
  share.reset();
  start(local.slot);
  arm();
  { auto dropped = std::move(older); }
  EXPECT_EQ(lo.ping(pair_id).status, 204u);
  share.reset();
  EXPECT_EQ(lo.ping(pair_id).status, 404u) << "dropping the slot's share empties it";
}

TEST_F(SharePairing, HostHeaderAndIds) {
  struct Case {
    std::optional<std::string> header;
    std::string want;
  } cases[] = {
      {wire::encode_host_header("  办公室 PC \t"), "办公室 PC"},
      {wire::encode_host_header(std::string(70, 'a')), std::string(64, 'a')},
      {wire::base64url_encode(crypto::as_bytes(std::string("a\x01\x7f" "b"))), "ab"},
      {std::string("!!"), "未知设备"},
      {wire::base64url_encode(crypto::as_bytes(std::string("\xff\xfe"))), "未知设备"},
      {wire::base64url_encode(crypto::as_bytes(std::string("   "))), "未知设备"},
      {std::nullopt, "未知设备"},
      {std::string("YQ=="), "未知设备"},  // padding is not base64url without padding
  };
  for (auto& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(wire::peer_host_name(h), c.want) << (c.header ? *c.header : "<none>");
  }
  // The encoder cuts at 64 bytes on a character boundary.
  auto enc = wire::encode_host_header(std::string(21, 'x') + std::string(30, '\0') + "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
  auto dec = wire::base64url_decode(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->size(), 63u);

  // Upper-case hex in the pair id is 404; in x-brimlock-receiver it is not
  // taken (the id is drawn at random, so the same upper-case id twice is two
  // receivers).
  auto upper = hex::encode(pair_id);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  HttpTestClient raw("127.0.0.1", share->lan_port());
  EXPECT_EQ(raw.request("GET", "/v1/pair/" + upper + "/ping").status, 404u);
  EXPECT_EQ(raw.request("GET", "/v1/pair/" + hex::encode(pair_id) + "/ping").status, 204u);
  EXPECT_EQ(raw.request("GET", "/v1/pair/" + hex::encode(pair_id)).status, 404u);
  EXPECT_EQ(raw.request("POST", "/v1/pair/" + hex::encode(pair_id) + "/ping").status, 404u);

  auto rid = hex::encode(random_array<16>());
  for (auto& ch : rid) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto keys = share->keys();
  auto prefix = serve::share_route_prefix(keys).first;
  auto handshake = [&] {
    auto st = crypto::handshake_client_start(keys);
    return raw.request("POST", prefix + "session", {{"x-brimlock-receiver", rid}},
                       std::string(reinterpret_cast<const char*>(st.body.data()), 64));
  };
  EXPECT_EQ(handshake().status, 200u);
  EXPECT_EQ(handshake().status, 409u) << "a second random receiver id";
}

TEST(ShareSettings, IdleSecsAndDeviceName) {
  struct Case {
    const char* env;
    std::uint64_t want;
  } cases[] = {{nullptr, 3600}, {"0", 3600}, {"abc", 3600}, {"+60", 60}, {"60", 60}, {"-5", 3600},
               {"", 3600},      {"18446744073709551616", 3600}, {"18446744073709551615", 18446744073709551615ull}};
  for (auto& c : cases) EXPECT_EQ(serve::idle_secs_from(c.env), c.want) << (c.env ? c.env : "<unset>");

  host::set_device_name("");
  ::setenv("BRIMLOCK_NAME", "  书房 ", 1);
  EXPECT_EQ(host::device_name(), "  书房 ") << "used untrimmed";
  host::set_device_name(" 客厅 ");
  EXPECT_EQ(host::device_name(), "客厅");
  host::set_device_name("");
  ::setenv("BRIMLOCK_NAME", "   ", 1);
  char hn[256] = {};
  ::gethostname(hn, sizeof hn - 1);
  EXPECT_EQ(host::device_name(), hn);
  ::unsetenv("BRIMLOCK_NAME");
}

TEST_F(SharePairing, ShortCodeReceiverFetchesEverything) {
  auto c = client(random_array<16>(), "笔记本");
  auto paired = c.pair(pair_id, code);
  ASSERT_EQ(paired.reply.status, 200u);
  ASSERT_TRUE(paired.outcome.has_value());
  // A second session through the reconnect secret, as after a route change.
  ASSERT_EQ(c.session(paired.outcome->reconnect).status, 200u);
  auto m = c.fetch_manifest();
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(*m, man);
  ASSERT_EQ(c.post("plan", R"({"need":70010})").status, 204u);
  auto f0 = c.get("file/0");
  ASSERT_EQ(f0.status, 200u);
  auto bundle = c.get("bundle?from=1&to=2");
  ASSERT_EQ(bundle.status, 200u);
  auto a = open_stream(*c.current_session(), {part(0)}, f0.body);
  auto b = open_stream(*c.current_session(), {part(1)}, bundle.body);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ((*a)[0], contents[0]);
  EXPECT_EQ((*b)[0], contents[1]);
  // Accounting follows each chunk's hand-over, so it may trail the client a little.
  EXPECT_TRUE(eventually([&] { return progress->snapshot().progress == man.total; })) << "plan + streamed bytes";
  ASSERT_EQ(c.post("done", "").status, 204u);
  EXPECT_EQ(texts(notices()), std::vector<std::string>{"Released"});
  EXPECT_EQ(c.get("manifest").status, 404u);
  EXPECT_EQ(c.ping(pair_id).status, 404u);
  auto files = progress->take_files();
  EXPECT_EQ(files.completed_count, 2u);
}

TEST_F(SharePairing, MulticastResponderFollowsTheKeys) {
  auto discover = [&](const crypto::ShareKeys& keys) {
    auto [tx, rx] = rt::channel<net::SocketAddrV4>(rt.executor(), 8);
    auto task = rt::spawn(rt.executor(), mcast::discover_senders(keys, 1500ms, std::move(tx)));
    return rt::block_on(rt.executor(), [](rt::Receiver<net::SocketAddrV4> rx) -> rt::Task<std::vector<std::uint16_t>> {
      std::vector<std::uint16_t> ports;
      while (auto a = co_await rx.recv()) ports.push_back(a->port);
      co_return ports;
    }(std::move(rx)));
  };
  auto old_keys = share->keys();
  EXPECT_EQ(discover(old_keys), std::vector<std::uint16_t>{share->lan_port()});
  serve::refresh_long_code(*share);
  EXPECT_TRUE(discover(old_keys).empty()) << "the old responder is gone";
  EXPECT_EQ(discover(share->keys()), std::vector<std::uint16_t>{share->lan_port()});
  auto new_keys = share->keys();
  share.reset();
  EXPECT_TRUE(discover(new_keys).empty()) << "dropping the share stops its responder";
}
