// Indexing throughput on a 2 GiB tree (one big file; many small files), next
// to the b3sum command on the same files and a plain sequential read of them.
// The data is written under --dir, measured with a warm page cache, and
// removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "brimlock/send.hpp"

namespace fs = std::filesystem;
using namespace brimlock;
using Clock = std::chrono::steady_clock;

namespace {

// Xorshift generator with shifts 13, 7 and 17. It fills the buffer one 64-bit word at a time and
// carries state across calls, so successive buffers differ.
void fill(std::vector<char>& buf, std::uint64_t& state) {
  auto* w = reinterpret_cast<std::uint64_t*>(buf.data());
  for (std::size_t i = 0; i < buf.size() / 8; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    w[i] = state;
  }
}

// Writes size bytes in 1 MiB blocks, the last one cut short; a 107,374-byte file is one partial
// write from a fresh block.
void write_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  std::vector<char> buf(1 << 20);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  std::ofstream f(p, std::ios::binary);
  while (size > 0) {
    fill(buf, state);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size()));
    f.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

double seconds(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Keeps the fastest of runs; 1e30 only seeds the minimum.
double best_of(int runs, const std::function<void()>& fn) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds(fn));
  return best;
}

// Opens each file and reads in 1 MiB pieces until end of file or error; the callers here do not
// use the byte count it returns.
std::uint64_t plain_read(const std::vector<send::IndexedEntry>& entries) {
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }
  return total;
}

// Walk and hash exactly as a send does, with `conns` files at a time.
std::uint64_t index_and_hash(rt::Runtime& rt, const std::vector<fs::path>& picked, std::size_t conns) {
  auto walked = send::index_entries(picked);
  if (!walked) {
    std::fprintf(stderr, "indexing failed: %s\n", walked.error().message().c_str());
    std::exit(1);
  }
  auto entries = std::make_shared<const std::vector<send::IndexedEntry>>(std::move(walked).value());
  auto progress = std::make_shared<send::IndexProgress>();
  auto run = [](rt::Executor ex, rt::BlockingPool* pool, send::SharedEntries entries,
                send::SharedIndexProgress progress, std::size_t conns) -> rt::Task<std::size_t> {
    send::OrderedHashes ordered(ex, *pool, std::move(entries), std::move(progress), conns);
    std::size_t ok = 0;
    for (;;) {
      // next() yields results until it returns empty; any failed entry ends the process.
      auto next = co_await ordered.next();
      if (!next) break;
      if (!next->entry.ok()) {
        std::fprintf(stderr, "hash failed: %s\n", next->entry.error().message().c_str());
        std::exit(1);
      }
      ++ok;
    }
    co_return ok;
  };
  auto task = run(rt.executor(), &rt.blocking(), entries, progress, conns);
  rt::block_on(rt.executor(), std::move(task));
  return progress->done_bytes.load();
}

// The hashing alone on this thread: no walk, no blocking pool, no tasks.
void hash_in_loop(const std::vector<send::IndexedEntry>& entries) {
  send::IndexProgress progress;
  for (const auto& e : entries)
    if (!send::hash_source_file(e.path, e.size, e.mtime, progress)) std::abort();
}

// The last column is secs / floor_secs: 2.0 s against a 1.0 s plain read prints 2.00x.
void report(const char* what, std::uint64_t bytes, double secs, double floor_secs) {
  const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("  %-34s %8.3f s %9.0f MiB/s   %5.2fx the plain-read time\n", what, secs, mib / secs,
              secs / floor_secs);
}

void measure(rt::Runtime& rt, const char* title, const fs::path& root, const std::vector<fs::path>& picked,
             const std::string& b3sum_cmd) {
  // This walk only finds the file list and total size, and sits outside every timing.
  auto walked = send::index_entries(picked);
  if (!walked) std::exit(1);
  const auto& entries = walked.value();
  std::uint64_t bytes = 0;
  for (const auto& e : entries) bytes += e.size;
  std::printf("%s: %zu files, %.0f MiB (under %s)\n", title, entries.size(),
              static_cast<double>(bytes) / (1024.0 * 1024.0), root.c_str());

  // One untimed read fills the page cache, so every timed variant starts warm.
  plain_read(entries);  // warm the page cache
  const double floor = best_of(3, [&] { plain_read(entries); });
  const double ours = best_of(3, [&] { index_and_hash(rt, picked, send::index_conns()); });
  const double ours1 = best_of(3, [&] { index_and_hash(rt, picked, 1); });
  const double loop = best_of(3, [&] { hash_in_loop(entries); });
  const double b3 = best_of(3, [&] {
    if (std::system(b3sum_cmd.c_str()) != 0) std::fprintf(stderr, "b3sum failed\n");
  });
  report("plain sequential read (1 MiB)", bytes, floor, floor);
  char label[64];
  std::snprintf(label, sizeof label, "index + hash, %zu at a time", send::index_conns());
  report(label, bytes, ours, floor);
  report("index + hash, 1 at a time", bytes, ours1, floor);
  report("hash_source_file loop, 1 thread", bytes, loop, floor);
  report("b3sum", bytes, b3, floor);
  std::printf("  ours / b3sum time: %.2f\n\n", ours / b3);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = "/tmp";
  std::uint64_t mib = 2048;
  std::uint64_t files = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") base = argv[i + 1];
    else if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--files") files = std::strtoull(argv[i + 1], nullptr, 10);
  }
  std::string tmpl = (base / "brimlock-index-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX inside the string itself, so tmpl then holds the created folder's
  // path.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  // mib << 20 bytes: the default 2048 gives 2,147,483,648 bytes.
  const std::uint64_t total = mib << 20;

  rt::Runtime rt(2);
  std::printf("logical processors: %u, index_conns: %zu\n\n", std::thread::hardware_concurrency(),
              send::index_conns());

  {
    const fs::path big = root / "big.bin";
    write_file(big, total, 1);
    measure(rt, "one big file", root, {big}, "b3sum --no-names '" + big.string() + "' > /dev/null");
    // The big file is deleted before the small files are written, so only one data set is on disk
    // at a time.
    fs::remove(big);
  }
  {
    const fs::path dir = root / "small";
    // Integer division: 2,147,483,648 / 20,000 gives 107,374 bytes per file, so the set comes out
    // slightly under total.
    const std::uint64_t each = total / files;
    for (std::uint64_t i = 0; i < files; ++i) {
      // 500 files per folder, so 20,000 files give folders d0 to d39, each created when its first
      // file is written.
      const fs::path sub = dir / ("d" + std::to_string(i / 500));
      if (i % 500 == 0) fs::create_directories(sub);
      write_file(sub / ("f" + std::to_string(i) + ".bin"), each, i + 2);
    }
    // measure gets root only for its title line and walks only dir; xargs feeds the files to
    // b3sum.
    measure(rt, "many small files", root, {dir},
            "cd '" + dir.string() + "' && find . -type f -print0 | xargs -0 b3sum --no-names > /dev/null");
  }
  fs::remove_all(root);
  return 0;
}
