#pragma once
// Downloading: jobs and workers, reconciling what is already on disk,
// finishing files, and the stall watch. receive() (recv.hpp) runs them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brimlock/event.hpp"
#include "brimlock/manifest.hpp"
#include "brimlock/net.hpp"
#include "brimlock/recv.hpp"
#include "brimlock/recv/part.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::recv {

class RouteCell;

// ---------------------------------------------------------------------------
// Download jobs

inline constexpr std::uint64_t kJobMaxChunks = 64;            // 4 MiB of plaintext per request
inline constexpr std::uint64_t kSmallFileMax = 65536;         // one chunk: may travel in a bundle
inline constexpr std::uint64_t kBundleMaxBytes = 4194304;     // content per bundle
inline constexpr std::uint64_t kBundleMaxFiles = 1024;

// One unit of work: a chunk range [from, to) of file `index`, or the file
// range [from, to) of small files fetched as one bundle.
struct DownloadJob {
  enum class Kind : std::uint64_t { file = 0, bundle = 1 };
  Kind kind = Kind::file;
  std::uint64_t index = 0;  // file jobs only
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  static DownloadJob file(std::uint64_t index, std::uint64_t from, std::uint64_t to) {
    return {Kind::file, index, from, to};
  }
  static DownloadJob bundle(std::uint64_t from, std::uint64_t to) { return {Kind::bundle, 0, from, to}; }

  // The request path relative to the route.
  std::string path() const;
  bool operator==(const DownloadJob&) const = default;
};

// Per manifest file; empty for files that were skipped as already present.
using PartFiles = std::vector<std::shared_ptr<PartFile>>;

// Per manifest file of a receive, its part file, or none for a file skipped
// as already present. A file with nothing of it on disk gets its PartFile
// only when its first chunk comes, and gives it up once finished: however
// many files a receive has, it holds part files only for those under way
// (and those resumed), plus one byte per file.
class PartTable {
 public:
  PartTable() = default;
  // The manifest's files below the folders' root, none with a part file
  // yet; `bases` holds the rare files whose part files take another name
  // (see part_bases).
  PartTable(std::shared_ptr<const manifest::Manifest> manifest, std::shared_ptr<FolderCache> folders,
            std::unordered_map<std::uint64_t, std::string> bases);
  // Files with the given part files, none meaning skipped.
  PartTable(PartFiles parts);
  PartTable(PartTable&& o) noexcept;
  PartTable& operator=(PartTable&& o) noexcept;

  std::size_t size() const;
  bool skipped(std::uint64_t i) const;
  // Finishing has run on the file's part file.
  bool finished(std::uint64_t i) const;
  bool complete(std::uint64_t i) const;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing_ranges(std::uint64_t i) const;
  // The file's part file, opened now if it had none yet; none when skipped
  // or finished.
  std::shared_ptr<PartFile> get(std::uint64_t i);
  // The part file while the file holds one; never opens one.
  std::shared_ptr<PartFile> find(std::uint64_t i) const;
  void skip(std::uint64_t i);
  void set(std::uint64_t i, std::shared_ptr<PartFile> part);
  // Finishing has run: the part file is given up (it goes with its last user).
  void finish(std::uint64_t i);
  std::vector<std::shared_ptr<PartFile>> open_parts() const;

 private:
  enum class State : std::uint8_t { fresh, open, skipped, finished };

  std::shared_ptr<const manifest::Manifest> manifest_;
  std::shared_ptr<FolderCache> folders_;
  std::unordered_map<std::uint64_t, std::string> bases_;
  mutable std::mutex mu_;
  std::vector<State> state_;
  std::unordered_map<std::uint64_t, std::shared_ptr<PartFile>> open_;
};

// The initial job queue, in manifest order.
std::deque<DownloadJob> plan_jobs(const manifest::Manifest& manifest, const PartTable& parts);

// A completed file on its way to the finisher.
struct FinishItem {
  std::uint64_t index = 0;
  std::shared_ptr<PartFile> part;
};
inline constexpr std::size_t kFinishChannelCapacity = 32;
using FinishSender = rt::Sender<FinishItem>;
using FinishReceiver = rt::Receiver<FinishItem>;

inline constexpr std::size_t kMaxConcurrentFinishes = 4;

// State shared by the workers, the finisher and the stall watch of one receive.
struct DownloadShared {
  DownloadShared(std::shared_ptr<const manifest::Manifest> manifest, PartTable parts,
                 std::vector<std::uint64_t> resumed_bytes);
  DownloadShared(const DownloadShared&) = delete;
  DownloadShared& operator=(const DownloadShared&) = delete;

  PartTable parts;
  std::vector<std::uint64_t> resumed_bytes;
  std::vector<std::atomic<bool>> failed;
  std::shared_ptr<RouteCell> route;
  std::shared_ptr<const manifest::Manifest> manifest;
  std::shared_ptr<event::ProgressState> progress;
  EventSender events;
  std::uint64_t recv_seq = 0;

  std::mutex jobs_mu;
  std::deque<DownloadJob> jobs;

  std::uint64_t baseline = 0;
  std::atomic<std::uint64_t> bytes_this_run{0};

  // The sender of completed files. Emptied by the session once every worker
  // has ended, which closes the channel; handing over takes a copy under the
  // lock and drops it right after the send.
  std::mutex finish_mu;
  std::optional<FinishSender> finish_slot;

  std::mutex received_mu;
  std::vector<ReceivedFile> received;
  std::mutex failures_mu;
  std::vector<std::string> failures;
  // A file failed because another receive holds it: that one (perhaps of
  // the same code) is still under way, so this one must not tell the
  // sender it is done.
  std::atomic<bool> withhold_done{false};

  // An error met while finishing that ends the whole receive (the folder
  // refused a rename): the first one is kept, the workers take no new job
  // and the download ends with it.
  void stop_with(Error error);
  bool stopping() const { return stopping_.load(); }
  std::optional<Error> stop_error();

  // Where blocking work runs and what the time rules sleep on.
  rt::BlockingPool* pool = nullptr;
  std::shared_ptr<rt::Clock> clock = rt::Clock::real();

  // Hands a completed file to the finisher; false when the slot is empty or
  // the channel is closed.
  rt::Task<bool> hand_to_finisher(std::uint64_t index, std::shared_ptr<PartFile> part);

  // Finishes running now, at most kMaxConcurrentFinishes: the finisher's and
  // those a worker runs itself (a small file it has just checked in memory
  // needs only a time stamp and a rename, no trip to another thread).
  bool try_begin_finish();
  void end_finish();
  std::atomic<std::size_t> finishing{0};
  // Gives a slot taken with try_begin_finish back when it goes.
  struct FinishSlot {
    DownloadShared& sh;
    ~FinishSlot() { sh.end_finish(); }
  };

 private:
  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;
  std::optional<Error> stop_error_;  // under stop_mu_
};

// A small file already checked in memory: nothing to hash or flush, only a
// time stamp and a rename, cheaper than a trip to another thread.
bool checked_in_memory(const PartFile& part);

// Whether the job still has work; trims it to what is still missing.
bool next_needed(DownloadShared& shared, DownloadJob& job);

// Takes jobs until the queue is empty or the receive is stopping. Ends with
// an error after repeated network failure, repeated chunk-opening failure, a
// disk error or a failed route re-selection.
rt::Task<Status> download_worker(std::shared_ptr<DownloadShared> shared);

// Workers for this receive: BRIMLOCK_CONNS when it is a number in 1..16,
// otherwise 3 on a LAN route, 6 through the tunnel, 4 else.
std::size_t worker_count(std::optional<std::string_view> env_value, net::RouteKind kind);
std::size_t worker_count_from_env(net::RouteKind kind);

// ---------------------------------------------------------------------------
// Reconciling

// save folder joined with the manifest name.
std::filesystem::path target_path(const std::filesystem::path& save_dir, std::string_view name);

struct ReconcileResult {
  PartTable parts;
  std::vector<std::uint64_t> resumed_bytes;
  std::vector<ReceivedFile> skipped;  // manifest order
  std::uint64_t skipped_count = 0;
  std::uint64_t skipped_bytes = 0;
  std::uint64_t resumed_count = 0;
  std::uint64_t resumed_bytes_total = 0;
};

struct ReconcileCounters {
  std::atomic<std::uint64_t> files_checked{0};
  std::atomic<std::uint64_t> bytes_hashed{0};

  // Ends the ticker's reports. An aborted ticker stops only at its next
  // wait, so it may still be about to report; after this call it cannot.
  void stop_reports();

  std::mutex report_mu;
  bool reporting = true;
};

// Bytes reconciling will hash: targets that are plain files of the manifest size.
std::uint64_t bytes_to_check(const std::vector<manifest::FileEntry>& files,
                             const std::filesystem::path& save_dir);

// Skips identical files, opens a part file for everything else. Blocking.
ReconcileResult reconcile_files(std::shared_ptr<const manifest::Manifest> manifest, const std::filesystem::path& save_dir,
                                ReconcileCounters& counters);

inline constexpr std::chrono::milliseconds kReconcileTick{200};

// Reports the checking stage at once and every 200 ms until aborted or
// until counters->stop_reports().
rt::Task<void> reconcile_ticker(std::shared_ptr<event::ProgressState> progress,
                                std::shared_ptr<ReconcileCounters> counters, std::uint64_t files_total,
                                std::uint64_t bytes_total, std::shared_ptr<rt::Clock> clock);

// ---------------------------------------------------------------------------
// Failures, finishing, stall watch

// Marks a file failed once; later reasons are ignored.
Status record_file_failure(DownloadShared& shared, std::uint64_t index, std::string reason);
// The same with an error as the reason, noting a file another receive holds.
void record_file_failure(DownloadShared& shared, std::uint64_t index, const Error& error);

// Finishes every file it is handed, at most 4 at once, until the channel
// closes; once the receive is stopping, it only takes them off the channel.
rt::Task<void> finisher(std::shared_ptr<DownloadShared> shared, FinishReceiver completed);
rt::Task<void> finish_file_task(std::shared_ptr<DownloadShared> shared, std::uint64_t index,
                                std::shared_ptr<PartFile> part);

inline constexpr std::chrono::seconds kFlushInterval{2};
inline constexpr std::chrono::seconds kStallNotice{20};

// Saves the chunk maps every 2 s and tells the user about 20 s without data.
rt::Task<void> flush_and_stall_watch(std::shared_ptr<DownloadShared> shared);

std::string stall_notice_text(std::uint64_t seconds);

}  // namespace brimlock::recv
