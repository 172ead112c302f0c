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
#include <functional>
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

// What a receive from a stand-in sender came to: the child's report and
// what the sender was asked for.
struct Outcome {
  Report report;
  std::string message;
  int manifests = 0;
  int plans = 0;
  int others = 0;
};

// Receives, in a child, the manifest `make_json` builds, from a stand-in
// sender, into `save`. The child is forked before the text is built and
// before any thread starts, so its memory is its own receive's.
void receive_forked(const std::function<std::string()>& make_json, const fs::path& save, Outcome& out) {
  int port_pipe[2];
  int report_pipe[2];
  ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report_pipe, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(port_pipe[1]);
    ::close(report_pipe[0]);
    receive_in_child(port_pipe[0], report_pipe[1], save);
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

  StandinSender sender(share_keys(), make_json());
  const std::uint16_t port = sender.port();
  ASSERT_EQ(::write(port_pipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  Report& r = out.report;
  ASSERT_TRUE(read_until(report_pipe[0], &r, sizeof r, std::chrono::steady_clock::now() + 120s))
      << "no report from the receiving child";
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reaper.pid = 0;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  out.message.assign(r.message, std::min(r.message_size, sizeof r.message - 1));
  out.manifests = sender.count("manifest");
  out.plans = sender.count("plan");
  out.others = sender.count("other");
}

// The receiver's peak, judged only without a sanitizer: its shadow and
// quarantine make the figure meaningless.
void expect_peak_below(const Report& r, long limit_kib, const std::string& what) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_LOG_(INFO) << what << ": peak " << r.peak_kib / 1024 << " MiB, not judged under a sanitizer";
#else
  ASSERT_GT(r.peak_kib, 0) << "VmHWM not readable";
  EXPECT_LT(r.peak_kib, limit_kib) << what << ": the receiver peaked at " << r.peak_kib / 1024 << " MiB (from "
                                   << r.start_kib / 1024 << " MiB at its start)";
#endif
}

}  // namespace

// One name of 64 MiB: refused while the manifest is read, before anything is
// downloaded, with an error of a few hundred bytes; the receiver holds the
// sealed manifest (64 MiB) and little besides.
TEST(HostileManifest, HugeNameIsRefusedInLittleMemory) {
  testkit::TempDir save;
  Outcome out;
  receive_forked(
      [] {
        const std::string hash(64, '0');
        std::string json = R"({"version":1,"total":1,"files":[{"name":")";
        json.append(64u << 20, 'n');
        json += R"(","size":1,"mtime":0,"hash":")" + hash + R"("}]})";
        return json;
      },
      save.path(), out);
  if (HasFatalFailure()) return;
  EXPECT_EQ(out.message, "文件清单中的名字过长: " + std::string(200, 'n') + "…");
  EXPECT_LT(out.report.message_size, 300u);
  EXPECT_EQ(out.manifests, 1);
  EXPECT_EQ(out.plans, 0);
  EXPECT_EQ(out.others, 0) << "no file data is asked for";
  EXPECT_TRUE(fs::is_empty(save.path()));
  expect_peak_below(out.report, 128 * 1024, "64 MiB name");
}

// A 64 MiB string or number the receiver keeps nothing of (an unknown value
// at the top or in an entry, past an entry's fields), or one in a place where
// it is refused (a key, a size), costs what a 64 MiB name does; so does a
// list of 5,000,000 entries the rules refuse. Each manifest is otherwise
// refused by a rule judged after the string, so the verdict shows it was
// read past; a plain run of digits is too large for a double, and the reader
// says so where it stands.
TEST(HostileManifest, StringsThatAreNotNamesCostLittle) {
  const std::string hash(64, '0');
  const std::string bad_entry = R"({"name":"","size":1,"mtime":0,"hash":")" + hash + R"("})";
  const std::string empty_name = "文件清单中存在空文件名";
  struct Case {
    const char* what;
    std::string before;  // the text is `before`, 64 MiB of `fill`, `after`
    std::string after;
    std::string out;
    char fill = 'x';
  } cases[] = {
      {"unknown value at the top", R"({"version":1,"total":1,"pad":")", R"(","files":[)" + bad_entry + "]}",
       empty_name},
      {"unknown value in an entry", R"({"version":1,"total":1,"files":[{"pad":")",
       R"(","name":"","size":1,"mtime":0,"hash":")" + hash + R"("}]})", empty_name},
      {"element past an entry's fields", R"({"version":1,"total":1,"files":[["",1,0,")" + hash + R"(",")",
       R"("]]})", "文件清单格式不正确: invalid length 5, expected struct FileEntry with 4 elements"},
      {"key", R"({"version":1,")", R"(":1,"total":1,"files":[]})",
       "文件清单中的键过长: " + std::string(200, 'x') + "…"},
      {"size given as a string", R"({"version":1,"total":1,"files":[{"name":"a","size":")",
       R"(","mtime":0,"hash":")" + hash + R"("}]})",
       "文件清单格式不正确: invalid type: string \"" + std::string(178, 'x') + "…"},
      {"number as an unknown value at the top", R"({"version":1,"total":1,"pad":0.)",
       R"(,"files":[)" + bad_entry + "]}", empty_name, '1'},
      {"number as an unknown value in an entry", R"({"version":1,"total":1,"files":[{"pad":-0.)",
       R"(,"name":"","size":1,"mtime":0,"hash":")" + hash + R"("}]})", empty_name, '1'},
      {"number past an entry's fields", R"({"version":1,"total":1,"files":[["",1,0,")" + hash + R"(",)", "]]}",
       "文件清单格式不正确: [json.exception.out_of_range.406] number overflow parsing '" + std::string(141, '1') + "…",
       '1'},
      {"size given as a long number", R"({"version":1,"total":1,"files":[{"name":"a","size":)",
       R"(,"mtime":0,"hash":")" + hash + R"("}]})",
       "文件清单格式不正确: invalid value: number `" + std::string(24, '1') + "…`, expected u64", '1'},
  };
  for (const auto& c : cases) {
    testkit::TempDir save;
    Outcome out;
    receive_forked([&c] { return c.before + std::string(64u << 20, c.fill) + c.after; }, save.path(), out);
    if (HasFatalFailure()) return;
    EXPECT_EQ(out.message, c.out) << c.what;
    EXPECT_LT(out.report.message_size, 300u) << c.what;
    EXPECT_EQ(out.plans + out.others, 0) << c.what << ": no file data is asked for";
    EXPECT_TRUE(fs::is_empty(save.path())) << c.what;
    expect_peak_below(out.report, 128 * 1024, c.what);
  }

  // 5,000,000 entries, each refused by the name check: 57 MiB of text.
  testkit::TempDir save;
  Outcome out;
  receive_forked(
      [] {
        std::string json = R"({"version":1,"total":0,"files":[)";
        json.reserve(json.size() + 5'000'000 * 12 + 2);
        for (std::size_t i = 0; i < 5'000'000; ++i) json += i ? R"(,["",0,0,""])" : R"(["",0,0,""])";
        return json + "]}";
      },
      save.path(), out);
  if (HasFatalFailure()) return;
  EXPECT_EQ(out.message, empty_name);
  EXPECT_TRUE(fs::is_empty(save.path()));
  expect_peak_below(out.report, 128 * 1024, "5,000,000 refused entries");
}
