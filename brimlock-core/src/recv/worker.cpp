/*
 * Download workers take jobs from the shared queue and send one GET per job over the route current
 * at that moment. They read the reply chunk by chunk into the file's part file: each chunk is
 * opened with the file's cipher, and a single-chunk file is also checked against its manifest
 * hash. A completed file is either finished in place or handed to the finisher. Each attempt ends
 * with a kind, and the worker loop decides from it whether to retry the same route, reselect the
 * route, split a bundle or stop the receive. Every newly written chunk raises the run's byte
 * counter and the progress.
 */
#include <algorithm>

#include "brimlock/format.hpp"
#include "brimlock/log.hpp"
#include "brimlock/net/http.hpp"
#include "brimlock/recv/download.hpp"
#include "brimlock/recv/route.hpp"

namespace brimlock::recv {

namespace {

constexpr std::string_view kDownloadLog = "brimlock_core::recv";

// ok also covers an attempt that stopped early because the receive is stopping; the worker then
// goes back to take_job, which yields nothing.
enum class AttemptKind { ok, network, gone, opening, disk };

struct AttemptEnd {
  AttemptKind kind = AttemptKind::ok;
  std::string text;
  std::optional<Error> error;  // disk failures
};

// A half-open chunk range [from, to) of one file. A file job gives one segment; a bundle job gives
// one segment per file, covering all of its chunks.
struct Segment {
  std::uint64_t index = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

// Notes one newly written chunk in the shared counters and the progress.
void count_new_chunk(DownloadShared& sh, std::uint64_t index, const PartFile& part, std::uint64_t len) {
  // fetch_add returns the total before this chunk, so len is added again. For example, 3 MiB
  // already written plus a 1 MiB chunk reports baseline + 4 MiB.
  const std::uint64_t run = sh.bytes_this_run.fetch_add(len) + len;
  if (!sh.progress) return;
  sh.progress->raise_done_bytes(sh.baseline + run);
  const auto& e = sh.manifest->files[index];
  // Done chunks times kChunkSize overshoots when the last chunk is short, so the figure is capped
  // at the file size.
  sh.progress->update_active_file(index, e.name, std::min(part.done_chunks() * kChunkSize, e.size), e.size);
}

// One request for the job and every chunk of its answer.
rt::Task<AttemptEnd> download_attempt(std::shared_ptr<DownloadShared> sh, DownloadJob job,
                                      std::shared_ptr<const ActiveRoute> route) {
  const auto& files = sh->manifest->files;
  std::vector<Segment> segments;
  if (job.kind == DownloadJob::Kind::file) {
    segments.push_back({job.index, job.from, job.to});
  } else {
    // For a bundle, from and to are file indices rather than chunk indices.
    for (std::uint64_t i = job.from; i < job.to; ++i) segments.push_back({i, 0, chunk_count(files[i].size)});
  }
  auto path = job.path();
  auto request = route_get(*route, path);
  http::Client client = route->client;
  auto sent = co_await client.send(std::move(request));
  if (!sent.ok()) co_return AttemptEnd{AttemptKind::network, net::network_error_text(sent.error()), {}};
  http::Response resp = std::move(sent).value();
  // 410 gets a kind of its own because the worker handles it without retrying the same request.
  if (resp.status() == 410) co_return AttemptEnd{AttemptKind::gone, {}, {}};
  if (resp.status() != 200)
    co_return AttemptEnd{AttemptKind::network, format("发送端返回 {}", status_with_reason(resp.status())), {}};

  for (const Segment& seg : segments) {
    if (sh->stopping()) co_return AttemptEnd{};
    const auto& entry = files[seg.index];
    const auto cipher = crypto::file_cipher(route->keys, static_cast<std::uint32_t>(seg.index), entry.size, entry.mtime);
    // Opened here when the file had nothing on disk yet.
    const std::shared_ptr<PartFile> part = sh->parts.get(seg.index);
    const std::uint64_t chunks = chunk_count(entry.size);
    for (std::uint64_t i = seg.from; i < seg.to; ++i) {
      // Each chunk is read into and opened in its own buffer.
      const std::uint64_t len = chunk_len(entry.size, i);
      // The buffer holds the chunk plus its authentication tag. A short read means the body ended
      // before this chunk did.
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(len) + crypto::kTagSize);
      std::span<std::uint8_t> whole(buf);
      auto got = co_await resp.read_exact(whole);
      if (!got.ok()) co_return AttemptEnd{AttemptKind::network, net::network_error_text(got.error()), {}};
      if (*got < buf.size()) co_return AttemptEnd{AttemptKind::network, "连接中断", {}};
      // The final-chunk flag is passed so that opening can tell the last chunk of the file from
      // the others.
      auto opened = crypto::open_chunk(cipher, i, i + 1 == chunks, buf);
      if (!opened.ok()) co_return AttemptEnd{AttemptKind::opening, opened.error().message(), {}};
      // Without a part file the chunk is still read and opened, so the body stays aligned for the
      // segments that follow.
      if (!part) continue;
      // A one-chunk file is hashed here, before it is written, and is then marked verified once
      // the write succeeds.
      if (chunks == 1) {
        const Digest d = crypto::blake3_digest(buf);
        if (d != part->hash()) {
          (void)record_file_failure(*sh, seg.index, "内容与清单哈希不一致");
          break;
        }
      }
      auto written = part->write_chunk(i, buf);
      if (!written.ok() && written.error().detail<NameUnusable>()) {
        // Only this file fails; what is left of its chunks here is dropped.
        record_file_failure(*sh, seg.index, written.error());
        break;
      }
      // Any other write error ends the attempt as disk, and the worker returns that error for the
      // whole receive.
      if (!written.ok()) co_return AttemptEnd{AttemptKind::disk, {}, std::move(written).error()};
      if (chunks == 1) part->set_verified();
      // A false result means the chunk was already on disk, so it is not counted twice.
      if (*written) count_new_chunk(*sh, seg.index, *part, len);
    }
    if (part && part->complete() && !sh->failed[seg.index].load()) {
      // A small file checked in memory is finished here when a finishing
      // slot is free: a time stamp and a rename, no hand-off.
      if (checked_in_memory(*part) && sh->try_begin_finish()) {
        DownloadShared::FinishSlot slot{*sh};
        co_await finish_file_task(sh, seg.index, part);
        continue;
      }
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

// Returns nothing when the receive is stopping or the queue is empty; either way the calling
// worker ends with success.
std::optional<DownloadJob> take_job(DownloadShared& sh) {
  if (sh.stopping()) return std::nullopt;
  std::lock_guard lock(sh.jobs_mu);
  if (sh.jobs.empty()) return std::nullopt;
  DownloadJob job = sh.jobs.front();
  sh.jobs.pop_front();
  return job;
}

}  // namespace

// These limits count failures per job, since the counters reset whenever a new job is taken.
inline constexpr int kNetworkGiveUp = 8;
inline constexpr int kOpeningGiveUp = 3;
inline constexpr std::chrono::milliseconds kFirstRetryPause{500};

rt::Task<Status> download_worker(std::shared_ptr<DownloadShared> sh) {
  for (;;) {
    auto next = take_job(*sh);
    if (!next) co_return Status{};
    DownloadJob job = *next;
    int network = 0;
    int opening = 0;
    while (next_needed(*sh, job)) {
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
          // Only the first network failure pauses 500 ms and retries the same route. From the
          // second onward, a Retrying event is sent and the route is reselected. The eighth
          // failure gives up the job and ends the receive.
          if (network == 1) {
            co_await sh->clock->sleep_for(kFirstRetryPause);
            break;
          }
          RecvEvent ev = recv_event::Retrying{format("连接中断 ({}), 正在重新连接...", end.text), sh->recv_seq};
          co_await send_event(sh->events, std::move(ev));
          auto switched = co_await reselect_route(sh->route, generation, sh->progress);
          if (!switched.ok()) co_return std::move(switched).error();
          break;
        }
        case AttemptKind::gone: {
          // A gone bundle is split into one file job per file, covering chunk range 0 to 1. The
          // jobs are pushed to the front in reverse, so for files 4..7 the queue front becomes 4,
          // 5, 6.
          if (job.kind == DownloadJob::Kind::bundle) {
            std::lock_guard lock(sh->jobs_mu);
            for (std::uint64_t i = job.to; i > job.from; --i) sh->jobs.push_front(DownloadJob::file(i - 1, 0, 1));
          } else {
            (void)record_file_failure(*sh, job.index, "发送端的源文件在传输途中被修改或删除");
          }
          // Emptying the range makes the check at the bottom of the loop leave this job.
          job.to = job.from;  // this job is done with
          break;
        }
        // Opening failures keep the same route; after three of them the receive is aborted.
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
      if (job.from >= job.to) break;
    }
  }
}

}  // namespace brimlock::recv
