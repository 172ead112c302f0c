/*
 * Checks the multi-threaded BLAKE3 tree hash against a plain one-thread blake3_hasher over the
 * same bytes, for many lengths and thread/piece shapes. The file variant is also checked against
 * the b3sum tool, which must be on PATH. The file tests also check the progress counter, and that
 * a file shorter than the claimed length gives an error.
 */
#include "brimlock/crypto/tree_hash.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "test_bytes.hpp"

using namespace brimlock;
using namespace brimlock::crypto;
using brimlock::testkit::pattern;
using brimlock::testkit::tohex;

namespace {

std::string one_thread(std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::uint8_t d[32];
  blake3_hasher_finalize(&h, d, sizeof d);
  return tohex(d);
}

std::string b3sum(const std::filesystem::path& file) {
  // The path is wrapped in single quotes for the shell. A missing tool or a non-zero exit fails
  // the test through the EXPECT on pclose.
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[128];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(p ? pclose(p) : -1, 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Lengths on both sides of block, chunk and subtree boundaries, and a few MiB
// whose pieces end in a partial subtree.
std::vector<std::size_t> boundary_lengths() {
  // Lengths around 64 and 1024 bytes, then around multiples of 2048 (k = 33 gives 67583, 67584 and
  // 67585), then around whole MiB. The +1025 leaves a tail past the last full 1024 bytes.
  std::vector<std::size_t> v = {0, 1, 63, 64, 65, 1023, 1024, 1025};
  for (std::size_t k : {1, 2, 3, 4, 5, 8, 16, 33}) {
    v.push_back(2048 * k - 1);
    v.push_back(2048 * k);
    v.push_back(2048 * k + 1);
  }
  for (std::size_t mib : {1, 2, 3}) {
    v.push_back((mib << 20) - 1);
    v.push_back(mib << 20);
    v.push_back((mib << 20) + 1025);
  }
  v.push_back((5u << 20) + 12345);
  return v;
}

// Small pieces make deep piece trees out of short inputs; threads above the
// piece count are trimmed.
const TreeHashOptions kShapes[] = {
    {1, 1024}, {2, 1024}, {3, 2048}, {8, 4096}, {4, 65536}, {8, 1u << 20}, {0, 1u << 20},
};

}  // namespace

TEST(TreeHash, MatchesOneThreadAtEveryBoundary) {
  for (std::size_t len : boundary_lengths()) {
    // The salt len % 7 makes inputs of neighbouring lengths differ in their bytes, not only in
    // their size.
    auto data = pattern(len, static_cast<std::uint8_t>(len % 7));
    const std::string want = one_thread(data);
    for (const auto& shape : kShapes)
      EXPECT_EQ(tohex(tree_hash(data, shape)), want)
          << "len " << len << " threads " << shape.threads << " piece " << shape.piece_bytes;
  }
}

TEST(TreeHash, FileMatchesB3sumAndReportsProgress) {
  testkit::TempDir dir("brimlock-tree-hash");
  for (std::size_t len : {std::size_t{0}, std::size_t{1025}, std::size_t{2048 * 3 + 1},
                          (std::size_t{3} << 20) + 1, (std::size_t{9} << 20) - 1}) {
    auto data = pattern(len, 3);
    auto file = dir.path() / ("f" + std::to_string(len));
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), len);
    const std::string want = b3sum(file);
    // Ties the reference to b3sum before either one is compared with tree_hash_fd.
    ASSERT_EQ(want, one_thread(data));
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The same descriptor serves both shapes. Progress must end at exactly len bytes, which is 0
    // for the empty file.
    for (const auto& shape : {TreeHashOptions{4, 4096}, TreeHashOptions{}}) {
      std::atomic<std::uint64_t> progress{0};
      auto got = tree_hash_fd(fd, len, shape, &progress);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(tohex(*got), want) << "len " << len << " piece " << shape.piece_bytes;
      EXPECT_EQ(progress.load(), len);
    }
    ::close(fd);
  }
}

TEST(TreeHash, FileShorterThanExpectedIsAnError) {
  testkit::TempDir dir("brimlock-tree-hash");
  auto data = pattern(10000);
  auto file = dir.path() / "short";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Every claimed length is larger than the 10000 bytes on disk, the largest being 1u << 20.
  for (std::uint64_t claimed : {10001u, 20000u, 1u << 20})
    EXPECT_FALSE(tree_hash_fd(fd, claimed, {4, 1024}).ok()) << claimed;
  ::close(fd);
}
