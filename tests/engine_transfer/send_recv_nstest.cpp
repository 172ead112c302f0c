// Send sessions and receive tasks of engines in this process: how a send
// ends, its codes at the pairing service, and how a receive reports. The
// sending engine runs on a manual clock; receiving engines on the real one.
// A veth pair gives this namespace the private addresses a share publishes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "brimlock/host.hpp"
#include "brimlock/random.hpp"
#include "brimlock/recv/route.hpp"
#include "engine_testing.hpp"
#include "history.hpp"
#include "netns_host.hpp"
#include "platform/memory.hpp"
#include "share_client.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace corvane::engine;
using namespace corvane::engine::testing;
using brimlock::testkit::write_file;

namespace {

const std::string kBadCode = "短码应为 8 位纯数字（如 12345678）";

std::vector<Json> session_events(const std::vector<std::string>& texts, std::int64_t id) {
  std::vector<Json> out;
  for (const auto& e : texts) {
    auto j = Json::parse(e);
    if (j.contains("sessionId") && j["sessionId"] == id) out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> session_events(const RecordingSink& sink, std::int64_t id) {
  return session_events(sink.events(), id);
}

// Inside wait_until's predicate, which holds the sink's lock: the texts only.
bool has_in(const std::vector<std::string>& texts, std::int64_t id, const std::string& type) {
  for (const auto& e : session_events(texts, id))
    if (e["type"] == type) return true;
  return false;
}

// A predicate for wait_until: the receive has bytes on disk, or has ended.
bool moving_or_ended(const std::vector<std::string>& texts, std::int64_t id) {
  for (const auto& e : session_events(texts, id))
    if (e["type"] == "recvProgress" && e["doneBytes"].get<std::uint64_t>() > 0) return true;
  return has_in(texts, id, "recvDone") || has_in(texts, id, "recvError");
}

std::vector<std::string> types_of(const std::vector<Json>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(e["type"]);
  return out;
}

// The events of one session that are not periodic reports.
std::vector<std::string> milestones(const RecordingSink& sink, std::int64_t id) {
  std::vector<std::string> out;
  for (const auto& t : types_of(session_events(sink, id)))
    if (t != "sendProgress" && t != "sendIndexing" && t != "recvProgress") out.push_back(t);
  return out;
}

std::optional<Json> first_of(const RecordingSink& sink, std::int64_t id, const std::string& type) {
  for (auto& e : session_events(sink, id))
    if (e["type"] == type) return e;
  return std::nullopt;
}

bool has(const RecordingSink& sink, std::int64_t id, const std::string& type) {
  return first_of(sink, id, type).has_value();
}

// The shell's order: answer first, then launch.
std::int64_t start(PendingSession p) {
  const auto id = p.id();
  p.launch();
  return id;
}

// True for an event text of this type and session.
bool is_event(const std::string& json, const std::string& type, std::int64_t id) {
  if (event_type(json) != type) return false;
  auto j = Json::parse(json);
  return j.contains("sessionId") && j["sessionId"] == id;
}

void sparse_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// A receive checks the save folder for its size plus a margin of 1 GiB, and
// the machine's own disk may not have that much free. The tests that cancel
// a 2 GiB receive midway save into a tmpfs of this process's own; it takes
// memory only for what is written before the cancel.
//
// Mounts made later are seen by every thread only if the namespace was
// made while the process had one thread: hence before main.
const bool g_private_mounts = [] {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

class EngineNs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brimlock::testkit::in_fresh_netns()) << "run through tools/netns-run";
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "BRIMLOCK_CONNS", "BRIMLOCK_ONLY_TUNNEL", "BRIMLOCK_IDLE_SECS", "BRIMLOCK_INDEX_CONNS"})
      ::unsetenv(v);
    ASSERT_EQ(brimlock::testkit::sh("ip link add et0 type veth peer name et1 && "
                                    "ip addr add 10.99.7.1/24 dev et0 && ip addr add 10.99.7.2/24 dev et1 && "
                                    "ip link set et0 up && ip link set et1 up"),
              0);
    use_fake_tunnel("error");
    pair_ = std::make_unique<PairService>();
    sender_ = std::make_unique<EngineHarness>();
    src_ = sender_->sandbox.root() / "src";
    dst_ = sender_->sandbox.root() / "dst";
  }

  void TearDown() override {
    receiver_.reset();
    if (!roomy_.empty()) ::umount2(roomy_.c_str(), MNT_DETACH);
    sender_.reset();
    pair_.reset();
    ::unsetenv("BRIMLOCK_IDLE_SECS");
    brimlock::testkit::sh("ip link del et0");
  }

  // A tmpfs of this size ("4g") at dir, for the test's life.
  void tmpfs_folder(const fs::path& dir, const std::string& size) {
    ASSERT_TRUE(g_private_mounts) << "no mount namespace of our own";
    ASSERT_TRUE(roomy_.empty());
    fs::create_directories(dir);
    ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()), 0)
        << std::strerror(errno);
    roomy_ = dir;
  }
  void roomy_folder(const fs::path& dir) { tmpfs_folder(dir, "4g"); }

  EngineHarness& receiver() {
    if (!receiver_) receiver_ = std::make_unique<EngineHarness>(HarnessOptions{.manual_clock = false});
    return *receiver_;
  }

  // Steps the sender's clock until the session has the event.
  bool sender_reaches(std::int64_t id, const std::string& type, int max_steps = 600) {
    return sender_->advance_until([&] { return has(sender_->events, id, type); }, 50ms, 10ms, max_steps);
  }

  std::string code_of(std::int64_t id) {
    auto ready = first_of(sender_->events, id, "sendReady");
    return ready && (*ready)["shortCode"].is_string() ? (*ready)["shortCode"].get<std::string>() : std::string();
  }

  // Starts a send of src_ and waits for its code.
  std::int64_t ready_send(std::vector<std::string> paths = {}) {
    if (paths.empty()) paths = {src_.string()};
    const auto id = start(sender_->engine->start_send(paths));
    EXPECT_TRUE(sender_reaches(id, "sendReady")) << ::testing::PrintToString(sender_->events.events());
    EXPECT_EQ(code_of(id).size(), 8u);
    return id;
  }

  // Waits until a receiver would find the share under code.
  void expect_published(const std::string& code) {
    EXPECT_TRUE(wait_published(pair_->standin(), code)) << code << ::testing::PrintToString(pair_->calls());
  }

  // The code of send id, once it is published.
  std::string published_code(std::int64_t id) {
    const auto code = code_of(id);
    expect_published(code);
    return code;
  }

  // Receives code into dst_ on the receiving engine and waits for its end.
  std::int64_t receive(const std::string& code, std::chrono::seconds limit = 60s) {
    expect_published(code);
    auto& r = receiver();
    const auto id = start(r.engine->start_recv(code, dst_));
    EXPECT_TRUE(r.events.wait_until(
        [&](const std::vector<std::string>& evs) { return has_in(evs, id, "recvDone") || has_in(evs, id, "recvError"); },
        limit));
    return id;
  }

  // How many releases of the channel the service has seen, once at least one
  // arrived (or after 2 s).
  std::size_t deletes_of(const std::string& channel) {
    const std::string call = "DELETE /pair/" + channel;
    auto count = [&] {
      auto calls = pair_->calls();
      return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    };
    eventually([&] { return count() > 0; }, 2s);
    return count();
  }

  // Lets the sender's session run its ticks for a while.
  void run_sender(int ticks) { sender_->advance(ticks * 150ms, 150ms, 10ms); }

  std::unique_ptr<PairService> pair_;
  std::unique_ptr<EngineHarness> sender_;
  std::unique_ptr<EngineHarness> receiver_;
  fs::path src_, dst_;
  fs::path roomy_;  // the tmpfs mounted for the test, if any
};

// ---------------------------------------------------------------------------
// How a send ends

TEST_F(EngineNs, StopWhileIndexingIsCancelledWithoutShareOrCode) {
  sparse_file(src_ / "huge.bin", 8ull << 30);  // hashing takes seconds
  const auto id = start(sender_->engine->start_send({src_.string()}));
  ASSERT_TRUE(sender_->events.wait_count("sendIndexing", 1));
  sender_->engine->stop_send(id);
  ASSERT_TRUE(sender_reaches(id, "sendStopped"));
  EXPECT_EQ((*first_of(sender_->events, id, "sendStopped"))["reason"], "cancelled");
  EXPECT_EQ(milestones(sender_->events, id), (std::vector<std::string>{"sendStopped"}));
  run_sender(3);
  EXPECT_EQ(milestones(sender_->events, id).size(), 1u);
}

TEST_F(EngineNs, StopDuringTheHostWaitIsStoppedWithoutReady) {
  use_fake_tunnel("slow", {}, 30);  // the host would come only after 30 s
  write_file(src_ / "a.txt", "a");
  const auto id = start(sender_->engine->start_send({src_.string()}));
  // The session holds its tunnel use from the end of indexing on; the wait
  // then sits on the manual clock until it is stopped.
  for (int i = 0; i < 500 && sender_->engine->shared->active_tunnel_uses.load() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  sender_->engine->stop_send(std::nullopt);
  ASSERT_TRUE(sender_->events.wait_until([&](const std::vector<std::string>& evs) { return has_in(evs, id, "sendStopped"); }));
  EXPECT_EQ((*first_of(sender_->events, id, "sendStopped"))["reason"], "stopped");
  EXPECT_FALSE(has(sender_->events, id, "sendReady"));
}

TEST_F(EngineNs, StopInTheLoopReleasesTheCode) {
  write_file(src_ / "a.txt", "a");
  const auto id = ready_send();
  const std::string channel = code_of(id).substr(0, 4);
  sender_->engine->stop_send(id);
  ASSERT_TRUE(sender_reaches(id, "sendStopped"));
  EXPECT_EQ((*first_of(sender_->events, id, "sendStopped"))["reason"], "stopped");
  EXPECT_EQ(deletes_of(channel), 1u) << ::testing::PrintToString(pair_->calls());
}

TEST_F(EngineNs, IdleShareExpiresAndReleasesItsCode) {
  ::setenv("BRIMLOCK_IDLE_SECS", "20", 1);
  write_file(src_ / "a.txt", "a");
  const auto id = ready_send();
  const std::string channel = code_of(id).substr(0, 4);
  ASSERT_TRUE(sender_->advance_until([&] { return has(sender_->events, id, "sendStopped"); }, 1s, 10ms, 60));
  EXPECT_EQ((*first_of(sender_->events, id, "sendStopped"))["reason"], "expired");
  EXPECT_EQ(deletes_of(channel), 1u) << ::testing::PrintToString(pair_->calls());
}

TEST_F(EngineNs, MissingPathIsAnErrorWithItsText) {
  const auto id = start(sender_->engine->start_send({(src_ / "nope").string()}));
  ASSERT_TRUE(sender_reaches(id, "sendError"));
  EXPECT_EQ((*first_of(sender_->events, id, "sendError"))["error"], "路径不存在: " + (src_ / "nope").string());
  EXPECT_EQ(milestones(sender_->events, id), (std::vector<std::string>{"sendError"}));
  const auto empty = start(sender_->engine->start_send({}));
  ASSERT_TRUE(sender_reaches(empty, "sendError"));
  EXPECT_EQ((*first_of(sender_->events, empty, "sendError"))["error"], "待发送列表为空");
}

TEST_F(EngineNs, ThreeWrongCodesBurnTheCodeAndARequestBringsANewOne) {
  write_file(src_ / "a.txt", "a");
  const auto id = ready_send();
  const std::string code = code_of(id);
  std::string wrong = code.substr(0, 4) + (code[4] == '9' ? "0" : "9") + code.substr(5);
  for (int i = 0; i < 3; ++i) {
    const auto r = receive(wrong);
    auto err = first_of(receiver().events, r, "recvError");
    ASSERT_TRUE(err);
  }
  ASSERT_TRUE(sender_reaches(id, "sendBurned"));
  EXPECT_EQ(deletes_of(code.substr(0, 4)), 1u);

  // No new code by itself, not even at the deadline.
  sender_->advance(185s, 1s, 5ms);
  EXPECT_EQ(sender_->events.count("sendCodesUpdated"), 0u);
  auto last = session_events(sender_->events, id);
  std::optional<Json> progress;
  for (auto& e : last)
    if (e["type"] == "sendProgress") progress = e;
  ASSERT_TRUE(progress);

  sender_->engine->refresh_send_code(id);
  ASSERT_TRUE(sender_reaches(id, "sendCodesUpdated"));
  auto updated = *first_of(sender_->events, id, "sendCodesUpdated");
  EXPECT_EQ(updated["reason"], "manual");
  EXPECT_EQ(updated["shortState"], "ready");
  EXPECT_EQ(updated["refreshInSecs"], 180);
  ASSERT_TRUE(updated["shortCode"].is_string());
  EXPECT_NE(updated["shortCode"].get<std::string>(), code);

  // The new code works.
  const auto r = receive(updated["shortCode"]);
  EXPECT_TRUE(has(receiver().events, r, "recvDone")) << ::testing::PrintToString(receiver().events.events());
}

TEST_F(EngineNs, UnusedCodeIsReplacedAfter180sReleaseBeforeCreate) {
  write_file(src_ / "a.txt", "a");
  const auto id = ready_send();
  const std::string first = code_of(id);
  const auto ready_at = sender_->clock->now();
  // The session's own forced pre-warm runs beside it; let it settle first.
  sender_->advance_until([&] { return !sender_->engine->shared->acquiring_warm_code.load(); }, 100ms, 10ms, 100);
  const auto before = pair_->calls().size();
  sender_->advance(178s - (sender_->clock->now() - ready_at), 1s, 5ms);
  EXPECT_EQ(sender_->events.count("sendCodesUpdated"), 0u);
  ASSERT_TRUE(sender_->advance_until([&] { return has(sender_->events, id, "sendCodesUpdated"); }, 500ms, 10ms, 20));
  auto updated = *first_of(sender_->events, id, "sendCodesUpdated");
  EXPECT_EQ(updated["reason"], "auto_refresh");
  EXPECT_EQ(updated["refreshInSecs"], 180);
  EXPECT_NE(updated["shortCode"].get<std::string>(), first);
  auto calls = pair_->calls();
  std::vector<std::string> after(calls.begin() + static_cast<long>(before), calls.end());
  // The old channel goes before the new one is created (a POST before the
  // DELETE can only be the engine's own warm code).
  auto del = std::find(after.begin(), after.end(), "DELETE /pair/" + first.substr(0, 4));
  ASSERT_NE(del, after.end()) << ::testing::PrintToString(after);
  EXPECT_NE(std::find(del, after.end(), "POST /pair"), after.end()) << ::testing::PrintToString(after);
}

// A receiver that is admitted and then cancelled leaves the share in use:
// the code is kept alive every 120 s, never replaced, and a second receiver
// is turned away with a notice that names it.
TEST_F(EngineNs, InUseShareKeepsItsCodeAliveAndTurnsASecondReceiverAway) {
  sparse_file(src_ / "big.bin", 2ull << 30);
  roomy_folder(dst_);
  const auto id = ready_send();
  const std::string code = published_code(id);
  auto& r = receiver();
  brimlock::host::set_device_name("PC-1");
  const auto first = start(r.engine->start_recv(code, dst_));
  ASSERT_TRUE(r.events.wait_until([&](const std::vector<std::string>& evs) { return moving_or_ended(evs, first); },
                                  60s));
  r.engine->cancel_recv(first);
  ASSERT_FALSE(has(r.events, first, "recvDone")) << "the transfer finished before it could be cancelled";

  brimlock::host::set_device_name("PC-2");
  const auto second = start(r.engine->start_recv(code, dst_ / "second"));
  ASSERT_TRUE(r.events.wait_until(
      [&](const std::vector<std::string>& evs) { return has_in(evs, second, "recvError"); }, 60s));
  ASSERT_TRUE(sender_reaches(id, "sendNotice"))
      << ::testing::PrintToString(session_events(r.events, second).back().dump());
  // The refusal still names the receiver being served.
  const std::string refusal = (*first_of(r.events, second, "recvError"))["error"];
  EXPECT_EQ(refusal.rfind("配对码正确，但正在被其他设备使用（主机名：PC-1，IP：10.99.7.", 0), 0u) << refusal;
  const std::string text = (*first_of(sender_->events, id, "sendNotice"))["text"];
  EXPECT_EQ(text.rfind("设备 PC-2 (10.99.7.", 0), 0u) << text;
  EXPECT_NE(text.find(") 尝试连接，但当前正在传输中"), std::string::npos) << text;

  const auto channel = code.substr(0, 4);
  auto puts = [&] {
    auto calls = pair_->calls();
    return std::count(calls.begin(), calls.end(), "PUT /pair/" + channel);
  };
  const auto puts_before = puts();
  sender_->advance(119s, 1s, 5ms);
  EXPECT_EQ(puts(), puts_before);
  ASSERT_TRUE(sender_->advance_until([&] { return puts() == puts_before + 1; }, 500ms, 20ms, 20));
  sender_->advance(120s, 1s, 5ms);
  EXPECT_TRUE(sender_->advance_until([&] { return puts() == puts_before + 2; }, 500ms, 20ms, 20));
  EXPECT_EQ(sender_->events.count("sendCodesUpdated"), 0u);  // never replaced while in use
  sender_->engine->refresh_send_code(id);
  run_sender(5);
  EXPECT_EQ(sender_->events.count("sendCodesUpdated"), 0u);
  std::optional<Json> progress;
  for (auto& e : session_events(sender_->events, id))
    if (e["type"] == "sendProgress") progress = e;
  ASSERT_TRUE(progress);
  EXPECT_TRUE((*progress)["refreshInSecs"].is_null());
  EXPECT_EQ((*progress)["wasUsed"], true);
}

TEST_F(EngineNs, FinishedSendWritesItsRecordOnceAndEndsReleased) {
  write_file(src_ / "x.txt", "hello");
  write_file(src_ / "y.bin", std::string(70000, 'y'));
  const auto id = ready_send();
  const auto r = receive(code_of(id));
  ASSERT_TRUE(has(receiver().events, r, "recvDone")) << ::testing::PrintToString(receiver().events.events());
  // The share releases at once; no tick of the sender's clock is needed.
  ASSERT_TRUE(sender_->events.wait_until([&](const std::vector<std::string>& evs) { return has_in(evs, id, "sendStopped"); }, 10s));
  auto ms = milestones(sender_->events, id);
  EXPECT_EQ(ms, (std::vector<std::string>{"sendReady", "sendReleased", "sendStopped"}));
  EXPECT_EQ((*first_of(sender_->events, id, "sendStopped"))["reason"], "released");
  auto history = sender_->events.of_type("historyUpdated");
  ASSERT_EQ(history.size(), 1u);
  auto items = Json::parse(history[0])["items"];
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["direction"], "send");
  // The first file as the folder was walked: the file system's own order.
  const auto first_name = (*first_of(sender_->events, id, "sendReady"))["files"][0]["name"].get<std::string>();
  EXPECT_EQ(items[0]["summary"], first_name + " 等 2 项");
  EXPECT_EQ(items[0]["fileCount"], 2);
  EXPECT_EQ(items[0]["totalBytes"], 70005);
  EXPECT_EQ(items[0]["status"], "done");
  EXPECT_TRUE(items[0]["saveDir"].is_null());
}

// A receiver's completion that reaches the session while it is busy in a
// pass that then ends it (a stop, or the share's idle expiry) still gives the
// completed send its record. The session is caught waiting for a slow
// pairing service in its keep-alive while the receiver posts done and the
// other ending comes; which of the two its pass meets first is partly left to
// chance, so a few sends are made until the other ending has won once.
TEST_F(EngineNs, CompletionMeetingAStopOrExpiryIsStillRecorded) {
  brimlock::standin::Options slow;
  slow.put_delay = 2s;
  pair_ = std::make_unique<PairService>(slow);
  ::setenv("BRIMLOCK_IDLE_SECS", "150", 1);
  write_file(src_ / "a.txt", "a");
  auto& r = receiver();
  auto puts = [&] {
    auto m = pair_->methods();
    return std::count(m.begin(), m.end(), "PUT");
  };
  const std::vector<std::pair<std::string, std::string>> endings = {{"stop", "stopped"}, {"expiry", "expired"}};
  for (const auto& [ending, reason] : endings) {
    SCOPED_TRACE(ending);
    bool other_won = false;
    for (int tries = 0; tries < 8 && !other_won; ++tries) {
      const auto id = ready_send({(src_ / "a.txt").string()});
      const auto loop_start = sender_->clock->now();  // the session's ticks and keep-alive count from here
      const auto code = published_code(id);
      const auto records_before = sender_->events.count("historyUpdated");

      // A receiver at the protocol level, so that its done comes exactly when wanted.
      auto info = brimlock::rt::block_on(r.engine->runtime->executor(),
                                         brimlock::recv::lookup_channel(code.substr(0, 4)));
      ASSERT_TRUE(info.ok()) << info.error().message();
      ASSERT_FALSE(info->lan.empty());
      brimlock::testkit::ShareClient client(info->lan[0].ip.to_string(), info->lan[0].port,
                                            brimlock::random_array<16>(), "PC-1");
      ASSERT_EQ(client.pair(info->pair_id, code.substr(4)).reply.status, 200u);
      ASSERT_TRUE(client.fetch_manifest().ok());

      // Up to just before the keep-alive, with a tick there; then one step
      // longer than the session's tick (150 ms), so that the keep-alive, which
      // waits for the slow service, and a tick fall in the same pass. A
      // shorter step leaves the tick to the next pass, where the waiting
      // receiver's notice comes first two times in three.
      const auto before_keep_alive = loop_start + 120s - 300ms;
      sender_->advance(before_keep_alive - sender_->clock->now(), 1s, 5ms);
      std::this_thread::sleep_for(100ms);
      const auto puts_before = puts();
      sender_->clock->advance(300ms);
      ASSERT_TRUE(eventually([&] { return puts() > puts_before; }, 5s));

      ASSERT_EQ(client.post("done", "").status, 204u);
      std::this_thread::sleep_for(100ms);  // the share's notice reaches the session
      if (ending == "stop") {
        sender_->engine->stop_send(id);
      } else {
        sender_->advance(160s, 5s, 5ms);  // past the idle limit: the share expires
      }
      ASSERT_TRUE(sender_reaches(id, "sendStopped"));

      const std::string ended = (*first_of(sender_->events, id, "sendStopped"))["reason"];
      EXPECT_TRUE(ended == reason || ended == "released") << ended;
      other_won = ended == reason;
      auto records = sender_->events.of_type("historyUpdated");
      ASSERT_EQ(records.size(), records_before + 1) << "ended " << ended;
      EXPECT_EQ(Json::parse(records.back())["items"][0]["direction"], "send");
    }
    EXPECT_TRUE(other_won) << "never ended by the " << ending;
  }
}

// The end of a session prepares a new warm code; an end by shutdown does not.
TEST_F(EngineNs, EndedSessionPreparesANewWarmCodeUnlessShutDown) {
  write_file(src_ / "a.txt", "a");
  auto id = ready_send();
  // The session's own forced pre-warm may still be running; let it settle.
  sender_->advance_until([&] { return !sender_->engine->shared->acquiring_warm_code.load(); }, 100ms, 10ms, 100);
  {
    std::lock_guard lock(sender_->engine->shared->warm_mu);
    sender_->engine->shared->warm_code.reset();
  }
  auto posts = [&] {
    auto m = pair_->methods();
    return std::count(m.begin(), m.end(), "POST");
  };
  auto before = posts();
  sender_->engine->stop_send(id);
  ASSERT_TRUE(sender_reaches(id, "sendStopped"));
  EXPECT_TRUE(sender_->advance_until([&] { return posts() == before + 1; }, 200ms, 20ms, 100))
      << ::testing::PrintToString(pair_->calls());

  id = ready_send();
  sender_->advance_until([&] { return !sender_->engine->shared->acquiring_warm_code.load(); }, 100ms, 10ms, 100);
  before = posts();
  sender_->engine->shutdown();
  ASSERT_TRUE(sender_reaches(id, "sendStopped"));
  sender_->advance(3s, 100ms, 10ms);
  EXPECT_EQ(posts(), before) << ::testing::PrintToString(pair_->calls());
}

// A taken warm code that the service no longer knows cannot be published:
// it is given back, and a new channel replaces it.
TEST_F(EngineNs, WarmCodeThatCannotBePublishedIsReleasedAndReplaced) {
  write_file(src_ / "a.txt", "a");
  sender_->engine->warm_pair(false);
  ASSERT_TRUE(sender_->advance_until([&] { return sender_->warm_code().has_value(); }, 100ms, 10ms, 300));
  const auto warm = *sender_->warm_code();
  brimlock::rt::block_on(receiver().engine->runtime->executor(),
                         brimlock::pair::release_channel(warm.lease.channel, warm.lease.manage_token));
  const auto before = pair_->calls().size();
  const auto id = ready_send();
  EXPECT_EQ(code_of(id), warm.lease.channel + warm.lease.secret);
  ASSERT_TRUE(sender_reaches(id, "sendCodesUpdated"));
  auto updated = *first_of(sender_->events, id, "sendCodesUpdated");
  EXPECT_EQ(updated["reason"], "preload_fallback");
  EXPECT_EQ(updated["shortState"], "ready");
  EXPECT_EQ(updated["refreshInSecs"], 180);
  EXPECT_NE(updated["shortCode"].get<std::string>(), code_of(id));
  auto calls = pair_->calls();
  std::vector<std::string> after(calls.begin() + static_cast<long>(before), calls.end());
  const std::string item = "/pair/" + warm.lease.channel;
  auto put = std::find(after.begin(), after.end(), "PUT " + item);
  auto del = std::find(after.begin(), after.end(), "DELETE " + item);
  auto post = std::find(after.begin(), after.end(), "POST /pair");
  ASSERT_NE(put, after.end()) << ::testing::PrintToString(after);
  ASSERT_NE(del, after.end()) << "the old channel was not released " << ::testing::PrintToString(after);
  ASSERT_NE(post, after.end()) << ::testing::PrintToString(after);
  EXPECT_LT(put - after.begin(), del - after.begin());
  EXPECT_LT(del - after.begin(), post - after.begin());
}

// A cancel that meets a receive at its very end: still one terminal event,
// and it is the receive's last.
TEST_F(EngineNs, CancelAtTheEndGivesExactlyOneTerminalEvent) {
  write_file(src_ / "t.txt", "text");
  auto& r = receiver();
  for (int round = 0; round < 8; ++round) {
    const auto id = ready_send({(src_ / "t.txt").string()});
    const auto rid = start(r.engine->start_recv(published_code(id), dst_ / std::to_string(round)));
    ASSERT_TRUE(r.events.wait_until(
        [&](const std::vector<std::string>& evs) {
          return has_in(evs, rid, "recvFileList") || has_in(evs, rid, "recvError");
        },
        30s));
    r.engine->cancel_recv(rid);
    std::this_thread::sleep_for(300ms);
    auto types = types_of(session_events(r.events, rid));
    const auto terminal = std::count(types.begin(), types.end(), "recvDone") +
                          std::count(types.begin(), types.end(), "recvError");
    EXPECT_EQ(terminal, 1) << ::testing::PrintToString(types);
    EXPECT_TRUE(types.back() == "recvDone" || types.back() == "recvError") << ::testing::PrintToString(types);
    sender_->engine->stop_send(std::nullopt);
    ASSERT_TRUE(sender_reaches(id, "sendStopped"));
  }
}

// The same race met head on: the page cancels the receive the moment its
// record arrives, before recvDone. The receive had already left the table,
// so the cancel adds nothing.
TEST_F(EngineNs, CancelBetweenTheRecordAndTheEndAddsNothing) {
  write_file(src_ / "t.txt", "text");
  const auto id = ready_send({(src_ / "t.txt").string()});
  auto& r = receiver();
  auto pending = r.engine->start_recv(published_code(id), dst_);
  const auto rid = pending.id();
  std::weak_ptr<EngineImpl> engine = r.engine;
  r.events.set_hook([engine, rid](const std::string& json) {
    if (event_type(json) != "historyUpdated") return;
    if (auto e = engine.lock()) e->cancel_recv(rid);
  });
  pending.launch();
  ASSERT_TRUE(r.events.wait_until(
      [&](const std::vector<std::string>& evs) { return has_in(evs, rid, "recvDone") || has_in(evs, rid, "recvError"); },
      30s));
  std::this_thread::sleep_for(300ms);
  r.events.set_hook({});
  ASSERT_EQ(r.events.count("historyUpdated"), 1u);
  auto types = types_of(session_events(r.events, rid));
  EXPECT_EQ(std::count(types.begin(), types.end(), "recvDone"), 1) << ::testing::PrintToString(types);
  EXPECT_EQ(std::count(types.begin(), types.end(), "recvError"), 0) << ::testing::PrintToString(types);
  EXPECT_EQ(types.back(), "recvDone");
}

// A notice the receive session sends just before it ends reaches the page
// before the receive's end. Here the session finds one file already there
// (its resume notice), then fails the space check at once; the page's sink
// is slow with the file list meanwhile, so the notice is still queued when
// the task ends. Whether a forwarder cut short would still win the race for
// its last event varies, so the receive is made a few times.
TEST_F(EngineNs, ANoticeSentJustBeforeTheEndIsDelivered) {
  write_file(src_ / "t.txt", "text");
  write_file(src_ / "u.txt", "more");
  tmpfs_folder(dst_, "16m");  // far below the free space a receive asks for
  write_file(dst_ / "t.txt", "text");
  const auto id = ready_send({(src_ / "t.txt").string(), (src_ / "u.txt").string()});
  const auto code = published_code(id);
  auto& r = receiver();
  for (int round = 0; round < 10; ++round) {
    auto pending = r.engine->start_recv(code, dst_);
    const auto rid = pending.id();
    r.events.set_hook([rid](const std::string& json) {
      if (is_event(json, "recvFileList", rid)) std::this_thread::sleep_for(300ms);
    });
    pending.launch();
    ASSERT_TRUE(r.events.wait_until(
        [&](const std::vector<std::string>& evs) { return has_in(evs, rid, "recvDone") || has_in(evs, rid, "recvError"); },
        30s));
    r.events.set_hook({});
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(milestones(r.events, rid), (std::vector<std::string>{"recvFileList", "recvNotice", "recvError"}))
        << "round " << round;
    EXPECT_NE((*first_of(r.events, rid, "recvNotice"))["text"].get<std::string>().find("本次只补剩下的"),
              std::string::npos);
    EXPECT_EQ((*first_of(r.events, rid, "recvError"))["error"].get<std::string>().rfind("接收目录空间不足", 0), 0u);
  }
}

TEST_F(EngineNs, ManyFilesListOnlyTheFirst20000) {
  for (int d = 0; d < 25; ++d) {
    fs::create_directories(src_ / ("d" + std::to_string(d)));
    for (int i = 0; i < 1000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "f%04d", i);
      int fd = ::open((src_ / ("d" + std::to_string(d)) / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  const auto id = start(sender_->engine->start_send({src_.string()}));
  ASSERT_TRUE(sender_reaches(id, "sendReady", 3000));
  auto ready = *first_of(sender_->events, id, "sendReady");
  EXPECT_EQ(ready["fileCount"], 25000);
  EXPECT_EQ(ready["totalBytes"], 0);
  ASSERT_EQ(ready["files"].size(), 20000u);
  EXPECT_EQ(ready["files"][0]["index"], 0);
  EXPECT_EQ(ready["files"][19999]["index"], 19999);
  // The indexing reports end before the share is ready, also when the
  // ticker was just waking.
  sender_->advance(1s, 50ms, 5ms);
  auto types = types_of(session_events(sender_->events, id));
  auto at_ready = std::find(types.begin(), types.end(), "sendReady");
  EXPECT_EQ(std::find(at_ready, types.end(), "sendIndexing"), types.end());
}

// ---------------------------------------------------------------------------
// Receives

TEST_F(EngineNs, BadCodesGetTheirIdThenOneErrorAndNothingElse) {
  auto& r = receiver();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", kBadCode},
      {"1234567", kBadCode},
      {"abcdefgh", kBadCode},
      {"123456789", kBadCode},
      {"9999 1234", "短码不存在、已过期或已释放，请核对短码或让发送方重新提供"},  // accepted form, unknown channel
  };
  std::vector<std::int64_t> ids;
  for (const auto& [code, text] : rows) ids.push_back(start(r.engine->start_recv(code, dst_)));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(r.events.wait_until([&](const std::vector<std::string>& evs) { return has_in(evs, ids[i], "recvError"); }, 20s)) << rows[i].first;
  }
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto evs = session_events(r.events, ids[i]);
    std::vector<std::string> types = types_of(evs);
    std::erase(types, "recvProgress");  // the unknown channel is looked up while the ticker runs
    EXPECT_EQ(types, (std::vector<std::string>{"recvError"})) << rows[i].first;
    EXPECT_EQ((*first_of(r.events, ids[i], "recvError"))["error"], rows[i].second);
    EXPECT_EQ(types_of(evs).back(), "recvError") << rows[i].first;
  }
  EXPECT_EQ(r.events.count("historyUpdated"), 0u);
}

TEST_F(EngineNs, OneSmallTextIsPreviewedAndRecorded) {
  write_file(src_ / "note.txt", "你好\nworld");
  const auto id = ready_send({(src_ / "note.txt").string()});
  const auto r = receive(code_of(id));
  auto done = first_of(receiver().events, r, "recvDone");
  ASSERT_TRUE(done) << ::testing::PrintToString(receiver().events.events());
  EXPECT_EQ((*done)["textPreview"], "你好\nworld");
  EXPECT_EQ((*done)["files"].size(), 1u);
  EXPECT_EQ((*done)["files"][0]["name"], "note.txt");
  EXPECT_EQ((*done)["saveDir"], dst_.string());
  auto types = types_of(session_events(receiver().events, r));
  EXPECT_EQ(types.back(), "recvDone");
  EXPECT_EQ(std::count(types.begin(), types.end(), "recvFileList"), 1);
  auto history = receiver().events.of_type("historyUpdated");
  ASSERT_EQ(history.size(), 1u);
  auto item = Json::parse(history[0])["items"][0];
  EXPECT_EQ(item["direction"], "receive");
  EXPECT_EQ(item["summary"], "note.txt");
  EXPECT_EQ(item["saveDir"], dst_.string());
}

// One read of the history that fails for a passing reason (a disk's EIO)
// while a transfer ends keeps the records already there: the file is read
// again, not set aside. Both engines of this process write the same file;
// whichever appends first meets the fault.
TEST_F(EngineNs, APassingReadFaultOfTheHistoryKeepsItsRecords) {
  write_file(src_ / "note.txt", "hi");
  const auto id = ready_send({(src_ / "note.txt").string()});
  receiver();  // its folders are the ones this process uses from here on
  const fs::path file = corvane::history_path();
  auto old = [](std::uint64_t n) {
    return corvane::HistoryRecord{n, "receive", n, 1, 10, "old " + std::to_string(n), std::string("/in"), "done"};
  };
  write_file(file, corvane::history_file_text({old(2), old(1)}));
  corvane::test::ReadFaults faults("history.json", EIO, 1);
  const auto r = receive(code_of(id));
  ASSERT_TRUE(has(receiver().events, r, "recvDone")) << ::testing::PrintToString(receiver().events.events());
  ASSERT_TRUE(sender_->events.wait_count("historyUpdated", 1));
  EXPECT_EQ(faults.given(), 1);
  auto list = corvane::load_history();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2], old(2));
  EXPECT_EQ(list[3], old(1));
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".broken-"), std::string::npos) << e.path();
}

TEST_F(EngineNs, CancelMidTransferGivesOneErrorFastAndKeepsPartFiles) {
  sparse_file(src_ / "big.bin", 2ull << 30);
  roomy_folder(dst_);
  const auto id = ready_send();
  auto& r = receiver();
  const auto rid = start(r.engine->start_recv(published_code(id), dst_));
  ASSERT_TRUE(r.events.wait_until([&](const std::vector<std::string>& evs) { return moving_or_ended(evs, rid); }, 60s))
      << ::testing::PrintToString(r.events.events());
  ASSERT_FALSE(has(r.events, rid, "recvDone") || has(r.events, rid, "recvError"))
      << ::testing::PrintToString(r.events.events());
  const auto t0 = std::chrono::steady_clock::now();
  r.engine->cancel_recv(rid);
  ASSERT_TRUE(r.events.wait_until([&](const std::vector<std::string>& evs) { return has_in(evs, rid, "recvError"); }, 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  std::this_thread::sleep_for(500ms);
  auto evs = session_events(r.events, rid);
  EXPECT_EQ(types_of(evs).back(), "recvError");
  EXPECT_EQ(evs.back()["error"], "已取消接收");
  auto types = types_of(evs);
  EXPECT_EQ(std::count(types.begin(), types.end(), "recvError"), 1);
  EXPECT_EQ(std::count(types.begin(), types.end(), "recvDone"), 0);
  EXPECT_TRUE(fs::exists(dst_ / "src" / "big.bin.brimlock-part")) << "part file kept";

  // Unknown and finished ids: nothing.
  const auto count = r.events.events().size();
  r.engine->cancel_recv(rid);
  r.engine->cancel_recv(123456);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.events.events().size(), count);
}

// What a finished transfer freed goes back to the system off the engine's
// loops: after many files that takes a while, and the tasks on the loop must
// go on meanwhile. On an engine of one loop, the giving back of a receive
// that ended is held until the test lets it go; a receive that ends
// meanwhile still reports.
TEST(EngineMemory, GivingMemoryBackHoldsNoLoop) {
  corvane::test::Sandbox box;
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool let_go = false;
  };
  static Held held;
  corvane::platform::set_give_back_test_hook([] {
    std::unique_lock lock(held.mu);
    ++held.calls;
    held.cv.notify_all();
    held.cv.wait(lock, [] { return held.let_go; });
  });
  RecordingSink sink;
  EngineOptions o;
  o.threads = 1;
  auto engine = make_engine(sink.sink(), o);
  // A bad code ends a receive at once.
  start(engine->start_recv("123", box.root()));
  bool holding = false;
  {
    std::unique_lock lock(held.mu);
    holding = held.cv.wait_for(lock, 10s, [] { return held.calls > 0; });
  }
  EXPECT_TRUE(holding);
  const auto second = start(engine->start_recv("456", box.root()));
  EXPECT_TRUE(sink.wait_until([&](const std::vector<std::string>& evs) { return has_in(evs, second, "recvError"); }, 10s))
      << "the loop is held";
  {
    std::lock_guard lock(held.mu);
    held.let_go = true;
  }
  held.cv.notify_all();
  corvane::platform::set_give_back_test_hook(nullptr);
  engine->halt();
}

// The page learns a session's id from the command's answer; no event of the
// session may come before it, however fast the session fails.
TEST(EngineOrder, AnswerComesBeforeTheFirstEvent) {
  corvane::test::Sandbox box;
  struct Seq {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string s) {
      std::lock_guard lock(mu);
      lines.push_back(std::move(s));
    }
  };
  auto seq = std::make_shared<Seq>();
  EngineOptions o;
  o.threads = 4;
  auto engine = make_engine([seq](const EngineEvent& e) {
    if (auto id = e.session_id()) seq->add("event " + std::to_string(*id));
  }, o);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 30; ++i) {
    auto p = i % 2 ? engine->start_send({"/nonexistent/" + std::to_string(i)}) : engine->start_recv("123", "/tmp");
    // A shell thread that is slow to post its answer.
    std::this_thread::sleep_for(2ms);
    seq->add("answer " + std::to_string(p.id()));
    ids.push_back(p.id());
    p.launch();
  }
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(seq->mu);
  for (auto id : ids) {
    auto answer = std::find(seq->lines.begin(), seq->lines.end(), "answer " + std::to_string(id));
    auto event = std::find(seq->lines.begin(), seq->lines.end(), "event " + std::to_string(id));
    ASSERT_NE(event, seq->lines.end()) << id;
    EXPECT_LT(answer - seq->lines.begin(), event - seq->lines.begin()) << id;
  }
  engine->halt();
}

}  // namespace
