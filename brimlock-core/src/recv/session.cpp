#include "brimlock/recv.hpp"

#include <algorithm>

#include "brimlock/format.hpp"
#include "brimlock/host.hpp"
#include "brimlock/log.hpp"
#include "brimlock/net/http.hpp"
#include "brimlock/recv/download.hpp"
#include "brimlock/recv/manifest.hpp"
#include "brimlock/recv/route.hpp"
#include "brimlock/space.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::recv {

// ---------------------------------------------------------------------------
// Events

std::pair<EventSender, EventReceiver> event_channel(rt::Executor ex) {
  return rt::channel<RecvEvent>(ex, kEventChannelCapacity);
}

rt::Task<void> send_event(EventSender events, RecvEvent event) {
  // False means the engine stopped listening; the receive goes on regardless.
  bool delivered = co_await events.send(std::move(event));
  (void)delivered;
}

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




namespace {

// An authenticated POST whose reply does not matter.
rt::Task<void> post_ignoring_reply(std::shared_ptr<RouteCell> cell, std::string path, std::optional<std::string> json) {
  auto [route, generation] = current_route(*cell);
  (void)generation;
  auto req = route_post(*route, path);
  if (json) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*json);
  }
  http::Client client = route->client;
  auto sent = co_await client.send(std::move(req));
  if (!sent.ok()) co_return;
  http::Response resp = std::move(sent).value();
  auto body = co_await resp.text(64 * 1024);
  (void)body;
}

// Runs reconciling on the blocking pool as a task of its own, so that a
// cancelled session stops waiting for it (the work itself runs to its end).
rt::Task<ReconcileResult> reconcile_blocking(rt::BlockingPool* pool, std::shared_ptr<const manifest::Manifest> m,
                                             std::filesystem::path dir, std::shared_ptr<ReconcileCounters> counters) {
  auto job = [m, dir, counters]() { return reconcile_files(m, dir, *counters); };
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
  ~SaveMapsOnExit() {
    for (const auto& p : shared->parts.open_parts()) p->flush_bitmap();
  }
};

rt::Task<void> report_end(rt::TaskHandle<Status> worker, rt::Sender<rt::TaskResult<Status>> ended) {
  auto r = co_await worker.join();
  ended.try_send(std::move(r));
}

std::string space_text(const std::filesystem::path& dir, std::uint64_t pending, const space::Shortage& s) {
  const std::uint64_t missing = s.required > s.available ? s.required - s.available : 0;
  return format(
      "接收目录空间不足, 已中止 (一个字节都没下)\n接收目录: {}\n需要空间: {} (待收 {} + 余量)\n可用空间: {}\n还差:     {}\n"
      "腾出空间后用同一个接收码重试即可; 若确认这个数字不准 (网络盘 / 配额盘), 加 --force 跳过检查",
      dir.string(), event::format_size(s.required), event::format_size(pending), event::format_size(s.available),
      event::format_size(missing));
}

// The save folder, made absolute.
Result<std::filesystem::path> absolute_save_dir(const std::filesystem::path& save_dir) {
  if (save_dir.empty()) {
    return Error("cannot make an empty path absolute").context(format("无法解析输出目录: {}", save_dir.string()));
  }
  std::error_code ec;
  auto dir = std::filesystem::absolute(save_dir, ec);
  if (ec) return Error(ec.message()).context(format("无法解析输出目录: {}", save_dir.string()));
  return dir;
}

// Finds the sender (pairing first for a short code) and holds the route.
rt::Task<Result<std::shared_ptr<RouteCell>>> connect_route(RecvCode code, std::filesystem::path dir,
                                                            std::shared_ptr<rt::Clock> clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (auto* sc = std::get_if<pair::ShortCode>(&code)) {
    auto connected = co_await connect_short_code(*sc, dir, clock);
    if (!connected.ok()) co_return std::move(connected).error();
    auto c = std::move(connected).value();
    co_return std::make_shared<RouteCell>(ex, std::move(c.long_code), std::move(c.clients), c.receiver_id, c.route,
                                          clock);
  }
  auto& lc = std::get<LongCode>(code);
  const crypto::Id16 rid = receiver_id(lc.keys.share_id, host::device_name(), dir);
  auto clients = net::recv_http_clients();
  if (!clients.ok()) co_return std::move(clients).error();
  auto selected = co_await select_route(lc, clients.value(), rid, clock);
  if (!selected.ok()) co_return std::move(selected).error();
  auto first = std::make_shared<const ActiveRoute>(std::move(selected).value());
  co_return std::make_shared<RouteCell>(ex, std::move(lc), std::move(clients).value(), rid, first, clock);
}

// Reconciling with what the folder already holds, the checking stage
// reported beside it.
rt::Task<Result<ReconcileResult>> reconcile_step(rt::BlockingPool* pool, std::shared_ptr<const manifest::Manifest> manifest,
                                                 std::filesystem::path dir,
                                                 std::shared_ptr<event::ProgressState> progress,
                                                 std::shared_ptr<rt::Clock> clock) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto counters = std::make_shared<ReconcileCounters>();
  // However this step ends (also by an abort of the session), no checking
  // report may follow it and overwrite the next stage.
  struct StopReports {
    std::shared_ptr<ReconcileCounters> c;
    ~StopReports() { c->stop_reports(); }
  } stop_reports{counters};
  const std::uint64_t to_check = co_await bytes_to_check_blocking(pool, manifest, dir);
  rt::ScopedTask<void> ticker(
      rt::spawn(ex, reconcile_ticker(progress, counters, manifest->files.size(), to_check, clock)));
  auto reconciling = rt::spawn(ex, reconcile_blocking(pool, manifest, dir, counters));
  auto joined = co_await reconciling.join();
  ticker.abort();
  if (!joined.ok()) {
    if (joined.cancelled()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return Error(joined.panic()).context("对账任务 panic");
  }
  co_return std::move(joined.value());
}

// The download: the finisher, what is already complete, the stall watch
// and the workers; then finishing and the completeness check.
rt::Task<Status> download_step(std::shared_ptr<DownloadShared> shared, FinishReceiver finish_rx) {
  auto ex = co_await boost::asio::this_coro::executor;
  const std::uint64_t n_files = shared->manifest->files.size();
  rt::ScopedTask<void> finishing(rt::spawn(ex, finisher(shared, std::move(finish_rx))));
  for (std::uint64_t i = 0; i < n_files; ++i) {
    const auto part = shared->parts.find(i);  // only resumed files hold one yet
    if (part && part->complete() && !part->finished()) {
      bool handed = co_await shared->hand_to_finisher(i, part);
      if (!handed) (void)record_file_failure(*shared, i, "收尾任务已停止");
    }
  }
  rt::ScopedTask<void> stall(rt::spawn(ex, flush_and_stall_watch(shared)));

  const std::size_t workers = worker_count_from_env(current_route(*shared->route).first->info.kind);
  auto [ended_tx, ended_rx] = rt::unbounded_channel<rt::TaskResult<Status>>(ex);
  std::vector<rt::ScopedTask<Status>> worker_tasks;
  std::vector<rt::ScopedTask<void>> watchers;
  for (std::size_t i = 0; i < workers; ++i) {
    auto h = rt::spawn(ex, download_worker(shared));
    watchers.emplace_back(rt::spawn(ex, report_end(h, ended_tx)));
    worker_tasks.emplace_back(std::move(h));
  }
  ended_tx.close();

  // Wait for the workers in the order they end.
  for (std::size_t i = 0; i < workers; ++i) {
    auto ended = co_await ended_rx.recv();
    if (!ended) break;
    if (ended->ok()) {
      if (!ended->value().ok()) co_return std::move(ended->value()).error();
    } else if (!ended->cancelled()) {
      co_return make_error("下载任务 panic: {}", ended->panic());
    }
  }

  // Finishing: closing the channel lets the finisher drain and end.
  shared->progress->set_stage(event::stage::Finishing{});
  {
    std::optional<FinishSender> last;
    {
      std::lock_guard lock(shared->finish_mu);
      last = std::move(shared->finish_slot);
      shared->finish_slot.reset();
    }
  }
  {
    auto fin = co_await finishing.join();
    if (!fin.ok() && !fin.cancelled()) co_return Error(fin.panic()).context("收尾任务 panic");
  }
  // Finishing met a fault of the whole receive: it fails, keeping its code.
  if (auto stopped = shared->stop_error()) co_return std::move(*stopped);

  // Completeness.
  for (std::uint64_t i = 0; i < n_files; ++i) {
    if (!shared->parts.skipped(i) && !shared->parts.finished(i) && !shared->failed[i].load())
      co_return make_error("内容不完整: {} 没有收齐", shared->manifest->files[i].name);
  }
  co_return Status{};
}

// The received files in manifest order and the failures; an error when
// nothing new arrived and something failed.
// `m` is the receive's manifest, which nothing reads any more: the names of
// newly received files move from it into the list.
Result<std::pair<std::vector<ReceivedFile>, std::vector<std::string>>> collect_lists(DownloadShared& shared,
                                                                                   manifest::Manifest& m,
                                                                                   const std::string& root) {
  std::vector<ReceivedFile> received;
  std::vector<std::string> failures;
  {
    std::lock_guard lock(shared.received_mu);
    received = std::move(shared.received);
  }
  {
    std::lock_guard lock(shared.failures_mu);
    failures = std::move(shared.failures);
  }
  std::sort(received.begin(), received.end(), [](const ReceivedFile& a, const ReceivedFile& b) { return a.index < b.index; });
  for (auto& r : received) {
    if (r.skipped) continue;
    r.name = std::move(m.files[r.index].name);
    r.path = target_string(root, r.name);
  }
  const bool any_new = std::any_of(received.begin(), received.end(), [](const ReceivedFile& f) { return !f.skipped; });
  if (!any_new && !failures.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i) joined += "; ";
      joined += failures[i];
    }
    return make_error("全部 {} 个文件接收失败: {}", failures.size(), joined);
  }
  return std::pair{std::move(received), std::move(failures)};
}

}  // namespace

rt::Task<Result<RecvOutcome>> receive(RecvCode code, std::filesystem::path save_dir,
                                      std::shared_ptr<event::ProgressState> progress, EventSender events,
                                      std::uint64_t recv_seq, bool force, ReceiveEnv env) {
  const auto started = std::chrono::steady_clock::now();
  auto ex = co_await boost::asio::this_coro::executor;
  auto clock = env.clock ? env.clock : rt::Clock::real();

  auto absolute = absolute_save_dir(save_dir);
  if (!absolute.ok()) co_return std::move(absolute).error();
  const std::filesystem::path dir = std::move(absolute).value();
  progress->set_stage(event::stage::Connecting{});

  auto connected = co_await connect_route(std::move(code), dir, clock);
  if (!connected.ok()) co_return std::move(connected).error();
  const std::shared_ptr<RouteCell> cell = std::move(connected).value();
  progress->set_route_info(current_route(*cell).first->info);

  // The manifest.
  auto fetched = co_await fetch_manifest(cell, progress, events, recv_seq);
  if (!fetched.ok()) co_return std::move(fetched).error();
  auto manifest = std::make_shared<manifest::Manifest>(std::move(fetched).value());
  const std::uint64_t n_files = manifest->files.size();
  progress->total_bytes = manifest->total;
  progress->files_total = n_files;
  {
    RecvEvent ev = file_list_event(*manifest, recv_seq);
    co_await send_event(events, std::move(ev));
  }

  auto reconciled = co_await reconcile_step(env.pool, manifest, dir, progress, clock);
  if (!reconciled.ok()) co_return std::move(reconciled).error();
  ReconcileResult rr = std::move(reconciled).value();

  // Skipped files and the resume note.
  for (const auto& s : rr.skipped) progress->mark_file_skipped(s.index);
  const event::ResumeSummary summary{rr.skipped_count, rr.skipped_bytes, rr.resumed_count, rr.resumed_bytes_total};
  progress->set_resume_summary(summary);
  if (rr.skipped_count > 0 || rr.resumed_count > 0) {
    RecvEvent ev = recv_event::Notice{format("{}, 本次只补剩下的", event::resume_note(summary)), recv_seq};
    co_await send_event(events, std::move(ev));
  }

  // What is left, and room for it.
  std::uint64_t pending = manifest->total;
  pending = pending > rr.skipped_bytes ? pending - rr.skipped_bytes : 0;
  pending = pending > rr.resumed_bytes_total ? pending - rr.resumed_bytes_total : 0;
  if (!force) {
    if (auto shortage = space::check_free_space(dir, pending)) co_return Error(space_text(dir, pending, *shortage));
  }

  // The plan.
  co_await post_ignoring_reply(cell, std::string(wire::kPlan), wire::plan_json(wire::Plan{pending}));

  // The download.
  const std::uint64_t baseline = rr.skipped_bytes + rr.resumed_bytes_total;
  progress->baseline_bytes = baseline;
  progress->raise_done_bytes(baseline);
  progress->set_stage(event::stage::Transferring{});
  auto jobs = plan_jobs(*manifest, rr.parts);
  auto [finish_tx, finish_rx] = rt::channel<FinishItem>(ex, kFinishChannelCapacity);
  auto shared = std::make_shared<DownloadShared>(manifest, std::move(rr.parts), std::move(rr.resumed_bytes));
  shared->route = cell;
  shared->progress = progress;
  shared->events = events;
  shared->recv_seq = recv_seq;
  shared->jobs = std::move(jobs);
  shared->baseline = baseline;
  shared->finish_slot = std::move(finish_tx);
  shared->received = std::move(rr.skipped);
  shared->received.reserve(n_files);  // one entry per file in the end: no regrowth
  shared->pool = env.pool;
  shared->clock = clock;
  SaveMapsOnExit save_maps{shared};
  if (auto st = co_await download_step(shared, std::move(finish_rx)); !st.ok()) co_return std::move(st).error();

  // Done, unless another receive is still at work on a file of this one.
  if (!shared->withhold_done.load()) co_await post_ignoring_reply(cell, std::string(wire::kDone), std::nullopt);
  auto lists = collect_lists(*shared, *manifest, dir.string());
  if (!lists.ok()) co_return std::move(lists).error();

  // Success.
  progress->raise_done_bytes(progress->total_bytes.load());
  {
    RecvEvent ev = recv_event::Finished{recv_seq, std::chrono::steady_clock::now() - started};
    co_await send_event(events, std::move(ev));
  }
  RecvOutcome out;
  out.files = std::move(lists.value().first);
  out.failed = std::move(lists.value().second);
  out.recv_seq = recv_seq;
  out.total_bytes = manifest->total;
  out.resume = summary;
  co_return out;
}

}  // namespace brimlock::recv
