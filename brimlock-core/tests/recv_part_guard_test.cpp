// Part files whose names something else acts on: a name held by something
// the file cannot use, and trees deeper than the descriptor limit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/recv/part.hpp"
#include "temp_dir.hpp"
#include "test_bytes.hpp"

using namespace brimlock;
using namespace brimlock::recv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> chunk_of(const Bytes& data, std::uint64_t i) {
  return {data.data() + i * kChunkSize, static_cast<std::size_t>(chunk_len(data.size(), i))};
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A part file for `name` below `root` with every chunk of `data` written.
std::shared_ptr<PartFile> complete_part(const fs::path& root, const std::string& name, const Bytes& data) {
  auto pf = PartFile::for_entry(root, name, data.size(), crypto::blake3_digest(data));
  for (std::uint64_t i = 0; i < pf->chunks(); ++i) EXPECT_TRUE(pf->write_chunk(i, chunk_of(data, i)).ok()) << i;
  return pf;
}

}  // namespace

// Something else at a name on the file's way (a file where a folder of its
// path belongs, a link there, a FIFO or a folder at its data file's name)
// fails that file alone: the error says which name and carries NameUnusable.
TEST(PartFileNames, ANameHeldBySomethingElseFailsThatFileAlone) {
  TempDir outside;
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const fs::path& root)> plant;
    std::string context;  // the error's outermost text, below the root
  };
  const std::vector<Case> cases = {
      {"a file where a folder belongs", "p/q.bin", [](const fs::path& r) { write_file(r / "p", "x"); },
       "创建目录失败: {root}/p"},
      {"a link where a folder belongs", "l/q.bin",
       [&](const fs::path& r) { fs::create_symlink(outside.path(), r / "l"); }, "创建目录失败: {root}/l"},
      {"a FIFO at the data file's name", "f.bin",
       [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "f.bin.brimlock-part").c_str(), 0644), 0); },
       "创建临时文件失败: {root}/f.bin.brimlock-part"},
      {"a folder at the data file's name", "g.bin",
       [](const fs::path& r) { fs::create_directories(r / "g.bin.brimlock-part" / "x"); },
       "创建临时文件失败: {root}/g.bin.brimlock-part"},
  };
  const Bytes data = testkit::pattern(1000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.plant(dir.path());
    auto pf = PartFile::for_entry(dir.path(), c.name, data.size(), crypto::blake3_digest(data));
    auto w = pf->write_chunk(0, data);
    ASSERT_FALSE(w.ok());
    std::string context = c.context;
    context.replace(context.find("{root}"), 6, dir.path().string());
    EXPECT_EQ(w.error().outermost(), context);
    EXPECT_NE(w.error().detail<NameUnusable>(), nullptr) << w.error().message();
    EXPECT_EQ(w.error().detail<DataFileInUse>(), nullptr);
    EXPECT_EQ(pf->done_chunks(), 0u);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// As a user other than the files' owner: a data file of someone else's
// fails that file alone while its neighbour is received; a folder that takes
// no new file is not one file's problem (every file would meet it).
TEST(PartFileNames, SomeoneElsesDataFileFailsThatFileAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare another user's files";
  TempDir t{"brimlock-part", fs::perms(0755)};
  const fs::path mine = t.path() / "mine";      // the receiving user's folder
  const fs::path theirs = t.path() / "theirs";  // root's, read-only for that user
  fs::create_directories(mine);
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  write_file(mine / "a.bin.brimlock-part", "root's");
  const Bytes data = testkit::pattern(70000, 5);
  const Digest digest = crypto::blake3_digest(data);

  // The child's findings, one letter per check that held.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::string found;
    auto a = PartFile::for_entry(mine, "a.bin", data.size(), digest)->write_chunk(0, chunk_of(data, 0));
    if (!a.ok() && a.error().detail<NameUnusable>() &&
        a.error().message() == "创建临时文件失败: " + (mine / "a.bin.brimlock-part").string() + ": Permission denied")
      found += 'a';
    auto b = complete_part(mine, "b.bin", data);
    if (b->finish(0).ok() && read_file(mine / "b.bin") == text_of(data)) found += 'b';
    auto c = PartFile::for_entry(theirs, "c.bin", data.size(), digest)->write_chunk(0, chunk_of(data, 0));
    if (!c.ok() && !c.error().detail<NameUnusable>()) found += 'c';
    (void)!::write(out[1], found.data(), found.size());
    ::_exit(0);
  }
  ::close(out[1]);
  char buf[16] = {};
  const auto n = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "abc");
  EXPECT_EQ(read_file(mine / "a.bin.brimlock-part"), "root's");
}

namespace {

// Lowers the soft descriptor limit for its scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit now = old_;
    now.rlim_cur = std::min<rlim_t>(soft, old_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &now);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_ {};
};

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace

// However deep a file lies, and however many ever deeper folders a receive
// walks, the folders it keeps open stay few: a file 1,500 folders deep and
// 600 files each two folders deeper than the last arrive with 256
// descriptors allowed.
TEST(PartFileFolders, TreesDeeperThanTheDescriptorLimit) {
  TempDir dir;
  std::vector<std::pair<std::string, Bytes>> files;
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "d/";
  files.push_back({deep + "deep.bin", testkit::pattern(kChunkSize + 10, 1)});
  std::string stairs = "s";
  for (int k = 0; k < 600; ++k) {
    stairs += "/a/b";
    files.push_back({stairs + "/f" + std::to_string(k), testkit::pattern(100 + k, static_cast<std::uint8_t>(k))});
  }
  {
    const std::size_t before = open_descriptors();
    DescriptorLimit limit(256);
    auto folders = std::make_shared<FolderCache>(dir.path().string());
    for (const auto& [name, data] : files) {
      auto pf = PartFile::for_entry(folders, name, data.size(), crypto::blake3_digest(data), false);
      for (std::uint64_t i = 0; i < pf->chunks(); ++i) {
        auto w = pf->write_chunk(i, chunk_of(data, i));
        ASSERT_TRUE(w.ok()) << name.size() << " bytes deep: " << w.error().message();
      }
      auto fin = pf->finish(0);
      ASSERT_TRUE(fin.ok()) << fin.error().message();
    }
    EXPECT_LE(open_descriptors(), before + FolderCache::kKept + 1);
  }
  for (const auto& [name, data] : files) EXPECT_TRUE(read_file(dir.path() / name) == text_of(data)) << name.size();
  EXPECT_EQ(testkit::files_below(dir.path()).size(), files.size());
  testkit::remove_tree(dir.path() / "d");
  testkit::remove_tree(dir.path() / "s");
}
