// Part files whose names something else acts on, and trees deeper than the
// descriptor limit.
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

}  // namespace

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
