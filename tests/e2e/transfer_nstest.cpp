// Whole transfers between a sender process and a receiver process built from
// the core, through the stand-in pairing service. The sender runs in a
// namespace of its own behind a veth pair (10.99.0.1); it publishes
// 127.0.0.2 and 127.0.0.3 with its port, where fault proxies in the test's
// namespace forward to it, so every byte the receiver fetches is counted and
// can be cut or altered.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "brimlock/crypto.hpp"
#include "brimlock/recv/part.hpp"
#include "brimlock/runtime.hpp"
#include "fault_proxy.hpp"
#include "netns_host.hpp"
#include "process.hpp"
#include "standin.hpp"
#include "temp_dir.hpp"
#include "test_bytes.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::Child;
using e2e::FaultProxy;

namespace {

using brimlock::testkit::random_bytes;
using brimlock::testkit::read_file;

void write_file(const fs::path& p, const std::string& data, std::uint64_t mtime_ns = 0) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << data; }
  if (mtime_ns) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(mtime_ns / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(mtime_ns % 1000000000);
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
}

std::uint64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// Every regular file below `from` is in `to` with the same bytes and mtime.
void expect_same_tree(const fs::path& from, const fs::path& to) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    if (!e.is_regular_file()) continue;
    const auto rel = fs::relative(e.path(), from);
    ASSERT_TRUE(fs::exists(to / rel)) << rel;
    EXPECT_EQ(read_file(to / rel), read_file(e.path())) << rel;
    EXPECT_EQ(mtime_ns(to / rel), mtime_ns(e.path())) << rel;
    ++n;
  }
  std::size_t m = 0;
  for (const auto& e : fs::recursive_directory_iterator(to))
    if (e.is_regular_file()) ++m;
  EXPECT_EQ(m, n) << "extra files (part files, maps) left in " << to;
}

int count_lines(const Child& c, const std::string& prefix) {
  int n = 0;
  for (const auto& l : c.lines())
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

struct MapCount {
  std::uint64_t present = 0;
  std::uint64_t chunks = 0;
  std::uint64_t missing_sealed = 0;  // sealed bytes of the chunks not present
};

// What a chunk map says is on disk.
MapCount map_bits(const fs::path& map, std::uint64_t size) {
  const std::string m = read_file(map);
  MapCount c;
  c.chunks = (size + 65535) / 65536;
  for (std::uint64_t i = 0; i < c.chunks; ++i) {
    if (44 + i / 8 < m.size() && (static_cast<unsigned char>(m[44 + i / 8]) & (1u << (i % 8))))
      ++c.present;
    else
      c.missing_sealed += std::min<std::uint64_t>(65536, size - i * 65536) + 16;
  }
  return c;
}

class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(brimlock::testkit::in_fresh_netns()) << "run through tools/netns-run";
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                          "BRIMLOCK_CONNS", "BRIMLOCK_ONLY_TUNNEL"})
      ::unsetenv(v);
    host_ = std::make_unique<brimlock::testkit::NetnsHost>();
    ASSERT_TRUE(host_->ok());
    ASSERT_TRUE(host_->link_veth("e2e0", "10.99.0.2/24", "e2e1", "10.99.0.1/24"));
    brimlock::standin::Options o;
    o.address = "10.99.0.2";
    o.port = 0;
    auto svc = brimlock::standin::PairStandin::start(runtime_.executor(), o);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    standin_ = std::move(svc).value();
    ::setenv("BRIMLOCK_PAIR_URL", standin_->url().c_str(), 1);
    char tmpl[] = "/tmp/e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    src_ = dir_ / "src";
    dst_ = dir_ / "dst";
  }

  void TearDown() override {
    proxies_.clear();
    if (sender_) {
      sender_->kill(SIGTERM);
      sender_->wait_exit(10s);
      sender_.reset();
    }
    standin_.reset();
    brimlock::testkit::remove_tree(dir_);
  }

  // Starts the sender of src_ in its namespace and the proxies in front of it.
  void start_sender(bool hold_second = false) {
    if (sender_) {
      sender_->kill(SIGTERM);
      sender_->wait_exit(10s);
    }
    proxies_.clear();
    host_->run([&] {
      sender_ = std::make_unique<Child>(std::vector<std::string>{E2E_DRIVER, "share", "--lan", "127.0.0.2", "--lan",
                                                                 "127.0.0.3", src_.string()});
    });
    auto code = sender_->wait_line("CODE ", 60s);
    ASSERT_TRUE(code) << sender_->transcript();
    code_ = code->substr(5);
    auto port = sender_->wait_line("PORT ", 1s);
    ASSERT_TRUE(port);
    const auto p = static_cast<std::uint16_t>(std::stoi(port->substr(5)));
    proxies_.push_back(std::make_unique<FaultProxy>("127.0.0.2", p, "10.99.0.1", p));
    proxies_.push_back(std::make_unique<FaultProxy>("127.0.0.3", p, "10.99.0.1", p));
    proxies_[1]->hold = hold_second;
  }

  std::unique_ptr<Child> start_receiver(std::vector<std::string> env = {}) {
    return std::make_unique<Child>(std::vector<std::string>{E2E_DRIVER, "recv", code_, dst_.string()}, env);
  }

  // Runs a receive to its end; the exit status.
  int receive(std::unique_ptr<Child>& out, std::vector<std::string> env = {}) {
    out = start_receiver(env);
    auto st = out->wait_exit(180s);
    EXPECT_TRUE(st) << "receiver did not end\n" << out->transcript();
    return st.value_or(-1);
  }

  FaultProxy& a() { return *proxies_[0]; }
  FaultProxy& b() { return *proxies_[1]; }

  brimlock::rt::Runtime runtime_{2};
  std::unique_ptr<brimlock::testkit::NetnsHost> host_;
  std::unique_ptr<brimlock::standin::PairStandin> standin_;
  std::unique_ptr<Child> sender_;
  std::vector<std::unique_ptr<FaultProxy>> proxies_;
  std::string code_;
  fs::path dir_, src_, dst_;
};

}  // namespace

TEST_F(Transfer, TreeArrivesIdenticalAndAgainEverythingIsSkipped) {
  std::uint64_t t = 1'600'000'000'123'456'789ull;
  unsigned seed = 1;
  auto add = [&](const std::string& name, std::size_t size) {
    write_file(src_ / name, random_bytes(size, seed++), t);
    t += 1'000'000'007ull;
  };
  add("empty.bin", 0);
  add("one.bin", 1);
  add("below.bin", 65535);
  add("exact.bin", 65536);
  add("above.bin", 65537);
  add("few.bin", 3 * 1024 * 1024 + 17);
  add("中文目录/说明 文件.txt", 1000);
  for (int i = 0; i < 1500; ++i) add("many/f" + std::to_string(i) + ".dat", 100 + (i * 37) % 400);
  const int files = 1507;

  start_sender();
  std::unique_ptr<Child> r;
  ASSERT_EQ(receive(r), 0) << r->transcript();
  EXPECT_TRUE(r->has_line("OK " + std::to_string(files) + " 0")) << r->transcript();
  EXPECT_EQ(count_lines(*r, "FILE received new "), files);
  expect_same_tree(src_, dst_ / "src");
  EXPECT_TRUE(sender_->wait_line("NOTICE released", 10s)) << "done was not posted\n" << sender_->transcript();
  EXPECT_GE(a().data_requests.load() + b().data_requests.load(), 3);  // bundles of at most 1,024 small files

  // The same files offered again: nothing is fetched, "done" still posted.
  start_sender();
  ASSERT_EQ(receive(r), 0) << r->transcript();
  EXPECT_EQ(count_lines(*r, "FILE skipped new "), files) << r->transcript();
  EXPECT_TRUE(r->has_line("NOTICE 跳过 " + std::to_string(files) + " 个已收好的文件 (")) << r->transcript();
  EXPECT_EQ(a().data_requests.load() + b().data_requests.load(), 0);
  EXPECT_TRUE(sender_->wait_line("NOTICE released", 10s)) << sender_->transcript();
  expect_same_tree(src_, dst_ / "src");
}

TEST_F(Transfer, KilledReceiverResumesWithOnlyTheMissingChunks) {
  const std::size_t size = 40 * 1024 * 1024 + 100;
  write_file(src_ / "big.bin", random_bytes(size, 7), 1'700'000'000'000'000'000ull);
  start_sender(/*hold_second=*/true);  // one route, so the throttle applies
  // Slow enough that the kill, after the first saved map, comes seconds
  // before the end even on a loaded machine.
  a().rate = 4 * 1024 * 1024;
  auto r = start_receiver();
  const fs::path map = dst_ / "src" / "big.bin.brimlock-part.map";
  bool saved = false;
  for (int i = 0; i < 3000 && !saved; ++i) {
    std::this_thread::sleep_for(10ms);
    saved = fs::exists(map) && map_bits(map, size).present > 0 && a().down_bytes() > 6 * 1024 * 1024;
  }
  ASSERT_TRUE(saved) << r->transcript();
  r->kill(SIGKILL);
  ASSERT_TRUE(r->wait_exit(10s));
  const MapCount before = map_bits(map, size);
  ASSERT_GT(before.present, 0u);
  ASSERT_LT(before.present, before.chunks);

  a().rate = 0;
  // What the killed receiver's connections still carry is not the resume's.
  for (int i = 0; i < 1000 && a().open_downstreams() + b().open_downstreams() > 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(a().open_downstreams() + b().open_downstreams(), 0);
  a().reset_count();
  b().reset_count();
  ASSERT_EQ(receive(r), 0) << r->transcript();
  EXPECT_TRUE(r->has_line("NOTICE 续传 1 个文件 (已有 ")) << r->transcript();
  // Only the chunks the map did not hold were fetched again (plus the manifest and headers).
  const std::uint64_t fetched = a().down_bytes() + b().down_bytes();
  EXPECT_GE(fetched, before.missing_sealed);
  EXPECT_LT(fetched, before.missing_sealed + 64 * 1024) << "missing chunks " << before.chunks - before.present;
  expect_same_tree(src_, dst_ / "src");
}

TEST_F(Transfer, BrokenRouteIsReplacedAndTheTransferCompletes) {
  const std::size_t size = 24 * 1024 * 1024;
  write_file(src_ / "big.bin", random_bytes(size, 11), 1'650'000'000'000'000'000ull);
  write_file(src_ / "small.txt", "hello", 1'650'000'000'000'000'000ull);
  start_sender(/*hold_second=*/true);
  a().rate = 16 * 1024 * 1024;
  a().cut_after = 6 * 1024 * 1024;
  auto r = start_receiver();
  for (int i = 0; i < 3000 && !a().was_cut; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(a().was_cut);
  b().hold = false;
  ASSERT_EQ(r->wait_exit(120s).value_or(-1), 0) << r->transcript();
  EXPECT_TRUE(r->has_line("RETRYING 连接中断 (")) << r->transcript();
  EXPECT_GT(b().down_bytes(), 0u);
  expect_same_tree(src_, dst_ / "src");
}

TEST_F(Transfer, ChangedSourceFailsThatFileAndTheOthersArrive) {
  const std::size_t size = 16 * 1024 * 1024;
  write_file(src_ / "big.bin", random_bytes(size, 21), 1'650'000'000'000'000'000ull);
  for (int i = 0; i < 5; ++i) write_file(src_ / ("s" + std::to_string(i) + ".txt"), "small " + std::to_string(i));
  write_file(src_ / "keep.bin", random_bytes(100000, 22));
  start_sender(/*hold_second=*/true);  // one route, so the throttle applies
  // One small file changes before the receive starts (its bundle answers 410),
  // the big one while it is being fetched.
  write_file(src_ / "s2.txt", "changed", 1'650'000'000'000'000'000ull);
  a().rate = 4 * 1024 * 1024;
  auto r = start_receiver({"BRIMLOCK_CONNS=2"});
  for (int i = 0; i < 3000 && a().down_bytes() < 1024 * 1024; ++i) std::this_thread::sleep_for(10ms);
  // Replaced, not rewritten in place: streams already open keep the old bytes.
  write_file(src_ / "big.bin.new", random_bytes(size, 23));
  fs::rename(src_ / "big.bin.new", src_ / "big.bin");
  a().rate = 0;
  ASSERT_EQ(r->wait_exit(120s).value_or(-1), 0) << r->transcript();
  const std::string text = "发送端的源文件在传输途中被修改或删除";
  EXPECT_TRUE(r->has_line("FAILED src/big.bin: " + text)) << r->transcript();
  EXPECT_TRUE(r->has_line("FAILED src/s2.txt: " + text)) << r->transcript();
  EXPECT_TRUE(r->has_line("OK 5 2")) << r->transcript();
  EXPECT_FALSE(fs::exists(dst_ / "src/big.bin"));
  EXPECT_FALSE(fs::exists(dst_ / "src/s2.txt"));
  for (const char* n : {"s0.txt", "s1.txt", "s3.txt", "s4.txt", "keep.bin"})
    EXPECT_EQ(read_file(dst_ / "src" / n), read_file(src_ / n)) << n;
}

TEST_F(Transfer, AFlippedByteIsRetriedAndRepeatedTamperingStops) {
  const std::size_t size = 2 * 1024 * 1024;
  write_file(src_ / "big.bin", random_bytes(size, 31));
  start_sender(/*hold_second=*/true);  // one route, so every answer passes the flipping proxy
  a().flip = FaultProxy::Flip::once;
  std::unique_ptr<Child> r;
  ASSERT_EQ(receive(r), 0) << r->transcript();
  EXPECT_EQ(a().flips_done.load(), 1);
  expect_same_tree(src_, dst_ / "src");

  // Every answer altered: the worker gives up after the third failure and
  // nothing unverified is put in place.
  fs::remove_all(dst_);
  start_sender(/*hold_second=*/true);
  a().flip = FaultProxy::Flip::always;
  ASSERT_EQ(receive(r), 1) << r->transcript();
  auto err = r->wait_line("ERROR ", 1s);
  ASSERT_TRUE(err) << r->transcript();
  EXPECT_EQ(err->rfind("ERROR 数据反复校验失败 (第 0 块校验失败: 内容被篡改或密钥不匹配): 连接可能被篡改, 已中止", 0), 0u) << *err;
  EXPECT_EQ(a().flips_done.load(), 3);
  EXPECT_FALSE(fs::exists(dst_ / "src/big.bin"));
}

TEST_F(Transfer, TooLittleSpaceStopsBeforeAnyByte) {
  write_file(src_ / "big.bin", random_bytes(1024 * 1024, 41));
  start_sender();
  fs::create_directories(dst_);
  // The receiver alone gets a mount namespace with a 64 MiB tmpfs as its folder.
  auto r = std::make_unique<Child>(std::vector<std::string>{
      "unshare", "-m", "--propagation", "private", "sh", "-c",
      "mount -t tmpfs -o size=64m e2e \"$1\" && exec \"$2\" recv \"$3\" \"$1\"", "sh", dst_.string(), E2E_DRIVER,
      code_});
  ASSERT_EQ(r->wait_exit(120s).value_or(-1), 1) << r->transcript();
  auto err = r->wait_line("ERROR ", 1s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("ERROR 接收目录空间不足, 已中止 (一个字节都没下)\\n接收目录: " + dst_.string() + "\\n需要空间: ", 0), 0u)
      << *err;
  EXPECT_NE(err->find("\\n还差:     "), std::string::npos);
  EXPECT_EQ(a().data_requests.load() + b().data_requests.load(), 0);
}

// Under a file-size limit (ulimit -f) a file past it fails alone, with the
// text of a file system that takes no file that large; the receiver lives on
// and the other files arrive.
TEST_F(Transfer, AFileSizeLimitFailsOnlyTheFilePastIt) {
  write_file(src_ / "big.bin", "");
  fs::resize_file(src_ / "big.bin", 300u << 20);
  write_file(src_ / "a.txt", random_bytes(70000, 71));
  write_file(src_ / "b.txt", "small");
  start_sender();
  auto r = std::make_unique<Child>(std::vector<std::string>{
      "sh", "-c", "ulimit -f 262144 && exec \"$0\" \"$@\"", E2E_DRIVER, "recv", code_, dst_.string()});
  ASSERT_EQ(r->wait_exit(120s).value_or(-1), 0) << r->transcript();
  auto failed = r->wait_line("FAILED ", 1s);
  ASSERT_TRUE(failed) << r->transcript();
  EXPECT_EQ(*failed, "FAILED src/big.bin: " + (dst_ / "src/big.bin").string() + " 有 300.00 MB, 接收目录所在的文件系统存不下这么大的文件");
  EXPECT_TRUE(r->has_line("OK 2 1")) << r->transcript();
  EXPECT_FALSE(fs::exists(dst_ / "src/big.bin"));
  for (const char* n : {"a.txt", "b.txt"}) EXPECT_EQ(read_file(dst_ / "src" / n), read_file(src_ / n)) << n;
}

// A tree deeper than the receiver's descriptor limit arrives whole: one file
// 1,500 folders deep and 600 files each two folders deeper than the last,
// received by a process allowed 1,024 descriptors.
TEST_F(Transfer, DeepTreesArriveWithinTheDescriptorLimit) {
  std::vector<std::string> names;
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "d/";
  names.push_back(deep + "deep.bin");
  std::string stairs = "stairs";
  for (int k = 0; k < 600; ++k) {
    stairs += "/a/b";
    names.push_back(stairs + "/f" + std::to_string(k) + ".txt");
  }
  fs::create_directories(src_);
  for (std::size_t i = 0; i < names.size(); ++i)
    brimlock::testkit::write_file_below(src_, names[i], random_bytes(i == 0 ? 70000 : 100 + i, static_cast<unsigned>(i + 1)));
  start_sender();
  auto r = std::make_unique<Child>(
      std::vector<std::string>{"prlimit", "--nofile=1024", E2E_DRIVER, "recv", code_, dst_.string()});
  ASSERT_EQ(r->wait_exit(180s).value_or(-1), 0) << r->transcript();
  EXPECT_TRUE(r->has_line("OK 601 0"));
  // Nothing else is left (part files, maps), and every file holds its bytes.
  std::set<std::string> want;
  for (const auto& n : names) want.insert("src/" + n);
  EXPECT_EQ(brimlock::testkit::files_below(dst_), want);
  for (const auto& n : names) EXPECT_TRUE(read_file(dst_ / "src" / n) == read_file(src_ / n)) << n.size();
}

// Received as a user other than root: another user's part file in the save
// folder fails that one file, naming it, and the rest of the list arrives;
// the sender is not told the receive is done (that user's receive of the
// same code may still need it). A save folder that takes no new folder or
// file still ends the receive.
TEST_F(Transfer, SomeoneElsesPartFileFailsOnlyThatFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare another user's files";
  write_file(src_ / "a.txt", "file a");
  write_file(src_ / "b.txt", "file b");
  write_file(src_ / "c.bin", random_bytes(200000, 3));
  fs::permissions(dir_, fs::perms(0755));  // the receiving user reaches its folders
  write_file(dst_ / "src/a.txt.brimlock-part", "root's");
  ASSERT_EQ(::chown(dst_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dst_ / "src").c_str(), 65534, 65534), 0);
  auto as_nobody = [&](const fs::path& into) {
    return std::make_unique<Child>(std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534",
                                                            "--clear-groups", E2E_DRIVER, "recv", code_, into.string()});
  };

  start_sender();
  auto r = as_nobody(dst_);
  ASSERT_EQ(r->wait_exit(120s).value_or(-1), 0) << r->transcript();
  EXPECT_TRUE(r->has_line("FAILED src/a.txt: 创建临时文件失败: " + (dst_ / "src/a.txt.brimlock-part").string() +
                          ": Permission denied"))
      << r->transcript();
  EXPECT_TRUE(r->has_line("OK 2 1")) << r->transcript();
  EXPECT_EQ(read_file(dst_ / "src/b.txt"), "file b");
  EXPECT_TRUE(read_file(dst_ / "src/c.bin") == read_file(src_ / "c.bin"));
  EXPECT_EQ(read_file(dst_ / "src/a.txt.brimlock-part"), "root's");
  EXPECT_FALSE(fs::exists(dst_ / "src/a.txt"));
  // The sender prints its notices as they come: give a "done" time to show.
  EXPECT_FALSE(sender_->wait_line("NOTICE released", 300ms)) << "done was posted";

  const fs::path roots = dir_ / "root's";
  fs::create_directories(roots);
  start_sender();
  r = as_nobody(roots);
  ASSERT_EQ(r->wait_exit(120s).value_or(-1), 1) << r->transcript();
  EXPECT_TRUE(r->has_line("ERROR 创建目录失败: " + (roots / "src").string() + ": Permission denied"))
      << r->transcript();
  EXPECT_TRUE(fs::is_empty(roots));
}

// A folder that refuses to take a verified file under its name refuses every
// file alike: the receive ends as failed with a text that says so, and keeps
// its code. Here two files complete from an earlier receive wait in a folder
// the receiving user can no longer write; once it is writable again, a
// retry with the same code finishes them from their verified parts without
// fetching them again.
TEST_F(Transfer, AFolderThatRefusesTheRenameEndsTheReceiveAndKeepsTheCode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare another user's folders";
  write_file(src_ / "ro/x.bin", random_bytes(1024 * 1024 + 7, 61));
  write_file(src_ / "ro/y.bin", random_bytes(300000, 62));
  write_file(src_ / "ok/new.txt", "new");
  // Complete part files with their maps, root's own in root's folder, which
  // that user may write into but not rename in.
  for (const char* name : {"ro/x.bin", "ro/y.bin"}) {
    const std::string bytes = read_file(src_ / name);
    const fs::path part = dst_ / "src" / (std::string(name) + ".brimlock-part");
    write_file(part, bytes);
    ASSERT_EQ(::chmod(part.c_str(), 0666), 0);
    const auto chunks = brimlock::recv::chunk_count(bytes.size());
    std::vector<std::uint8_t> bitmap((chunks + 7) / 8, 0xff);
    if (chunks % 8) bitmap.back() = static_cast<std::uint8_t>((1u << (chunks % 8)) - 1);
    const auto map = brimlock::recv::encode_map(brimlock::crypto::blake3_digest(brimlock::crypto::as_bytes(bytes)),
                                                bytes.size(), bitmap);
    write_file(fs::path(part.string() + ".map"), std::string(map.begin(), map.end()));
  }
  fs::create_directories(dst_ / "src/ok");
  fs::permissions(dir_, fs::perms(0755));
  for (const auto& d : {dst_, dst_ / "src", dst_ / "src/ok"}) ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);

  start_sender();
  auto r = std::make_unique<Child>(std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534",
                                                            "--clear-groups", E2E_DRIVER, "recv", code_, dst_.string()});
  ASSERT_EQ(r->wait_exit(120s).value_or(-1), 1) << r->transcript();
  auto err = r->wait_line("ERROR ", 1s);
  ASSERT_TRUE(err) << r->transcript();
  const std::string ro = (dst_ / "src/ro").string();
  EXPECT_TRUE(*err == "ERROR 改名到 " + ro + "/x.bin 失败: 所在的文件夹不可写 (Permission denied), 接收已中止\\n"
                          "已经收到的部分保留着, 文件夹可写后用同一个接收码重来会接着传" ||
              *err == "ERROR 改名到 " + ro + "/y.bin 失败: 所在的文件夹不可写 (Permission denied), 接收已中止\\n"
                          "已经收到的部分保留着, 文件夹可写后用同一个接收码重来会接着传")
      << *err;
  EXPECT_FALSE(sender_->wait_line("NOTICE released", 300ms)) << "the code was released";

  // Writable again (the receiving user now owns it): the same code finishes the rest.
  a().reset_count();
  b().reset_count();
  for (const auto& e : fs::recursive_directory_iterator(dst_ / "src/ro"))
    ASSERT_EQ(::chown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dst_ / "src/ro").c_str(), 65534, 65534), 0);
  r = std::make_unique<Child>(std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                       E2E_DRIVER, "recv", code_, dst_.string()});
  ASSERT_EQ(r->wait_exit(120s).value_or(-1), 0) << r->transcript();
  EXPECT_TRUE(r->has_line("OK ")) << r->transcript();
  EXPECT_TRUE(sender_->wait_line("NOTICE released", 10s)) << sender_->transcript();
  EXPECT_LT(a().down_bytes() + b().down_bytes(), 64u * 1024) << "verified parts were fetched again";
  EXPECT_EQ(brimlock::testkit::files_below(dst_), (std::set<std::string>{"src/ro/x.bin", "src/ro/y.bin", "src/ok/new.txt"}));
  for (const char* name : {"ro/x.bin", "ro/y.bin", "ok/new.txt"})
    EXPECT_TRUE(read_file(dst_ / "src" / name) == read_file(src_ / name)) << name;
}
