// From an 8-digit code to an authenticated route and an opened manifest,
// against the real share server and the stand-in pairing service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "brimlock/net/http.hpp"
#include "brimlock/host.hpp"
#include "brimlock/pair.hpp"
#include "brimlock/recv.hpp"
#include "brimlock/recv/manifest.hpp"
#include "brimlock/recv/route.hpp"
#include "brimlock/serve.hpp"
#include "loopback_server.hpp"
#include "share_fixture.hpp"
#include "standin.hpp"

using namespace brimlock;
using namespace brimlock::recv;
using namespace std::chrono_literals;

namespace {

class ShortCodeE2E : public testkit::ShareFixture {
 protected:
  void SetUp() override {
    // Saves any existing value so TearDown can restore it; if the variable was unset, old_url_
    // stays empty and TearDown unsets it instead.
    if (const char* v = std::getenv("BRIMLOCK_PAIR_URL")) old_url_ = v;
    standin::Options o;
    o.port = 0;
    auto s = standin::PairStandin::start(rt.executor(), o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    pairing_ = std::move(s).value();
    ::setenv("BRIMLOCK_PAIR_URL", pairing_->url().c_str(), 1);
    // This name is what SecondReceiverIsTurnedAwayAsBusy expects to see in its busy message, so
    // the two must change together.
    host::set_device_name("接收机");

    make_files({3, 70000, 0});
    start();
    arm();
    auto lease = testsupport::run_task(
        rt, pair::create_channel(pair_id, share->lan_port(),
                                 {net::SocketAddrV4{boost::asio::ip::make_address_v4("127.0.0.1"), share->lan_port()}},
                                 {}, std::nullopt));
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    channel_ = lease->channel;
  }
  void TearDown() override {
    if (old_url_) ::setenv("BRIMLOCK_PAIR_URL", old_url_->c_str(), 1); else ::unsetenv("BRIMLOCK_PAIR_URL");
    host::set_device_name("");
  }

  // Pairs channel_ with the given secret. Every call is a new attempt on the same channel, so
  // wrong attempts add up across calls within one test.
  Result<ShortConnection> connect(const std::string& secret, const std::filesystem::path& save_dir) {
    return testsupport::run_task(rt, connect_short_code(pair::ShortCode{channel_, secret}, save_dir));
  }

  std::unique_ptr<standin::PairStandin> pairing_;
  std::string channel_;
  std::optional<std::string> old_url_;
};

}  // namespace

TEST_F(ShortCodeE2E, CodeToRouteAndOpenedManifest) {
  auto conn = connect(code, dir / "in");
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(conn->route->label, "局域网 127.0.0.1:" + std::to_string(share->lan_port()));
  EXPECT_EQ(conn->route->info.kind, net::RouteKind::lan);

  auto cell = std::make_shared<RouteCell>(rt.executor(), conn->long_code, conn->clients, conn->receiver_id,
                                          conn->route);
  auto progress = event::ProgressState::create();
  auto [tx, rx] = event_channel(rt.executor());
  // Passes 1 as its last argument; the empty rx check below shows this fetch sent no retry event.
  auto m = testsupport::run_task(rt, fetch_manifest(cell, progress, tx, 1));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, man);
  // The Listing stage counts the sealed size of the manifest's JSON, so a single fetch of the
  // exact manifest bytes is what makes this equal.
  EXPECT_EQ(std::get<event::stage::Listing>(progress->stage()).received,
            crypto::sealed_size(manifest::manifest_to_json(man).size()));
  EXPECT_FALSE(rx.try_recv().has_value()) << "no retry";

  // Later routes come from the session handshake with the reconnect secret,
  // presented under the same receiver id.
  auto again = testsupport::run_task(rt, reselect_route(cell, 0, progress));
  ASSERT_TRUE(again.ok()) << again.error().message();
  // One reselect_route on a fresh cell moves its generation from 0 to 1.
  EXPECT_EQ(cell->generation(), 1u);
  auto m2 = testsupport::run_task(rt, fetch_manifest(cell, progress, tx, 1));
  ASSERT_TRUE(m2.ok()) << m2.error().message();
  EXPECT_EQ(*m2, man);
}

// The first two wrong attempts report 2 and then 1 tries left. The third burns the code. From then
// on every attempt, even with the right secret, gets the burned message.
TEST_F(ShortCodeE2E, WrongCodesCountDownThenTheCodeIsBurned) {
  const std::vector<std::string> want = {
      "短码不对，请核对后重试（还剩 2 次机会）",
      "短码不对，请核对后重试（还剩 1 次机会）",
      "短码不对，已达 3 次试错上限并作废，请让发送方提供新的短码",
      "短码已失效（连续输错 3 次已作废），请让发送方提供新的短码",
  };
  for (const auto& w : want) {
    auto r = connect("0000", dir / "in");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), w);
  }
  // Even the right code is too late now.
  auto r = connect(code, dir / "in");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), want.back());
}

TEST_F(ShortCodeE2E, SecondReceiverIsTurnedAwayAsBusy) {
  // The folder dir/"a" fixes this receiver's id; the repeat below reuses it and is accepted.
  auto first = connect(code, dir / "a");
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Another save folder makes another receiver id.
  auto second = connect(code, dir / "b");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "配对码正确，但正在被其他设备使用（主机名：接收机，IP：127.0.0.1）");
  // The same receiver may pair again.
  auto repeat = connect(code, dir / "a");
  EXPECT_TRUE(repeat.ok()) << repeat.error().message();
}

TEST_F(ShortCodeE2E, UnknownChannel) {
  // Chooses a channel id that can never equal channel_, so the lookup always misses.
  auto r = testsupport::run_task(rt, connect_short_code(pair::ShortCode{channel_ == "0000" ? "0001" : "0000", code},
                                                        dir / "in"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "短码不存在、已过期或已释放，请核对短码或让发送方重新提供");
}

TEST_F(ShortCodeE2E, LongCodeWithTheShareKeys) {
  LongCode code_long;
  code_long.lan = {net::SocketAddrV4{boost::asio::ip::make_address_v4("127.0.0.1"), share->lan_port()}};
  code_long.keys = share->keys();
  auto clients = net::recv_http_clients();
  ASSERT_TRUE(clients.ok());
  // Built from the share id, the device name and the save folder, the same inputs that separate
  // receivers in the busy test.
  auto rid = receiver_id(share->keys().share_id, host::device_name(), dir / "in");
  auto r = testsupport::run_task(rt, select_route(code_long, *clients, rid));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->label, "局域网 127.0.0.1:" + std::to_string(share->lan_port()));

  // The share's own multicast responder answers probes keyed from its keys:
  // with no published address the sender is still found.
  LongCode by_multicast;
  // With only the keys and no LAN address, the route can come only from the multicast probe. The
  // label marks it as found that way.
  by_multicast.keys = share->keys();
  auto found = testsupport::run_task(rt, select_route(by_multicast, *clients, rid));
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_NE(found->label.find("(组播找到)"), std::string::npos) << found->label;
}
