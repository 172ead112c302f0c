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
  if (kind == Kind::bundle) return wire::bundle_path(from, to);
  return wire::file_path(index, from, to);
}

std::deque<DownloadJob> plan_jobs(const manifest::Manifest& manifest, const PartFiles& part_files) {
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
    const auto& part = i < part_files.size() ? part_files[i] : nullptr;
    if (!part) {
      close_run();
      continue;
    }
    const std::uint64_t size = manifest.files[i].size;
    auto missing = part->missing_ranges();
    const bool small_needed = size <= kSmallFileMax && missing.size() == 1 && missing[0].first == 0 &&
                              missing[0].second == 1;
    if (small_needed) {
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
      for (std::uint64_t from = s; from < e; from += kJobMaxChunks) {
        jobs.push_back(DownloadJob::file(i, from, std::min(from + kJobMaxChunks, e)));
      }
    }
  }
  close_run();
  return jobs;
}

DownloadShared::DownloadShared(std::shared_ptr<const manifest::Manifest> m, PartFiles parts,
                               std::vector<std::uint64_t> resumed)
    : part_files(std::move(parts)),
      resumed_bytes(std::move(resumed)),
      failed(m->files.size()),
      manifest(std::move(m)) {
  part_files.resize(manifest->files.size());
  resumed_bytes.resize(manifest->files.size());
}

rt::Task<bool> DownloadShared::hand_to_finisher(std::uint64_t index, std::shared_ptr<PartFile> part) {
  std::optional<FinishSender> tx;
  {
    std::lock_guard lock(finish_mu);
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
    case FinishSender::TrySend::full:
      break;
  }
  bool sent = co_await tx->send(std::move(item));
  co_return sent;
}

bool next_needed(DownloadShared& shared, DownloadJob& job) {
  auto usable = [&](std::uint64_t i) {
    return i < shared.part_files.size() && !shared.failed[i].load() && shared.part_files[i];
  };
  if (job.kind == DownloadJob::Kind::bundle) {
    while (job.from < job.to && (!usable(job.from) || shared.part_files[job.from]->complete())) ++job.from;
    return job.from < job.to;
  }
  if (!usable(job.index)) return false;
  for (const auto& [s, e] : shared.part_files[job.index]->missing_ranges()) {
    if (job.from < e && s < job.to) {
      job.from = std::max(s, job.from);
      return true;
    }
  }
  return false;
}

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

// The target is a plain file of this size, reached without passing through a
// symbolic link below the save folder (a link there could lead anywhere).
// `folder_missing`, when given, tells whether a folder on the way is absent.
bool plain_file_of_size(const fs::path& save_dir, std::string_view name, std::uint64_t size,
                        bool* folder_missing = nullptr) {
  fs::path at = save_dir;
  std::size_t start = 0;
  for (;;) {
    auto pos = name.find('/', start);
    at /= std::string(name.substr(start, pos == std::string_view::npos ? name.npos : pos - start));
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (folder_missing) *folder_missing = errno == ENOENT && pos != std::string_view::npos;
      return false;
    }
    if (pos == std::string_view::npos) return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
    if (!S_ISDIR(st.st_mode)) return false;
    start = pos + 1;
  }
}

}  // namespace

std::uint64_t bytes_to_check(const std::vector<manifest::FileEntry>& files, const fs::path& save_dir) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (plain_file_of_size(save_dir, f.name, f.size)) total += f.size;
  }
  return total;
}

ReconcileResult reconcile_files(const manifest::Manifest& manifest, const fs::path& save_dir,
                                ReconcileCounters& counters) {
  ReconcileResult out;
  const std::size_t n = manifest.files.size();
  out.part_files.resize(n);
  out.resumed_bytes.assign(n, 0);
  std::vector<std::string_view> names;
  names.reserve(n);
  for (const auto& f : manifest.files) names.push_back(f.name);
  const std::vector<std::string> bases = part_bases(names);
  names = {};
  const auto root = std::make_shared<const std::string>(save_dir.string());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = manifest.files[i];
    const Digest& digest = f.hash;
    bool skipped = false;
    bool folder_missing = false;
    if (plain_file_of_size(save_dir, f.name, f.size, &folder_missing)) {
      const fs::path target = target_path(save_dir, f.name);
      auto h = hash_path(target, f.size, counters.bytes_hashed);
      if (h.ok() && *h == digest) {
        skipped = true;
        ++out.skipped_count;
        out.skipped_bytes += f.size;
        out.skipped.push_back(ReceivedFile{i, f.name, f.size, target.string(), true, false});
      }
    }
    if (!skipped) {
      auto part = PartFile::open_in(root, f.name, f.size, digest, !folder_missing, bases[i]);
      const std::uint64_t done = part->done_bytes();
      if (done > 0) {
        ++out.resumed_count;
        out.resumed_bytes_total += done;
      }
      out.resumed_bytes[i] = done;
      out.part_files[i] = std::move(part);
    }
    counters.files_checked.fetch_add(1);
  }
  return out;
}

void ReconcileCounters::stop_reports() {
  std::lock_guard lock(report_mu);
  reporting = false;
}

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
  if (error.detail<HeldElsewhere>()) shared.held_elsewhere = true;
  (void)record_file_failure(shared, index, error.message());
}

namespace {

// A small file already checked in memory: nothing to hash or flush, only a
// time stamp and a rename, cheaper than a trip to another thread.
bool checked_in_memory(const PartFile& part) { return part.verified() && part.chunks() == 1; }

}  // namespace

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
    record_file_failure(*shared, index, outcome->error());
    co_return;
  }
  const FinishOutcome done = outcome->value();
  if (done.already_finished) co_return;
  if (shared->progress) shared->progress->mark_file_done(index);
  std::lock_guard lock(shared->received_mu);
  shared->received.push_back(ReceivedFile{index, entry.name, entry.size, part->target_string(), false, done.overwritten});
}

namespace {

// One finish, reporting its end (and a panic) to the finisher.
rt::Task<void> finish_and_report(std::shared_ptr<DownloadShared> shared, FinishItem item,
                                 rt::Sender<bool> ended) {
  try {
    co_await finish_file_task(shared, item.index, std::move(item.part));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    log::warn(kDownloadLog, "收尾任务 panic", {{"error", e.what()}});
  } catch (const std::exception& e) {
    log::warn(kDownloadLog, "收尾任务 panic", {{"error", e.what()}});
  }
  if (ended) ended.try_send(true);
}

}  // namespace

rt::Task<void> finisher(std::shared_ptr<DownloadShared> shared, FinishReceiver completed) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [ended_tx, ended_rx] = rt::unbounded_channel<bool>(ex);
  // Aborting the finisher stops the finishes it started.
  std::vector<rt::ScopedTask<void>> running_tasks;
  std::size_t running = 0;
  for (;;) {
    // What is already queued is taken without a wait.
    auto item = completed.try_recv();
    if (!item && !completed.ended()) item = co_await completed.recv();
    if (!item) break;
    while (running >= kMaxConcurrentFinishes) {
      auto e = co_await ended_rx.recv();
      (void)e;
      --running;
    }
    // Such a file the finisher finishes itself instead of starting a task.
    if (checked_in_memory(*item->part)) {
      co_await finish_and_report(shared, std::move(*item), rt::Sender<bool>());
      continue;
    }
    std::erase_if(running_tasks, [](const rt::ScopedTask<void>& t) { return t.finished(); });
    ++running;
    auto task = finish_and_report(shared, std::move(*item), ended_tx);
    running_tasks.emplace_back(rt::spawn(ex, std::move(task)));
  }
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

rt::Task<void> flush_and_stall_watch(std::shared_ptr<DownloadShared> shared) {
  auto clock = shared->clock;
  auto last_change = clock->now();
  std::uint64_t last_bytes = 0;
  bool notice_sent = false;
  auto next = clock->now();
  for (;;) {
    co_await clock->sleep_until(next);
    next += kFlushInterval;
    {
      PartFiles present;
      for (const auto& p : shared->part_files)
        if (p) present.push_back(p);
      auto job = [present = std::move(present)]() {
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
