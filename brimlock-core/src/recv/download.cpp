/*
 * Plans, tracks and finishes the download of a manifest's files. reconcile_files probes the save
 * folder without following links below it. A file there with the manifest's size and hash is
 * skipped, others keep a PartFile if anything of them is on disk, and the result seeds a PartTable
 * holding each file's state and open parts under one mutex. plan_jobs turns the table into a queue
 * of bundle and chunk-range jobs; next_needed trims a job before each attempt. Complete parts go
 * through hand_to_finisher to finisher, which caps concurrent finishes; flush_and_stall_watch
 * saves maps on a timer and reports stalls.
 */
#include "brimlock/recv/download.hpp"

#include <blake3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "brimlock/format.hpp"
#include "brimlock/log.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::recv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadLog = "brimlock_core::recv";


}  // namespace

// ---------------------------------------------------------------------------
// Download jobs

std::string DownloadJob::path() const {
  // A bundle job asks for files [from, to) whole; a file job asks for chunks [from, to) of file
  // index.
  if (kind == Kind::bundle) return wire::bundle_path(from, to);
  return wire::file_path(index, from, to);
}

// Every file starts fresh: no PartFile is opened until get asks for one, using the base name
// reconciling found for that file, if any.
PartTable::PartTable(std::shared_ptr<const manifest::Manifest> manifest, std::shared_ptr<FolderCache> folders,
                     std::unordered_map<std::uint64_t, std::string> bases)
    : manifest_(std::move(manifest)),
      folders_(std::move(folders)),
      bases_(std::move(bases)),
      state_(manifest_->files.size(), State::fresh) {}

// Files with a PartFile start open, the rest skipped. No entry is fresh here, so get and
// missing_ranges never read manifest_, which this form leaves empty.
PartTable::PartTable(PartFiles parts) : state_(parts.size(), State::skipped) {
  for (std::uint64_t i = 0; i < parts.size(); ++i)
    if (parts[i]) set(i, std::move(parts[i]));
}

// The members are default-built first and then filled by the move assignment.
PartTable::PartTable(PartTable&& o) noexcept { *this = std::move(o); }

PartTable& PartTable::operator=(PartTable&& o) noexcept {
  // Without this check, scoped_lock would try to lock the same mutex twice.
  if (this != &o) {
    // scoped_lock takes both mutexes with deadlock avoidance, so two tables moved into each other
    // from two threads cannot block each other.
    std::scoped_lock lock(mu_, o.mu_);
    manifest_ = std::move(o.manifest_);
    folders_ = std::move(o.folders_);
    bases_ = std::move(o.bases_);
    state_ = std::move(o.state_);
    open_ = std::move(o.open_);
  }
  return *this;
}

std::size_t PartTable::size() const {
  std::lock_guard lock(mu_);
  return state_.size();
}

// An index past the table counts as skipped, so plan_jobs and next_needed never fetch it.
bool PartTable::skipped(std::uint64_t i) const {
  std::lock_guard lock(mu_);
  return i >= state_.size() || state_[i] == State::skipped;
}

// An open part answers for itself; without one, only a file marked finished counts, so fresh and
// skipped files do not.
bool PartTable::finished(std::uint64_t i) const {
  auto part = find(i);
  if (part) return part->finished();
  std::lock_guard lock(mu_);
  return i < state_.size() && state_[i] == State::finished;
}

// Same fallback as finished: without an open part, complete is true only for a file already marked
// finished.
bool PartTable::complete(std::uint64_t i) const {
  auto part = find(i);
  if (part) return part->complete();
  std::lock_guard lock(mu_);
  return i < state_.size() && state_[i] == State::finished;
}

// A fresh file with no part yet misses all its chunks, [0, chunk_count(size)); a skipped or
// finished file, or an index past the table, misses none. A fresh single-chunk file gives {{0,
// 1}}, the shape plan_jobs puts into bundles.
std::vector<std::pair<std::uint64_t, std::uint64_t>> PartTable::missing_ranges(std::uint64_t i) const {
  if (auto part = find(i)) return part->missing_ranges();
  std::lock_guard lock(mu_);
  if (i >= state_.size() || state_[i] != State::fresh) return {};
  return {{0, chunk_count(manifest_->files[i].size)}};
}

// Returns the open part, or opens one for a fresh file on first use; skipped and finished files
// and indexes past the table give null. Opening under mu_ means two workers asking at once share
// one PartFile.
std::shared_ptr<PartFile> PartTable::get(std::uint64_t i) {
  std::lock_guard lock(mu_);
  if (i >= state_.size()) return nullptr;
  if (state_[i] == State::open) return open_.at(i);
  if (state_[i] != State::fresh) return nullptr;
  const auto& f = manifest_->files[i];
  const auto base = bases_.find(i);
  // Nothing of it was on disk when reconciling looked: no map to read.
  auto part = PartFile::for_entry(folders_, f.name, f.size, f.hash, false,
                                  base == bases_.end() ? std::string_view() : std::string_view(base->second));
  // Recorded as open before returning, so the next get finds it in open_ instead of opening it
  // again.
  state_[i] = State::open;
  open_.emplace(i, part);
  return part;
}

// Only looks: unlike get, it never opens a part for a fresh file.
std::shared_ptr<PartFile> PartTable::find(std::uint64_t i) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(i);
  return it == open_.end() ? nullptr : it->second;
}

// Expects i below size(). The open part is dropped from the table; whoever still holds its
// shared_ptr keeps it alive.
void PartTable::skip(std::uint64_t i) {
  std::lock_guard lock(mu_);
  state_[i] = State::skipped;
  open_.erase(i);
}

// Marks i open with this part whatever its state was; i must be below size(). reconcile_files and
// the PartFiles constructor seed the table through it.
void PartTable::set(std::uint64_t i, std::shared_ptr<PartFile> part) {
  std::lock_guard lock(mu_);
  state_[i] = State::open;
  open_[i] = std::move(part);
}

void PartTable::finish(std::uint64_t i) {
  std::shared_ptr<PartFile> gone;  // freed outside the lock (it may save its map)
  // gone was declared before this lock, so it is destroyed after the lock is released and the
  // part's destructor never runs under mu_.
  std::lock_guard lock(mu_);
  // A skipped file stays skipped, and an index past the table is ignored.
  if (i >= state_.size() || state_[i] == State::skipped) return;
  state_[i] = State::finished;
  if (auto it = open_.find(i); it != open_.end()) {
    gone = std::move(it->second);
    open_.erase(it);
  }
}

// Returns copies of the pointers, so the caller can flush the parts without holding mu_ while
// others change the table.
std::vector<std::shared_ptr<PartFile>> PartTable::open_parts() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<PartFile>> out;
  out.reserve(open_.size());
  for (const auto& [i, p] : open_) out.push_back(p);
  return out;
}

// Runs of consecutive small files that each need their one chunk become bundle jobs; a skipped
// file, or any file not of that shape, ends the run. A run of one file becomes file job (i, 0, 1).
// Every other file gets one job per slice of at most kJobMaxChunks chunks of each missing range.
std::deque<DownloadJob> plan_jobs(const manifest::Manifest& manifest, const PartTable& parts) {
  std::deque<DownloadJob> jobs;
  bool run_open = false;
  std::uint64_t run_start = 0, run_end = 0, run_total = 0;
  auto close_run = [&] {
    if (!run_open) return;
    if (run_end - run_start == 1)
      jobs.push_back(DownloadJob::file(run_start, 0, 1));
    else
      jobs.push_back(DownloadJob::bundle(run_start, run_end));
    run_open = false;
  };
  for (std::uint64_t i = 0; i < manifest.files.size(); ++i) {
    if (parts.skipped(i)) {
      close_run();
      continue;
    }
    const std::uint64_t size = manifest.files[i].size;
    auto missing = parts.missing_ranges(i);
    // The file is at most kSmallFileMax bytes and its missing ranges are exactly [0, 1); any other
    // shape is fetched by the file jobs below.
    const bool small_needed = size <= kSmallFileMax && missing.size() == 1 && missing[0].first == 0 &&
                              missing[0].second == 1;
    if (small_needed) {
      // The run is closed before this file would push it past kBundleMaxBytes or kBundleMaxFiles,
      // and this file then starts a new one.
      if (run_open && (run_total + size > kBundleMaxBytes || run_end - run_start >= kBundleMaxFiles)) close_run();
      if (!run_open) {
        run_open = true;
        run_start = i;
        run_end = i + 1;
        run_total = size;
      } else {
        run_end = i + 1;
        run_total += size;
      }
      continue;
    }
    close_run();
    for (const auto& [s, e] : missing) {
      // Each range is cut into slices of kJobMaxChunks; if that were 4, missing [2, 11) would give
      // [2, 6), [6, 10) and [10, 11).
      for (std::uint64_t from = s; from < e; from += kJobMaxChunks) {
        jobs.push_back(DownloadJob::file(i, from, std::min(from + kJobMaxChunks, e)));
      }
    }
  }
  // Closes a run still open after the last file.
  close_run();
  return jobs;
}

DownloadShared::DownloadShared(std::shared_ptr<const manifest::Manifest> m, PartTable table,
                               std::vector<std::uint64_t> resumed)
    : parts(std::move(table)),
      resumed_bytes(std::move(resumed)),
      failed(m->files.size()),
      manifest(std::move(m)) {
  // resumed_bytes is padded with zeros or cut to one entry per file, so any file index can be used
  // on it.
  resumed_bytes.resize(manifest->files.size());
}

// Returns false when no sender is left in finish_slot or the channel is closed, true once the item
// is queued.
rt::Task<bool> DownloadShared::hand_to_finisher(std::uint64_t index, std::shared_ptr<PartFile> part) {
  std::optional<FinishSender> tx;
  {
    std::lock_guard lock(finish_mu);
    // The sender is copied under finish_mu and used outside it, so the lock is never held across
    // an await.
    if (finish_slot) tx = *finish_slot;
  }
  if (!tx) co_return false;
  FinishItem item{index, std::move(part)};
  // Room in the channel: no trip through the scheduler.
  switch (tx->try_send(item)) {
    case FinishSender::TrySend::sent:
      co_return true;
    case FinishSender::TrySend::closed:
      co_return false;
    // Only a full channel suspends, until the finisher makes room or the channel closes.
    case FinishSender::TrySend::full:
      break;
  }
  bool sent = co_await tx->send(std::move(item));
  co_return sent;
}

// Only the first error is kept; later calls just set stopping_ again.
void DownloadShared::stop_with(Error error) {
  std::lock_guard lock(stop_mu_);
  if (!stop_error_) stop_error_ = std::move(error);
  stopping_.store(true);
}

std::optional<Error> DownloadShared::stop_error() {
  std::lock_guard lock(stop_mu_);
  return stop_error_;
}

// Trims job to what is still needed and returns whether anything is. A bundle drops leading files
// that failed, were skipped or are complete. A file job moves from up to the first missing range
// overlapping [from, to): with missing {[3, 5), [9, 12)} and job [0, 8), from becomes 3 and to
// stays 8.
bool next_needed(DownloadShared& shared, DownloadJob& job) {
  auto usable = [&](std::uint64_t i) {
    return i < shared.failed.size() && !shared.failed[i].load() && !shared.parts.skipped(i);
  };
  if (job.kind == DownloadJob::Kind::bundle) {
    while (job.from < job.to && (!usable(job.from) || shared.parts.complete(job.from))) ++job.from;
    return job.from < job.to;
  }
  // A failed or skipped file ends the job.
  if (!usable(job.index)) return false;
  for (const auto& [s, e] : shared.parts.missing_ranges(job.index)) {
    if (job.from < e && s < job.to) {
      job.from = std::max(s, job.from);
      return true;
    }
  }
  return false;
}

// A value of 1 to 16 from the environment wins; anything else, such as 0, 20 or text, falls back
// to the route kind: 3 connections on a LAN, 6 through a tunnel, 4 otherwise.
std::size_t worker_count(std::optional<std::string_view> env_value, net::RouteKind kind) {
  if (env_value) {
    auto n = wire::parse_u64(*env_value);
    if (n && *n >= 1 && *n <= 16) return static_cast<std::size_t>(*n);
  }
  switch (kind) {
    case net::RouteKind::lan:
      return 3;
    case net::RouteKind::tunnel:
      return 6;
    default:
      return 4;
  }
}

std::size_t worker_count_from_env(net::RouteKind kind) {
  const char* v = std::getenv("BRIMLOCK_CONNS");
  if (!v) return worker_count(std::nullopt, kind);
  return worker_count(std::string_view(v), kind);
}

// ---------------------------------------------------------------------------
// Reconciling

fs::path target_path(const fs::path& save_dir, std::string_view name) {
  // Appends each '/'-separated piece as its own component, so a/b.txt becomes save_dir / a / b.txt
  // with the platform's separator.
  fs::path out = save_dir;
  std::size_t start = 0;
  for (;;) {
    auto pos = name.find('/', start);
    out /= std::string(name.substr(start, pos == std::string_view::npos ? name.npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

namespace {

// Looks targets up below the save folder, never through a symbolic link below
// it (a link there could lead anywhere). A folder is looked at once, however
// many files it holds: the files of a receive into a new folder cost nothing.
class TargetProbe {
 public:
  // root_ is the save folder; every name looked up is relative to it.
  explicit TargetProbe(std::string root) : root_(std::move(root)) {}

  enum class Found { file_of_size, other, folder_missing };
  // Returns folder_missing only when a parent folder of name is absent, other when a parent is not
  // a plain folder or the target cannot be stat'ed, and file_of_size only for a regular file of
  // exactly size bytes.
  Found look(std::string_view name, std::uint64_t size) {
    const auto slash = name.rfind('/');
    if (slash != std::string_view::npos) {
      switch (folder(name.substr(0, slash))) {
        case Folder::missing: return Found::folder_missing;
        case Folder::not_a_folder: return Found::other;
        case Folder::folder: break;
      }
    }
    struct stat st {};
    // lstat does not follow a link, so a link at the target itself is other, never file_of_size.
    if (::lstat(at(name).c_str(), &st) != 0) return Found::other;
    return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size ? Found::file_of_size : Found::other;
  }

 private:
  enum class Folder { folder, missing, not_a_folder };

  std::string at(std::string_view rel) const { return target_string(root_, rel); }

  // Classifies one folder path, caching every answer. Parents are decided first, so once a is
  // missing, a/b and a/b/c are cached as missing without a further lstat.
  Folder folder(std::string_view rel) {
    if (auto it = folders_.find(std::string(rel)); it != folders_.end()) return it->second;
    Folder f = Folder::folder;
    const auto slash = rel.rfind('/');
    if (slash != std::string_view::npos) f = folder(rel.substr(0, slash));
    if (f == Folder::folder) {
      struct stat st {};
      // A failed lstat means missing only for ENOENT; any other error, or anything that is not a
      // directory (a link included, since lstat does not follow it), is not_a_folder.
      if (::lstat(at(rel).c_str(), &st) != 0)
        f = errno == ENOENT ? Folder::missing : Folder::not_a_folder;
      else if (!S_ISDIR(st.st_mode))
        f = Folder::not_a_folder;
    }
    // Cached for later names in the same folder, so each folder is stat'ed at most once.
    folders_.emplace(std::string(rel), f);
    return f;
  }

  std::string root_;
  std::unordered_map<std::string, Folder> folders_;
};

}  // namespace

// Sums the sizes of files already present with the right size: exactly the bytes reconcile_files
// will hash, the total for the checking progress.
std::uint64_t bytes_to_check(const std::vector<manifest::FileEntry>& files, const fs::path& save_dir) {
  TargetProbe probe(save_dir.string());
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (probe.look(f.name, f.size) == TargetProbe::Found::file_of_size) total += f.size;
  }
  return total;
}

// Probes and hashes each file, opens PartFiles where something is on disk, and builds the
// PartTable only after every file has been looked at.
ReconcileResult reconcile_files(std::shared_ptr<const manifest::Manifest> m, const fs::path& save_dir,
                                ReconcileCounters& counters) {
  const auto& manifest = *m;
  const std::size_t n = manifest.files.size();
  std::unordered_map<std::uint64_t, std::string> bases;
  {
    std::vector<std::string_view> names;
    names.reserve(n);
    for (const auto& f : manifest.files) names.push_back(f.name);
    // part_bases gives one string per name, in order; only non-empty ones are kept, keyed by file
    // index.
    std::vector<std::string> all = part_bases(names);
    for (std::size_t i = 0; i < n; ++i)
      if (!all[i].empty()) bases.emplace(i, std::move(all[i]));
  }
  // One FolderCache is shared by every PartFile of this receive, those opened here and those get
  // opens later.
  auto folders = std::make_shared<FolderCache>(save_dir.string());
  ReconcileResult out;
  out.resumed_bytes.assign(n, 0);
  TargetProbe probe(save_dir.string());
  std::vector<std::pair<std::uint64_t, std::shared_ptr<PartFile>>> opened;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = manifest.files[i];
    const auto found = probe.look(f.name, f.size);
    bool skipped = false;
    if (found == TargetProbe::Found::file_of_size) {
      const fs::path target = target_path(save_dir, f.name);
      // Hashing runs only for a plain file of the manifest size; a hash that fails or differs
      // leaves the file to be received again.
      auto h = hash_path(target, f.size, counters.bytes_hashed);
      if (h.ok() && *h == f.hash) {
        skipped = true;
        ++out.skipped_count;
        out.skipped_bytes += f.size;
        out.skipped.push_back(ReceivedFile{i, f.name, f.size, target.string(), true, false});
      }
    }
    // When a parent folder is missing nothing of the file can be on disk, so no PartFile is opened
    // now; the file stays fresh and get opens one when its first chunk comes.
    if (!skipped && found != TargetProbe::Found::folder_missing) {
      const auto base = bases.find(i);
      auto part = PartFile::for_entry(folders, f.name, f.size, f.hash, true,
                                      base == bases.end() ? std::string_view() : std::string_view(base->second));
      // done_bytes is what the part file already holds; it is stored as resumed bytes and counts
      // toward resumed_count only when above zero.
      const std::uint64_t done = part->done_bytes();
      if (done > 0) {
        ++out.resumed_count;
        out.resumed_bytes_total += done;
      }
      out.resumed_bytes[i] = done;
      // A map to resume from, or to remove at the end, keeps its part file;
      // a file with nothing on disk gets one when its first chunk comes.
      if (done > 0 || part->map_on_disk()) opened.emplace_back(i, std::move(part));
    }
    // Counted for every file, skipped or not, so the ticker reaches files_total.
    counters.files_checked.fetch_add(1);
  }
  // The table gets the same bases; opened parts are then set open, and skipped files, never
  // opened, move from fresh to skipped.
  out.parts = PartTable(std::move(m), std::move(folders), std::move(bases));
  for (auto& [i, part] : opened) out.parts.set(i, std::move(part));
  for (const auto& s : out.skipped) out.parts.skip(s.index);
  return out;
}

// Taking report_mu means that once this returns, the ticker is not inside a report and will not
// start another.
void ReconcileCounters::stop_reports() {
  std::lock_guard lock(report_mu);
  reporting = false;
}

// Publishes the Checking stage every kReconcileTick until stop_reports; the flag is read under
// report_mu, the lock stop_reports takes.
rt::Task<void> reconcile_ticker(std::shared_ptr<event::ProgressState> progress,
                                std::shared_ptr<ReconcileCounters> counters, std::uint64_t files_total,
                                std::uint64_t bytes_total, std::shared_ptr<rt::Clock> clock) {
  for (;;) {
    {
      std::lock_guard lock(counters->report_mu);
      if (!counters->reporting) co_return;
      progress->set_stage(event::stage::Checking{counters->files_checked.load(), files_total,
                                                 counters->bytes_hashed.load(), bytes_total});
    }
    co_await clock->sleep_for(kReconcileTick);
  }
}

// ---------------------------------------------------------------------------
// Failures, finishing, stall watch

Status record_file_failure(DownloadShared& shared, std::uint64_t index, std::string reason) {
  // Only the first failure of a file is recorded: exchange returns the old flag, so a second call
  // sees true and returns. Indexes past the manifest are ignored, and the result is always an
  // empty Status.
  if (index >= shared.failed.size()) return {};
  if (shared.failed[index].exchange(true)) return {};
  const std::string& name = shared.manifest->files[index].name;
  log::warn(kDownloadLog, "文件接收失败", {{"file", name}, {"reason", reason}});
  if (shared.progress) shared.progress->mark_file_failed(index, reason);
  std::lock_guard lock(shared.failures_mu);
  shared.failures.push_back(format("{}: {}", name, reason));
  return {};
}

void record_file_failure(DownloadShared& shared, std::uint64_t index, const Error& error) {
  // withhold_done is set even when the file's failure was already recorded, since this runs before
  // that check.
  if (error.detail<DataFileInUse>()) shared.withhold_done = true;
  (void)record_file_failure(shared, index, error.message());
}

// A verified part of one chunk, which finishing handles without the blocking pool.
bool checked_in_memory(const PartFile& part) { return part.verified() && part.chunks() == 1; }

bool DownloadShared::try_begin_finish() {
  std::size_t now = finishing.load();
  // Takes one of kMaxConcurrentFinishes slots. On a lost race compare_exchange_weak reloads now,
  // so the cap is checked again before retrying; with a cap of 2 and now at 2, it returns false at
  // once.
  while (now < kMaxConcurrentFinishes)
    if (finishing.compare_exchange_weak(now, now + 1)) return true;
  return false;
}

// Gives back a slot taken by try_begin_finish.
void DownloadShared::end_finish() { finishing.fetch_sub(1); }

// Runs part->finish with the file's mtime, inline when checked_in_memory and otherwise on the
// blocking pool, then records the outcome in the table, the progress and received.
rt::Task<void> finish_file_task(std::shared_ptr<DownloadShared> shared, std::uint64_t index,
                                std::shared_ptr<PartFile> part) {
  const auto& entry = shared->manifest->files[index];
  const std::uint64_t mtime = entry.mtime;
  auto job = [part, mtime]() { return part->finish(mtime); };
  std::optional<Result<FinishOutcome>> outcome;
  std::string panic;
  try {
    if (checked_in_memory(*part)) {
      outcome.emplace(job());
    } else {
      auto r = co_await rt::run_blocking(*shared->pool, std::move(job));
      outcome.emplace(std::move(r));
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown so the task ends as cancelled; any other exception becomes a
    // failure of this file.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    panic = e.what();
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown";
  }
  if (!outcome) {
    (void)record_file_failure(*shared, index, format("落盘任务 panic: {}", panic));
    co_return;
  }
  if (!outcome->ok()) {
    // A folder that refuses the rename is not this file's problem alone.
    if (outcome->error().detail<FolderRefusesRename>())
      shared->stop_with(outcome->error());
    else
      record_file_failure(*shared, index, outcome->error());
    // Marked finished after either kind of failure, which also drops its part from open_parts.
    shared->parts.finish(index);
    co_return;
  }
  const FinishOutcome done = outcome->value();
  // A part that reports it was finished before gets no second entry.
  if (done.already_finished) co_return;
  shared->parts.finish(index);
  if (shared->progress) shared->progress->mark_file_done(index);
  // Its name and path are written in at the end, from the manifest, which
  // gives up its names then: a long list is not held twice.
  std::lock_guard lock(shared->received_mu);
  shared->received.push_back(ReceivedFile{index, {}, entry.size, {}, false, done.overwritten});
}

namespace {

// One finish, reporting its end (and a panic) to the finisher.
rt::Task<void> finish_and_report(std::shared_ptr<DownloadShared> shared, FinishItem item,
                                 rt::Sender<bool> ended) {
  DownloadShared::FinishSlot slot{*shared};
  try {
    co_await finish_file_task(shared, item.index, std::move(item.part));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log::warn(kDownloadLog, "收尾任务 panic", {{"error", e.what()}});
  } catch (const std::exception& e) {
    log::warn(kDownloadLog, "收尾任务 panic", {{"error", e.what()}});
  }
  // ended is empty for a finish the finisher runs itself, so nothing is reported.
  if (ended) ended.try_send(true);
}

}  // namespace

// Takes complete parts from the channel and finishes them, inline or as spawned tasks, each after
// a free finish slot; when the channel ends it waits for every task it spawned.
rt::Task<void> finisher(std::shared_ptr<DownloadShared> shared, FinishReceiver completed) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [ended_tx, ended_rx] = rt::unbounded_channel<bool>(ex);
  // Aborting the finisher stops the finishes it started.
  std::vector<rt::ScopedTask<void>> running_tasks;
  std::size_t running = 0;
  for (;;) {
    // What is already queued is taken without a wait.
    auto item = completed.try_recv();
    // Waits only when nothing is queued and the channel has not ended; an empty item after that
    // means the channel is drained and closed.
    if (!item && !completed.ended()) item = co_await completed.recv();
    if (!item) break;
    // The receive ends: what is left keeps its part file for a retry.
    if (shared->stopping()) continue;
    // A slot among the finishes running, the workers' own included: those
    // take microseconds, so with none of its own to wait for, the finisher
    // looks again a moment later.
    while (!shared->try_begin_finish()) {
      // ended_rx carries one message per spawned finish, so one receive accounts for one running
      // task.
      if (running > 0) {
        auto e = co_await ended_rx.recv();
        (void)e;
        --running;
      } else {
        co_await rt::Clock::real()->sleep_for(std::chrono::microseconds(200));
      }
    }
    // Such a file the finisher finishes itself instead of starting a task.
    if (checked_in_memory(*item->part)) {
      // Run inline without an ended sender, so running does not count it.
      co_await finish_and_report(shared, std::move(*item), rt::Sender<bool>());
      continue;
    }
    // Handles of finished tasks are pruned before adding one, so the vector holds only live
    // finishes.
    std::erase_if(running_tasks, [](const rt::ScopedTask<void>& t) { return t.finished(); });
    ++running;
    auto task = finish_and_report(shared, std::move(*item), ended_tx);
    running_tasks.emplace_back(rt::spawn(ex, std::move(task)));
  }
  // After the channel ends, one message per spawned finish is awaited.
  while (running > 0) {
    auto e = co_await ended_rx.recv();
    (void)e;
    --running;
  }
}

std::string stall_notice_text(std::uint64_t seconds) {
  return format(
      "已经 {} 秒没有新数据 —— 对方可能已经关掉发送, 或者网络断了。\n仍在重试; 想放手就按 Esc / Ctrl+C, "
      "已经收到的部分不会白收, 用同一个接收码重来会接着传。",
      seconds);
}

// Every kFlushInterval, saves the maps of the open parts on the blocking pool, then compares
// bytes_this_run with the last tick. If no byte arrived for kStallNotice, one notice goes out; new
// bytes reset the timer and allow another.
rt::Task<void> flush_and_stall_watch(std::shared_ptr<DownloadShared> shared) {
  auto clock = shared->clock;
  auto last_change = clock->now();
  std::uint64_t last_bytes = 0;
  bool notice_sent = false;
  // The first sleep_until returns at once, so maps are first flushed right away.
  auto next = clock->now();
  for (;;) {
    co_await clock->sleep_until(next);
    // Adding to the previous deadline keeps ticks on a fixed grid, however long a flush takes.
    next += kFlushInterval;
    {
      // open_parts is read when the lambda is built, so parts opened during the flush wait for the
      // next tick.
      auto job = [present = shared->parts.open_parts()]() {
        for (const auto& p : present) p->flush_bitmap();
      };
      co_await rt::run_blocking(*shared->pool, std::move(job));
    }
    const std::uint64_t now_bytes = shared->bytes_this_run.load();
    const auto now = clock->now();
    if (now_bytes != last_bytes) {
      last_bytes = now_bytes;
      last_change = now;
      notice_sent = false;
    } else if (!notice_sent) {
      // Counts from the last change, or from the start when no byte has come, since last_bytes
      // starts at 0.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - last_change).count();
      if (secs >= kStallNotice.count()) {
        notice_sent = true;
        RecvEvent ev = recv_event::Notice{stall_notice_text(static_cast<std::uint64_t>(secs)), shared->recv_seq};
        co_await send_event(shared->events, std::move(ev));
      }
    }
  }
}


}  // namespace brimlock::recv
