// A hostile sender's manifest against a receiver that runs in a process of
// its own, so that the receiver's peak memory can be read, inside a fresh
// network namespace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "brimlock/recv.hpp"
#include "loopback_server.hpp"
#include "sender_standin.hpp"
#include "temp_dir.hpp"

using namespace brimlock;
using namespace brimlock::recv;
using namespace std::chrono_literals;
using testsupport::StandinSender;
namespace fs = std::filesystem;

namespace {

crypto::ShareKeys share_keys() {
  Secret<16> seed;
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<std::uint8_t>(70 + i);
  return crypto::derive_share_keys(seed);
}

// The most memory this process has held (VmHWM), in KiB; 0 when unknown.
long peak_rss_kib() { return static_cast<long>(testkit::proc_status_kib(0, "VmHWM")); }

struct Report {
  long start_kib = 0;  // VmHWM when the child began
  long peak_kib = 0;
  std::size_t message_size = 0;
  char message[1024] = {};
};

// The child: waits for the sender's port, receives from it into `save` and
// reports how that ended. It never returns into the test framework.
[[noreturn]] void receive_in_child(int port_fd, int report_fd, const fs::path& save) {
  Report r;
  r.start_kib = peak_rss_kib();
  std::uint16_t port = 0;
  if (::read(port_fd, &port, sizeof port) == static_cast<ssize_t>(sizeof port)) {
    rt::Runtime runtime{4};
    LongCode code;
    code.lan.push_back({boost::asio::ip::make_address_v4("127.0.0.1"), port});
    code.keys = share_keys();
    auto [tx, rx] = event_channel(runtime.executor());
    ReceiveEnv env;
    env.pool = &runtime.blocking();
    auto out = testsupport::run_task(
        runtime, receive(std::move(code), save, event::ProgressState::create(), std::move(tx), 1, true, env));
    const std::string message = out.ok() ? std::string("received") : out.error().message();
    r.message_size = message.size();
    std::memcpy(r.message, message.data(), std::min(message.size(), sizeof r.message - 1));
  }
  r.peak_kib = peak_rss_kib();
  const ssize_t written = ::write(report_fd, &r, sizeof r);
  ::_exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
}

// Reads exactly n bytes, waiting at most until `deadline`.
bool read_until(int fd, void* out, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// One name of 64 MiB: refused while the manifest is read, before anything is
// downloaded, with an error of a few hundred bytes; the receiver holds the
// sealed manifest (64 MiB) and little besides.
TEST(HostileManifest, HugeNameIsRefusedInLittleMemory) {
  testkit::TempDir save;
  int port_pipe[2];
  int report_pipe[2];
  ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
  // Forked before the manifest is built and before any thread starts: the
  // child's memory is its own receive's.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(port_pipe[1]);
    ::close(report_pipe[0]);
    receive_in_child(port_pipe[0], report_pipe[1], save.path());
  }
  ::close(port_pipe[0]);
  ::close(report_pipe[1]);
  struct Reaper {
    pid_t pid;
    int fds[2];
    ~Reaper() {
      ::close(fds[0]);
      ::close(fds[1]);
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid, {port_pipe[1], report_pipe[0]}};

  const std::string hash(64, '0');
  std::string json = R"({"version":1,"total":1,"files":[{"name":")";
  json.append(64u << 20, 'n');
  json += R"(","size":1,"mtime":0,"hash":")" + hash + R"("}]})";
  StandinSender sender(share_keys(), std::move(json));
  const std::uint16_t port = sender.port();
  ASSERT_EQ(::write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  Report r;
  ASSERT_TRUE(read_until(report_pipe[0], &r, sizeof r, std::chrono::steady_clock::now() + 120s))
      << "no report from the receiving child";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string message(r.message, std::min(r.message_size, sizeof r.message - 1));
  EXPECT_EQ(message, "文件清单中的名字过长: " + std::string(200, 'n') + "…");
  EXPECT_LT(r.message_size, 300u);
  EXPECT_EQ(sender.count("manifest"), 1);
  EXPECT_EQ(sender.count("plan"), 0);
  EXPECT_EQ(sender.count("other"), 0) << "no file data is asked for";
  EXPECT_TRUE(fs::is_empty(save.path()));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow and quarantine make the figure meaningless.
  GTEST_LOG_(INFO) << "peak " << r.peak_kib / 1024 << " MiB, not judged under a sanitizer";
#else
  ASSERT_GT(r.peak_kib, 0) << "VmHWM not readable";
  EXPECT_LT(r.peak_kib, 128 * 1024) << "the receiver peaked at " << r.peak_kib / 1024 << " MiB (from "
                                    << r.start_kib / 1024 << " MiB at its start)";
#endif
}
