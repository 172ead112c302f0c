// Many-file transfers one after another through the same sending and
// receiving engine processes: what each one took is given back when it ends,
// so a process that sends or receives all day does not keep growing.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.hpp"
#include "two_hosts.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace corvane::engine::testing;
using brimlock::testkit::proc_status_kib;

namespace {

// The trees live in a tmpfs of a mount namespace of this process's own,
// made before main so that every thread, and every driver started later,
// sees the mount.
const bool g_private_mounts = [] {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

std::int64_t session_of(const std::string& line) {
  auto j = Json::parse(line, nullptr, false);
  return j.is_object() && j.contains("sessionId") ? j["sessionId"].get<std::int64_t>() : -1;
}

// Sends the command; the session id of its answer, newer than `after`
// (-1 when none came).
std::int64_t start(DriverProcess& d, const Json& command, std::int64_t after) {
  d.send(command.dump());
  const std::string head = R"({"reply":")" + command["cmd"].get<std::string>() + "\"";
  auto reply = d.wait_line([&](const std::string& l) { return l.rfind(head, 0) == 0 && session_of(l) > after; });
  return reply ? session_of(*reply) : -1;
}

// Matches the event of that type for that session.
std::function<bool(const std::string&)> event_of(const std::string& type, std::int64_t id) {
  const std::string head = R"({"type":")" + type + R"(","sessionId":)" + std::to_string(id);
  return [head](const std::string& l) {
    return l.rfind(head, 0) == 0 && l.size() > head.size() && (l[head.size()] == ',' || l[head.size()] == '}');
  };
}

TEST(TwoEngines, RepeatedManyFileTransfersGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator holds on to what is freed: RSS means nothing here";
#endif
  ASSERT_TRUE(g_private_mounts) << "no mount namespace of our own";
  corvane::test::Sandbox box;
  const fs::path mem = box.root() / "mem";
  fs::create_directories(mem);
  // Room for the receive's free-space margin as well.
  ASSERT_EQ(::mount("tmpfs", mem.c_str(), "tmpfs", 0, "size=2g,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{mem};

  constexpr int kFiles = 20000;
  constexpr int kRounds = 5;
  const fs::path src = mem / "src";
  for (int i = 0; i < kFiles; ++i)
    brimlock::testkit::write_file(src / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i)),
                                  std::string(16 + i % 200, static_cast<char>('a' + i % 26)));

  TwoHosts hosts;
  std::string why;
  ASSERT_TRUE(hosts.start(box.root() / "hosts", why)) << why;
  auto sender = hosts.driver("sender", {ENGINE_DRIVER});
  auto receiver = hosts.driver("receiver", {ENGINE_DRIVER});

  // After every transfer each process holds no more than half again the
  // peak of its first one (without giving back, each round adds most of a
  // round's worth), and the receiving one's heap is back near the idle
  // engine's: what a receive freed went back to the system, it did not only
  // stop growing. Where the allocator leaves its last free pages varies from
  // round to round, so the heap is judged on the middle round of them all:
  // without giving back, every round ends well above the bound.
  std::uint64_t send_bound = 0, recv_bound = 0;
  std::uint64_t recv_idle_rss = 0, recv_heap_bound = 0;
  std::vector<std::uint64_t> recv_heaps;
  // The memory goes back just after a transfer's last event.
  auto settled = [](DriverProcess& d, const std::string& key, std::uint64_t bound) {
    eventually([&] { return proc_status_kib(d.pid(), key) <= bound; }, 5s);
    return proc_status_kib(d.pid(), key);
  };
  std::int64_t send_id = 0, recv_id = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path dst = mem / "dst";
    send_id = start(*sender, Json{{"cmd", "startSend"}, {"paths", {src.string()}}}, send_id);
    auto ready = sender->wait_line(event_of("sendReady", send_id), 120s);
    ASSERT_TRUE(ready) << ::testing::PrintToString(sender->lines());
    const std::string code = Json::parse(*ready)["shortCode"];
    ASSERT_TRUE(wait_published(hosts.pair(), code));

    if (round == 1) {
      recv_idle_rss = proc_status_kib(receiver->pid(), "VmRSS");
      recv_heap_bound = proc_status_kib(receiver->pid(), "RssAnon");
    }
    recv_id = start(*receiver, Json{{"cmd", "startRecv"}, {"code", code}, {"saveDir", dst.string()}}, recv_id);
    auto done = receiver->wait_line(
        [&](const std::string& l) { return event_of("recvDone", recv_id)(l) || event_of("recvError", recv_id)(l); },
        120s);
    ASSERT_TRUE(done);
    ASSERT_TRUE(event_of("recvDone", recv_id)(*done)) << done->substr(0, 500);
    ASSERT_TRUE(sender->wait_line(event_of("sendStopped", send_id), 30s));

    if (round == 1) {
      send_bound = proc_status_kib(sender->pid(), "VmHWM") * 3 / 2;
      const std::uint64_t recv_peak = proc_status_kib(receiver->pid(), "VmHWM");
      recv_bound = recv_peak * 3 / 2;
      // Idle heap plus a quarter of what the first receive took at its peak.
      recv_heap_bound += (recv_peak - std::min(recv_peak, recv_idle_rss)) / 4;
    }
    ASSERT_LE(settled(*sender, "VmRSS", send_bound), send_bound) << "sending process, KiB";
    ASSERT_LE(settled(*receiver, "VmRSS", recv_bound), recv_bound) << "receiving process, KiB";
    recv_heaps.push_back(settled(*receiver, "RssAnon", recv_heap_bound));
    fs::remove_all(dst);
  }
  std::vector<std::uint64_t> sorted = recv_heaps;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_LE(sorted[sorted.size() / 2], recv_heap_bound)
      << "receiving process's heap after each round, KiB: " << ::testing::PrintToString(recv_heaps);
  sender->close_stdin();
  receiver->close_stdin();
  EXPECT_EQ(sender->wait_exit(30s), 0);
  EXPECT_EQ(receiver->wait_exit(30s), 0);
}

}  // namespace
