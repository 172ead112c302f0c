#include <gtest/gtest.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/recv/part.hpp"
#include "temp_dir.hpp"

using namespace brimlock;
using namespace brimlock::recv;
namespace fs = std::filesystem;
using brimlock::testkit::TempDir;

namespace {

std::vector<std::uint8_t> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Digest blake3_of(const std::vector<std::uint8_t>& data) {
  return crypto::blake3_digest(data);
}

std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return v;
}

std::span<const std::uint8_t> chunk_of(const std::vector<std::uint8_t>& data, std::uint64_t i) {
  std::uint64_t start = i * kChunkSize;
  return {data.data() + start, static_cast<std::size_t>(chunk_len(data.size(), i))};
}

// Writes the listed chunks of `data` into a part file for `target`.
void write_chunks(PartFile& pf, const std::vector<std::uint8_t>& data,
                  std::initializer_list<std::uint64_t> chunks) {
  for (auto i : chunks) {
    auto r = pf.write_chunk(i, chunk_of(data, i));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

}  // namespace

TEST(PartGeometry, ChunkCountLenAndSuffix) {
  struct Case {
    std::uint64_t size, chunks, len0, len1;
  };
  for (auto c : std::vector<Case>{{0, 1, 0, 0},
                                  {1, 1, 1, 0},
                                  {65536, 1, 65536, 0},
                                  {65537, 2, 65536, 1},
                                  {131072, 2, 65536, 65536}}) {
    EXPECT_EQ(chunk_count(c.size), c.chunks) << c.size;
    EXPECT_EQ(chunk_len(c.size, 0), c.len0) << c.size;
    EXPECT_EQ(chunk_len(c.size, 1), c.len1) << c.size;
  }
  EXPECT_EQ(chunk_len(UINT64_MAX, UINT64_MAX), 0u);
  EXPECT_EQ(chunk_len(UINT64_MAX, UINT64_MAX / kChunkSize), UINT64_MAX % kChunkSize);
  EXPECT_EQ(append_suffix("/x/a.txt", "brimlock-part"), fs::path("/x/a.txt.brimlock-part"));
  EXPECT_EQ(append_suffix("/x/a.txt.brimlock-part", "map"), fs::path("/x/a.txt.brimlock-part.map"));
  EXPECT_EQ(append_suffix("noext", "tmp"), fs::path("noext.tmp"));
}

TEST(PartFile, GoldenMapBytesAndPaths) {
  TempDir dir;
  Digest digest{};
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<std::uint8_t>(i);
  auto data = pattern_bytes(65537);
  auto pf = PartFile::for_entry(dir.path(), "sub/a.txt", 65537, digest);
  EXPECT_EQ(pf->part_path(), dir.path() / "sub/a.txt.brimlock-part");
  EXPECT_EQ(pf->map_path(), dir.path() / "sub/a.txt.brimlock-part.map");
  EXPECT_FALSE(fs::exists(dir.path() / "sub")) << "open creates nothing";
  EXPECT_EQ(pf->chunks(), 2u);

  write_chunks(*pf, data, {1});
  EXPECT_TRUE(pf->dirty());
  pf->flush_bitmap();
  EXPECT_FALSE(pf->dirty());

  std::vector<std::uint8_t> golden = {'Q', 'Z', 'P', '1'};
  for (int i = 0; i < 32; ++i) golden.push_back(static_cast<std::uint8_t>(i));
  for (std::uint8_t b : {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}) golden.push_back(b);
  golden.push_back(0x02);  // chunk 1 only, least significant bit first
  EXPECT_EQ(read_bytes(pf->map_path()), golden);
  EXPECT_FALSE(fs::exists(append_suffix(pf->map_path(), "tmp")));
  EXPECT_EQ(fs::file_size(pf->part_path()), 65537u) << "preallocated to full size";
  auto on_disk = read_bytes(pf->part_path());
  EXPECT_EQ(on_disk[65536], data[65536]);
  EXPECT_EQ(on_disk[0], 0) << "unwritten chunk stays zero";
}

TEST(PartFile, ZeroByteFile) {
  TempDir dir;
  auto digest = blake3_of({});
  {
    auto pf = PartFile::for_entry(dir.path(), "e.txt", 0, digest);
    EXPECT_EQ(pf->chunks(), 1u);
    EXPECT_EQ(pf->bitmap().size(), 1u);
    auto r = pf->write_chunk(0, {});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(*r);
    EXPECT_TRUE(pf->complete());
    EXPECT_EQ(pf->done_bytes(), 0u);
    pf->flush_bitmap();
    EXPECT_EQ(read_bytes(pf->map_path()).size(), 45u);
    EXPECT_EQ(fs::file_size(pf->part_path()), 0u);
  }
  // Reused from the map, finished without a write in this run.
  auto pf = PartFile::for_entry(dir.path(), "e.txt", 0, digest);
  EXPECT_TRUE(pf->complete());
  fs::remove(pf->part_path());
  auto fin = pf->finish(0);
  ASSERT_TRUE(fin.ok()) << fin.error().message();
  EXPECT_TRUE(fs::exists(dir.path() / "e.txt"));
  EXPECT_EQ(fs::file_size(dir.path() / "e.txt"), 0u);
  EXPECT_FALSE(fs::exists(pf->map_path()));
}

TEST(PartFile, WriteChunkCountsOnceAndRejectsBadLengths) {
  TempDir dir;
  auto data = pattern_bytes(65537);
  auto pf = PartFile::for_entry(dir.path(), "a.bin", data.size(), blake3_of(data));
  auto first = pf->write_chunk(1, chunk_of(data, 1));
  auto again = pf->write_chunk(1, chunk_of(data, 1));
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*again);
  EXPECT_EQ(pf->done_chunks(), 1u);
  EXPECT_EQ(pf->done_bytes(), 1u) << "the short last chunk counts its real length";

  auto short_chunk = pf->write_chunk(0, std::span(data.data(), 100));
  ASSERT_FALSE(short_chunk.ok());
  EXPECT_EQ(short_chunk.error().message(), "第 0 块长度不对");
  EXPECT_FALSE(pf->has_chunk(0));

  // Past the end: a length-0 chunk must not touch bits beyond the bitmap.
  auto past = pf->write_chunk(2, {});
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "第 2 块超出文件范围");
  auto far = pf->write_chunk(UINT64_MAX, {});
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(pf->done_chunks(), 1u);

  // Exactly one chunk of 64 KiB: chunk 1 has length 0 and rejects data.
  auto one = PartFile::for_entry(dir.path(), "b.bin", 65536, Digest{});
  auto r = one->write_chunk(1, std::span(data.data(), 1));
  ASSERT_FALSE(r.ok());
}

TEST(PartFile, MissingRanges) {
  TempDir dir;
  auto data = pattern_bytes(5 * kChunkSize - 10);
  auto pf = PartFile::for_entry(dir.path(), "m.bin", data.size(), blake3_of(data));
  write_chunks(*pf, data, {0, 3});
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(pf->missing_ranges(), (R{{1, 3}, {4, 5}}));
  write_chunks(*pf, data, {1, 2, 4});
  EXPECT_EQ(pf->missing_ranges(), R{});
  EXPECT_EQ(pf->done_bytes(), data.size());

  // Many chunks: runs crossing whole bitmap bytes.
  auto big = PartFile::for_entry(dir.path(), "big.bin", 40 * kChunkSize, Digest{});
  std::vector<std::uint8_t> chunk(kChunkSize, 7);
  for (std::uint64_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 20, 39}) {
    ASSERT_TRUE(big->write_chunk(i, chunk).ok());
  }
  EXPECT_EQ(big->missing_ranges(), (R{{16, 20}, {21, 39}}));
}

TEST(PartFile, ReopenReusesExactlyTheWrittenChunks) {
  TempDir dir;
  auto data = pattern_bytes(5 * kChunkSize - 10);
  auto digest = blake3_of(data);
  {
    auto pf = PartFile::for_entry(dir.path(), "d/r.bin", data.size(), digest);
    write_chunks(*pf, data, {0, 2, 4});
    // No explicit save: dropping the last reference saves the map.
  }
  auto pf = PartFile::for_entry(dir.path(), "d/r.bin", data.size(), digest);
  EXPECT_EQ(pf->done_chunks(), 3u);
  EXPECT_TRUE(pf->has_chunk(0) && pf->has_chunk(2) && pf->has_chunk(4));
  EXPECT_FALSE(pf->has_chunk(1) || pf->has_chunk(3));
  EXPECT_EQ(pf->done_bytes(), 3 * kChunkSize - 10);
  EXPECT_FALSE(pf->dirty());
  write_chunks(*pf, data, {1, 3});
  ASSERT_TRUE(pf->complete());
  auto fin = pf->finish(0);
  ASSERT_TRUE(fin.ok()) << fin.error().message();
  EXPECT_FALSE(fin->already_finished);
  EXPECT_FALSE(fin->overwritten);
  EXPECT_EQ(read_bytes(dir.path() / "d/r.bin"), data);
  EXPECT_FALSE(fs::exists(pf->part_path()));
  EXPECT_FALSE(fs::exists(pf->map_path()));
}

TEST(PartFile, StaleOrForeignMapIsNotReused) {
  auto data = pattern_bytes(3 * kChunkSize);
  auto digest = blake3_of(data);
  struct Case {
    const char* what;
    std::function<void(const fs::path& part, const fs::path& map)> spoil;
    std::uint64_t open_size;
    bool other_digest;
  };
  std::vector<Case> cases = {
      {"size changed", [](auto&, auto&) {}, 3 * kChunkSize + 1, false},
      {"digest changed", [](auto&, auto&) {}, 3 * kChunkSize, true},
      {"data file truncated", [](auto& part, auto&) { fs::resize_file(part, 100); }, 3 * kChunkSize, false},
      {"data file deleted", [](auto& part, auto&) { fs::remove(part); }, 3 * kChunkSize, false},
      {"map too long",
       [](auto&, auto& map) {
         auto b = read_bytes(map);
         b.push_back(0);
         write_bytes(map, b);
       },
       3 * kChunkSize, false},
      {"map too short",
       [](auto&, auto& map) {
         auto b = read_bytes(map);
         b.pop_back();
         write_bytes(map, b);
       },
       3 * kChunkSize, false},
      {"foreign magic",
       [](auto&, auto& map) {
         auto b = read_bytes(map);
         b[3] = '2';
         write_bytes(map, b);
       },
       3 * kChunkSize, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path part, map;
    {
      auto pf = PartFile::for_entry(dir.path(), "f.bin", data.size(), digest);
      write_chunks(*pf, data, {0, 1});
      part = pf->part_path();
      map = pf->map_path();
    }
    ASSERT_TRUE(fs::exists(map)) << c.what;
    c.spoil(part, map);
    Digest d = digest;
    if (c.other_digest) d[0] ^= 1;
    auto pf = PartFile::for_entry(dir.path(), "f.bin", c.open_size, d);
    EXPECT_EQ(pf->done_chunks(), 0u) << c.what;
    EXPECT_EQ(pf->done_bytes(), 0u) << c.what;
  }
}

TEST(PartFile, PlantedLinksAreNotFollowed) {
  TempDir dir;
  TempDir outside;
  auto victim = outside.path() / "victim";
  write_bytes(victim, {1, 2, 3});
  auto data = pattern_bytes(100);
  auto digest = blake3_of(data);

  // A link at the data file's name: the write fails, the victim is untouched.
  fs::create_symlink(victim, dir.path() / "a.txt.brimlock-part");
  {
    auto pf = PartFile::for_entry(dir.path(), "a.txt", data.size(), digest);
    auto r = pf->write_chunk(0, data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), "创建临时文件失败: " + (dir.path() / "a.txt.brimlock-part").string());
    EXPECT_EQ(pf->done_chunks(), 0u);
  }
  EXPECT_EQ(read_bytes(victim), (std::vector<std::uint8_t>{1, 2, 3}));

  // A link at the map and temporary names: the save replaces the names, not the victim.
  fs::create_symlink(victim, dir.path() / "b.txt.brimlock-part.map");
  fs::create_symlink(victim, dir.path() / "b.txt.brimlock-part.map.tmp");
  {
    auto pf = PartFile::for_entry(dir.path(), "b.txt", data.size(), digest);
    write_chunks(*pf, data, {0});
    pf->flush_bitmap();
    EXPECT_FALSE(pf->dirty());
    EXPECT_FALSE(fs::is_symlink(pf->map_path()));
    EXPECT_EQ(read_bytes(pf->map_path()).size(), 45u);
    auto fin = pf->finish(0);
    ASSERT_TRUE(fin.ok()) << fin.error().message();
  }
  EXPECT_EQ(read_bytes(victim), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(read_bytes(dir.path() / "b.txt"), data);

  // A map that is a link to a valid-looking map elsewhere is not read.
  {
    auto pf = PartFile::for_entry(outside.path(), "c.txt", data.size(), digest);
    write_chunks(*pf, data, {0});
  }
  fs::copy_file(outside.path() / "c.txt.brimlock-part", dir.path() / "c.txt.brimlock-part");
  fs::create_symlink(outside.path() / "c.txt.brimlock-part.map", dir.path() / "c.txt.brimlock-part.map");
  EXPECT_EQ(PartFile::for_entry(dir.path(), "c.txt", data.size(), digest)->done_chunks(), 0u);

  // A folder inside the save folder that links outside: nothing is created there.
  fs::create_symlink(outside.path(), dir.path() / "sub");
  {
    auto pf = PartFile::for_entry(dir.path(), "sub/x.txt", data.size(), digest);
    auto r = pf->write_chunk(0, data);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().outermost(), "创建目录失败: " + (dir.path() / "sub").string());
  }
  EXPECT_FALSE(fs::exists(outside.path() / "x.txt.brimlock-part"));

  // A link at the target itself is replaced by the received file, never written through.
  fs::create_symlink(victim, dir.path() / "t.txt");
  {
    auto pf = PartFile::for_entry(dir.path(), "t.txt", data.size(), digest);
    write_chunks(*pf, data, {0});
    auto fin = pf->finish(0);
    ASSERT_TRUE(fin.ok()) << fin.error().message();
    EXPECT_TRUE(fin->overwritten);
  }
  EXPECT_FALSE(fs::is_symlink(dir.path() / "t.txt"));
  EXPECT_EQ(read_bytes(dir.path() / "t.txt"), data);
  EXPECT_EQ(read_bytes(victim), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(PartFile, FinishOutcomes) {
  TempDir dir;
  auto data = pattern_bytes(2 * kChunkSize + 5);
  auto digest = blake3_of(data);

  // Success with mtime, overwriting an existing file; a second finish does nothing.
  write_bytes(dir.path() / "o.bin", {9});
  auto pf = PartFile::for_entry(dir.path(), "o.bin", data.size(), digest);
  write_chunks(*pf, data, {0, 1, 2});
  const std::uint64_t mtime = 1700000000123456789ull;
  auto fin = pf->finish(mtime);
  ASSERT_TRUE(fin.ok()) << fin.error().message();
  EXPECT_TRUE(fin->overwritten);
  EXPECT_EQ(read_bytes(dir.path() / "o.bin"), data);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "o.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
  write_bytes(dir.path() / "o.bin", {5});
  auto second = pf->finish(0);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->already_finished);
  EXPECT_EQ(read_bytes(dir.path() / "o.bin"), (std::vector<std::uint8_t>{5}));

  // Digest mismatch: both files are deleted.
  auto bad = PartFile::for_entry(dir.path(), "bad.bin", data.size(), digest);
  auto wrong = data;
  wrong[7] ^= 0xff;
  write_chunks(*bad, wrong, {0, 1, 2});
  bad->flush_bitmap();
  auto r = bad->finish(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), (dir.path() / "bad.bin").string() +
                                     " 收完后校验不通过 (内容与发送端不一致), 已丢弃, 重试会从头收这个文件");
  EXPECT_FALSE(fs::exists(bad->part_path()));
  EXPECT_FALSE(fs::exists(bad->map_path()));
  EXPECT_FALSE(fs::exists(dir.path() / "bad.bin"));

  // Verified content skips the check (the caller vouches for it).
  auto ver = PartFile::for_entry(dir.path(), "v.bin", wrong.size(), digest);
  write_chunks(*ver, wrong, {0, 1, 2});
  ver->set_verified();
  EXPECT_TRUE(ver->finish(0).ok());

  // Rename refused: the data and the last saved map stay; no map save after finishing began.
  fs::create_directories(dir.path() / "busy.bin" / "inner");
  auto busy = PartFile::for_entry(dir.path(), "busy.bin", data.size(), digest);
  write_chunks(*busy, data, {0, 1});
  busy->flush_bitmap();
  auto saved_map = read_bytes(busy->map_path());
  write_chunks(*busy, data, {2});
  auto rr = busy->finish(0);
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.error().outermost(),
            "改名到 " + (dir.path() / "busy.bin").string() + " 失败 (目标文件可能被占用或只读)");
  busy->flush_bitmap();
  EXPECT_EQ(read_bytes(busy->map_path()), saved_map);
  EXPECT_TRUE(fs::exists(busy->part_path()));
  busy.reset();
  EXPECT_EQ(read_bytes(dir.path() / "busy.bin.brimlock-part.map"), saved_map);
  // The next receive fetches only what that map lacks.
  auto next = PartFile::for_entry(dir.path(), "busy.bin", data.size(), digest);
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(next->missing_ranges(), (R{{2, 3}}));
}

// A data file left at the part name by an earlier run (no map) has any
// length; what is renamed into place is exactly the file, for one chunk or
// several, whether checked in memory or at finishing.
TEST(PartFile, LeftoverDataFileOfAnyLengthEndsAsExactlyTheFile) {
  struct Case {
    std::size_t size;
    std::size_t leftover;
    bool verified;
  };
  const Case cases[] = {{5, 3, true},          {5, 100, true},      {5, 70000, false}, {5, 100, false},
                        {kChunkSize, 200000, true}, {kChunkSize + 9, 200000, false}, {kChunkSize + 9, 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " over " << c.leftover << (c.verified ? " verified" : ""));
    TempDir dir;
    const auto data = pattern_bytes(c.size, 3);
    write_bytes(dir.path() / "a.bin.brimlock-part", std::vector<std::uint8_t>(c.leftover, 0xee));
    auto pf = PartFile::for_entry(dir.path(), "a.bin", data.size(), blake3_of(data));
    EXPECT_EQ(pf->done_chunks(), 0u);
    for (std::uint64_t i = pf->chunks(); i-- > 0;) write_chunks(*pf, data, {i});
    if (c.verified) pf->set_verified();
    auto fin = pf->finish(0);
    ASSERT_TRUE(fin.ok()) << fin.error().message();
    EXPECT_EQ(read_bytes(dir.path() / "a.bin"), data);
  }
}

TEST(PartFile, FinishReopensCompleteDataFromEarlierRun) {
  TempDir dir;
  auto data = pattern_bytes(kChunkSize + 3);
  auto digest = blake3_of(data);
  {
    auto pf = PartFile::for_entry(dir.path(), "k.bin", data.size(), digest);
    write_chunks(*pf, data, {0, 1});
  }
  auto pf = PartFile::for_entry(dir.path(), "k.bin", data.size(), digest);
  ASSERT_TRUE(pf->complete());
  auto fin = pf->finish(0);
  ASSERT_TRUE(fin.ok()) << fin.error().message();
  EXPECT_EQ(read_bytes(dir.path() / "k.bin"), data);

  // The data file vanished between reconcile and finishing.
  {
    auto a = PartFile::for_entry(dir.path(), "l.bin", data.size(), digest);
    write_chunks(*a, data, {0, 1});
  }
  auto gone = PartFile::for_entry(dir.path(), "l.bin", data.size(), digest);
  fs::remove(gone->part_path());
  auto r = gone->finish(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "续传文件不存在: " + gone->part_path().string());

  // The data file was cut short between reconcile and finishing.
  {
    auto a = PartFile::for_entry(dir.path(), "s.bin", data.size(), digest);
    write_chunks(*a, data, {0, 1});
  }
  auto cut = PartFile::for_entry(dir.path(), "s.bin", data.size(), digest);
  fs::resize_file(cut->part_path(), 10);
  auto rc = cut->finish(0);
  ASSERT_FALSE(rc.ok());
  EXPECT_EQ(rc.error().message(), "续传文件大小不对: " + cut->part_path().string() + " (期望 65539 字节)");
}

TEST(PartFile, FailedMapSaveRetriesLater) {
  TempDir dir;
  auto data = pattern_bytes(100);
  auto pf = PartFile::for_entry(dir.path(), "f.bin", data.size(), blake3_of(data));
  write_chunks(*pf, data, {0});
  // A non-empty folder in the map's place makes the rename fail.
  fs::create_directories(pf->map_path() / "x");
  pf->flush_bitmap();
  EXPECT_TRUE(pf->dirty());
  EXPECT_FALSE(fs::exists(append_suffix(pf->map_path(), "tmp")));
  fs::remove_all(pf->map_path());
  pf->flush_bitmap();
  EXPECT_FALSE(pf->dirty());
  EXPECT_EQ(read_bytes(pf->map_path()).size(), 45u);
}

TEST(PartFile, ConcurrentWritersAndSaves) {
  TempDir dir;
  const std::uint64_t chunks = 64;
  auto data = pattern_bytes(chunks * kChunkSize - 1);
  auto digest = blake3_of(data);
  auto pf = PartFile::for_entry(dir.path(), "c.bin", data.size(), digest);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = static_cast<std::uint64_t>(t); i < chunks; i += 4) {
        ASSERT_TRUE(pf->write_chunk(i, chunk_of(data, i)).ok());
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) pf->flush_bitmap();
  });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(pf->complete());
  EXPECT_EQ(pf->done_bytes(), data.size());
  auto fin = pf->finish(0);
  ASSERT_TRUE(fin.ok()) << fin.error().message();
  EXPECT_EQ(read_bytes(dir.path() / "c.bin"), data);
}

// Chunks are written with no lock held: every chunk sent twice at the same
// time, by two of four writers, still counts once (exactly one write answers
// true), lands once and gives the right file, also while the large file's
// hashing thread reads it back; and a finish that meets writers still
// sending copies waits for them, so the time stamp it sets stays.
TEST(PartFile, ChunksWrittenAtOnceCountOnceAndFinishWaitsForWriters) {
  for (std::uint64_t chunks : {std::uint64_t{64}, std::uint64_t{160}}) {
    SCOPED_TRACE(chunks);
    TempDir dir;
    auto data = pattern_bytes(chunks * kChunkSize - 7, static_cast<std::uint8_t>(chunks));
    auto pf = PartFile::for_entry(dir.path(), "c.bin", data.size(), blake3_of(data));
    std::vector<std::atomic<int>> news(chunks);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (std::uint64_t t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        // Writer t takes chunks of residue t and t + 1 (mod 4): two writers per chunk.
        for (std::uint64_t i = 0; i < chunks; ++i) {
          if (i % 4 != t && i % 4 != (t + 1) % 4) continue;
          auto r = pf->write_chunk(i, chunk_of(data, i));
          if (!r.ok()) failed = true;
          if (r.ok() && *r) ++news[i];
        }
      });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    ASSERT_FALSE(failed.load());
    for (std::uint64_t i = 0; i < chunks; ++i) EXPECT_EQ(news[i].load(), 1) << i;
    EXPECT_EQ(pf->done_chunks(), chunks);
    EXPECT_EQ(pf->done_bytes(), data.size());

    // Copies keep coming while the file is finished.
    std::atomic<bool> stop{false};
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (std::uint64_t i = 0; !stop.load(); i = (i + 1) % chunks) {
          auto r = pf->write_chunk(i, chunk_of(data, i));
          if (!r.ok() || *r) failed = true;
        }
      });
    }
    const std::uint64_t mtime = 1'600'000'000'123'456'789ull;
    auto fin = pf->finish(mtime);
    stop = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(fin.ok()) << fin.error().message();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(read_bytes(dir.path() / "c.bin"), data);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "c.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + st.st_mtim.tv_nsec, mtime);
  }
}

TEST(PartFile, HashPathCountsBytes) {
  TempDir dir;
  auto data = pattern_bytes(3 * 1024 * 1024 + 7);
  write_bytes(dir.path() / "h.bin", data);
  std::atomic<std::uint64_t> counter{5};
  auto d = hash_path(dir.path() / "h.bin", data.size(), counter);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, blake3_of(data));
  EXPECT_EQ(counter.load(), data.size() + 5);
  EXPECT_FALSE(hash_path(dir.path() / "missing", 0, counter).ok());
}

// Part file names of every entry stay clear of every other entry's file and
// folder, keep today's names where nothing collides, fit a file name, and
// come out the same on every call (a resumed receive finds them again).
TEST(PartNames, NeverAnotherEntrysFile) {
  const std::string l255(255, 'n');
  struct Case {
    std::vector<std::string> names;
    std::vector<bool> own;  // the part files keep the entry's own name (as today)
  };
  const std::vector<Case> cases = {
      {{"x.brimlock-part", "x"}, {true, false}},
      {{"x", "x.brimlock-part"}, {false, true}},
      {{"y", "y.brimlock-part.map"}, {false, true}},
      {{"z.brimlock-part.map.tmp", "z"}, {true, false}},
      {{"d.brimlock-part/f", "d"}, {true, false}},
      {{"a/b", "a/b.brimlock-part", "a/b.brimlock-part.brimlock-part"}, {false, false, true}},
      {{"plain", "dir/plain.txt", "dir/plain.txt.map"}, {true, true, true}},
      {{l255, l255.substr(0, 233), l255.substr(0, 234), "q/" + l255}, {false, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[0]);
    std::vector<std::string_view> names(c.names.begin(), c.names.end());
    const auto bases = part_bases(names);
    ASSERT_EQ(bases.size(), names.size());
    EXPECT_EQ(part_bases(names), bases);
    std::set<std::string> taken;  // every entry's path and the folders above it
    for (const auto& n : c.names) {
      for (std::size_t s = n.find('/'); s != std::string::npos; s = n.find('/', s + 1)) taken.insert(n.substr(0, s));
      taken.insert(n);
    }
    std::set<std::string> parts;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      const std::string& name = c.names[i];
      const auto slash = name.rfind('/');
      const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
      const std::string base = bases[i].empty() ? default_part_base(name) : bases[i];
      EXPECT_EQ(base == name.substr(folder.size()), c.own[i]) << name;
      EXPECT_LE(base.size() + kPartSuffixMax, kNameMax) << name;
      for (const char* sfx : {".brimlock-part", ".brimlock-part.map", ".brimlock-part.map.tmp"}) {
        const std::string p = folder + base + sfx;
        EXPECT_FALSE(taken.count(p)) << p;
        EXPECT_TRUE(parts.insert(p).second) << p;
      }
    }
  }
}

// Names of 233 to 255 bytes: the map is saved beside the data, a reopen
// resumes from it, and finishing puts the file under its own name.
TEST(PartNames, LongNamesSaveTheirMapAndResume) {
  for (std::size_t len : {233u, 240u, 250u, 255u}) {
    SCOPED_TRACE(len);
    TempDir dir;
    std::string name(len - 4, 'L');
    name += ".bin";
    if (len >= 240) name.replace(10, 3, "\xe4\xb8\xad");  // a character of several bytes near the cut
    auto data = pattern_bytes(3 * kChunkSize + 7);
    auto digest = blake3_of(data);
    {
      auto pf = PartFile::for_entry(dir.path(), name, data.size(), digest);
      if (len == 233) EXPECT_EQ(pf->part_path(), dir.path() / (name + ".brimlock-part"));
      EXPECT_LE(pf->map_path().filename().string().size() + 4, kNameMax);
      write_chunks(*pf, data, {0, 2});
      pf->flush_bitmap();
      EXPECT_FALSE(pf->dirty());
      EXPECT_TRUE(fs::exists(pf->map_path()));
    }
    auto pf = PartFile::for_entry(dir.path(), name, data.size(), digest);
    EXPECT_EQ(pf->done_chunks(), 2u);
    write_chunks(*pf, data, {1, 3});
    auto fin = pf->finish(0);
    ASSERT_TRUE(fin.ok()) << fin.error().message();
    EXPECT_EQ(read_bytes(dir.path() / name), data);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// A file claiming an enormous size costs no memory before its first chunk,
// whatever map lies beside it.
TEST(PartFile, ClaimedSizeAllocatesNothingAtOpen) {
  TempDir dir;
  write_bytes(dir.path() / "huge.brimlock-part.map", pattern_bytes(60));
  for (std::uint64_t size : {std::uint64_t(1) << 40, std::uint64_t(1) << 50, UINT64_MAX}) {
    SCOPED_TRACE(size);
    const auto before = ::mallinfo2().uordblks;
    auto pf = PartFile::for_entry(dir.path(), "huge", size, Digest{});
    const auto after = ::mallinfo2().uordblks;
    EXPECT_LT(after > before ? after - before : 0, 64u * 1024);
    EXPECT_EQ(pf->done_bytes(), 0u);
    EXPECT_EQ(pf->done_chunks(), 0u);
    EXPECT_FALSE(pf->has_chunk(5));
    EXPECT_EQ(pf->missing_ranges(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, chunk_count(size)}}));
  }
}

// A hard link planted at the data file's name is never written through: the
// name gets a file of its own, and a map beside such a link is not reused.
TEST(PartFile, PlantedHardLinkIsNotWrittenThrough) {
  TempDir dir;
  TempDir outside;
  const auto victim = outside.path() / "victim";
  const std::vector<std::uint8_t> old = pattern_bytes(3 * kChunkSize, 9);
  auto data = pattern_bytes(3 * kChunkSize);
  auto digest = blake3_of(data);

  struct Case {
    std::string name;
    bool with_map;  // a map that fits the manifest lies beside the link
    std::uint64_t size;
  };
  for (const Case& c : {Case{"a.bin", false, data.size()}, Case{"b.bin", true, data.size()}, Case{"e.txt", false, 0}}) {
    SCOPED_TRACE(c.name);
    write_bytes(victim, old);
    const auto part = dir.path() / (c.name + ".brimlock-part");
    if (c.with_map) {
      auto pf = PartFile::for_entry(outside.path(), c.name, c.size, digest);
      write_chunks(*pf, data, {0, 1, 2});
      pf->flush_bitmap();
      fs::copy_file(pf->map_path(), dir.path() / pf->map_path().filename());
    }
    fs::create_hard_link(victim, part);
    auto expect = c.size ? data : std::vector<std::uint8_t>{};
    auto pf = PartFile::for_entry(dir.path(), c.name, c.size, c.size ? digest : blake3_of({}));
    EXPECT_EQ(pf->done_chunks(), 0u);
    if (c.size) write_chunks(*pf, data, {0, 1, 2});
    auto fin = pf->finish(0);
    ASSERT_TRUE(fin.ok()) << fin.error().message();
    EXPECT_EQ(read_bytes(dir.path() / c.name), expect);
    EXPECT_EQ(read_bytes(victim), old);
    EXPECT_EQ(fs::hard_link_count(victim), 1u);
  }
}

// Large files are hashed from the part file while chunks land. Whatever the
// order of arrival, a resume in between or a second copy of a chunk with
// other bytes, finishing renames exactly the bytes whose digest matched.
TEST(PartFile, LargeFilesHashedOnTheWay) {
  TempDir dir;
  const auto data = pattern_bytes(9 * 1024 * 1024 + 5);
  const auto digest = blake3_of(data);
  const std::uint64_t chunks = chunk_count(data.size());
  struct Case {
    const char* name;
    bool backwards;         // last chunk first: nothing hashes until chunk 0 lands
    std::uint64_t resume;   // chunks written by an earlier receive (0: none)
    std::int64_t corrupt;   // chunk whose bytes are wrong (-1: none)
    std::int64_t rewrite;   // chunk sent again with other bytes (-1: none)
  };
  const Case cases[] = {
      {"in order", false, 0, -1, -1},
      {"backwards", true, 0, -1, -1},
      {"resumed", false, 70, -1, -1},
      {"resumed, all present", false, chunks, -1, -1},
      {"corrupt middle", false, 0, 77, -1},
      {"corrupt last", true, 0, static_cast<std::int64_t>(chunks - 1), -1},
      {"second copy ignored", false, 0, -1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".bin";
    auto bytes_of = [&](std::uint64_t i) {
      auto chunk = chunk_of(data, i);
      std::vector<std::uint8_t> v(chunk.begin(), chunk.end());
      if (static_cast<std::int64_t>(i) == c.corrupt) v[v.size() / 2] ^= 0x5a;
      return v;
    };
    if (c.resume > 0) {
      auto first = PartFile::for_entry(dir.path(), name, data.size(), digest);
      for (std::uint64_t i = 0; i < c.resume; ++i) ASSERT_TRUE(first->write_chunk(i, bytes_of(i)).ok());
    }
    auto pf = PartFile::for_entry(dir.path(), name, data.size(), digest);
    ASSERT_EQ(pf->done_chunks(), c.resume);
    for (std::uint64_t k = c.resume; k < chunks; ++k) {
      const std::uint64_t i = c.backwards ? chunks - 1 - (k - c.resume) : k;
      ASSERT_TRUE(pf->write_chunk(i, bytes_of(i)).ok());
      if (static_cast<std::int64_t>(i) == c.rewrite) {
        auto other = bytes_of(i);
        other[0] ^= 1;
        auto again = pf->write_chunk(i, other);
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(*again);
      }
    }
    ASSERT_TRUE(pf->complete());
    auto fin = pf->finish(0);
    if (c.corrupt >= 0) {
      ASSERT_FALSE(fin.ok());
      EXPECT_FALSE(fs::exists(dir.path() / name));
      EXPECT_FALSE(fs::exists(pf->part_path()));
    } else {
      ASSERT_TRUE(fin.ok()) << fin.error().message();
      EXPECT_TRUE(read_bytes(dir.path() / name) == data);
      EXPECT_FALSE(fs::exists(pf->map_path()));
    }
  }
}

// A receive dropped half way stops the hashing thread and keeps its progress.
TEST(PartFile, LargeFileDroppedBeforeTheEnd) {
  TempDir dir;
  const auto data = pattern_bytes(9 * 1024 * 1024);
  const auto digest = blake3_of(data);
  {
    auto pf = PartFile::for_entry(dir.path(), "d.bin", data.size(), digest);
    for (std::uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(pf->write_chunk(i, chunk_of(data, i)).ok());
  }
  auto again = PartFile::for_entry(dir.path(), "d.bin", data.size(), digest);
  EXPECT_EQ(again->done_chunks(), 40u);
}

namespace {

std::string held_text(const fs::path& target) {
  return target.string() + " 正被另一个接收任务占用 (同一个文件夹里同时在收同名文件), 这次没收这个文件, "
                           "由那边的接收任务来收";
}

// Every name in the folder, for "nothing else was created or removed".
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

// While one part file writes a data file, another one for the same target
// (same content with its map reused, other content, another size, complete
// on disk already) is turned away at its first write or at finishing: it
// writes, truncates, saves, renames and deletes nothing, and once turned
// away it starts no data file of its own later either. Once the holder is
// done the name is free again for a new part file.
TEST(PartFile, OneWriterAtATime) {
  const auto mine = pattern_bytes(3 * kChunkSize + 11, 1);
  const auto theirs = pattern_bytes(3 * kChunkSize + 11, 2);
  const auto shorter = pattern_bytes(kChunkSize + 1, 3);
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* data;
    bool holder_complete;  // the holder wrote every chunk and saved its map
    bool finish;           // the other one finishes instead of writing
  };
  const Case cases[] = {
      {"same content, map reused", &mine, false, false},
      {"other content", &theirs, false, false},
      {"other size", &shorter, false, false},
      {"complete on disk, finished", &mine, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.path() / "a.bin";
    auto holder = PartFile::for_entry(dir.path(), "a.bin", mine.size(), blake3_of(mine));
    if (c.holder_complete)
      write_chunks(*holder, mine, {0, 1, 2, 3});
    else
      write_chunks(*holder, mine, {0, 1});
    holder->flush_bitmap();
    const auto data_before = read_bytes(holder->part_path());
    const auto map_before = read_bytes(holder->map_path());
    const auto names_before = names_in(dir.path());

    auto other = PartFile::for_entry(dir.path(), "a.bin", c.data->size(), blake3_of(*c.data));
    Status turned;
    if (c.finish) {
      ASSERT_TRUE(other->complete());
      auto fin = other->finish(0);
      if (!fin.ok()) turned = std::move(fin).error();
    } else {
      const std::uint64_t last = other->chunks() - 1;  // missing in every case
      auto w = other->write_chunk(last, chunk_of(*c.data, last));
      if (!w.ok()) turned = std::move(w).error();
      other->flush_bitmap();
    }
    ASSERT_FALSE(turned.ok());
    EXPECT_NE(turned.error().detail<DataFileInUse>(), nullptr);
    EXPECT_EQ(turned.error().message(), held_text(target));
    EXPECT_EQ(read_bytes(holder->part_path()), data_before);
    EXPECT_EQ(read_bytes(holder->map_path()), map_before);
    EXPECT_EQ(names_in(dir.path()), names_before);

    if (!c.holder_complete) write_chunks(*holder, mine, {2, 3});
    auto fin = holder->finish(0);
    ASSERT_TRUE(fin.ok()) << fin.error().message();
    EXPECT_EQ(read_bytes(target), mine);
    if (!c.finish) {
      auto late = other->write_chunk(0, chunk_of(*c.data, 0));
      ASSERT_FALSE(late.ok());
      EXPECT_NE(late.error().detail<DataFileInUse>(), nullptr);
    }
    other.reset();
    EXPECT_EQ(read_bytes(target), mine);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"a.bin"});

    // Free again: a later receive of other content writes and renames.
    auto later = PartFile::for_entry(dir.path(), "a.bin", theirs.size(), blake3_of(theirs));
    write_chunks(*later, theirs, {0, 1, 2, 3});
    ASSERT_TRUE(later->finish(0).ok());
    EXPECT_EQ(read_bytes(target), theirs);
  }
}

namespace {

// What the before-rename hook of HeldUntilTheRename tries.
PartFile* g_intruder = nullptr;
std::vector<std::uint8_t> g_intruder_data;
std::optional<Status> g_intruder_got;

void intrude(PartPoint point, const PartFile&) {
  if (point != PartPoint::before_rename || !g_intruder || g_intruder_got) return;
  auto w = g_intruder->write_chunk(0, chunk_of(g_intruder_data, 0));
  g_intruder_got = w.ok() ? Status() : Status(std::move(w).error());
}

}  // namespace

// The holder keeps the data file through verification up to the rename: a
// write of other content at that last moment is turned away, and what is
// renamed into place is the holder's.
TEST(PartFile, HeldUntilTheRename) {
  TempDir dir;
  const auto mine = pattern_bytes(2 * kChunkSize + 3, 1);
  g_intruder_data = pattern_bytes(2 * kChunkSize + 3, 2);
  auto holder = PartFile::for_entry(dir.path(), "r.bin", mine.size(), blake3_of(mine));
  write_chunks(*holder, mine, {0, 1, 2});
  auto intruder = PartFile::for_entry(dir.path(), "r.bin", g_intruder_data.size(), blake3_of(g_intruder_data));
  g_intruder = intruder.get();
  g_intruder_got.reset();
  set_part_test_hook(intrude);
  auto fin = holder->finish(0);
  set_part_test_hook(nullptr);
  g_intruder = nullptr;
  ASSERT_TRUE(fin.ok()) << fin.error().message();
  ASSERT_TRUE(g_intruder_got.has_value());
  ASSERT_FALSE(g_intruder_got->ok());
  EXPECT_EQ(g_intruder_got->error().message(), held_text(dir.path() / "r.bin"));
  EXPECT_EQ(read_bytes(dir.path() / "r.bin"), mine);
}

// Another process holding the data file (a second copy of the program, or a
// leftover) turns a receive away; once it is killed the next receive has it.
TEST(PartFile, AnotherProcessHoldingItTurnsUsAway) {
  TempDir dir;
  const auto data = pattern_bytes(kChunkSize + 7);
  auto pf = PartFile::for_entry(dir.path(), "p.bin", data.size(), blake3_of(data));
  const std::string part = pf->part_path().string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  struct Reap {
    explicit Reap(pid_t p) : pid(p) {}
    Reap(const Reap&) = delete;
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  std::optional<Reap> reap;
  if (child > 0) reap.emplace(child);
  if (child == 0) {
    // Only async-signal-safe calls after fork.
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char one = 1;
    if (::write(ready[1], &one, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char got = 0;
  ASSERT_EQ(::read(ready[0], &got, 1), 1);
  ::close(ready[0]);

  auto w = pf->write_chunk(0, chunk_of(data, 0));
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().detail<DataFileInUse>(), nullptr);
  EXPECT_EQ(w.error().message(), held_text(dir.path() / "p.bin"));
  EXPECT_EQ(fs::file_size(part), 0u) << "nothing written or sized";

  reap.reset();  // killed: the lock goes with it
  pf = PartFile::for_entry(dir.path(), "p.bin", data.size(), blake3_of(data));
  write_chunks(*pf, data, {0, 1});
  ASSERT_TRUE(pf->finish(0).ok());
  EXPECT_EQ(read_bytes(dir.path() / "p.bin"), data);
}
