// recv_part_bench [MiB] [threads] [folder]: writes a file of MiB through a
// PartFile from several threads in interleaved chunk order (as parallel
// download workers do), saving the map every so often, then finishes it
// (flush, digest check, rename). Prints MB/s for each phase.
#include <blake3.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brimlock/recv/part.hpp"

using namespace brimlock;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  // Past a file-size limit the file fails (EFBIG) rather than the process.
  ::signal(SIGXFSZ, SIG_IGN);
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  std::filesystem::path dir = argc > 3 ? argv[3] : std::filesystem::temp_directory_path() / "brimlock-part-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  const std::uint64_t size = mib * 1024 * 1024;
  const std::uint64_t chunks = recv::chunk_count(size);
  // Every chunk holds the same pattern, so the digest is cheap to precompute.
  std::vector<std::uint8_t> chunk(recv::kChunkSize);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + 7);
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (std::uint64_t i = 0; i < chunks; ++i) blake3_hasher_update(&h, chunk.data(), recv::chunk_len(size, i));
  recv::Digest digest{};
  blake3_hasher_finalize(&h, digest.data(), digest.size());

  auto pf = recv::PartFile::for_entry(dir, "big.bin", size, digest);
  std::atomic<bool> writing{true};
  std::thread saver([&] {
    while (writing) {
      pf->flush_bitmap();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  auto t0 = Clock::now();
  std::vector<std::thread> ws;
  for (int t = 0; t < threads; ++t) {
    ws.emplace_back([&, t] {
      for (std::uint64_t i = static_cast<std::uint64_t>(t); i < chunks; i += static_cast<std::uint64_t>(threads)) {
        auto r = pf->write_chunk(i, std::span(chunk.data(), recv::chunk_len(size, i)));
        if (!r.ok()) {
          std::fprintf(stderr, "%s\n", r.error().message().c_str());
          std::exit(1);
        }
      }
    });
  }
  for (auto& w : ws) w.join();
  writing = false;
  saver.join();
  auto t1 = Clock::now();
  auto fin = pf->finish(1700000000000000000ull);
  auto t2 = Clock::now();
  if (!fin.ok()) {
    std::fprintf(stderr, "%s\n", fin.error().message().c_str());
    return 1;
  }
  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("write %llu MiB with %d threads: %.0f MB/s\n", static_cast<unsigned long long>(mib), threads,
              mb / secs(t0, t1));
  std::printf("finish (fsync, digest, rename): %.0f MB/s\n", mb / secs(t1, t2));
  std::filesystem::remove_all(dir);
  return 0;
}
