// The quick-tunnel manager against the fake tunnel program: state changes,
// retries, time limits and the end of the child when the runner goes.
#include "brimlock/tunnel.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "tunnel_support.hpp"

using namespace brimlock;
using namespace brimlock::tunnel;
using namespace brimlock::tunnel_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = TunnelState::Kind;

namespace {

// The fake tunnel script, found through TEST_SOURCE_DIR; each Fake points the manager at this path
// unless a test passes another program.
const fs::path kFake = fs::path(TEST_SOURCE_DIR) / "fake_cloudflared.sh";
// The host the fake prints in its normal modes; states, log fields and wait results are all
// compared against this exact string.
const std::string kHost = "quiet-river-ab12.trycloudflare.com";
// The log target of the manager's own messages; warn_messages keeps only this target, so echoed
// child lines never count as warnings.
constexpr std::string_view kTunnel = "brimlock_core::tunnel";
// The log target under which each line the child prints is recorded unchanged.
constexpr std::string_view kProgram = "brimlock::cloudflared";

// Points BRIMLOCK_CLOUDFLARED at the fake in the given mode. Built before the
// runtime, so no other thread reads the environment while it changes.
class Fake {
 public:
  // The third setenv argument of 1 overwrites values left by an earlier test, and the delay is
  // cleared so it only applies when a test sets it after this constructor. dir_ is built before
  // the body runs, so log_path already names a real directory.
  explicit Fake(const std::string& mode, const std::string& program = kFake.string()) {
    ::setenv("BRIMLOCK_CLOUDFLARED", program.c_str(), 1);
    ::setenv("FAKE_CLOUDFLARED_MODE", mode.c_str(), 1);
    ::setenv("FAKE_CLOUDFLARED_LOG", log_path().c_str(), 1);
    ::unsetenv("FAKE_CLOUDFLARED_DELAY");
  }
  // The file the fake writes to; each line is read as one launch together with its arguments, as
  // the exact command line check in StartingConnectingReady shows.
  fs::path log_path() const { return dir_.path() / "starts"; }
  // Splits the start log on newlines; a trailing newline yields no empty entry, so size() is the
  // number of launches.
  std::vector<std::string> starts() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log_path()));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  TempDir dir_;
};

// Linux pidfd_open gives a descriptor for the child without the test being its parent; it returns
// -1 on failure, which callers check with ASSERT_GE.
int pidfd_of(std::uint32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A pidfd polls readable once its process has exited, so poll returns 1 on exit, 0 when the limit
// passes and -1 on error; only 1 counts as ended.
bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

Kind kind_of(const TunnelRunner& r) { return tunnel_state(r).kind; }

// Options that swap in the manual clock, so retry pauses and the start timeout move only when a
// test advances time.
TunnelOptions manual(const std::shared_ptr<rt::ManualClock>& clock) {
  TunnelOptions o;
  o.clock = clock;
  return o;
}

// Drives a manual clock through the manager's retry pauses: whenever the
// task sleeps, time jumps by `step`, until the condition holds.
bool drive(rt::ManualClock& clock, rt::Duration step, const std::function<bool()>& done) {
  // The clock moves only while some task sleeps, so a step is not spent while the manager is busy
  // between attempts. With pauses of 2 s and then 4 s and a step of 1 s, reaching the failed state
  // takes about six steps. The 20 s limit is real time for eventually.
  return eventually([&] {
    if (done()) return true;
    if (clock.sleepers() > 0) clock.advance(step);
    return done();
  }, 20s);
}

// Collects warnings from the manager's target only, in the order they were logged.
std::vector<std::string> warn_messages(const LogRecorder& logs) {
  std::vector<std::string> out;
  for (auto& e : logs.events())
    if (e.level == log::Level::warn && e.target == kTunnel) out.push_back(e.message);
  return out;
}

}  // namespace

// The first https URL on the quick-tunnel domain wins, and a trailing path or port is dropped. The
// API host, other domains, look-alike suffixes, names without the dot before the domain, plain
// http, bare names and case changes all give no host.
TEST(TunnelLines, QuickTunnelHost) {
  struct Case {
    std::string line;
    std::optional<std::string> host;
  };
  // Each case pairs one child output line with the host expected from it, or nullopt when no host
  // should be found.
  const Case cases[] = {
      {"2026-12-12T10:00:00Z INF |  https://quiet-river-ab12.trycloudflare.com   |", kHost},
      {"https://quiet-river-ab12.trycloudflare.com/", kHost},
      {"see https://a.trycloudflare.com:443/x", "a.trycloudflare.com"},
      {"https://x.trycloudflare.com https://y.trycloudflare.com", "x.trycloudflare.com"},
      {"https://api.trycloudflare.com", std::nullopt},           // the service's API host
      {"https://quiet-river.example.com", std::nullopt},         // another domain
      {"https://quiet.trycloudflare.com.evil.net", std::nullopt},
      {"https://eviltrycloudflare.com", std::nullopt},           // no dot before the domain
      {"http://quiet-river-ab12.trycloudflare.com", std::nullopt},  // not https
      {"https://", std::nullopt},
      {"quiet-river-ab12.trycloudflare.com", std::nullopt},
      {"https://Quiet-River.TRYCLOUDFLARE.COM", std::nullopt},  // the domain is compared exactly
  };
  // Streaming the line into the assertion names the failing input.
  for (auto& c : cases) EXPECT_EQ(parse_quick_tunnel_host(c.line), c.host) << c.line;
}

// Timestamped log lines at ERR, FTL or PNC yield their message with surrounding white space
// trimmed, an ERR with no message yields an empty string, and INF, WRN and DBG yield nullopt. Any
// line that does not match the exact timestamp-then-three-capitals form comes back whole, trimmed,
// and blank lines give nullopt.
TEST(TunnelLines, ErrorText) {
  struct Case {
    std::string line;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"2026-12-12T10:00:00Z ERR failed to request quick Tunnel: x ", "failed to request quick Tunnel: x"},
      {"2026-12-12T10:00:00Z FTL fatal thing", "fatal thing"},
      {"2026-12-12T10:00:00Z PNC  panic  ", "panic"},
      {"2026-12-12T10:00:00Z ERR", ""},                // no message part
      {"2026-12-12T10:00:00Z INF Registered tunnel connection", std::nullopt},
      {"2026-12-12T10:00:00Z WRN careful", std::nullopt},
      {"  2026-12-12T10:00:00Z DBG x  ", std::nullopt},
      {"", std::nullopt},
      {"   \t ", std::nullopt},
      {"panic: runtime error", "panic: runtime error"},  // not a log line
      {"2026-12-12 ERR no T in the timestamp", "2026-12-12 ERR no T in the timestamp"},
      {"2026-12-12T10:00:00 ERR no Z", "2026-12-12T10:00:00 ERR no Z"},
      {"2026-12-12T10:00:00Z Err lower case level", "2026-12-12T10:00:00Z Err lower case level"},
      {"2026-12-12T10:00:00Z ERRR four letters", "2026-12-12T10:00:00Z ERRR four letters"},
      {"  plain words  ", "plain words"},
      // Unicode white space (no-break, ideographic) is trimmed too.
      {"\u3000\u00a0plain words\u2003", "plain words"},
      {"2026-12-12T10:00:00Z ERR \u00a0bad\u3000", "bad"},
  };
  // The brackets make leading and trailing white space in a failing input visible.
  for (auto& c : cases) EXPECT_EQ(cloudflared_error_text(c.line), c.text) << "[" << c.line << "]";
}

// Slow mode with a one-second delay keeps each state long enough for the polling loop to see every
// stage.
TEST(TunnelManager, StartingConnectingReady) {
  Fake fake("slow");
  ::setenv("FAKE_CLOUDFLARED_DELAY", "1", 1);
  LogRecorder logs;
  rt::Runtime r(2);
  auto runner = start_tunnel(r.executor(), 45678);
  // Holds each distinct state in order; a state equal to the last one seen is not added again, so
  // the list shows transitions and not poll counts.
  std::vector<TunnelState> seen;
  ASSERT_TRUE(eventually([&] {
    auto s = tunnel_state(runner);
    if (seen.empty() || !(seen.back() == s)) seen.push_back(s);
    return s.kind == Kind::ready || s.kind == Kind::failed;
  }, 20s));
  EXPECT_EQ(seen, (std::vector<TunnelState>{TunnelState::starting(), TunnelState::connecting(kHost),
                                            TunnelState::ready(kHost)}));
  // A zero limit still returns the host, because a ready state answers at once.
  EXPECT_EQ(rt::block_on(r.executor(), wait_tunnel_host(runner, 0s)), kHost);
  // The port given to start_tunnel becomes the local URL on the single launch.
  EXPECT_EQ(fake.starts(), (std::vector<std::string>{"tunnel --no-autoupdate --url http://127.0.0.1:45678"}));

  EXPECT_EQ(logs.count(kTunnel, "隧道地址已分配"), 1u);
  EXPECT_EQ(logs.count(kTunnel, "隧道已就绪"), 1u);
  for (auto& e : logs.events())
    if (e.target == kTunnel && e.message == "隧道已就绪") EXPECT_EQ(e.fields.at(0).value, kHost);
  // Every output line is logged as it is.
  EXPECT_EQ(logs.count(kProgram, "2026-12-12T10:00:00Z INF Starting tunnel"), 1u);
  EXPECT_EQ(logs.count(kProgram), 7u);

  // Dropping the runner ends the child and unregisters it.
  auto ids = registered_child_pids();
  ASSERT_EQ(ids.size(), 1u);
  // The pidfd is opened before the drop, so the exit can still be observed after the child is
  // reaped and unregistered.
  int fd = pidfd_of(ids[0]);
  ASSERT_GE(fd, 0);
  { TunnelRunner gone = std::move(runner); }
  EXPECT_TRUE(ends_within(fd, 10s));
  // Unregistering may trail the exit, so it is polled and not checked once.
  EXPECT_TRUE(eventually([] { return registered_child_pids().empty(); }));
  ::close(fd);
}

// Error mode exits with code 1 every time; the manager retries after 2 s and then after 4 s, and
// fails after the third exit.
TEST(TunnelManager, ErrorExitIsRetriedTwiceThenFails) {
  Fake fake("error");
  LogRecorder logs;
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime r(2);
  auto runner = start_tunnel(r.executor(), 45678, manual(clock));

  // The first warning means the first attempt has ended and the task is now in its 2 s pause.
  ASSERT_TRUE(eventually([&] { return warn_messages(logs).size() == 1; }));
  // Not before its 2 s pause.
  clock->advance(1s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_EQ(kind_of(runner), Kind::starting);

  ASSERT_TRUE(drive(*clock, 1s, [&] { return kind_of(runner) == Kind::failed; }));
  EXPECT_EQ(fake.starts().size(), 3u);
  // The failed text joins the exit code with the last error line the child printed.
  const std::string exit_text =
      "cloudflared 已退出 (退出码 Some(1)): failed to request quick Tunnel: no route to edge";
  EXPECT_EQ(tunnel_state(runner), TunnelState::failed(exit_text));
  EXPECT_EQ(warn_messages(logs), (std::vector<std::string>{"cloudflared 没起来, 2 秒后重试",
                                                           "cloudflared 没起来, 4 秒后重试", "隧道不可用"}));
  // Retry warnings number their attempts from 1, carrying the attempt in field 0 and the exit text
  // in field 1; the final warning carries the exit text in field 0.
  int retries = 0;
  for (auto& e : logs.events()) {
    if (e.level != log::Level::warn) continue;
    if (e.message == "隧道不可用") {
      EXPECT_EQ(e.fields.at(0).value, exit_text);
      continue;
    }
    ++retries;
    EXPECT_EQ(e.fields.at(0).name, "attempt");
    EXPECT_EQ(e.fields.at(0).value, std::to_string(retries));
    EXPECT_EQ(e.fields.at(1).value, exit_text);
  }
  EXPECT_TRUE(eventually([] { return registered_child_pids().empty(); }));
}

// A program that cannot be launched goes through the same retries; the final message holds the
// path and the system error text, and no child is ever registered.
TEST(TunnelManager, SpawnFailureIsRetriedThenFails) {
  Fake fake("normal", "/nonexistent/cloudflared");
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime r(2);
  auto runner = start_tunnel(r.executor(), 45678, manual(clock));
  ASSERT_TRUE(drive(*clock, 1s, [&] { return kind_of(runner) == Kind::failed; }));
  EXPECT_EQ(tunnel_state(runner).message,
            "启动 cloudflared 失败: /nonexistent/cloudflared: No such file or directory");
  EXPECT_TRUE(registered_child_pids().empty());
}

// Silent mode prints nothing, so only the start timer can end the wait, and it ends it without a
// retry.
TEST(TunnelManager, SilentProgramTimesOutWithoutRetry) {
  Fake fake("silent");
  LogRecorder logs;
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime r(2);
  auto runner = start_tunnel(r.executor(), 45678, manual(clock));
  // Advancing is only meaningful once the child exists and the timer is asleep; otherwise the 39 s
  // could pass before the timeout starts.
  ASSERT_TRUE(eventually([&] { return registered_child_pids().size() == 1 && clock->sleepers() == 1; }));
  int fd = pidfd_of(registered_child_pids().at(0));
  // At 39 s the limit has not been reached, so the state must still be starting.
  clock->advance(39s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(kind_of(runner), Kind::starting);
  // This second brings the total to 40 s, which fires the timeout.
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return kind_of(runner) == Kind::failed; }));
  EXPECT_EQ(tunnel_state(runner).message, "等 cloudflared 超时");
  EXPECT_EQ(warn_messages(logs), (std::vector<std::string>{"隧道不可用"}));
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(ends_within(fd, 10s));  // the timed-out child is killed
  EXPECT_TRUE(registered_child_pids().empty());
  ::close(fd);
}

// A child that has already printed its host and then exits fails at once; the 100 ms pause would
// let a wrong relaunch show in the start count.
TEST(TunnelManager, ExitAfterHostFailsWithoutRetry) {
  Fake fake("exit-after-host");
  LogRecorder logs;
  rt::Runtime r(2);
  auto runner = start_tunnel(r.executor(), 45678);
  ASSERT_TRUE(eventually([&] { return kind_of(runner) == Kind::failed; }));
  EXPECT_EQ(tunnel_state(runner).message, "cloudflared 已退出 (退出码 Some(3)): connection lost");
  EXPECT_EQ(warn_messages(logs), (std::vector<std::string>{"隧道不可用"}));
  EXPECT_EQ(logs.count(kTunnel, "隧道地址已分配"), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(registered_child_pids().empty());
}

// Decoy mode prints three lines that must not yield a host, so the state stays at starting.
TEST(TunnelManager, DecoyLinesDoNotMoveTheStateAndDropEndsTheChild) {
  Fake fake("decoys");
  LogRecorder logs;
  rt::Runtime r(2);
  auto runner = start_tunnel(r.executor(), 45678);
  ASSERT_TRUE(eventually([&] { return logs.count(kProgram) == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tunnel_state(runner), TunnelState::starting());
  // A zero limit while starting returns nullopt without waiting.
  EXPECT_EQ(rt::block_on(r.executor(), wait_tunnel_host(runner, 0s)), std::nullopt);

  auto ids = registered_child_pids();
  ASSERT_EQ(ids.size(), 1u);
  int fd = pidfd_of(ids[0]);
  drop_tunnel_runner(runner);
  // The first drop ends the task and its child; the second must do nothing.
  drop_tunnel_runner(runner);  // a second drop finds no task
  EXPECT_TRUE(ends_within(fd, 10s));
  EXPECT_TRUE(eventually([] { return registered_child_pids().empty(); }));
  ::close(fd);
}

// Killing every registered child ends the ready tunnel by a signal; the exit is reported with no
// code and not retried.
TEST(TunnelManager, ShutdownKillOfAReadyTunnel) {
  Fake fake("normal");
  rt::Runtime r(2);
  auto runner = start_tunnel(r.executor(), 45678);
  ASSERT_TRUE(eventually([&] { return kind_of(runner) == Kind::ready; }));
  EXPECT_EQ(tunnel_state(runner).host, kHost);
  kill_registered_children();
  ASSERT_TRUE(eventually([&] { return kind_of(runner) == Kind::failed; }));
  EXPECT_EQ(tunnel_state(runner).message, "cloudflared 已退出 (退出码 None)");
  EXPECT_EQ(fake.starts().size(), 1u);
  EXPECT_TRUE(registered_child_pids().empty());
}

// The runner is built from a hand-set state cell and an empty task handle, so no child runs and
// each result depends on the cell alone.
TEST(TunnelManager, WaitForHost) {
  auto clock = std::make_shared<rt::ManualClock>();
  rt::Runtime r(2);
  auto cell = std::make_shared<TunnelStateCell>(TunnelState::starting());
  TunnelRunner runner(cell, rt::TaskHandle<void>(), clock);
  auto wait = [&](rt::Duration limit) { return rt::block_on(r.executor(), wait_tunnel_host(runner, limit)); };

  // Answers at once, without the clock moving.
  EXPECT_EQ(wait(0s), std::nullopt);
  cell->set(TunnelState::ready(kHost));
  EXPECT_EQ(wait(0s), kHost);
  cell->set(TunnelState::connecting("b.trycloudflare.com"));
  EXPECT_EQ(wait(1h), "b.trycloudflare.com");
  cell->set(TunnelState::failed("x"));
  EXPECT_EQ(wait(1h), std::nullopt);
  cell->set(TunnelState::off());
  EXPECT_EQ(wait(1h), std::nullopt);

  // Downloading and Starting poll every 100 ms until the limit.
  for (auto waiting : {TunnelState::downloading(5, 10), TunnelState::starting()}) {
    cell->set(waiting);
    auto h = rt::spawn(r.executor(), wait_tunnel_host(runner, 350ms));
    for (int i = 0; i < 3; ++i) {
      // Waiting for a sleeper before each advance keeps a step from being lost before the waiter
      // has started its next sleep.
      ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
      clock->advance(100ms);
    }
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_FALSE(h.finished());
    clock->advance(100ms);
    auto res = rt::block_on(r.executor(), h.join());
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.value(), std::nullopt);
  }

  // A host that arrives within the limit is given.
  cell->set(TunnelState::starting());
  auto h = rt::spawn(r.executor(), wait_tunnel_host(runner, 1s));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
  // The host is set while the waiter sleeps, so the next 100 ms poll finds it well within the 1 s
  // limit.
  cell->set(TunnelState::connecting(kHost));
  clock->advance(100ms);
  auto res = rt::block_on(r.executor(), h.join());
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res.value(), kHost);
}
