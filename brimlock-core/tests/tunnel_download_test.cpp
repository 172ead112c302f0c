// Finding the tunnel program, and downloading and checking it from a local
// release server.
#include "brimlock/tunnel.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "brimlock/hex.hpp"
#include "tunnel_http_server.hpp"
#include "tunnel_support.hpp"

using namespace brimlock;
using namespace brimlock::tunnel;
using namespace brimlock::tunnel_testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Kind = TunnelState::Kind;

namespace {

const fs::path kFake = fs::path(TEST_SOURCE_DIR) / "fake_cloudflared.sh";
const std::string kAsset = "cloudflared-test-amd64";
// The asset is requested at base_url plus this path. The redirect test checks that exactly one
// request reaches it.
const std::string kReleasePath = "/cloudflare/cloudflared/releases/download/2026.10.6/" + kAsset;

// Gives 64 hex characters, the digest form that the source rows hold.
std::string sha256_hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return hex::encode(std::span<const std::uint8_t>(d, sizeof d));
}

// Bytes from a fixed-seed linear congruential step, keeping the top 8 bits of each 32-bit state.
// The same n always gives the same content, so its digest can be computed before it is served.
std::string asset_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The data folder and PATH of one test, set before any runtime exists.
class Env {
 public:
  // The variables are set for the whole process and never restored, so each test builds its own
  // Env first. BRIMLOCK_CLOUDFLARED is unset because a set value is taken as the program's path
  // without any look at the file.
  Env() {
    ::setenv("BRIMLOCK_DATA_DIR", data_.path().c_str(), 1);
    ::unsetenv("BRIMLOCK_CLOUDFLARED");
    fs::create_directories(bin1());
    fs::create_directories(bin2());
    // Only our two folders and the system's, which hold no cloudflared here.
    ::setenv("PATH", (bin1().string() + ":" + bin2().string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // The packaged layout that packaged_cloudflared_path must return, as OrderOfPlaces checks.
  fs::path packaged() const { return data_.path() / "bin" / "2026.10.6" / "cloudflared"; }
  // The partial download lies beside the program, named after the asset, for example
  // cloudflared-test-amd64.part.
  fs::path part() const { return packaged().parent_path() / (kAsset + ".part"); }
  fs::path bin1() const { return data_.path() / "path1"; }
  fs::path bin2() const { return data_.path() / "path2"; }

 private:
  TempDir data_;
};

CloudflaredSource source_for(const LocalHttpServer& server, std::string digest, std::string asset = kAsset) {
  CloudflaredSource s;
  s.base_url = server.base_url();
  s.platform_key = "test-platform";
  // A row for another platform comes first, so the lookup has to go by platform_key rather than by
  // position.
  s.assets = {{"other-platform", "cloudflared-other", std::string(64, '0')},
              {"test-platform", std::move(asset), std::move(digest)}};
  return s;
}

// Runs a download while recording every distinct state the cell passes through.
struct Recorded {
  Status status;
  std::vector<TunnelState> states;
};

// A watcher thread samples the cell every 200 µs and keeps a state only when it differs from the
// last one kept. States that last less than one sample can be missed, which is why the servers in
// these tests pause.
Recorded download(const Env& env, CloudflaredSource source) {
  auto cell = std::make_shared<TunnelStateCell>(TunnelState::starting());
  Recorded out;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::atomic<bool> watching{false};
  std::thread watcher([&] {
    while (!done) {
      auto s = cell->get();
      {
        std::lock_guard lock(mu);
        if (out.states.empty() || !(out.states.back() == s)) out.states.push_back(s);
      }
      watching = true;
      std::this_thread::sleep_for(200us);
    }
  });
  while (!watching) std::this_thread::sleep_for(100us);
  {
    // The runtime lives in its own block so it is torn down before the watcher stops. The final
    // state is then added by hand in case the watcher's last sample came too early.
    rt::Runtime r(2);
    out.status = rt::block_on(r.executor(), download_cloudflared(cell, env.packaged(), std::move(source)));
  }
  done = true;
  watcher.join();
  auto last = cell->get();
  if (out.states.empty() || !(out.states.back() == last)) out.states.push_back(last);
  return out;
}

// block_on wants a default-constructible result.
rt::Task<std::optional<Result<fs::path>>> wrap(rt::Task<Result<fs::path>> t) {
  auto r = co_await std::move(t);
  co_return std::optional<Result<fs::path>>(std::move(r));
}

// wrap always co_returns an engaged optional, which is dereferenced here.
Result<fs::path> locate_on(rt::Runtime& r, StateCell cell, CloudflaredSource source) {
  return *rt::block_on(r.executor(), wrap(locate_cloudflared(std::move(cell), std::move(source))));
}

bool executable(const fs::path& p) {
  struct stat st {};
  // Exactly rwxr-xr-x is required, not just some execute bit.
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & 0777) == 0755;
}

}  // namespace

TEST(TunnelDownload, CheckedDownloadThroughARedirect) {
  Env env;
  LocalHttpServer server;
  // The 307217 bytes go out as 18 writes of 16384 and one of 12305, 2 ms apart, so several
  // Downloading states get sampled.
  const auto body = asset_bytes(300 * 1024 + 17);
  // The release path only redirects; the body comes from /objects/asset-1.
  server.route(kReleasePath, {.status = 302, .location = "/objects/asset-1"});
  // The pause after the head keeps Downloading {0, 0} long enough to be seen.
  server.route("/objects/asset-1", {.body = body, .pause = 2ms, .head_pause = 150ms});
  // A part file left from an earlier, longer download is truncated first.
  fs::create_directories(env.part().parent_path());
  // 600 KiB of filler, about twice the body's size. Any bytes left over past the new body would
  // make the packaged file differ from it.
  write_file(env.part(), std::string(600 * 1024, 'x'));
  LogRecorder logs;

  auto res = download(env, source_for(server, sha256_hex(body)));
  ASSERT_TRUE(res.status.ok()) << res.status.error().message();
  EXPECT_EQ(read_file(env.packaged()), body);
  EXPECT_TRUE(executable(env.packaged()));
  EXPECT_FALSE(fs::exists(env.part()));
  EXPECT_EQ(server.hits(kReleasePath), 1u);

  // Downloading {0, 0} first, then growing done against the announced total.
  ASSERT_GE(res.states.size(), 3u);
  EXPECT_EQ(res.states[0], TunnelState::starting());
  EXPECT_EQ(res.states[1], TunnelState::downloading(0, 0));
  EXPECT_EQ(res.states.back(), TunnelState::downloading(body.size(), body.size()));
  // Consecutive kept states always differ. With kind and total fixed, that leaves done, which must
  // rise at each step.
  for (std::size_t i = 2; i < res.states.size(); ++i) {
    EXPECT_EQ(res.states[i].total, body.size());
    EXPECT_GT(res.states[i].done, res.states[i - 1].done);
  }
  ASSERT_EQ(logs.count("brimlock_core::tunnel", "下载 cloudflared"), 1u);
  // The log's first field carries the full URL of the release path, from before the redirect.
  EXPECT_EQ(logs.events().at(0).fields.at(0).value, server.base_url() + kReleasePath);
}

TEST(TunnelDownload, WithoutContentLengthTotalStaysZero) {
  Env env;
  LocalHttpServer server;
  const auto body = asset_bytes(100 * 1024);
  // Chunked with no Content-Length: the 102400 bytes go out as twelve chunks of 8192 and a last
  // one of 4096, 10 ms apart.
  server.route(kReleasePath, {.body = body, .chunked = true, .chunk = 8192, .pause = 10ms});
  auto res = download(env, source_for(server, sha256_hex(body)));
  ASSERT_TRUE(res.status.ok()) << res.status.error().message();
  EXPECT_GE(res.states.size(), 3u);  // several chunks seen
  // Index 0 is the starting state; every later state must be Downloading with total 0.
  for (std::size_t i = 1; i < res.states.size(); ++i) {
    EXPECT_EQ(res.states[i].kind, Kind::downloading);
    EXPECT_EQ(res.states[i].total, 0u);
  }
  EXPECT_EQ(res.states.back().done, body.size());
  EXPECT_EQ(read_file(env.packaged()), body);
}

TEST(TunnelDownload, OneWrongByteIsDiscarded) {
  Env env;
  LocalHttpServer server;
  auto body = asset_bytes(70 * 1024);
  const auto expected = sha256_hex(body);
  // Flips the lowest bit of one byte after the expected digest was taken. The error message quotes
  // both digests.
  body[40000] ^= 1;
  server.route(kReleasePath, {.body = body});
  auto res = download(env, source_for(server, expected));
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(res.status.error().message(), "下载的 cloudflared 校验不通过 (期望 " + expected + ", 实际 " +
                                              sha256_hex(body) + "), 已丢弃");
  EXPECT_FALSE(fs::exists(env.part()));
  EXPECT_FALSE(fs::exists(env.packaged()));
}

TEST(TunnelDownload, InterruptedBodyLeavesThePartFile) {
  Env env;
  LocalHttpServer server;
  const auto body = asset_bytes(200 * 1024);
  // Content-Length still announces 204800 bytes, but the connection closes after 65536.
  server.route(kReleasePath, {.body = body, .cut_after = 64 * 1024});
  auto res = download(env, source_for(server, sha256_hex(body)));
  ASSERT_FALSE(res.status.ok());
  EXPECT_TRUE(res.status.error().message().starts_with("下载 cloudflared 中断: ")) << res.status.error().message();
  ASSERT_TRUE(fs::exists(env.part()));
  EXPECT_LE(fs::file_size(env.part()), 64u * 1024);
  EXPECT_FALSE(fs::exists(env.packaged()));

  // The next attempt starts over from the first byte.
  server.route(kReleasePath, {.body = body});
  res = download(env, source_for(server, sha256_hex(body)));
  ASSERT_TRUE(res.status.ok()) << res.status.error().message();
  EXPECT_EQ(read_file(env.packaged()), body);
  EXPECT_FALSE(fs::exists(env.part()));
}

TEST(TunnelDownload, RefusalsBeforeAnyFile) {
  Env env;
  LocalHttpServer server;
  const auto body = asset_bytes(1000);
  // Only /elsewhere has a route, so the release path gets the server's 404.
  server.route("/elsewhere", {.body = body});

  struct Case {
    const char* name;
    CloudflaredSource source;
    std::string text;
    std::size_t hits;  // requests the server saw
  };
  auto no_row = source_for(server, sha256_hex(body));
  no_row.platform_key = "plan9-mips";
  // An empty digest and one made of 64 'A' characters are both refused with the same text before
  // any request, as is a platform with no row. Only the 404 case reaches the server.
  const Case cases[] = {
      {"404", source_for(server, sha256_hex(body)), "下载 cloudflared 失败 (HTTP 404; 可自行安装 cloudflared 放进 PATH)", 1},
      {"unknown digest", source_for(server, ""),
       "没有这个版本 cloudflared 的校验值, 不下载未经校验的程序 (可自行安装 cloudflared 放进 PATH)", 0},
      {"malformed digest", source_for(server, std::string(64, 'A')),
       "没有这个版本 cloudflared 的校验值, 不下载未经校验的程序 (可自行安装 cloudflared 放进 PATH)", 0},
      {"no row", no_row, "这个平台没有现成的 cloudflared, 请自行安装后放进 PATH", 0},
  };
  for (auto& c : cases) {
    auto before = server.total_hits();
    auto res = download(env, c.source);
    ASSERT_FALSE(res.status.ok()) << c.name;
    EXPECT_EQ(res.status.error().message(), c.text) << c.name;
    // The difference counts only the requests that this case added.
    EXPECT_EQ(server.total_hits() - before, c.hits) << c.name;
    EXPECT_FALSE(fs::exists(env.part())) << c.name;
    EXPECT_FALSE(fs::exists(env.packaged())) << c.name;
  }
  // The refusals never even announce a download.
  EXPECT_EQ(download(env, source_for(server, "")).states, (std::vector<TunnelState>{TunnelState::starting()}));

  // Nothing listening: a connect failure, worded by cause.
  auto closed = source_for(server, sha256_hex(body));
  closed.base_url = "http://127.0.0.1:1";
  auto res = download(env, closed);
  ASSERT_FALSE(res.status.ok());
  EXPECT_TRUE(res.status.error().message().starts_with("下载 cloudflared 失败 (连不上")) << res.status.error().message();
}

TEST(TunnelDownload, ArchiveIsUnpacked) {
  Env env;
  TempDir work;
  // A tiny script with mode 0755 is the member that unpacking must yield.
  write_file(work.path() / "cloudflared", "#!/bin/sh\n");
  ::chmod((work.path() / "cloudflared").c_str(), 0755);
  write_file(work.path() / "other", "x");
  auto pack = [&](const char* name, const char* member) {
    // tar runs through the shell with its paths in single quotes. -C keeps the member name bare,
    // so each archive holds just cloudflared or just other.
    auto cmd = "tar -czf '" + (work.path() / name).string() + "' -C '" + work.path().string() + "' " + member;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return read_file(work.path() / name);
  };
  const auto good = pack("good.tgz", "cloudflared");
  const auto wrong = pack("wrong.tgz", "other");
  // An asset name ending in .tgz, like the macOS rows of the built-in table, makes the download
  // unpack it.
  const std::string tgz = "cloudflared-test-arm64.tgz";
  const std::string path = "/cloudflare/cloudflared/releases/download/2026.10.6/" + tgz;
  LocalHttpServer server;
  const auto part = env.packaged().parent_path() / (tgz + ".part");

  // The wrong archive passes the digest check, since the digest is taken from its own bytes. It
  // holds no cloudflared, so unpacking fails and the part file is removed.
  server.route(path, {.body = wrong});
  auto res = download(env, source_for(server, sha256_hex(wrong), tgz));
  ASSERT_FALSE(res.status.ok());
  EXPECT_EQ(res.status.error().message(), "解压 cloudflared 失败");
  EXPECT_FALSE(fs::exists(part));

  server.route(path, {.body = good});
  res = download(env, source_for(server, sha256_hex(good), tgz));
  ASSERT_TRUE(res.status.ok()) << res.status.error().message();
  EXPECT_EQ(read_file(env.packaged()), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(part));
}

TEST(TunnelLocate, OrderOfPlaces) {
  Env env;
  LogRecorder logs;
  rt::Runtime r(2);
  auto cell = std::make_shared<TunnelStateCell>(TunnelState::starting());
  // Anything that reaches the download fails fast: the table has no row.
  CloudflaredSource nowhere;
  nowhere.platform_key = "none";
  auto locate = [&] { return locate_on(r, cell, nowhere); };

  EXPECT_EQ(packaged_cloudflared_path().value(), env.packaged());

  // Folders named like the program do not count, neither packaged nor in PATH.
  fs::create_directories(env.packaged());
  fs::create_directories(env.bin1() / "cloudflared");
  EXPECT_EQ(find_cloudflared_in_path(), std::nullopt);
  // The error text is the download's no-row refusal, which shows that locate got that far.
  auto none = locate();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "这个平台没有现成的 cloudflared, 请自行安装后放进 PATH");

  // The first PATH folder holding the file.
  write_file(env.bin2() / "cloudflared", "x");
  // bin1 holds only a folder of that name, so bin2, the second folder, supplies the file.
  EXPECT_EQ(find_cloudflared_in_path(), env.bin2() / "cloudflared");
  EXPECT_EQ(locate().value(), env.bin2() / "cloudflared");
  ASSERT_EQ(logs.count("brimlock_core::tunnel", "使用系统里已装的 cloudflared"), 1u);
  EXPECT_EQ(logs.events().back().fields.at(0).value, (env.bin2() / "cloudflared").string());

  // A packaged copy wins over PATH.
  fs::remove(env.packaged());
  write_file(env.packaged(), "x");
  EXPECT_EQ(locate().value(), env.packaged());
  // The count stays at 1: using the packaged copy logs no second PATH event.
  EXPECT_EQ(logs.count("brimlock_core::tunnel", "使用系统里已装的 cloudflared"), 1u);
}

TEST(TunnelLocate, EnvironmentVariable) {
  Env env;
  write_file(env.bin1() / "cloudflared", "x");
  ::setenv("BRIMLOCK_CLOUDFLARED", "", 1);  // empty: ignored
  ::setenv("BRIMLOCK_DATA_DIR", "relative/data", 1);
  rt::Runtime r(2);
  auto cell = std::make_shared<TunnelStateCell>();
  auto located = locate_on(r, cell, CloudflaredSource::builtin());
  // The empty variable leaves the search to the usual places, and the first PATH folder holds the
  // file.
  EXPECT_EQ(located.value(), env.bin1() / "cloudflared");
  EXPECT_EQ(packaged_cloudflared_path().value(), fs::path("relative/data/bin/2026.10.6/cloudflared"));
}

TEST(TunnelLocate, EnvironmentVariableIsTakenAsGiven) {
  Env env;
  // A file in the packaged folder, but not the program itself, does not change the result.
  write_file(env.packaged().parent_path() / "x", "");
  ::setenv("BRIMLOCK_CLOUDFLARED", "/no/such/cloudflared", 1);
  rt::Runtime r(2);
  auto cell = std::make_shared<TunnelStateCell>();
  auto located = locate_on(r, cell, CloudflaredSource::builtin());
  // The named path is returned although nothing exists there.
  EXPECT_EQ(located.value(), fs::path("/no/such/cloudflared"));
}

TEST(TunnelLocate, BuiltInTable) {
  const auto& t = cloudflared_assets();
  // Five rows in a fixed order; each asset name is joined to its key so one comparison covers
  // both.
  ASSERT_EQ(t.size(), 5u);
  std::vector<std::string> keys;
  for (auto& a : t) {
    keys.push_back(a.platform_key + " " + a.asset_name);
    // A digest is either unknown (refused) or a real one.
    EXPECT_TRUE(a.sha256.empty() || a.sha256.size() == 64) << a.platform_key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"linux-x86_64 cloudflared-linux-amd64",
                                            "linux-aarch64 cloudflared-linux-arm64",
                                            "windows-x86_64 cloudflared-windows-amd64.exe",
                                            "macos-x86_64 cloudflared-darwin-amd64.tgz",
                                            "macos-aarch64 cloudflared-darwin-arm64.tgz"}));
#if defined(__x86_64__)
  EXPECT_EQ(cloudflared_platform_key(), "linux-x86_64");
#elif defined(__aarch64__)
  EXPECT_EQ(cloudflared_platform_key(), "linux-aarch64");
#endif
  // The built-in source points at github.com, with 15 s to connect and 60 s per read.
  auto b = CloudflaredSource::builtin();
  EXPECT_EQ(b.base_url, "https://github.com");
  EXPECT_EQ(b.connect_timeout, 15s);
  EXPECT_EQ(b.read_timeout, 60s);
}

// The whole road: nothing installed, the program is downloaded, checked,
// made executable and run (the fake, served as the release asset).
TEST(TunnelLocate, ManagerDownloadsThenRuns) {
  Env env;
  LocalHttpServer server;
  // The release asset served is the test script itself, so after the download the manager runs it.
  const auto script = read_file(kFake);
  // Slow enough that the Downloading state is seen.
  server.route(kReleasePath, {.body = script, .chunk = 1024, .pause = 30ms});
  ::setenv("FAKE_CLOUDFLARED_MODE", "normal", 1);
  ::unsetenv("FAKE_CLOUDFLARED_LOG");
  // A cloudflared already on PATH would be used instead of the download.
  if (find_cloudflared_in_path()) GTEST_SKIP() << "a cloudflared is installed in PATH";
  rt::Runtime r(2);
  TunnelOptions opts;
  opts.source = source_for(server, sha256_hex(script));
  auto runner = start_tunnel(r.executor(), 45678, opts);
  std::vector<Kind> kinds;
  // Records each change of kind while waiting up to 20 s for ready or failed; Downloading must be
  // among the recorded kinds.
  ASSERT_TRUE(eventually([&] {
    auto k = tunnel_state(runner).kind;
    if (kinds.empty() || kinds.back() != k) kinds.push_back(k);
    return k == Kind::ready || k == Kind::failed;
  }, 20s));
  EXPECT_EQ(tunnel_state(runner), TunnelState::ready("quiet-river-ab12.trycloudflare.com"));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), Kind::downloading), kinds.end());
  // After the run, the downloaded program stays in the data folder with mode 0755.
  EXPECT_TRUE(executable(env.packaged()));
}
