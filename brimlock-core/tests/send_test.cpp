/*
 * Tests the send side's indexing and hashing. index_entries turns picked paths into named entries
 * with size and mtime. hash_source_file and the OrderedHashes runner digest those entries with
 * BLAKE3 and refuse any file whose length or mtime no longer matches what indexing saw. Digests
 * are checked against the b3sum command or crypto::blake3_digest, and a shared IndexProgress is
 * checked for the file and byte counts hashing moves. Some cases rely on POSIX symlinks, FIFOs,
 * permission bits and a temporary effective-user switch, and they skip where root cannot drop its
 * access.
 */
#include "brimlock/send.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <future>
#include <thread>

#include "brimlock/crypto.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/utf8.hpp"
#include "temp_dir.hpp"

using namespace brimlock;
using namespace brimlock::send;
namespace fs = std::filesystem;
using brimlock::testkit::TempDir;
using brimlock::testkit::write_file;

namespace {

// Seeded Mersenne Twister bytes, so each fixture file has the same content on every run; each char
// takes the low byte of one draw.
std::string random_content(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The reference digest from the b3sum command.
std::string b3sum(const fs::path& p) {
  // The path is wrapped in single quotes for the shell, and --no-names leaves only the hex digest
  // on the output line.
  std::string cmd = "b3sum --no-names -- '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  // The returned text can never equal a hex digest, so a caller's comparison fails instead of the
  // test crashing.
  if (!f) return "popen failed";
  char buf[128] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Converts through unix_nanos, the same conversion the entries are compared with, so equality is
// exact to the nanosecond; a failed stat gives 0.
std::uint64_t mtime_of(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return unix_nanos(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// n replacement characters, as a name that is not UTF-8 is shown.
std::string replaced(std::size_t n) {
  std::string out;
  // Three bytes each: the UTF-8 encoding of U+FFFD.
  for (std::size_t i = 0; i < n; ++i) out += "\xEF\xBF\xBD";
  return out;
}

// Folds success and the outermost error into one string, so a case table can check both with a
// single EXPECT_EQ.
std::string outer_of(const Result<std::vector<IndexedEntry>>& r) {
  return r.ok() ? std::string("<ok>") : r.error().outermost();
}

// Runs every hash job through the ordered runner.
std::vector<HashOutcome> hash_all(const std::vector<IndexedEntry>& entries,
                                  const SharedIndexProgress& progress, std::size_t limit) {
  // The entries are copied into a shared const vector, the form OrderedHashes takes.
  rt::Runtime r(2);
  auto shared = std::make_shared<const std::vector<IndexedEntry>>(entries);
  // The lambda captures nothing and takes everything as parameters, which the coroutine frame
  // keeps, so nothing dangles while the coroutine is suspended.
  auto run = [](rt::Executor ex, rt::BlockingPool* pool, SharedEntries entries, SharedIndexProgress progress,
                std::size_t limit) -> rt::Task<std::vector<HashOutcome>> {
    OrderedHashes ordered(ex, *pool, std::move(entries), std::move(progress), limit);
    std::vector<HashOutcome> out;
    for (;;) {
      // An empty result ends the stream; every other result is moved into out in the order next()
      // yields it.
      auto next = co_await ordered.next();
      if (!next) break;
      out.push_back(std::move(*next));
    }
    co_return out;
  };
  auto task = run(r.executor(), &r.blocking(), shared, progress, limit);
  // Blocks the calling thread until the task completes and hands back its vector.
  return rt::block_on(r.executor(), std::move(task));
}

// Drops root's file-access override for the scope, so permission bits count.
class AsNobody {
 public:
  // Only an effective root tries to switch, and switched_ records whether seteuid succeeded, so
  // the destructor restores root only when it was actually changed.
  AsNobody() : switched_(::geteuid() == 0 && ::seteuid(65534) == 0) {}
  ~AsNobody() {
    // If root cannot be regained, the rest of the test process would run under the lowered
    // identity, so the process aborts instead.
    if (switched_ && ::seteuid(0) != 0) std::abort();
  }
  // False for root that could not drop its identity: permission bits do not bind it.
  bool effective() const { return switched_ || ::geteuid() != 0; }

 private:
  bool switched_;
};

}  // namespace

TEST(SendIndex, FixtureTreeGivesExactEntriesAndDigests) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  const fs::path root = t.path();
  write_file(root / "Photos/2024/a.jpg", random_content(3000, 1));
  write_file(root / "Photos/empty.txt", "");
  write_file(root / "Photos/文件 名 2.txt", "你好, 世界\n");
  write_file(root / "Photos/sub/deeper/big.bin", random_content(3 * 1024 * 1024 + 17, 2));
  fs::create_directories(root / "Photos/空 文件夹/更空");
  fs::create_symlink("2024/a.jpg", root / "Photos/链接.jpg");  // links inside a folder are skipped
  fs::create_symlink("2024", root / "Photos/dirlink");
  write_file(root / "single file.txt", "one");
  fs::create_symlink(root / "single file.txt", root / "picked link");  // a picked link is followed

  // Three picks: a folder, a file given with a ./ component, and a symlink to a file. The ./ is
  // normalised away, so the file's name is just its final component.
  auto r = index_entries({root / "Photos", root / "./single file.txt", root / "picked link"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  const auto& entries = r.value();

  std::map<std::string, fs::path> want = {
      {"Photos/2024/a.jpg", root / "Photos/2024/a.jpg"},
      {"Photos/empty.txt", root / "Photos/empty.txt"},
      {"Photos/文件 名 2.txt", root / "Photos/文件 名 2.txt"},
      {"Photos/sub/deeper/big.bin", root / "Photos/sub/deeper/big.bin"},
  };
  // Six entries: the four regular files under Photos, then the picked file and the followed link.
  // The empty folders, the file link and the folder link inside Photos add nothing.
  ASSERT_EQ(entries.size(), 6u);
  // The folder's files come first (in walk order), then the picked files in order.
  std::map<std::string, fs::path> got;
  // The walk order inside a folder is not fixed, so the first four entries are compared as a map
  // from name to path.
  for (std::size_t i = 0; i < 4; ++i) got[entries[i].name] = entries[i].path;
  EXPECT_EQ(got, want);
  EXPECT_EQ(entries[4].name, "single file.txt");
  EXPECT_EQ(entries[4].path, root / "single file.txt");
  EXPECT_EQ(entries[5].name, "picked link");
  // The followed link keeps its own name and path, not its target's.
  EXPECT_EQ(entries[5].path, root / "picked link");
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    // fs::file_size and stat both follow the link, so the link entry carries its target's size and
    // mtime.
    EXPECT_EQ(e.size, fs::file_size(e.path));
    EXPECT_EQ(e.mtime, mtime_of(e.path));
    // A seconds, milliseconds or microseconds count for a current file would fall far below this
    // bound, so this confirms the field holds nanoseconds.
    EXPECT_GT(e.mtime, 1'600'000'000'000'000'000u);
  }

  auto progress = std::make_shared<IndexProgress>();
  // Limit 2 with six entries, one of them over 3 MiB.
  const auto outcomes = hash_all(entries, progress, 2);
  ASSERT_EQ(outcomes.size(), entries.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    // index ties each outcome back to its entry position, whatever order the jobs finish in.
    EXPECT_EQ(outcomes[i].index, i);
    ASSERT_TRUE(outcomes[i].entry.ok()) << outcomes[i].entry.error().message();
    const auto& fe = outcomes[i].entry.value();
    EXPECT_EQ(fe.name, entries[i].name);
    EXPECT_EQ(fe.size, entries[i].size);
    EXPECT_EQ(fe.mtime, entries[i].mtime);
    EXPECT_EQ(hex::encode(fe.hash), b3sum(entries[i].path));
    total += entries[i].size;
  }
  EXPECT_EQ(progress->done_files.load(), entries.size());
  EXPECT_EQ(progress->done_bytes.load(), total);
}

TEST(SendIndex, NamesAndRefusals) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  const fs::path root = t.path();
  write_file(root / "d1/a", "file a");
  write_file(root / "d2/a/x", "x in folder a");
  write_file(root / "p1/Docs/x", "1");
  write_file(root / "p2/Docs/x", "2");
  fs::create_directories(root / "only/folders/inside");
  fs::create_symlink("/etc/hostname", root / "only/link");
  write_file(root / "bad/back\\slash.txt", "b");
  write_file(root / "x:y", "colon");
  write_file(root / "ctl/a\nb", "newline");
  write_file(root / "dots/ /f", "space folder");
  write_file(root / "bytes/\xff\xfe.bin", "not utf-8");
  // One hundred 0xFF bytes each become a three-byte replacement character, so the shown component
  // grows to 300 bytes, too long for the receiver.
  write_file(root / "wide" / std::string(100, '\xff'), "255 bytes and fewer on disk, 300 once made UTF-8");
  write_file(root / "case/a.txt", "lower");
  write_file(root / "case/A.txt", "upper");

  struct Case {
    const char* name;
    std::vector<fs::path> paths;
    std::string outer;  // "<ok>" or the outermost message
    std::vector<std::string> names = {};
  };
  // Each case gives the picked paths and either the exact outer message or, on success, the sorted
  // entry names. Name collisions are refused even for the same file picked twice, while a file a
  // and a folder a coexist.
  const std::vector<Case> cases = {
      {"file a and folder a do not collide", {root / "d1/a", root / "d2/a"}, "<ok>", {"a", "a/x"}},
      {"names differing in case are distinct", {root / "case"}, "<ok>", {"case/A.txt", "case/a.txt"}},
      {"invalid UTF-8 is replaced", {root / "bytes"}, "<ok>", {"bytes/\xEF\xBF\xBD\xEF\xBF\xBD.bin"}},
      {"normalised absolute path", {root / "d2//./a/./x"}, "<ok>", {"x"}},
      {"same file twice",
       {root / "d1/a", root / "d1/./a"},
       "有两个要发送的条目同名: a (其一是 " + (root / "d1/a").string() + ")。请改名或放进不同的文件夹再发"},
      {"two folders with one final name",
       {root / "p1/Docs", root / "p2/Docs"},
       "有两个要发送的条目同名: Docs/x (其一是 " + (root / "p2/Docs/x").string() +
           ")。请改名或放进不同的文件夹再发"},
      {"only empty folders and links", {root / "only"}, "没有找到任何文件"},
      {"nothing picked", {}, "没有找到任何文件"},
      {"empty path", {fs::path()}, "无法解析路径: "},
      {"missing path", {root / "nope/../nope"}, "路径不存在: " + (root / "nope/../nope").string()},
      {"root folder has no name", {"/"}, "目录名为空"},
      {"folder ending in .. has no name", {root / "d2/a/.."}, "目录名为空"},
      {"backslash in a walked name",
       {root / "bad"},
       "这个文件的名字对方无法接收, 请改名后再发: " + (root / "bad/back\\slash.txt").string()},
      {"colon as second byte", {root / "x:y"},
       "这个文件的名字对方无法接收, 请改名后再发: " + (root / "x:y").string()},
      {"control character", {root / "ctl"},
       "这个文件的名字对方无法接收, 请改名后再发: " + (root / "ctl/a\nb").string()},
      {"space-only folder component", {root / "dots"},
       "这个文件的名字对方无法接收, 请改名后再发: " + (root / "dots/ /f").string()},
      {"component too long for the receiver", {root / "wide"},
       "这个文件的名字对方无法接收, 请改名后再发: " + (root / "wide").string() + "/" + replaced(100)},
  };
  // Names are sorted before the comparison because the walk order is not fixed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = index_entries(c.paths);
    EXPECT_EQ(outer_of(r), c.outer);
    if (r.ok()) {
      std::vector<std::string> names;
      for (const auto& e : r.value()) names.push_back(e.name);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.names);
    }
  }
  // The receiver's own rule is named under the outer text.
  auto bad = index_entries({root / "bad"});
  ASSERT_FALSE(bad.ok());
  // chain() lists messages from the outermost inward; index 1 is the receiver-side name rule that
  // the outer message wraps.
  EXPECT_EQ(bad.error().chain().at(1), "文件清单中的名字含反斜杠: bad/back\\slash.txt");
}

TEST(SendIndex, SubFolderNamesUseSlashesAtAnyDepth) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  write_file(t.path() / "Photos/2024/a.jpg", "jpg");
  write_file(t.path() / "Photos/2024/06/07/b.jpg", "jpg");
  // A nested file's name joins every component from the picked folder down with '/', whatever the
  // depth.
  auto r = index_entries({t.path() / "Photos"});
  ASSERT_TRUE(r.ok());
  std::vector<std::string> names;
  for (const auto& e : r.value()) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Photos/2024/06/07/b.jpg", "Photos/2024/a.jpg"}));
}

TEST(SendIndex, RelativePathsAreJoinedToTheCurrentFolder) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  write_file(t.path() / "rel/f.txt", "f");
  const auto before = fs::current_path();
  // The working directory is process-wide, so it is restored right after the call and before any
  // assertion can return early.
  fs::current_path(t.path());
  auto r = index_entries({"rel/./f.txt", "./rel"});
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().size(), 2u);
  // The picked file is named by its final component; the picked folder prefixes its files with its
  // own name.
  EXPECT_EQ(r.value()[0].name, "f.txt");
  EXPECT_EQ(r.value()[1].name, "rel/f.txt");
  // Relative picks are resolved against the working directory and stored in canonical form.
  EXPECT_EQ(r.value()[0].path, fs::canonical(t.path()) / "rel/f.txt");
  // Two entries for one file are accepted here because their names differ; only name collisions
  // are refused.
  EXPECT_EQ(r.value()[1].path, r.value()[0].path);
}

TEST(SendHash, FileProblems) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  const fs::path root = t.path();
  write_file(root / "empty", "");
  write_file(root / "grows", "0123456789");
  write_file(root / "touched", "0123456789");
  write_file(root / "locked", "secret");
  // No permission bits at all: only a process without root's override is denied, which the
  // AsNobody block at the end checks.
  fs::permissions(root / "locked", fs::perms::none);
  fs::create_directories(root / "folder");

  // One progress object is shared by every call below, so its byte count accumulates across them.
  IndexProgress progress;
  // The empty file reads nothing and gives the digest of empty input.
  auto e = hash_source_file(root / "empty", 0, mtime_of(root / "empty"), progress);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  // Appended after indexing: length differs.
  const auto grows_mtime = mtime_of(root / "grows");
  { std::ofstream(root / "grows", std::ios::app) << "more"; }
  // Indexing claimed 10 bytes, but the file now holds 14.
  auto g = hash_source_file(root / "grows", 10, grows_mtime, progress);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().message(),
            "文件在索引过程中被修改: " + (root / "grows").string() + " —— 请等它写完再发送");

  // Same length, other modification time.
  auto tm = mtime_of(root / "touched");
  // One nanosecond off is enough for a refusal. grows' 14 bytes plus these 10 bring the shared
  // count to 24, even though both files were refused.
  auto tc = hash_source_file(root / "touched", 10, tm - 1, progress);
  ASSERT_FALSE(tc.ok());
  EXPECT_EQ(tc.error().outermost(),
            "文件在索引过程中被修改: " + (root / "touched").string() + " —— 请等它写完再发送");
  // The bytes read before the refusal stay counted.
  EXPECT_EQ(progress.done_bytes.load(), 14u + 10u);

  // The size and mtime do not matter here: opening the file fails first, and the system's reason
  // is kept under the outer message.
  auto gone = hash_source_file(root / "missing", 1, 1, progress);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().outermost(), "打开文件失败: " + (root / "missing").string());
  EXPECT_EQ(gone.error().chain().size(), 2u);  // the system's text underneath

  // Unlike the missing path, the directory gets the read-failure message rather than the
  // open-failure one.
  auto dir = hash_source_file(root / "folder", 0, mtime_of(root / "folder"), progress);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().outermost(), "读取文件失败: " + (root / "folder").string());

  {
    // The switch lives in its own block so the destructor restores root at the block's end.
    // GTEST_SKIP leaves the test body by returning, which still runs the destructor.
    AsNobody nobody;
    if (!nobody.effective()) GTEST_SKIP() << "cannot drop root's file access here";
    // As the lowered user, the file with no permission bits cannot be opened.
    auto locked = hash_source_file(root / "locked", 6, mtime_of(root / "locked"), progress);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error().outermost(), "打开文件失败: " + (root / "locked").string());
  }
}

// Files from the size where hashing spreads over every core: the same digest
// as b3sum, every byte counted once, and a change while reading refused.
TEST(SendHash, LargeFilesHashOnEveryCoreWithTheSameChecks) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  const fs::path root = t.path();
  // 8 MiB plus 1025 bytes: large enough for hashing to spread over every core, and not a multiple
  // of BLAKE3's 1024-byte chunk, so the input ends on a partial chunk.
  const std::size_t big = (8u << 20) + 1025;
  write_file(root / "big", random_content(big, 7));
  IndexProgress progress;
  auto h = hash_source_file(root / "big", big, mtime_of(root / "big"), progress);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h.value(), b3sum(root / "big"));
  // A fresh progress object, so exactly the file's length was counted, each byte once.
  EXPECT_EQ(progress.done_bytes.load(), big);

  const auto mtime = mtime_of(root / "big");
  // One byte short, one byte over and a full MiB over: every wrong claimed length must be refused
  // on the parallel path too.
  for (std::uint64_t claimed : {std::uint64_t{big - 1}, std::uint64_t{big + 1}, std::uint64_t{big + (1u << 20)}}) {
    auto r = hash_source_file(root / "big", claimed, mtime, progress);
    ASSERT_FALSE(r.ok()) << claimed;
    EXPECT_EQ(r.error().message(),
              "文件在索引过程中被修改: " + (root / "big").string() + " —— 请等它写完再发送");
  }
  // The parallel path also refuses a one-nanosecond mtime mismatch.
  auto touched = hash_source_file(root / "big", big, mtime - 1, progress);
  ASSERT_FALSE(touched.ok());
}

TEST(SendHash, FailedJobKeepsEntryOrderAndDoesNotCountTheFile) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  std::vector<IndexedEntry> entries;
  for (int i = 0; i < 7; ++i) {
    const auto p = t.path() / ("f" + std::to_string(i));
    // Later files are small, so they finish before the first one.
    write_file(p, random_content(i == 0 ? 2'500'000 : 100 + i, 10 + i));
    entries.push_back(IndexedEntry{"f" + std::to_string(i), p, fs::file_size(p), mtime_of(p)});
  }
  entries[3].size += 1;  // indexing saw another length
  auto progress = std::make_shared<IndexProgress>();
  // Limit 3. f0 is 2.5 MB, so the small files finish before it, yet the outcomes still come back
  // in index order.
  auto out = hash_all(entries, progress, 3);
  ASSERT_EQ(out.size(), 7u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].index, i);
    EXPECT_EQ(out[i].entry.ok(), i != 3);
  }
  // Six of seven: the refused entry is not counted as done.
  EXPECT_EQ(progress->done_files.load(), 6u);
}

// Files go to the pool in runs; the results still come one per entry, in
// entry order, across runs split by count and by size and with several runs
// at once.
TEST(SendHash, RunsKeepEntryOrderAcrossManyFiles) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  std::vector<IndexedEntry> entries;
  std::vector<std::string> want;
  std::uint64_t total = 0;
  // Enough files to fill two runs by count, plus 40 more.
  const std::size_t n = 2 * kHashRunFiles + 40;
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = t.path() / ("f" + std::to_string(i));
    // Two files larger than a run's bytes, one of them among the first.
    const std::size_t size = (i == 3 || i == 300) ? kHashRunBytes + 1000 : (i * 37) % 3000;
    const std::string content = random_content(size, static_cast<unsigned>(i));
    write_file(p, content);
    // Reference digests are computed in memory from the same content, without b3sum.
    want.push_back(hex::encode(crypto::blake3_digest(crypto::as_bytes(content))));
    entries.push_back(IndexedEntry{"f" + std::to_string(i), p, size, mtime_of(p)});
    total += size;
  }
  // The same entries are hashed with one run allowed in flight and then with three.
  for (std::size_t limit : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(limit);
    auto progress = std::make_shared<IndexProgress>();
    const auto out = hash_all(entries, progress, limit);
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(out[i].index, i);
      ASSERT_TRUE(out[i].entry.ok()) << out[i].entry.error().message();
      EXPECT_EQ(out[i].entry.value().name, entries[i].name);
      EXPECT_EQ(hex::encode(out[i].entry.value().hash), want[i]) << i;
    }
    EXPECT_EQ(progress->done_files.load(), n);
    EXPECT_EQ(progress->done_bytes.load(), total);
  }
}

// The counters the indexing ticker reads move file by file, not once per
// run: while a run waits on one file, the files before it are counted.
TEST(SendHash, ProgressCountsEachFileOfARunAsItEnds) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  std::vector<IndexedEntry> entries;
  for (int i = 0; i < 2; ++i) {
    const auto p = t.path() / ("f" + std::to_string(i));
    write_file(p, random_content(1000, 20 + i));
    entries.push_back(IndexedEntry{"f" + std::to_string(i), p, 1000, mtime_of(p)});
  }
  // A FIFO holds the run up until something writes to it; it is then
  // refused, since its length is not what indexing claims.
  const auto fifo = t.path() / "fifo";
  // Opening a FIFO for reading blocks until a writer appears, so hashing stalls on this entry.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Indexing claims 5 bytes, and the FIFO's own mtime is used.
  entries.push_back(IndexedEntry{"fifo", fifo, 5, mtime_of(fifo)});
  write_file(t.path() / "last", "last");
  entries.push_back(IndexedEntry{"last", t.path() / "last", 4, mtime_of(t.path() / "last")});

  auto progress = std::make_shared<IndexProgress>();
  // Hashing runs on another thread, so this one can watch the counters while the FIFO holds
  // hashing up.
  auto hashing = std::async(std::launch::async, [&] { return hash_all(entries, progress, 1); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for at most 10 s until the two files before the FIFO are counted.
  while (progress->done_files.load() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The first two files are already counted while the FIFO's entry is still unfinished.
  EXPECT_EQ(progress->done_files.load(), 2u);
  EXPECT_EQ(progress->done_bytes.load(), 2000u);
  { std::ofstream(fifo) << "abcde"; }
  // Once the writer has closed, the blocked reader can go on, and hashing finishes.
  const auto out = hashing.get();
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].index, i);
    EXPECT_EQ(out[i].entry.ok(), i != 2);
  }
  // Three files are counted: the two before the FIFO and the last one. The refused FIFO is not
  // counted.
  EXPECT_EQ(progress->done_files.load(), 3u);
}

TEST(SendIndex, UnreadableFolderEndsIndexing) {
  TempDir t{"brimlock-send", fs::perms(0755)};
  write_file(t.path() / "top/ok.txt", "ok");
  write_file(t.path() / "top/closed/inner.txt", "no");
  // The walk reaches this unreadable subfolder, and the whole index fails instead of skipping it.
  fs::permissions(t.path() / "top/closed", fs::perms::none);
  // Declared after the TempDir, so it is destroyed first and root is restored before the directory
  // is removed.
  AsNobody nobody;
  if (!nobody.effective()) GTEST_SKIP() << "cannot drop root's file access here";
  auto r = index_entries({t.path() / "top"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "无法读取文件夹 " + (t.path() / "top/closed").string());
}

TEST(SendIndex, ConnsFromEnvironmentAndProcessors) {
  struct Case {
    const char* env;
    unsigned cpus;
    std::size_t want;
  };
  // Environment values: digits with at most one leading '+' are taken, capped at 64. Zero, signs
  // other than a single '+', spaces, letters, empty text and values over u64 fall back to the
  // processor default. That default is half the processors clamped to 2..8 (6→3, 7→3, 1→2, 64→8),
  // with 4 when the count is 0.
  const Case cases[] = {
      {"+12", 16, 12}, {"12", 2, 12},   {"0", 16, 8},    {"-3", 16, 8},   {"abc", 16, 8},
      {"", 16, 8},     {"100", 16, 64}, {"64", 16, 64},  {" 5", 16, 8},   {"5 ", 16, 8},
      {"++5", 16, 8},  {"18446744073709551615", 16, 64}, {"18446744073709551616", 16, 8},
      {nullptr, 16, 8}, {nullptr, 6, 3}, {nullptr, 4, 2}, {nullptr, 5, 2}, {nullptr, 7, 3},
      {nullptr, 1, 2}, {nullptr, 64, 8}, {nullptr, 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "<unset>") + " / " + std::to_string(c.cpus));
    EXPECT_EQ(index_conns_for(c.env, c.cpus), c.want);
  }
  ::setenv("BRIMLOCK_INDEX_CONNS", "+7", 1);
  // With the variable set, index_conns reads it like index_conns_for does, '+' included.
  EXPECT_EQ(index_conns(), 7u);
  ::unsetenv("BRIMLOCK_INDEX_CONNS");
  // With the variable unset, the result depends on this machine's processor count, so only the
  // default's 2..8 range is checked.
  EXPECT_GE(index_conns(), 2u);
  EXPECT_LE(index_conns(), 8u);
}

TEST(SendIndex, TimesAndTextConversion) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Times before the epoch clamp to 0, even a negative second with a positive fraction.
  EXPECT_EQ(unix_nanos(-1, 500'000'000), 0u);
  EXPECT_EQ(unix_nanos(-5, 0), 0u);
  EXPECT_EQ(unix_nanos(0, 0), 0u);
  EXPECT_EQ(unix_nanos(1, 5), 1'000'000'005u);
  // Exactly u64 max when split into seconds and nanoseconds; one nanosecond less is one less.
  EXPECT_EQ(unix_nanos(18'446'744'073, 709'551'615), kMax);
  EXPECT_EQ(unix_nanos(18'446'744'073, 709'551'614), kMax - 1);
  // One nanosecond past the maximum, or any later time, saturates instead of wrapping.
  EXPECT_EQ(unix_nanos(18'446'744'073, 709'551'616), kMax);
  EXPECT_EQ(unix_nanos(18'446'744'074, 0), kMax);
  EXPECT_EQ(unix_nanos(std::numeric_limits<std::int64_t>::max(), 999'999'999), kMax);

  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> texts[] = {
      {"abc", "abc"},
      {"中文 名", "中文 名"},
      {"\xff", r},
      {"a\xe4\xb8", "a" + r},              // cut short: one replacement
      {"\xed\xa0\x80", r + r + r},         // surrogate: each byte
      {"\xf0\x9f\x98" "a", r + "a"},       // cut short before ASCII
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", r + r},                 // overlong
      {"\xf4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
  };
  // Valid text, including a four-byte sequence, passes through unchanged. Each invalid case
  // becomes the number of replacement characters its note gives.
  for (const auto& [in, want] : texts) EXPECT_EQ(utf8::lossy(in), want);
}
