// Child processes: what they inherit, how they end, the registry, and that
// a SIGKILL of the parent takes them along.
#include "brimlock/tunnel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tunnel_support.hpp"

using namespace brimlock;
using namespace brimlock::tunnel;
using namespace brimlock::tunnel_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path kFake = fs::path(TEST_SOURCE_DIR) / "fake_cloudflared.sh";

// Reads all of a descriptor (the child's standard error) and closes it.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

ChildProcess spawn_sh(const std::string& script, bool capture = true) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  o.capture_stderr = capture;
  auto r = spawn_child(o);
  if (!r.ok()) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

std::optional<int> wait_exit(ChildProcess& c) {
  rt::Runtime r(1);
  return rt::block_on(r.executor(), c.wait());
}

// A pidfd of any process: readable once it has ended, and it pins the id.
int pidfd_of(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

TEST(TunnelChild, InheritsOnlyStandardStreams) {
  // A descriptor of ours without close-on-exec and a socket must not reach it.
  int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 3);
  ASSERT_GE(sock, 3);
  // The program itself, not a shell that would exec it: a shell may hold
  // descriptors of its own for a moment before its exec.
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"3600"};
  o.capture_stderr = true;
  auto spawned = spawn_child(o);
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  auto child = std::move(spawned).value();
  // spawn_child returns once exec has happened. The program may still open
  // files of its own for a moment while it starts (locale data); an
  // inherited descriptor would stay, so wait for the table to settle.
  std::vector<std::string> fds;
  for (int i = 0; i < 200; ++i) {
    fds.clear();
    for (auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(child.id()) / "fd"))
      fds.push_back(e.path().filename().string());
    std::sort(fds.begin(), fds.end());
    if (fds == std::vector<std::string>{"0", "1", "2"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(leaky);
  ::close(sock);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(child.id()) / "fd" / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(child.id()) / "fd" / "1"), "/dev/null");
}

TEST(TunnelChild, StandardStreamsAndEnvironment) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "read x; echo \"in=[$x] env=[$BRIMLOCK_T1][$BRIMLOCK_T2]\" >&2; echo out"};
  o.env = {{"BRIMLOCK_T1", "new"}};
  o.capture_stderr = true;
  ::setenv("BRIMLOCK_T1", "old", 1);
  ::setenv("BRIMLOCK_T2", "kept", 1);
  auto r = spawn_child(o);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string err = drain(r->take_stderr());
  // stdin is /dev/null, stdout goes nowhere, our variables are passed on and
  // the given ones replace ours.
  EXPECT_EQ(err, "in=[] env=[new][kept]\n");
  EXPECT_EQ(wait_exit(*r), std::optional<int>(0));
  EXPECT_EQ(r->job_error(), 0);
}

TEST(TunnelChild, ExitCodesAndSpawnFailures) {
  auto seven = spawn_sh("exit 7", false);
  EXPECT_EQ(wait_exit(seven), std::optional<int>(7));
  EXPECT_EQ(seven.take_stderr(), -1);  // not captured

  auto killed = spawn_sh("kill -9 $$", false);
  EXPECT_EQ(wait_exit(killed), std::nullopt);  // ended by a signal

  struct Case {
    std::string program;
    std::string text;
  };
  TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  for (const Case& c : {Case{"/nonexistent/cloudflared", "No such file or directory"},
                        Case{"no-such-program-brimlock", "No such file or directory"},
                        Case{(dir.path() / "not-executable").string(), "Permission denied"},
                        Case{dir.path().string(), "Permission denied"}}) {
    SpawnOptions o;
    o.program = c.program;
    auto r = spawn_child(o);
    ASSERT_FALSE(r.ok()) << c.program;
    EXPECT_EQ(r.error().message(), c.text) << c.program;
    EXPECT_EQ(cloudflared_spawn_error(r.error(), c.program).message(),
              "启动 cloudflared 失败: " + c.program + ": " + c.text);
  }
}

TEST(TunnelChild, OwnGroupAndDropKillsTheGroup) {
  // The shell starts a grandchild in the background and reports its id.
  auto child = spawn_sh("sleep 3600 & echo $! >&2; wait");
  pid_t pid = static_cast<pid_t>(child.id());
  EXPECT_EQ(::getpgid(pid), pid);
  int err = child.take_stderr();
  std::string line;
  char ch;
  while (::read(err, &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(err);
  pid_t grandchild = std::stoi(line);
  EXPECT_EQ(::getpgid(grandchild), pid);
  int child_fd = pidfd_of(pid);
  int grand_fd = pidfd_of(grandchild);
  ASSERT_GE(child_fd, 0);
  ASSERT_GE(grand_fd, 0);
  EXPECT_FALSE(ends_within(child_fd, 0ms));

  { ChildProcess dropped = std::move(child); }
  EXPECT_TRUE(ends_within(child_fd, 0ms));  // killed and reaped by the drop
  EXPECT_TRUE(ends_within(grand_fd, 10s));
  EXPECT_EQ(::kill(pid, 0), -1);
  ::close(child_fd);
  ::close(grand_fd);
}

TEST(TunnelChild, WithoutKillOnDropTheChildRunsOn) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "exec sleep 3600"};
  o.kill_on_drop = false;
  auto r = spawn_child(o);
  ASSERT_TRUE(r.ok());
  pid_t pid = static_cast<pid_t>(r->id());
  int fd = pidfd_of(pid);
  { ChildProcess dropped = std::move(r).value(); }
  EXPECT_FALSE(ends_within(fd, 100ms));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(ends_within(fd, 10s));
  ::close(fd);
}

TEST(TunnelRegistry, RegisterUnregisterAndKill) {
  kill_registered_children();  // shutdown with nothing started: nothing happens
  EXPECT_TRUE(registered_child_pids().empty());

  EXPECT_EQ(register_child_pid(4194401), 4194401u);
  register_child_pid(4194402);
  register_child_pid(4194401);
  unregister_child_pid(12345);  // not registered: no change
  EXPECT_EQ(registered_child_pids(), (std::vector<std::uint32_t>{4194401, 4194402, 4194401}));
  unregister_child_pid(4194401);  // every equal entry
  EXPECT_EQ(registered_child_pids(), (std::vector<std::uint32_t>{4194402}));
  unregister_child_pid(4194402);

  auto running = spawn_sh("exec sleep 3600", false);
  auto exited = spawn_sh("exit 0", false);
  EXPECT_EQ(wait_exit(exited), std::optional<int>(0));  // ended, not reaped
  register_child_pid(exited.id());
  register_child_pid(running.id());
  register_child_pid(4194403);  // above any possible pid: skipped
  kill_registered_children();
  EXPECT_TRUE(registered_child_pids().empty());
  EXPECT_EQ(wait_exit(running), std::nullopt);  // SIGKILL
  EXPECT_EQ(wait_exit(exited), std::optional<int>(0));
  kill_registered_children();  // second shutdown finds nothing
}

TEST(TunnelRegistry, JobWarningOnlyWhenNotTied) {
  LogRecorder logs;
  auto child = spawn_sh("exit 0", false);
  assign_to_job(child);
  EXPECT_EQ(logs.count("brimlock_core::tunnel"), 0u);
  ChildProcess none;
  assign_to_job(none);
  ASSERT_EQ(logs.count("brimlock_core::tunnel", "cloudflared 没能放进 Job, brimlock 被强杀时它会残留"), 1u);
  EXPECT_EQ(logs.events().at(0).fields.at(0).name, "error");
  wait_exit(child);
}

// The parent for the test below, run as a process of its own: it starts a
// tunnel with the fake program, reports the child's id and waits to be killed.
TEST(TunnelChildHelper, HoldTunnelUntilKilled) {
  const char* out = std::getenv("BRIMLOCK_TUNNEL_HELPER_OUT");
  if (!out) GTEST_SKIP() << "only run as the helper of ParentKilled";
  ::setenv("BRIMLOCK_CLOUDFLARED", kFake.c_str(), 1);
  ::setenv("FAKE_CLOUDFLARED_MODE", "normal", 1);
  rt::Runtime r(2);
  auto runner = start_tunnel(r.executor(), 45678);
  ASSERT_TRUE(eventually([&] { return tunnel_state(runner).kind == TunnelState::Kind::ready; }));
  auto ids = registered_child_pids();
  ASSERT_EQ(ids.size(), 1u);
  write_file(std::string(out) + ".tmp", std::to_string(ids[0]));
  fs::rename(std::string(out) + ".tmp", out);
  std::this_thread::sleep_for(1h);
}

TEST(TunnelChild, ParentKilledLeavesNoChild) {
  TempDir dir;
  fs::path out = dir.path() / "child-pid";
  SpawnOptions o;
  o.program = fs::read_symlink("/proc/self/exe");
  o.args = {"--gtest_filter=TunnelChildHelper.HoldTunnelUntilKilled"};
  o.env = {{"BRIMLOCK_TUNNEL_HELPER_OUT", out.string()}};
  auto helper = spawn_child(o);
  ASSERT_TRUE(helper.ok()) << helper.error().message();
  ASSERT_TRUE(eventually([&] { return fs::exists(out); }, 20s));
  pid_t tunnel_child = std::stoi(read_file(out));
  int fd = pidfd_of(tunnel_child);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(ends_within(fd, 0ms));

  // SIGKILL runs no code of the helper's: only the kernel can end the child.
  ASSERT_EQ(::kill(static_cast<pid_t>(helper->id()), SIGKILL), 0);
  EXPECT_EQ(wait_exit(*helper), std::nullopt);
  EXPECT_TRUE(ends_within(fd, 10s));
  ::close(fd);
}
