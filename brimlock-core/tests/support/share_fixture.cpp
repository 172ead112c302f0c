/*
 * Builds a share over real pattern files in a fresh temporary folder. make_files writes the files
 * and a matching manifest, and start launches the share on the fixture's runtime and manual clock.
 * The other helpers make clients, drain notices, and compute expected stream parts and plaintext
 * slices. Call make_files before start, and start before arm, client or notices, since those use
 * share.
 */
#include "share_fixture.hpp"

#include "temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "brimlock/crypto.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/random.hpp"
#include "test_bytes.hpp"

namespace brimlock::testkit {

std::uint64_t file_mtime_ns(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  // Seconds and nanoseconds combined: tv_sec 2 with tv_nsec 5 gives 2000000005; a failed stat or a
  // negative time gives 0.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

manifest::Digest blake3_of(std::string_view data) { return crypto::blake3_digest(testkit::bytes_of(data)); }

ShareFixture::ShareFixture() {
  progress = std::make_shared<upload::UploadProgress>(clock);
  auto tag = hex::encode(random_array<6>());
  dir = std::filesystem::temp_directory_path() / ("brimlock-share-" + tag);
  std::filesystem::create_directories(dir);
  pair_id = random_array<16>();
}

ShareFixture::~ShareFixture() {
  // The share is stopped while its files still exist, before the folder is deleted.
  share.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

serve::ShareRuntime ShareFixture::runtime() {
  serve::ShareRuntime r;
  r.ex = rt.executor();
  // The pool pointer refers into rt, so a runtime returned here must not outlive the fixture.
  r.pool = &rt.blocking();
  r.clock = clock;
  r.ipv6 = ipv6;
  return r;
}

void ShareFixture::make_files(const std::vector<std::size_t>& sizes) {
  man = manifest::Manifest{};
  contents.clear();
  paths.clear();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // Each file gets its own pattern seed, i * 7. Its manifest name lies under "dir/", while the
    // file on disk sits directly in dir.
    auto bytes = pattern(sizes[i], static_cast<std::uint8_t>(i * 7));
    std::string data(bytes.begin(), bytes.end());
    auto p = dir / ("f" + std::to_string(i) + ".bin");
    // The temporary stream closes at the end of this statement, so the stat below reads the mtime
    // of the finished write.
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    manifest::FileEntry e;
    e.name = "dir/f" + std::to_string(i) + ".bin";
    e.size = data.size();
    e.mtime = file_mtime_ns(p);
    e.hash = blake3_of(data);
    man.total += e.size;
    man.files.push_back(e);
    contents.push_back(std::move(data));
    paths.push_back(p);
  }
}

void ShareFixture::start(std::shared_ptr<serve::ShareSlot> slot, rt::Duration idle) {
  std::vector<serve::ShareSource> sources(paths.begin(), paths.end());
  auto h = serve::start_share(runtime(), std::move(slot), man, std::move(sources), progress, idle);
  // ASSERT_TRUE returns from start on failure, leaving share empty.
  ASSERT_TRUE(h.ok()) << h.error().message();
  share.emplace(std::move(h).value());
}

void ShareFixture::arm() { serve::arm_short_code(*share, pair_id, code); }

ShareClient ShareFixture::client(Id16 receiver_id, std::string name) {
  return ShareClient("127.0.0.1", share->lan_port(), receiver_id, std::move(name));
}

std::vector<serve::ShareNotice> ShareFixture::notices() {
  std::vector<serve::ShareNotice> out;
  while (auto n = share->notices().try_recv()) out.push_back(std::move(*n));
  return out;
}

StreamPart ShareFixture::part(std::size_t index, std::uint64_t from, std::uint64_t to) const {
  return StreamPart{static_cast<std::uint32_t>(index), man.files[index].size, man.files[index].mtime, from, to};
}

std::string ShareFixture::slice(std::size_t index, std::uint64_t from_chunk, std::uint64_t to_chunk) const {
  auto& c = contents[index];
  // Chunk numbers become byte offsets clamped to the content size; a range that starts at or past
  // the end gives an empty string.
  auto a = std::min<std::uint64_t>(c.size(), from_chunk * wire::kChunkSize);
  auto b = std::min<std::uint64_t>(c.size(), to_chunk * wire::kChunkSize);
  return a >= b ? std::string() : c.substr(a, b - a);
}

bool ShareFixture::eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  return testkit::eventually(cond, limit);
}

}  // namespace brimlock::testkit
