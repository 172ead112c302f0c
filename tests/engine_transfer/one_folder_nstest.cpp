// Receives saving into one folder at the same time, or into a folder another
// user writes in: every file has one writer, and whatever a receive reports
// as received holds its own sender's bytes. Senders (the core's share program) run on a host of their own and
// publish addresses of fault proxies here, which can stall a transfer half
// way; receivers are engine processes (one engine running two receives, or
// two engines) saving into the same folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>

#include <deque>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "fault_proxy.hpp"
#include "temp_dir.hpp"
#include "test_bytes.hpp"
#include "two_hosts.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace corvane::engine::testing;
using brimlock::testkit::files_below;
using brimlock::testkit::random_bytes;
using brimlock::testkit::read_file;
using brimlock::testkit::write_file;

namespace {

// Large enough to be hashed while it arrives.
constexpr std::size_t kBig = 9 * 1024 * 1024 + 12345;
// The first sender's transfer stalls after this much.
constexpr std::uint64_t kStallAfter = 1024 * 1024;

std::string held_text(const fs::path& target) {
  return target.string() + " 正被另一个接收任务占用 (同一个文件夹里同时在收同名文件), 这次没收这个文件, "
                           "由那边的接收任务来收";
}

std::optional<Json> json_of(const std::string& line) {
  auto j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Starts a receive on the driver and answers its session id.
std::int64_t start_recv(DriverProcess& d, const std::string& code, const fs::path& dir) {
  auto replies = [&] {
    std::vector<std::int64_t> ids;
    for (const auto& l : d.lines())
      if (auto j = json_of(l); j && j->value("reply", "") == "startRecv") ids.push_back((*j)["sessionId"]);
    return ids;
  };
  const std::size_t before = replies().size();
  d.send(Json{{"cmd", "startRecv"}, {"code", code}, {"saveDir", dir.string()}}.dump());
  std::int64_t id = -1;
  EXPECT_TRUE(eventually([&] {
    const auto ids = replies();
    if (ids.size() > before) id = ids.back();
    return id >= 0;
  }));
  return id;
}

// The receive's recvDone or recvError (null when none came in time).
Json end_of(DriverProcess& d, std::int64_t id, std::chrono::seconds limit = 60s) {
  auto line = d.wait_line(
      [&](const std::string& l) {
        auto j = json_of(l);
        return j && j->value("sessionId", std::int64_t{-1}) == id &&
               (j->value("type", "") == "recvDone" || j->value("type", "") == "recvError");
      },
      limit);
  return line ? *json_of(*line) : Json();
}

// The receive has written bytes of this file.
bool writing(DriverProcess& d, std::int64_t id, const std::string& name) {
  return d
      .wait_line(
          [&](const std::string& l) {
            auto j = json_of(l);
            if (!j || j->value("type", "") != "recvProgress" || j->value("sessionId", std::int64_t{-1}) != id)
              return false;
            for (const auto& f : (*j)["activeFiles"])
              if (f["name"] == name && f["doneBytes"].get<std::uint64_t>() > 0) return true;
            return false;
          },
          30s)
      .has_value();
}

std::set<std::string> names(const Json& list) {
  std::set<std::string> out;
  for (const auto& f : list) out.insert(f["name"].get<std::string>());
  return out;
}

// A sender of `root`/src on the far host, reached through a proxy at `ip`.
struct Sender {
  fs::path root;
  std::unique_ptr<e2e::Child> share;
  std::unique_ptr<e2e::FaultProxy> proxy;
  std::string code;
};

class OneFolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(hosts_.start(box_.root(), why)) << why;
    dst_ = box_.root() / "收件";
  }

  void TearDown() override {
    receivers_.clear();
    senders_.clear();
  }

  Sender& start_sender(const fs::path& root, const std::string& ip) {
    auto& s = senders_.emplace_back();
    s.root = root;
    hosts_.far().run([&] {
      s.share = std::make_unique<e2e::Child>(
          std::vector<std::string>{E2E_DRIVER, "share", "--lan", ip, (root / "src").string()});
    });
    auto code = s.share->wait_line("CODE ", 60s);
    EXPECT_TRUE(code) << s.share->transcript();
    auto port = s.share->wait_line("PORT ", 1s);
    EXPECT_TRUE(port);
    if (!code || !port) return s;
    s.code = code->substr(5);
    const auto p = static_cast<std::uint16_t>(std::stoi(port->substr(5)));
    s.proxy = std::make_unique<e2e::FaultProxy>(ip, p, "10.99.0.7", p);
    EXPECT_TRUE(wait_published(hosts_.pair(), s.code));
    return s;
  }

  DriverProcess& receiver(const std::string& who, std::vector<std::string> env = {}) {
    env.push_back(ENGINE_DRIVER);
    return *receivers_.emplace_back(hosts_.driver(who, env));
  }

  // Every file a recvDone lists holds the bytes its sender offered.
  static void expect_own_bytes(const Json& done, const Sender& from) {
    for (const auto& f : done["files"]) {
      const std::string name = f["name"];
      EXPECT_TRUE(read_file(f["path"].get<std::string>()) == read_file(from.root / name))
          << name << " reported received holds other bytes than its sender's";
    }
  }

  corvane::test::Sandbox box_;
  TwoHosts hosts_;
  fs::path dst_;
  std::deque<Sender> senders_;
  std::vector<std::unique_ptr<DriverProcess>> receivers_;
};

enum class When { transfer, finishing };

struct Case {
  bool same_size;
  bool two_processes;
  When when;
};

std::string case_name(const Case& c) {
  return std::string(c.same_size ? "SameSize" : "OtherSize") + (c.two_processes ? "TwoProcesses" : "OneEngine") +
         (c.when == When::transfer ? "DuringTransfer" : "DuringFinishing");
}
void PrintTo(const Case& c, std::ostream* os) { *os << case_name(c); }

class OneFolder : public OneFolderFixture, public ::testing::WithParamInterface<Case> {};
class SameCode : public OneFolderFixture {};
class SharedFolder : public OneFolderFixture {};

// Two senders offer src/big.bin with different bytes. The first receive is
// held while it owns the file (its transfer stalled, or its finish stopped
// right before the rename); the second, started then, fails that file at
// once with a text naming it and receives the rest of its list. Released,
// the first one puts its own bytes in place; nothing is left beside them.
TEST_P(OneFolder, SecondReceiveOfAFileInUseFailsItAndReportsOnlyItsOwnBytes) {
  const Case c = GetParam();
  const fs::path a_root = box_.root() / "a";
  const fs::path b_root = box_.root() / "b";
  write_file(a_root / "src/big.bin", random_bytes(kBig, 1));
  write_file(a_root / "src/only-a.txt", "from a");
  write_file(b_root / "src/big.bin", random_bytes(c.same_size ? kBig : 6 * 1024 * 1024 + 7, 2));
  write_file(b_root / "src/only-b.txt", "from b");
  Sender& a = start_sender(a_root, "127.0.0.2");
  Sender& b = start_sender(b_root, "127.0.0.3");
  ASSERT_TRUE(a.proxy && b.proxy);

  std::vector<std::string> hold;
  if (c.when == When::transfer)
    a.proxy->stall_after = kStallAfter;
  else
    hold = {"CORVANE_DRIVER_HOLD_RENAME=/src/big.bin"};
  DriverProcess& ra = receiver("ra", hold);
  DriverProcess& rb = c.two_processes ? receiver("rb") : ra;

  const auto id_a = start_recv(ra, a.code, dst_);
  if (c.when == When::transfer)
    ASSERT_TRUE(writing(ra, id_a, "src/big.bin")) << ::testing::PrintToString(ra.lines());
  else
    ASSERT_TRUE(ra.wait_line("holdingRename", 30s)) << ::testing::PrintToString(ra.lines());

  const auto id_b = start_recv(rb, b.code, dst_);
  const Json done_b = end_of(rb, id_b);
  ASSERT_EQ(done_b.value("type", ""), "recvDone") << done_b << ::testing::PrintToString(rb.lines());
  EXPECT_EQ(names(done_b["files"]), std::set<std::string>{"src/only-b.txt"});
  EXPECT_EQ(done_b["failed"], Json::array({"src/big.bin: " + held_text(dst_ / "src/big.bin")}));

  if (c.when == When::transfer)
    a.proxy->resume();
  else
    ra.send(Json{{"cmd", "releaseRename"}}.dump());
  const Json done_a = end_of(ra, id_a);
  ASSERT_EQ(done_a.value("type", ""), "recvDone") << done_a;
  EXPECT_EQ(names(done_a["files"]), (std::set<std::string>{"src/big.bin", "src/only-a.txt"}));
  EXPECT_TRUE(done_a["failed"].empty()) << done_a;
  // What both reported, as it lies in the folder once both have ended.
  expect_own_bytes(done_a, a);
  expect_own_bytes(done_b, b);
  EXPECT_EQ(files_below(dst_), (std::set<std::string>{"src/big.bin", "src/only-a.txt", "src/only-b.txt"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneFolder,
    ::testing::Values(Case{true, false, When::transfer}, Case{true, false, When::finishing},
                      Case{true, true, When::transfer}, Case{true, true, When::finishing},
                      Case{false, false, When::transfer}, Case{false, false, When::finishing},
                      Case{false, true, When::transfer}, Case{false, true, When::finishing}),
    [](const ::testing::TestParamInfo<Case>& info) { return case_name(info.param); });

// The same code received three times into one folder at once (one receiver
// to the sender, so all three are let in): the two late ones fail the file
// the first one holds, without telling the sender they are done, so the
// first one is not cut off; no part file or map is left behind.
TEST_F(SameCode, SeveralTimesIntoOneFolderLeavesOneWriterAndNothingBehind) {
  const fs::path root = box_.root() / "a";
  write_file(root / "src/big.bin", random_bytes(kBig, 3));
  write_file(root / "src/only-a.txt", "from a");
  Sender& a = start_sender(root, "127.0.0.2");
  ASSERT_TRUE(a.proxy);
  a.proxy->stall_after = kStallAfter;
  DriverProcess& r = receiver("r");

  const auto first = start_recv(r, a.code, dst_);
  ASSERT_TRUE(writing(r, first, "src/big.bin")) << ::testing::PrintToString(r.lines());
  const auto second = start_recv(r, a.code, dst_);
  const auto third = start_recv(r, a.code, dst_);
  for (auto id : {second, third}) {
    SCOPED_TRACE(id);
    const Json end = end_of(r, id);
    ASSERT_FALSE(end.is_null()) << ::testing::PrintToString(r.lines());
    const std::string want = "src/big.bin: " + held_text(dst_ / "src/big.bin");
    if (end["type"] == "recvDone") {
      EXPECT_NE(std::find(end["failed"].begin(), end["failed"].end(), want), end["failed"].end()) << end;
      expect_own_bytes(end, a);
    } else {
      EXPECT_NE(end["error"].get<std::string>().find(want), std::string::npos) << end;
    }
  }
  // The sender prints its notices as they come: give a "done" time to show.
  EXPECT_FALSE(a.share->wait_line("NOTICE released", 300ms)) << "a turned-away receive said it was done";

  a.proxy->resume();
  const Json done = end_of(r, first);
  ASSERT_EQ(done.value("type", ""), "recvDone") << done;
  EXPECT_TRUE(done["failed"].empty()) << done;
  EXPECT_EQ(names(done["files"]), (std::set<std::string>{"src/big.bin", "src/only-a.txt"}));
  expect_own_bytes(done, a);
  EXPECT_TRUE(a.share->wait_line("NOTICE released", 10s)) << a.share->transcript();
  EXPECT_EQ(files_below(dst_), (std::set<std::string>{"src/big.bin", "src/only-a.txt"}));
}

// A save folder every user may write in (mode 0777, no sticky bit): another
// user exchanges the verified part file for a file of their own after its
// last look and before the rename. Their bytes land at the target, where
// they are left, but the receive reports that file failed, never received;
// the rest of its list arrives.
TEST_F(SharedFolder, AnotherUsersFileSwappedInIsNeverReportedReceived) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const fs::path root = box_.root() / "a";
  write_file(root / "src/big.bin", random_bytes(kBig, 4));
  write_file(root / "src/only-a.txt", "from a");
  Sender& a = start_sender(root, "127.0.0.2");
  ASSERT_TRUE(a.proxy);
  fs::create_directories(dst_ / "src");
  for (const auto& d : {dst_, dst_ / "src"}) fs::permissions(d, fs::perms::all);
  box_.open_way_to(dst_ / "src", false);
  DriverProcess& r = receiver("r", {"CORVANE_DRIVER_HOLD_RENAME=/src/big.bin"});

  const auto id = start_recv(r, a.code, dst_);
  ASSERT_TRUE(r.wait_line("holdingRename", 30s)) << ::testing::PrintToString(r.lines());
  const fs::path target = dst_ / "src/big.bin";
  const fs::path part = dst_ / "src/big.bin.brimlock-part";
  const fs::path theirs = dst_ / "src/theirs.bin";
  const std::string their_bytes = random_bytes(kBig, 5);
  const std::string swapped = corvane::test::run_unprivileged([&] {
    write_file(theirs, their_bytes);
    return ::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, theirs.c_str(), RENAME_EXCHANGE) == 0 ? "swapped" : "no";
  });
  ASSERT_EQ(swapped, "swapped");
  r.send(Json{{"cmd", "releaseRename"}}.dump());

  const Json done = end_of(r, id);
  ASSERT_EQ(done.value("type", ""), "recvDone") << done << ::testing::PrintToString(r.lines());
  EXPECT_EQ(names(done["files"]), std::set<std::string>{"src/only-a.txt"});
  EXPECT_EQ(done["failed"],
            Json::array({"src/big.bin: " + target.string() +
                         " 收完后校验不通过 (内容与发送端不一致), 已丢弃, 重试会从头收这个文件"}));
  expect_own_bytes(done, a);
  EXPECT_TRUE(read_file(target) == their_bytes);
  EXPECT_TRUE(read_file(theirs) == read_file(root / "src/big.bin"));
}

}  // namespace
