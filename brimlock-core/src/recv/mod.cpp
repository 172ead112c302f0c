/*
 * Runs one receive end to end. receive makes the save folder absolute, connects by short or long
 * code into a RouteCell, fetches and opens the encrypted manifest, reconciles it with the folder
 * on the blocking pool while a ticker reports progress, checks free space and posts the plan. It
 * then fills a DownloadShared with the part files and job queue and starts the finisher, the flush
 * and stall watch, and several download workers, which stream chunks into PartFiles and pass
 * complete ones to the finisher over a bounded channel. After the workers end, the channel closes,
 * the finisher drains, completeness is checked and done posted.
 */
#include "brimlock/recv/mod.hpp"

#include <algorithm>

#include "brimlock/log.hpp"
#include "brimlock/recv/route.hpp"

namespace brimlock::recv {

// ---------------------------------------------------------------------------
// Events

std::pair<EventSender, EventReceiver> event_channel(rt::Executor ex) {
  // Events go over a channel bounded at kEventChannelCapacity.
  return rt::channel<RecvEvent>(ex, kEventChannelCapacity);
}

rt::Task<void> send_event(EventSender events, RecvEvent event) {
  // False means the engine stopped listening; the receive goes on regardless.
  bool delivered = co_await events.send(std::move(event));
  (void)delivered;
}

// Lists at most kFileListMaxEntries files, while file_count and total_bytes cover the whole
// manifest, so a listener can tell when the list is cut short.
recv_event::FileList file_list_event(const manifest::Manifest& m, std::uint64_t recv_seq) {
  recv_event::FileList ev;
  const std::size_t n = std::min(m.files.size(), kFileListMaxEntries);
  ev.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ev.entries.push_back(FileListEntry{i, m.files[i].name, m.files[i].size});
  }
  ev.recv_seq = recv_seq;
  ev.file_count = m.files.size();
  ev.total_bytes = m.total;
  return ev;
}

// ---------------------------------------------------------------------------
// Manifest fetch

std::optional<std::uint64_t> parse_manifest_len(std::optional<std::string_view> header) {
  // Accepts an optional '+' then decimal digits, only when every byte is printable ASCII or a tab,
  // the value fits in 64 bits and it stays within kManifestMaxLen. "+42" gives 42; " 42" passes
  // the byte check but fails on the space.
  if (!header || header->empty()) return std::nullopt;
  for (char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7f) || b == '\t')) return std::nullopt;
  }
  std::string_view digits = *header;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: value * 10 + d fits only if value <= (UINT64_MAX - d) / 10, so
    // an overflowing string is rejected rather than wrapped.
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (value > kManifestMaxLen) return std::nullopt;
  return value;
}

// Opens each chunk in place in body and appends its plaintext to plain, reserved to len; body is
// left holding the opened chunks and their tags.
Result<std::string> open_manifest_body(const crypto::SessionKeys& keys, std::uint64_t len,
                                       std::vector<std::uint8_t>& body) {
  const std::uint64_t chunks = crypto::chunk_count(len);
  // Any body size other than the sealed size of len is treated as a cut connection.
  if (body.size() != crypto::sealed_size(len)) return Error("取清单时连接中断");
  const auto cipher = crypto::manifest_cipher(keys);
  std::string plain;
  plain.reserve(static_cast<std::size_t>(len));
  std::size_t offset = 0;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    // chunk_plain_size gives chunk i's plaintext length; its tag follows it in body.
    const std::size_t n = crypto::chunk_plain_size(len, i);
    std::span<std::uint8_t> data(body.data() + offset, n);
    std::span<const std::uint8_t, crypto::kTagSize> tag(body.data() + offset + n, crypto::kTagSize);
    BRIMLOCK_CHECK(crypto::open_chunk_detached(cipher, i, i + 1 == chunks, data, tag));
    plain.append(reinterpret_cast<const char*>(data.data()), data.size());
    offset += n + crypto::kTagSize;
  }
  return plain;
}

namespace {

constexpr std::string_view kLogTarget = "brimlock_core::recv";

// One attempt's result: the manifest, or a failure that may be retried, or
// one that ends the fetch (with a text, or with parse_manifest's own error).
struct Attempt {
  // ok carries manifest, retryable and final_text carry text, invalid carries parse_manifest's
  // error.
  enum Kind { ok, retryable, final_text, invalid } kind = ok;
  manifest::Manifest manifest;
  std::string text;
  std::optional<Error> error;
};

Attempt retryable(std::string text) { return {Attempt::retryable, {}, std::move(text), std::nullopt}; }
Attempt final_text(std::string text) { return {Attempt::final_text, {}, std::move(text), std::nullopt}; }

// One GET of the manifest, read in pieces of 64 KiB with a progress update after each, then opened
// and parsed.
rt::Task<Attempt> manifest_attempt(std::shared_ptr<const ActiveRoute> route, event::ProgressState* progress) {
  if (progress) progress->set_stage(event::stage::Listing{0});
  auto req = route_get(*route, "manifest");
  http::Client client = route->client;
  auto sent = co_await client.send(std::move(req));
  if (!sent.ok()) co_return retryable(net::network_error_text(sent.error()));
  http::Response resp = std::move(sent).value();
  if (resp.status() < 200 || resp.status() > 299) {
    co_return retryable(format("发送端返回 {}", status_with_reason(resp.status())));
  }
  auto header = resp.header("x-brimlock-len");
  std::optional<std::string_view> header_view;
  if (header) header_view = *header;
  auto len = parse_manifest_len(header_view);
  // A missing or bad length header ends the fetch without a retry.
  if (!len) co_return final_text("清单长度不合法");

  const std::uint64_t expected = crypto::sealed_size(*len);
  std::vector<std::uint8_t> body;
  body.reserve(static_cast<std::size_t>(expected));
  std::vector<std::uint8_t> piece(64 * 1024);
  for (;;) {
    auto n = co_await resp.read_some(piece);
    if (!n.ok()) co_return retryable(net::network_error_text(n.error()));
    if (*n == 0) break;
    // More bytes than the sealed size end the fetch; the check comes before appending, so body
    // never exceeds expected.
    if (body.size() + *n > expected) co_return final_text("清单比声明的长");
    body.insert(body.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    if (progress) progress->set_stage(event::stage::Listing{body.size()});
  }
  // A short body, as when the connection drops, may be retried.
  if (body.size() != expected) co_return retryable("取清单时连接中断");

  auto plain = open_manifest_body(route->keys, *len, body);
  if (!plain.ok()) co_return final_text(plain.error().message());
  auto parsed = manifest::parse_manifest(*plain);
  // A parse failure passes its own error through unchanged.
  if (!parsed.ok()) co_return Attempt{Attempt::invalid, {}, {}, std::move(parsed).error()};
  co_return Attempt{Attempt::ok, std::move(parsed).value(), {}, std::nullopt};
}

}  // namespace

rt::Task<Result<manifest::Manifest>> fetch_manifest(std::shared_ptr<RouteCell> cell,
                                                    std::shared_ptr<event::ProgressState> progress,
                                                    EventSender events, std::uint64_t recv_seq) {
  // retries counts only failures that may be retried; once kManifestRetries have been spent, the
  // next such failure is returned with its text.
  int retries = 0;
  for (;;) {
    auto [route, generation] = cell->current();
    auto attempt = co_await manifest_attempt(route, progress.get());
    switch (attempt.kind) {
      case Attempt::ok:
        co_return std::move(attempt.manifest);
      case Attempt::invalid:
        co_return std::move(*attempt.error);
      case Attempt::final_text:
        co_return Error(std::move(attempt.text)).context("取文件清单失败");
      case Attempt::retryable:
        break;
    }
    if (retries >= kManifestRetries) co_return Error(std::move(attempt.text)).context("取文件清单失败");
    ++retries;
    log::info(kLogTarget, "取清单失败, 换路重试", {{"e", attempt.text}});
    RecvEvent ev = recv_event::Retrying{format("取文件清单失败 ({}), 正在重试...", attempt.text), recv_seq};
    co_await send_event(events, std::move(ev));
    // After a retry event the route is reselected from the generation this attempt used; a failed
    // reselection ends the fetch.
    auto next = co_await reselect_route(cell, generation, progress);
    if (!next.ok()) co_return std::move(next).error();
  }
}

}  // namespace brimlock::recv

// ===========================================================================
// Downloading: jobs and workers, reconciling, finishing, stall watch, and the
// receive session.
// ===========================================================================

#include <blake3.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "brimlock/format.hpp"
#include "brimlock/log.hpp"

namespace brimlock::recv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadLog = "brimlock_core::recv";


}  // namespace

// ---------------------------------------------------------------------------
// Download jobs

std::string DownloadJob::path() const {
  // Bundle 3 to 7 gives bundle?from=3&to=7; chunks 0 to 1 of file 2 give file/2?from=0&to=1.
  if (kind == Kind::bundle) return format("bundle?from={}&to={}", from, to);
  return format("file/{}?from={}&to={}", index, from, to);
}

// Consecutive small files that each need their one chunk are grouped into bundles within
// kBundleMaxBytes and kBundleMaxFiles; other files get one job per slice of at most kJobMaxChunks
// chunks of each missing range.
std::deque<DownloadJob> plan_jobs(const manifest::Manifest& manifest, const PartFiles& part_files) {
  std::deque<DownloadJob> jobs;
  bool run_open = false;
  std::uint64_t run_start = 0, run_end = 0, run_total = 0;
  auto close_run = [&] {
    if (!run_open) return;
    // A run of one file is fetched as a plain file job for its chunk 0.
    if (run_end - run_start == 1)
      jobs.push_back(DownloadJob::file(run_start, 0, 1));
    else
      jobs.push_back(DownloadJob::bundle(run_start, run_end));
    run_open = false;
  };
  for (std::uint64_t i = 0; i < manifest.files.size(); ++i) {
    const auto& part = i < part_files.size() ? part_files[i] : nullptr;
    // No part file means reconciling matched the file on disk, or the index is past part_files;
    // either ends the current run.
    if (!part) {
      close_run();
      continue;
    }
    const std::uint64_t size = manifest.files[i].size;
    auto missing = part->missing_ranges();
    // The file is at most kSmallFileMax bytes and misses exactly chunk 0 and nothing else.
    const bool small_needed = size <= kSmallFileMax && missing.size() == 1 && missing[0].first == 0 &&
                              missing[0].second == 1;
    if (small_needed) {
      // Adding this file would break a limit, so the run ends and this file starts the next one.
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
      // If kJobMaxChunks were 4, missing [2, 11) would give [2, 6), [6, 10) and [10, 11).
      for (std::uint64_t from = s; from < e; from += kJobMaxChunks) {
        jobs.push_back(DownloadJob::file(i, from, std::min(from + kJobMaxChunks, e)));
      }
    }
  }
  close_run();
  return jobs;
}

// part_files and resumed_bytes are resized to one entry per manifest file, so any file index can
// be used on them; padded parts are null.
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
    // The sender is copied under finish_mu and sent outside it, so no lock is held across the
    // await; once receive resets finish_slot this returns false.
    if (finish_slot) tx = *finish_slot;
  }
  if (!tx) co_return false;
  FinishItem item{index, std::move(part)};
  // Suspends while the channel is full; false means it closed.
  bool sent = co_await tx->send(std::move(item));
  co_return sent;
}

// Trims job to what is still needed and says whether anything is. A file is usable when it has a
// part and has not failed; a bundle drops leading files that are unusable or complete; a file job
// moves from up to the first overlapping missing range. With missing {[3, 5)} and job [0, 8), from
// becomes 3.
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
    std::string_view v = *env_value;
    // An optional '+', then 1 to 19 digits: 19 decimal digits always fit in 64 bits, so n cannot
    // overflow. Only 1 to 16 is taken; otherwise the route kind decides: 3 on a LAN, 6 through a
    // tunnel, 4 otherwise.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    bool digits = !v.empty() && v.size() <= 19;
    std::uint64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && n >= 1 && n <= 16) return static_cast<std::size_t>(n);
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
  // BRIMLOCK_CONNS, when set, is parsed by worker_count.
  const char* v = std::getenv("BRIMLOCK_CONNS");
  if (!v) return worker_count(std::nullopt, kind);
  return worker_count(std::string_view(v), kind);
}

// ---------------------------------------------------------------------------
// Reconciling

fs::path target_path(const fs::path& save_dir, std::string_view name) {
  // Each '/'-separated piece becomes its own path component below save_dir.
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
  // Walks the name one component at a time with lstat, which does not follow links, so a link on
  // the way or at the end gives false. *folder_missing is written only when an lstat fails: true
  // when a folder on the way, not the target itself, is absent.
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
    // A component before the last that is not a directory means the target cannot be reached.
    if (!S_ISDIR(st.st_mode)) return false;
    start = pos + 1;
  }
}

}  // namespace

// The bytes reconcile_files will hash: sizes of files already present as plain files of the right
// size.
std::uint64_t bytes_to_check(const std::vector<manifest::FileEntry>& files, const fs::path& save_dir) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (plain_file_of_size(save_dir, f.name, f.size)) total += f.size;
  }
  return total;
}

// A file that exists with the manifest size and hash is skipped; every other file gets a PartFile,
// whose done bytes count as resumed. So part_files[i] is null exactly for skipped files, which
// plan_jobs, next_needed and download_attempt treat as nothing to fetch or write.
ReconcileResult reconcile_files(const manifest::Manifest& manifest, const fs::path& save_dir,
                                ReconcileCounters& counters) {
  ReconcileResult out;
  const std::size_t n = manifest.files.size();
  out.part_files.resize(n);
  out.resumed_bytes.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& f = manifest.files[i];
    const Digest digest = f.hash_bytes().value_or(Digest{});
    bool skipped = false;
    bool folder_missing = false;
    if (plain_file_of_size(save_dir, f.name, f.size, &folder_missing)) {
      const fs::path target = target_path(save_dir, f.name);
      auto h = hash_path(target, f.size, counters.bytes_hashed);
      if (h.ok() && *h == digest) {
        skipped = true;
        ++out.skipped_count;
        out.skipped_bytes += f.size;
        out.skipped.push_back(ReceivedFile{i, f.name, f.size, target, true, false});
      }
    }
    if (!skipped) {
      auto part = PartFile::open_in(save_dir, f.name, f.size, digest, !folder_missing);
      const std::uint64_t done = part->done_bytes();
      if (done > 0) {
        ++out.resumed_count;
        out.resumed_bytes_total += done;
      }
      out.resumed_bytes[i] = done;
      out.part_files[i] = std::move(part);
    }
    // Every file counts, skipped or not, so the ticker reaches files_total.
    counters.files_checked.fetch_add(1);
  }
  return out;
}

rt::Task<void> reconcile_ticker(std::shared_ptr<event::ProgressState> progress,
                                std::shared_ptr<ReconcileCounters> counters, std::uint64_t files_total,
                                std::uint64_t bytes_total, std::shared_ptr<rt::Clock> clock) {
  // Reports until the task is aborted; receive aborts it once reconciling has ended.
  for (;;) {
    progress->set_stage(event::stage::Checking{counters->files_checked.load(), files_total,
                                               counters->bytes_hashed.load(), bytes_total});
    co_await clock->sleep_for(kReconcileTick);
  }
}

// ---------------------------------------------------------------------------
// Failures, finishing, stall watch

Status record_file_failure(DownloadShared& shared, std::uint64_t index, std::string reason) {
  if (index >= shared.failed.size()) return {};
  // exchange returns the previous flag, so only the first failure of a file is logged, shown and
  // listed.
  if (shared.failed[index].exchange(true)) return {};
  const std::string& name = shared.manifest->files[index].name;
  log::warn(kDownloadLog, "文件接收失败", {{"file", name}, {"reason", reason}});
  if (shared.progress) shared.progress->mark_file_failed(index, reason);
  std::lock_guard lock(shared.failures_mu);
  shared.failures.push_back(format("{}: {}", name, reason));
  return {};
}

rt::Task<void> finish_file_task(std::shared_ptr<DownloadShared> shared, std::uint64_t index,
                                std::shared_ptr<PartFile> part) {
  const auto& entry = shared->manifest->files[index];
  const std::uint64_t mtime = entry.mtime;
  auto job = [part, mtime]() { return part->finish(mtime); };
  std::optional<Result<FinishOutcome>> outcome;
  std::string panic;
  try {
    if (part->verified() && part->chunks() == 1) {
      // A small file checked in memory: nothing to hash or flush, only a
      // time stamp and a rename, cheaper than a trip to the blocking pool.
      outcome.emplace(job());
    } else {
      auto r = co_await rt::run_blocking(*shared->pool, std::move(job));
      outcome.emplace(std::move(r));
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation propagates; any other exception is kept as text and recorded as this file's
    // failure.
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
  // A failed finish is only recorded; the part stays in part_files, unfinished.
  if (!outcome->ok()) {
    (void)record_file_failure(*shared, index, outcome->error().message());
    co_return;
  }
  const FinishOutcome done = outcome->value();
  // Finished before: not added to received a second time.
  if (done.already_finished) co_return;
  if (shared->progress) shared->progress->mark_file_done(index);
  std::lock_guard lock(shared->received_mu);
  // received is shared by every finish, hence received_mu.
  shared->received.push_back(ReceivedFile{index, entry.name, entry.size, part->target(), false, done.overwritten});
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
  // Sent after a success or an ordinary exception, so the finisher's count of running tasks comes
  // down; a rethrown cancellation skips it.
  ended.try_send(true);
}

}  // namespace

// Spawns one task per complete part with at most kMaxConcurrentFinishes running; when the channel
// closes and is drained, waits for every task it started.
rt::Task<void> finisher(std::shared_ptr<DownloadShared> shared, FinishReceiver completed) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto [ended_tx, ended_rx] = rt::unbounded_channel<bool>(ex);
  // Aborting the finisher stops the finishes it started.
  std::vector<rt::ScopedTask<void>> running_tasks;
  std::size_t running = 0;
  for (;;) {
    auto item = co_await completed.recv();
    if (!item) break;
    // At the cap, waits for one finish to report its end before starting another.
    while (running >= kMaxConcurrentFinishes) {
      auto e = co_await ended_rx.recv();
      (void)e;
      --running;
    }
    // Finished handles are pruned so the vector holds only live tasks.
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

// Every kFlushInterval, saves the maps of every part file on the blocking pool, then checks
// bytes_this_run. If no new byte came for kStallNotice, one notice is sent; new bytes reset the
// timer and allow another.
rt::Task<void> flush_and_stall_watch(std::shared_ptr<DownloadShared> shared) {
  auto clock = shared->clock;
  auto last_change = clock->now();
  std::uint64_t last_bytes = 0;
  bool notice_sent = false;
  // The first sleep returns at once, so the first flush is immediate; later deadlines step by
  // kFlushInterval however long a flush takes.
  auto next = clock->now();
  for (;;) {
    co_await clock->sleep_until(next);
    next += kFlushInterval;
    {
      // Pointers are copied first, so the job owns them while it runs on the pool.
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
      // Counts from the last byte, or from the start when none has come, since last_bytes starts
      // at 0.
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

// ---------------------------------------------------------------------------
// Download workers

#include "brimlock/recv/route.hpp"

namespace brimlock::recv {

namespace {

// How one attempt ended: network failures are retried, gone is a 410 from the sender, opening is a
// chunk that failed to open, disk a failed write.
enum class AttemptKind { ok, network, gone, opening, disk };

struct AttemptEnd {
  AttemptKind kind = AttemptKind::ok;
  std::string text;
  std::optional<Error> error;  // disk failures
};

// A file's chunk range within one response; a bundle gives one per file, covering all its chunks.
struct Segment {
  std::uint64_t index = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// Notes one newly written chunk in the shared counters and the progress.
void count_new_chunk(DownloadShared& sh, std::uint64_t index, const PartFile& part, std::uint64_t len) {
  // fetch_add returns the old total, so adding len gives the total after this chunk.
  const std::uint64_t run = sh.bytes_this_run.fetch_add(len) + len;
  if (!sh.progress) return;
  sh.progress->raise_done_bytes(sh.baseline + run);
  const auto& e = sh.manifest->files[index];
  // done_chunks * kChunkSize can overshoot when the last chunk is short, hence the cap at the file
  // size: if kChunkSize were 4, a 10-byte file with 3 chunks done would show 10, not 12.
  sh.progress->update_active_file(index, e.name, std::min(part.done_chunks() * kChunkSize, e.size), e.size);
}

// One request for the job and every chunk of its answer.
rt::Task<AttemptEnd> download_attempt(std::shared_ptr<DownloadShared> sh, DownloadJob job,
                                      std::shared_ptr<const ActiveRoute> route) {
  // Sends one request for the whole job and reads the answer chunk by chunk in segment order, each
  // chunk being its plaintext length plus a tag. Every chunk is read even when it is not written,
  // so the stream position stays on a chunk boundary.
  const auto& files = sh->manifest->files;
  std::vector<Segment> segments;
  if (job.kind == DownloadJob::Kind::file) {
    segments.push_back({job.index, job.from, job.to});
  } else {
    for (std::uint64_t i = job.from; i < job.to; ++i) segments.push_back({i, 0, chunk_count(files[i].size)});
  }
  auto path = job.path();
  auto request = route_get(*route, path);
  http::Client client = route->client;
  auto sent = co_await client.send(std::move(request));
  if (!sent.ok()) co_return AttemptEnd{AttemptKind::network, net::network_error_text(sent.error()), {}};
  http::Response resp = std::move(sent).value();
  // A 410 is reported as gone and handled by the worker apart from other statuses.
  if (resp.status() == 410) co_return AttemptEnd{AttemptKind::gone, {}, {}};
  if (resp.status() != 200)
    co_return AttemptEnd{AttemptKind::network, format("发送端返回 {}", status_with_reason(resp.status())), {}};

  for (const Segment& seg : segments) {
    const auto& entry = files[seg.index];
    const auto cipher = crypto::file_cipher(route->keys, static_cast<std::uint32_t>(seg.index), entry.size, entry.mtime);
    const std::shared_ptr<PartFile> part = sh->part_files[seg.index];
    const std::uint64_t chunks = chunk_count(entry.size);
    for (std::uint64_t i = seg.from; i < seg.to; ++i) {
      // Each chunk is read into and opened in its own buffer.
      const std::uint64_t len = chunk_len(entry.size, i);
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(len) + crypto::kTagSize);
      std::span<std::uint8_t> whole(buf);
      auto got = co_await resp.read_exact(whole);
      if (!got.ok()) co_return AttemptEnd{AttemptKind::network, net::network_error_text(got.error()), {}};
      // Fewer bytes than a whole chunk means the body ended early.
      if (*got < buf.size()) co_return AttemptEnd{AttemptKind::network, "连接中断", {}};
      auto opened = crypto::open_chunk(cipher, i, i + 1 == chunks, buf);
      if (!opened.ok()) co_return AttemptEnd{AttemptKind::opening, opened.error().message(), {}};
      // A file without a part, skipped at reconciling, is read and opened but not written.
      if (!part) continue;
      // A single-chunk file is checked against the manifest hash before it is written. On a
      // mismatch the failure is recorded and this segment's loop ends, which keeps the stream
      // aligned because its only chunk was already read.
      if (chunks == 1) {
        blake3_hasher h;
        blake3_hasher_init(&h);
        blake3_hasher_update(&h, buf.data(), buf.size());
        Digest d{};
        blake3_hasher_finalize(&h, d.data(), d.size());
        if (d != part->hash()) {
          (void)record_file_failure(*sh, seg.index, "内容与清单哈希不一致");
          break;
        }
      }
      auto written = part->write_chunk(i, buf);
      if (!written.ok()) co_return AttemptEnd{AttemptKind::disk, {}, std::move(written).error()};
      // Marks the hash as checked, which lets finish_file_task finish it without the blocking
      // pool.
      if (chunks == 1) part->set_verified();
      // Counted only when write_chunk reports the chunk as new to the part.
      if (*written) count_new_chunk(*sh, seg.index, *part, len);
    }
    // A complete part of a file not marked failed goes to the finisher; if the finisher has
    // stopped, the file is recorded as failed.
    if (part && part->complete() && !sh->failed[seg.index].load()) {
      bool handed = co_await sh->hand_to_finisher(seg.index, part);
      if (!handed) (void)record_file_failure(*sh, seg.index, "收尾任务已停止");
    }
  }
  // Read the end of the body so the connection can be reused.
  if (!resp.body_done()) {
    std::array<std::uint8_t, 1> tail{};
    std::span<std::uint8_t> tail_span(tail);
    auto end = co_await resp.read_some(tail_span);
    (void)end;
  }
  co_return AttemptEnd{};
}

// Pops the front job under jobs_mu; an empty queue ends the calling worker.
std::optional<DownloadJob> take_job(DownloadShared& sh) {
  std::lock_guard lock(sh.jobs_mu);
  if (sh.jobs.empty()) return std::nullopt;
  DownloadJob job = sh.jobs.front();
  sh.jobs.pop_front();
  return job;
}

}  // namespace

// Per job: 8 network failures, or 3 chunks that fail to open, end the worker with an error; the
// first network failure only waits kFirstRetryPause.
inline constexpr int kNetworkGiveUp = 8;
inline constexpr int kOpeningGiveUp = 3;
inline constexpr std::chrono::milliseconds kFirstRetryPause{500};

// Takes jobs until the queue is empty and retries each while next_needed finds work in it. The
// first network failure pauses; later ones send a Retrying event and reselect the route. A bundle
// that comes back gone is split into file jobs at the queue's front; a gone file job is recorded
// as failed. A disk error or a failed reselection ends the worker.
rt::Task<Status> download_worker(std::shared_ptr<DownloadShared> sh) {
  for (;;) {
    auto next = take_job(*sh);
    if (!next) co_return Status{};
    DownloadJob job = *next;
    // Both counters start over for each job.
    int network = 0;
    int opening = 0;
    while (next_needed(*sh, job)) {
      // The route is reread every attempt, so a switch made by another worker is picked up.
      auto [route, generation] = current_route(*sh->route);
      auto end = co_await download_attempt(sh, job, route);
      if (end.kind == AttemptKind::ok) break;
      switch (end.kind) {
        case AttemptKind::network: {
          ++network;
          log::info(kDownloadLog, "下载请求失败", {{"attempt", std::to_string(network)}, {"error", end.text}});
          if (network >= kNetworkGiveUp) {
            co_return make_error("下载反复失败, 已放弃: {}\n已经收到的部分保留着, 用同一个接收码重来会接着传", end.text);
          }
          if (network == 1) {
            co_await sh->clock->sleep_for(kFirstRetryPause);
            // Leaves the switch; next_needed then trims the job again before the retry.
            break;
          }
          RecvEvent ev = recv_event::Retrying{format("连接中断 ({}), 正在重新连接...", end.text), sh->recv_seq};
          co_await send_event(sh->events, std::move(ev));
          auto switched = co_await reselect_route(sh->route, generation, sh->progress);
          if (!switched.ok()) co_return std::move(switched).error();
          break;
        }
        case AttemptKind::gone: {
          if (job.kind == DownloadJob::Kind::bundle) {
            std::lock_guard lock(sh->jobs_mu);
            // Pushing from the last index down leaves them at the front in their first order: a
            // bundle [3, 6) queues files 3, 4, 5. Each becomes a file job for its chunk 0, so a
            // second 410 is recorded against that one file.
            for (std::uint64_t i = job.to; i > job.from; --i) sh->jobs.push_front(DownloadJob::file(i - 1, 0, 1));
          } else {
            (void)record_file_failure(*sh, job.index, "发送端的源文件在传输途中被修改或删除");
          }
          job.to = job.from;  // this job is done with
          break;
        }
        case AttemptKind::opening:
          ++opening;
          log::warn(kDownloadLog, "数据校验失败", {{"error", end.text}});
          if (opening >= kOpeningGiveUp) {
            co_return make_error("数据反复校验失败 ({}): 连接可能被篡改, 已中止", end.text);
          }
          break;
        case AttemptKind::disk:
          co_return std::move(*end.error);
        case AttemptKind::ok:
          break;
      }
      // A gone job was emptied above; stop retrying it.
      if (job.from >= job.to) break;
    }
  }
}

}  // namespace brimlock::recv

// ---------------------------------------------------------------------------
// The receive session

#include "brimlock/serve.hpp"
#include "brimlock/space.hpp"

namespace brimlock::recv {

namespace {

// An authenticated POST whose reply does not matter.
rt::Task<void> post_ignoring_reply(std::shared_ptr<RouteCell> cell, std::string path, std::optional<std::string> json) {
  // Uses whatever route is current, with no retry and no reselection.
  auto [route, generation] = current_route(*cell);
  (void)generation;
  auto req = route_post(*route, path);
  if (json) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*json);
  }
  http::Client client = route->client;
  auto sent = co_await client.send(std::move(req));
  // A failed send is dropped without an error.
  if (!sent.ok()) co_return;
  http::Response resp = std::move(sent).value();
  // The reply is read, up to 64 KiB, and discarded.
  auto body = co_await resp.text(64 * 1024);
  (void)body;
}

// Runs reconciling on the blocking pool as a task of its own, so that a
// cancelled session stops waiting for it (the work itself runs to its end).
rt::Task<ReconcileResult> reconcile_blocking(rt::BlockingPool* pool, std::shared_ptr<const manifest::Manifest> m,
                                             std::filesystem::path dir, std::shared_ptr<ReconcileCounters> counters) {
  // The lambda holds its own shared_ptrs and a copy of the path, so manifest and counters stay
  // alive if the session stops waiting.
  auto job = [m, dir, counters]() { return reconcile_files(*m, dir, *counters); };
  auto out = co_await rt::run_blocking(*pool, std::move(job));
  co_return out;
}

rt::Task<std::uint64_t> bytes_to_check_blocking(rt::BlockingPool* pool, std::shared_ptr<const manifest::Manifest> m,
                                                std::filesystem::path dir) {
  auto job = [m, dir]() { return bytes_to_check(m->files, dir); };
  auto out = co_await rt::run_blocking(*pool, std::move(job));
  co_return out;
}

// Saves every part file's map when the session ends, however it ends
// (success, error or cancellation); chunks written later by tasks still
// winding down are saved when their part file goes.
struct SaveMapsOnExit {
  std::shared_ptr<DownloadShared> shared;
  // Runs when receive's frame unwinds, after the ScopedTasks declared later in receive have been
  // destroyed; null entries of skipped files are passed over.
  ~SaveMapsOnExit() {
    for (const auto& p : shared->part_files)
      if (p) p->flush_bitmap();
  }
};

rt::Task<void> report_end(rt::TaskHandle<Status> worker, rt::Sender<rt::TaskResult<Status>> ended) {
  // Forwards the worker's join result, a cancellation or panic included, to the channel receive
  // waits on.
  auto r = co_await worker.join();
  ended.try_send(std::move(r));
}

std::string space_text(const std::filesystem::path& dir, std::uint64_t pending, const space::Shortage& s) {
  // The shortfall is clamped at zero for when available already meets required.
  const std::uint64_t missing = s.required > s.available ? s.required - s.available : 0;
  return format(
      "接收目录空间不足, 已中止 (一个字节都没下)\n接收目录: {}\n需要空间: {} (待收 {} + 余量)\n可用空间: {}\n还差:     {}\n"
      "腾出空间后用同一个接收码重试即可; 若确认这个数字不准 (网络盘 / 配额盘), 加 --force 跳过检查",
      dir.string(), event::format_size(s.required), event::format_size(pending), event::format_size(s.available),
      event::format_size(missing));
}

}  // namespace

// Runs the receive from code to outcome, step by step below; the manifest is shared as a const
// pointer with reconciling and the download.
rt::Task<Result<RecvOutcome>> receive(RecvCode code, std::filesystem::path save_dir,
                                      std::shared_ptr<event::ProgressState> progress, EventSender events,
                                      std::uint64_t recv_seq, bool force, ReceiveEnv env) {
  const auto started = std::chrono::steady_clock::now();
  auto ex = co_await boost::asio::this_coro::executor;
  // Without a clock in env the real clock is used, for tickers, retries and stall notices.
  auto clock = env.clock ? env.clock : rt::Clock::real();

  // The save folder, made absolute.
  std::filesystem::path dir;
  {
    std::error_code ec;
    // An empty path is rejected before absolute is tried.
    if (save_dir.empty()) {
      co_return Error("cannot make an empty path absolute").context(format("无法解析输出目录: {}", save_dir.string()));
    }
    dir = std::filesystem::absolute(save_dir, ec);
    if (ec) co_return Error(ec.message()).context(format("无法解析输出目录: {}", save_dir.string()));
  }
  progress->set_stage(event::stage::Connecting{});

  // Connect and build the route cell.
  std::shared_ptr<RouteCell> cell;
  // A short code connects first and gives back the long code, clients, receiver id and route; a
  // long code selects a route itself, with a receiver id from the share id, this device's name and
  // the save folder.
  if (auto* sc = std::get_if<pair::ShortCode>(&code)) {
    auto connected = co_await connect_short_code(*sc, dir, clock);
    if (!connected.ok()) co_return std::move(connected).error();
    auto c = std::move(connected).value();
    cell = std::make_shared<RouteCell>(ex, std::move(c.long_code), std::move(c.clients), c.receiver_id, c.route, clock);
  } else {
    auto& lc = std::get<LongCode>(code);
    const crypto::Id16 rid = receiver_id(lc.keys.share_id, serve::device_name(), dir);
    auto clients = net::recv_http_clients();
    if (!clients.ok()) co_return std::move(clients).error();
    auto selected = co_await select_route(lc, clients.value(), rid, clock);
    if (!selected.ok()) co_return std::move(selected).error();
    auto first = std::make_shared<const ActiveRoute>(std::move(selected).value());
    cell = std::make_shared<RouteCell>(ex, std::move(lc), std::move(clients).value(), rid, first, clock);
  }
  // The route info comes from whatever route the cell holds now.
  progress->set_route_info(current_route(*cell).first->info);

  // The manifest.
  auto fetched = co_await fetch_manifest(cell, progress, events, recv_seq);
  if (!fetched.ok()) co_return std::move(fetched).error();
  auto manifest = std::make_shared<const manifest::Manifest>(std::move(fetched).value());
  const std::uint64_t n_files = manifest->files.size();
  progress->total_bytes = manifest->total;
  progress->files_total = n_files;
  {
    RecvEvent ev = file_list_event(*manifest, recv_seq);
    co_await send_event(events, std::move(ev));
  }

  // Reconcile with what is already in the folder.
  ReconcileResult rr;
  {
    auto counters = std::make_shared<ReconcileCounters>();
    // The bytes to hash are counted first, so the ticker has a total from its first report.
    const std::uint64_t to_check = co_await bytes_to_check_blocking(env.pool, manifest, dir);
    rt::ScopedTask<void> ticker(rt::spawn(ex, reconcile_ticker(progress, counters, n_files, to_check, clock)));
    auto reconciling = rt::spawn(ex, reconcile_blocking(env.pool, manifest, dir, counters));
    auto joined = co_await reconciling.join();
    // The ticker loops until aborted, so it is stopped as soon as reconciling ends.
    ticker.abort();
    if (!joined.ok()) {
      // A cancelled reconciling is raised as operation_aborted, so the session ends cancelled
      // rather than with an error.
      if (joined.cancelled()) throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return Error(joined.panic()).context("对账任务 panic");
    }
    rr = std::move(joined.value());
  }

  // Skipped files and the resume note.
  for (const auto& s : rr.skipped) progress->mark_file_skipped(s.index);
  const event::ResumeSummary summary{rr.skipped_count, rr.skipped_bytes, rr.resumed_count, rr.resumed_bytes_total};
  progress->set_resume_summary(summary);
  // A note goes out only when something was skipped or resumed.
  if (rr.skipped_count > 0 || rr.resumed_count > 0) {
    RecvEvent ev = recv_event::Notice{format("{}, 本次只补剩下的", event::resume_note(summary)), recv_seq};
    co_await send_event(events, std::move(ev));
  }

  // What is left, and room for it.
  std::uint64_t pending = manifest->total;
  // Each subtraction is clamped at zero: total 100, skipped 30 and resumed 80 give 70, then 0.
  pending = pending > rr.skipped_bytes ? pending - rr.skipped_bytes : 0;
  pending = pending > rr.resumed_bytes_total ? pending - rr.resumed_bytes_total : 0;
  // force skips the free-space check.
  if (!force) {
    if (auto shortage = space::check_free_space(dir, pending)) co_return Error(space_text(dir, pending, *shortage));
  }

  // The plan.
  co_await post_ignoring_reply(cell, "plan", "{\"need\":" + std::to_string(pending) + "}");

  // The download.
  const std::uint64_t baseline = rr.skipped_bytes + rr.resumed_bytes_total;
  // Bytes already on disk count as done from the start, so progress begins at baseline rather than
  // zero.
  progress->baseline_bytes = baseline;
  progress->raise_done_bytes(baseline);
  progress->set_stage(event::stage::Transferring{});
  // Jobs are planned before part_files is moved into DownloadShared below.
  auto jobs = plan_jobs(*manifest, rr.part_files);
  // The finish channel holds kFinishChannelCapacity items; a full one makes hand_to_finisher wait.
  auto [finish_tx, finish_rx] = rt::channel<FinishItem>(ex, kFinishChannelCapacity);
  auto shared = std::make_shared<DownloadShared>(manifest, std::move(rr.part_files), std::move(rr.resumed_bytes));
  shared->route = cell;
  shared->progress = progress;
  shared->events = events;
  shared->recv_seq = recv_seq;
  shared->jobs = std::move(jobs);
  shared->baseline = baseline;
  shared->finish_slot = std::move(finish_tx);
  // received starts with the skipped files, so the final list holds them too.
  shared->received = std::move(rr.skipped);
  shared->pool = env.pool;
  shared->clock = clock;
  // Declared before the tasks below, so its destructor runs after theirs when receive returns or
  // unwinds.
  SaveMapsOnExit save_maps{shared};

  rt::ScopedTask<void> finishing(rt::spawn(ex, finisher(shared, std::move(finish_rx))));
  // Files already complete on disk but not finished go to the finisher before any worker starts.
  for (std::uint64_t i = 0; i < n_files; ++i) {
    const auto& part = shared->part_files[i];
    if (part && part->complete() && !part->finished()) {
      bool handed = co_await shared->hand_to_finisher(i, part);
      if (!handed) (void)record_file_failure(*shared, i, "收尾任务已停止");
    }
  }
  rt::ScopedTask<void> stall(rt::spawn(ex, flush_and_stall_watch(shared)));

  // The worker count follows BRIMLOCK_CONNS or the current route's kind.
  const std::size_t workers = worker_count_from_env(current_route(*cell).first->info.kind);
  auto [ended_tx, ended_rx] = rt::unbounded_channel<rt::TaskResult<Status>>(ex);
  std::vector<rt::ScopedTask<Status>> worker_tasks;
  std::vector<rt::ScopedTask<void>> watchers;
  for (std::size_t i = 0; i < workers; ++i) {
    auto h = rt::spawn(ex, download_worker(shared));
    // Each worker gets a watcher that sends its join result to ended_rx, so receive sees the
    // workers in the order they end.
    watchers.emplace_back(rt::spawn(ex, report_end(h, ended_tx)));
    worker_tasks.emplace_back(std::move(h));
  }
  ended_tx.close();

  // Wait for the workers in the order they end.
  for (std::size_t i = 0; i < workers; ++i) {
    // An empty receive means no result is left, and the loop stops.
    auto ended = co_await ended_rx.recv();
    if (!ended) break;
    if (ended->ok()) {
      // The first worker error is returned at once; leaving receive destroys worker_tasks, whose
      // ScopedTasks stop the other workers.
      if (!ended->value().ok()) co_return std::move(ended->value()).error();
    } else if (!ended->cancelled()) {
      // A cancelled worker is passed over; a panic ends the receive.
      co_return make_error("下载任务 panic: {}", ended->panic());
    }
  }

  // Finishing: closing the channel lets the finisher drain and end.
  progress->set_stage(event::stage::Finishing{});
  {
    // Moving out of the optional leaves it engaged with a moved-from sender, so reset makes it
    // empty and hand_to_finisher returns false from then on; last is destroyed at the end of this
    // block, giving up this side's sender.
    std::optional<FinishSender> last;
    {
      std::lock_guard lock(shared->finish_mu);
      last = std::move(shared->finish_slot);
      shared->finish_slot.reset();
    }
  }
  {
    auto fin = co_await finishing.join();
    // A cancelled finisher is not an error here; a panic is.
    if (!fin.ok() && !fin.cancelled()) co_return Error(fin.panic()).context("收尾任务 panic");
  }

  // Completeness.
  for (std::uint64_t i = 0; i < n_files; ++i) {
    const auto& part = shared->part_files[i];
    // A file with a part that neither finished nor failed means data is still missing; skipped
    // files have no part and pass.
    if (part && !part->finished() && !shared->failed[i].load())
      co_return make_error("内容不完整: {} 没有收齐", manifest->files[i].name);
  }

  // Done.
  co_await post_ignoring_reply(cell, "done", std::nullopt);

  // The lists.
  std::vector<ReceivedFile> received;
  std::vector<std::string> failures;
  {
    std::lock_guard lock(shared->received_mu);
    received = std::move(shared->received);
  }
  {
    std::lock_guard lock(shared->failures_mu);
    failures = std::move(shared->failures);
  }
  // Finishes add to received in the order they end, after the skipped files, so the list is sorted
  // by file index.
  std::sort(received.begin(), received.end(), [](const ReceivedFile& a, const ReceivedFile& b) { return a.index < b.index; });
  const bool any_new = std::any_of(received.begin(), received.end(), [](const ReceivedFile& f) { return !f.skipped; });
  // The receive fails only when no file was newly received and at least one failed; the error
  // joins each name: reason with "; ". All files skipped with no failure still succeeds.
  if (!any_new && !failures.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i) joined += "; ";
      joined += failures[i];
    }
    co_return make_error("全部 {} 个文件接收失败: {}", failures.size(), joined);
  }

  // Success.
  progress->raise_done_bytes(progress->total_bytes.load());
  {
    // The elapsed time runs from the start of receive, connecting and reconciling included.
    RecvEvent ev = recv_event::Finished{recv_seq, std::chrono::steady_clock::now() - started};
    co_await send_event(events, std::move(ev));
  }
  RecvOutcome out;
  out.files = std::move(received);
  out.failed = std::move(failures);
  out.recv_seq = recv_seq;
  out.total_bytes = manifest->total;
  out.resume = summary;
  co_return out;
}

}  // namespace brimlock::recv
