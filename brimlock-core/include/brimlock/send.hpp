#pragma once
// Indexing and hashing what is to be sent: the picked files and folders become
// a flat list of manifest names with their local sources, and every file is
// hashed with BLAKE3 on the blocking pool, a bounded number at a time. The
// shared counters let the engine report indexing progress while this runs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/files.hpp"
#include "brimlock/error.hpp"
#include "brimlock/manifest.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::send {

struct IndexedEntry {
  std::string name;  // manifest name, "/"-separated
  std::string path;  // absolute local path (a plain string: a selection holds many)
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;     // nanoseconds since 1970, clamped to [0, max]
  bool operator==(const IndexedEntry&) const = default;
};

// Read by the indexing ticker without locking.
struct IndexProgress {
  std::atomic<std::uint64_t> done_files{0};
  std::atomic<std::uint64_t> total_files{0};
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> total_bytes{0};
};

using SharedEntries = std::shared_ptr<const std::vector<IndexedEntry>>;
using SharedIndexProgress = std::shared_ptr<IndexProgress>;

// Walks the picked paths (files or folders, in the page's order) into the
// list of files to send. Blocking.
Result<std::vector<IndexedEntry>> index_entries(std::vector<std::filesystem::path> paths);

// index_entries on the blocking pool. An exception escaping the walk is
// rethrown to the awaiter.
rt::Task<Result<std::vector<IndexedEntry>>> index_entries_blocking(
    rt::BlockingPool& pool, std::vector<std::filesystem::path> paths);

// How many files are hashed at once: BRIMLOCK_INDEX_CONNS when it is a
// positive decimal number (at most 64), else from the processor count.
std::size_t index_conns();
// The same rule on given inputs; cpus 0 means the count is unknown.
std::size_t index_conns_for(const char* env_value, unsigned cpus);

struct HashJob {
  SharedEntries entries;
  SharedIndexProgress progress;
  std::size_t index = 0;
};

struct HashOutcome {
  std::size_t index = 0;
  Result<manifest::FileEntry> entry = Error("哈希任务 panic");
};

// Hashes the job's file on this thread; on success counts the file done and
// builds its manifest entry. Blocking.
HashOutcome hash_job(const HashJob& job);

// BLAKE3 of the file, refusing a file whose length or modification time is
// no longer what indexing saw. Blocking.
Result<manifest::Digest> hash_source_digest(const std::string& path, std::uint64_t size,
                                            std::uint64_t mtime, IndexProgress& progress);
// The same as 64 lowercase hex characters.
Result<std::string> hash_source_file(const std::string& path, std::uint64_t size,
                                     std::uint64_t mtime, IndexProgress& progress);

// A run of consecutive jobs handed to one pool thread at once: up to this
// many files, or until the run holds this many bytes (a larger file runs
// alone and is hashed on every core). One trip to the pool per run instead
// of per file keeps small files from costing a thread wake-up each.
inline constexpr std::size_t kHashRunFiles = 256;
inline constexpr std::uint64_t kHashRunBytes = 4 << 20;

// Runs one hash job per entry, in runs of consecutive jobs (built as they
// start), with at most `limit` runs (so at most `limit` files) being hashed
// at once, and hands their results back one by one, strictly in entry
// order, whatever order they finish in. Dropping it stops waiting for the
// runs still going (their blocking work ends on its own).
class OrderedHashes {
 public:
  OrderedHashes(rt::Executor ex, rt::BlockingPool& pool, SharedEntries entries, SharedIndexProgress progress,
                std::size_t limit);
  OrderedHashes(const OrderedHashes&) = delete;
  OrderedHashes& operator=(const OrderedHashes&) = delete;

  // The next result in entry order; none after the last one.
  rt::Task<std::optional<HashOutcome>> next();

 private:
  void fill();

  rt::Executor ex_;
  rt::BlockingPool* pool_;
  SharedEntries entries_;
  SharedIndexProgress progress_;
  std::size_t next_job_ = 0;
  std::size_t limit_;
  struct Running {
    std::size_t first;  // the run's first and last + 1 job
    std::size_t end;
    rt::ScopedTask<std::vector<HashOutcome>> task;
  };
  std::deque<Running> running_;
  std::vector<HashOutcome> ready_;  // the finished run being handed out
  std::size_t ready_at_ = 0;
};

// Nanoseconds since 1970 of a stat time (the files helper's).
using files::unix_nanos;


}  // namespace brimlock::send
