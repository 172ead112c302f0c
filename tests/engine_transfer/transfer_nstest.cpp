// A whole transfer between two engine processes on two hosts: the events on
// both sides, the files and the history records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "two_hosts.hpp"
#include "temp_dir.hpp"
#include "test_bytes.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace corvane::engine::testing;

namespace {

using brimlock::testkit::random_bytes;
using brimlock::testkit::read_file;
using brimlock::testkit::write_file;

// The events (not the replies) of one driver, parsed.
std::vector<Json> events_of(const DriverProcess& d) {
  std::vector<Json> out;
  for (const auto& l : d.lines()) {
    // Parsing without exceptions turns a malformed line into a discarded value, which fails
    // is_object and is skipped; replies carry no "type" key, so only events are kept.
    auto j = Json::parse(l, nullptr, false);
    if (j.is_object() && j.contains("type")) out.push_back(std::move(j));
  }
  return out;
}

// The event types, without the periodic reports.
std::vector<std::string> milestones(const DriverProcess& d) {
  std::vector<std::string> out;
  for (const auto& e : events_of(d)) {
    const std::string t = e["type"];
    // Only the named report types are dropped, so any other event type, expected or not, shows up
    // in the milestone sequences compared below.
    if (t != "sendIndexing" && t != "sendProgress" && t != "recvProgress" && t != "tunnelStatus") out.push_back(t);
  }
  return out;
}

// Scans the events in arrival order and returns the first of the given type, or an empty (null)
// value when none matches.
Json first(const DriverProcess& d, const std::string& type) {
  for (auto& e : events_of(d))
    if (e["type"] == type) return e;
  return Json();
}

TEST(TwoEngines, MixedTreeArrivesIdenticalWithEventsAndHistoryOnBothSides) {
  corvane::test::Sandbox box;
  TwoHosts hosts;
  std::string why;
  ASSERT_TRUE(hosts.start(box.root(), why)) << why;

  // The source folder name mixes non-ASCII characters and a space, and becomes the top folder on
  // the receiving side.
  const fs::path src = box.root() / "src" / "发送 目录";
  // The seed goes up by one per file, so no two generated files share content.
  unsigned seed = 1;
  // Sizes cover zero, one byte below, exactly at and one byte above 65536, plus a file of three
  // megabytes and five bytes.
  write_file(src / "empty.bin", "");
  write_file(src / "below.bin", random_bytes(65535, seed++));
  write_file(src / "exact.bin", random_bytes(65536, seed++));
  write_file(src / "above.bin", random_bytes(65537, seed++));
  write_file(src / "few.bin", random_bytes(3 * 1024 * 1024 + 5, seed++));
  write_file(src / "中文/说明 文件.txt", "你好");
  for (int i = 0; i < 300; ++i) write_file(src / "many" / ("f" + std::to_string(i) + ".dat"), random_bytes(100 + i, seed++));
  // 306 counts five top-level files, one under 中文 and 300 under many.
  const int files = 306;
  const fs::path dst = box.root() / "收件";

  auto sender = hosts.driver("sender", {ENGINE_DRIVER});
  auto receiver = hosts.driver("receiver", {ENGINE_DRIVER});
  sender->send(Json{{"cmd", "startSend"}, {"paths", {src.string()}}}.dump());
  // The prefix test matches only lines that start with the type key, so sendReady must be
  // serialised with "type" first.
  auto ready = sender->wait_line([](const std::string& l) { return l.rfind(R"({"type":"sendReady")", 0) == 0; }, 60s);
  ASSERT_TRUE(ready) << ::testing::PrintToString(sender->lines());
  auto r = Json::parse(*ready);
  EXPECT_EQ(r["fileCount"], files);
  EXPECT_EQ(r["shortState"], "ready");
  const std::string code = r["shortCode"];
  // The receiver is started only after the code has been published.
  ASSERT_TRUE(wait_published(hosts.pair(), code));

  receiver->send(Json{{"cmd", "startRecv"}, {"code", code}, {"saveDir", dst.string()}}.dump());
  // Stopping on recvError as well as recvDone ends the wait early, and the error line is printed
  // by the next assertion.
  auto done = receiver->wait_line([](const std::string& l) {
    return l.rfind(R"({"type":"recvDone")", 0) == 0 || l.rfind(R"({"type":"recvError")", 0) == 0;
  }, 120s);
  ASSERT_TRUE(done) << ::testing::PrintToString(receiver->lines());
  ASSERT_EQ(Json::parse(*done)["type"], "recvDone") << *done;
  ASSERT_TRUE(sender->wait_line([](const std::string& l) { return l.rfind(R"({"type":"sendStopped")", 0) == 0; }, 10s));

  // The receiver: its id first, one file list, reports, the record, the end.
  auto answer = Json::parse(receiver->lines().at(0));
  // The first line is the reply to startRecv, which comes before any event.
  EXPECT_EQ(answer["reply"], "startRecv");
  EXPECT_EQ(milestones(*receiver), (std::vector<std::string>{"recvFileList", "historyUpdated", "recvDone"}));
  EXPECT_EQ(first(*receiver, "recvFileList")["totalFiles"], files);
  EXPECT_EQ(events_of(*receiver).back()["type"], "recvDone");
  auto rd = first(*receiver, "recvDone");
  EXPECT_EQ(rd["files"].size(), static_cast<std::size_t>(files));
  EXPECT_TRUE(rd["failed"].empty());
  EXPECT_TRUE(rd["textPreview"].is_null());

  // The sender: indexing, ready, progress, released, stopped "released", and
  // the completion record that the release used to beat.
  auto sm = milestones(*sender);
  // The sender's history event is taken out of the ordered list because only its count is
  // asserted, not its position; sendIndexing is filtered out too and is checked separately as the
  // first event.
  std::erase(sm, "historyUpdated");
  EXPECT_EQ(sm, (std::vector<std::string>{"sendReady", "sendReleased", "sendStopped"}));
  const auto sent = events_of(*sender);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const Json& e) { return e["type"] == "historyUpdated"; }), 1);
  EXPECT_EQ(first(*sender, "sendStopped")["reason"], "released");
  EXPECT_EQ(events_of(*sender).front()["type"], "sendIndexing");

  // Byte-identical files.
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    // Paths are taken relative to the source's parent so the folder name is kept, e.g. 发送
    // 目录/many/f0.dat must appear as 收件/发送 目录/many/f0.dat.
    const auto rel = fs::relative(e.path(), src.parent_path());
    ASSERT_TRUE(fs::exists(dst / rel)) << rel;
    EXPECT_EQ(read_file(dst / rel), read_file(e.path())) << rel;
    ++n;
  }
  // Counts only regular files, so it also checks that the walk found all 306 and no more.
  EXPECT_EQ(n, static_cast<std::size_t>(files));

  // History files on both hosts.
  auto history = [&](const std::string& who) {
    // A missing or unparsable history file yields a discarded value, which then fails the is_array
    // check.
    return Json::parse(read_file(hosts.data_home(who) / "Corvane" / "history.json"), nullptr, false);
  };
  auto sh = history("sender");
  ASSERT_TRUE(sh.is_array() && sh.size() == 1) << sh;
  EXPECT_EQ(sh[0]["direction"], "send");
  EXPECT_EQ(sh[0]["status"], "done");
  EXPECT_EQ(sh[0]["fileCount"], files);
  // The first file in manifest order names the record.
  EXPECT_EQ(sh[0]["summary"], first(*sender, "sendReady")["files"][0]["name"].get<std::string>() + " 等 306 项");
  auto rh = history("receiver");
  ASSERT_TRUE(rh.is_array() && rh.size() == 1) << rh;
  EXPECT_EQ(rh[0]["direction"], "receive");
  EXPECT_EQ(rh[0]["status"], "done");
  EXPECT_EQ(rh[0]["fileCount"], files);
  EXPECT_EQ(rh[0]["saveDir"], dst.string());
  // The receiver's byte total has to equal the total the sender reported in sendReady.
  EXPECT_EQ(rh[0]["totalBytes"], first(*sender, "sendReady")["totalBytes"]);

  // Once stdin is closed, each driver must exit with status 0 within ten seconds.
  sender->close_stdin();
  receiver->close_stdin();
  EXPECT_EQ(sender->wait_exit(10s), 0);
  EXPECT_EQ(receiver->wait_exit(10s), 0);
}

}  // namespace
