/*
 * Serves a share's content: the sealed manifest, single files by chunk range, bundles of whole
 * files, and the plan and done notices from a receiver. Before streaming, each file route checks
 * on the blocking pool that its sources still match their manifest size and mtime, and answers 410
 * if they do not. It then builds StreamJobs that ShareChunkSource reads with pread, seals one
 * chunk at a time and hands to the HTTP stream. Progress is credited only when the HTTP layer
 * reports a chunk queued, and the body length announced up front comes from stream_body_len, so it
 * must agree with what step produces.
 */
#include "serve_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <limits>

#include "brimlock/files.hpp"
#include "brimlock/log.hpp"

namespace brimlock::serve {

using httpd::Response;

// ---------------------------------------------------------------------------
// Sources and streaming

std::string display_source_path(const ShareSource& s) {
  // A path source displays as the path itself; an opener source shows its label.
  if (auto p = std::get_if<std::string>(&s)) return *p;
  return std::get<std::shared_ptr<const SourceOpener>>(s)->label;
}

// For a path, re-stats the file and compares size and nanosecond mtime with the manifest entry,
// and a failed stat counts as changed. For an opener, the length must match, and the stamp must
// match too unless the entry's mtime is 0, in which case the length alone decides.
bool source_unchanged(const ServedFile& f) {
  if (auto p = std::get_if<std::string>(&f.source)) {
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_size) == f.entry.size && files::mtime_nanos(st) == f.entry.mtime;
  }
  const auto& o = *std::get<std::shared_ptr<const SourceOpener>>(f.source);
  if (o.len != f.entry.size) return false;
  return f.entry.mtime == 0 || o.stamp == f.entry.mtime;
}

// Path sources open read-only with close-on-exec, and the caller owns the returned descriptor. An
// opener without an open function yields an error instead of a call.
Result<int> open_source(const ShareSource& s) {
  if (auto p = std::get_if<std::string>(&s)) {
    int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(format("打开文件失败: {}", *p), errno);
    return fd;
  }
  const auto& o = *std::get<std::shared_ptr<const SourceOpener>>(s);
  if (!o.open) return make_error("打开文件失败: {}", o.label);
  return o.open();
}

// Per job, counts the chunks from `from` up to min(to, chunk_count): one tag per chunk plus their
// plaintext, with the last chunk clipped to the file size. Example: chunk size C, file 2.5C, from
// 1, to 3 gives 2 tags plus min(2.5C, 3C) − C = 1.5C bytes. A job whose from is at or past the
// clipped to adds nothing.
std::uint64_t stream_body_len(const std::vector<StreamJob>& jobs) {
  std::uint64_t total = 0;
  for (auto& j : jobs) {
    auto n = wire::chunk_count(j.size);
    auto t = std::min(j.to, n);
    if (j.from >= t) continue;
    total += (t - j.from) * crypto::kTagSize + std::min<std::uint64_t>(j.size, t * wire::kChunkSize) -
             j.from * wire::kChunkSize;
  }
  return total;
}

namespace {

// Reads, seals and hands over the chunks of the jobs one at a time; runs on
// the blocking pool, one chunk per call.
class ShareChunkSource final : public httpd::ChunkSource {
 public:
  ShareChunkSource(SharedState st, ReceiverId rid, std::vector<StreamJob> jobs)
      : st_(std::move(st)), rid_(rid), jobs_(std::move(jobs)) {}
  // Closes any descriptor still open when the stream is dropped mid-job.
  ~ShareChunkSource() override { close_fd(); }

  // On a read error the descriptor is closed before the error is passed up to the stream.
  Result<std::optional<std::vector<std::uint8_t>>> next() override {
    auto r = step();
    if (!r.ok()) {
      log::warn(kLogTarget, "读取源文件失败", {{"e", r.error().message()}});
      close_fd();
    }
    return r;
  }

  // Credits the chunk last returned by step to the receiver's progress and refreshes the share's
  // activity. pending_ is cleared first, so a second call for the same chunk does nothing.
  void queued() override {
    if (!pending_) return;
    auto p = *pending_;
    pending_.reset();
    auto& job = jobs_[p.job];
    st_->progress->add_sent_bytes(rid_, p.len);
    st_->progress->note_chunk_progress(job.file_index, st_->entries[job.file_index].name, p.position, job.size, p.last);
    touch_share(*st_);
  }

 private:
  // The chunk just returned, held until queued(); position is the file offset reached after it,
  // clipped to the file size.
  struct Sent {
    std::size_t job;
    std::uint64_t len;
    std::uint64_t position;
    bool last;
  };

  // Walks the jobs in order. A job's descriptor is opened on its first pass and closed once index_
  // reaches to. Each call returns at most one sealed chunk, and an empty optional ends the body.
  Result<std::optional<std::vector<std::uint8_t>>> step() {
    using Out = std::optional<std::vector<std::uint8_t>>;
    while (job_ < jobs_.size()) {
      auto& j = jobs_[job_];
      const ShareSource& source = st_->sources[j.file_index];
      auto n = wire::chunk_count(j.size);
      if (!started_) {
        started_ = true;
        index_ = j.from;
        // A job with an empty range opens nothing and is stepped past on the next loop pass.
        if (index_ < j.to) {
          BRIMLOCK_TRY(fd_, open_source(source));
          // Several chunks are read front to back: a larger read-ahead keeps
          // the disk ahead of the cipher. One chunk is one read.
          if (j.to - index_ > 1) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
        }
      }
      if (index_ >= j.to) {
        close_fd();
        ++job_;
        started_ = false;
        continue;
      }
      // An offset at or beyond the file size gives a zero-length chunk, which is still sealed.
      std::uint64_t off = index_ * wire::kChunkSize;
      std::size_t len = off >= j.size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(wire::kChunkSize, j.size - off));
      auto buf = httpd::chunk_buffer(len, len + crypto::kTagSize);
      std::size_t got = 0;
      // Retries on EINTR and on short reads. End of file before len bytes means the file is now
      // shorter than the manifest says, and that is an error.
      while (got < len) {
        auto r = ::pread(fd_, buf.data() + got, len - got, static_cast<off_t>(off + got));
        if (r < 0) {
          if (errno == EINTR) continue;
          return system_error(format("读取文件失败: {}", display_source_path(source)), errno);
        }
        if (r == 0) return make_error("读取文件失败: {}: 文件比清单记录的短", display_source_path(source));
        got += static_cast<std::size_t>(r);
      }
      // last follows the file's real final chunk, not the end of the requested range, so a partial
      // range ends on a non-final chunk.
      bool last = index_ + 1 == n;
      crypto::seal_chunk(j.cipher, index_, last, buf);
      // A stopped share ends the body here, short of its length.
      if (st_->stopped.load()) return Out();
      // Recorded before index_ advances, so queued() credits this chunk at its own position.
      pending_ = Sent{job_, len, std::min<std::uint64_t>(j.size, off + len), last};
      ++index_;
      return Out(std::move(buf));
    }
    return Out();
  }

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  SharedState st_;
  ReceiverId rid_;
  std::vector<StreamJob> jobs_;
  // job_ is the current job, started_ says whether it has been opened, and index_ is its next
  // chunk.
  std::size_t job_ = 0;
  bool started_ = false;
  std::uint64_t index_ = 0;
  int fd_ = -1;
  std::optional<Sent> pending_;
};

// The sealed manifest, written and sealed a chunk at a time: the text is
// never whole in memory, however many files the share holds.
class ManifestChunkSource final : public httpd::ChunkSource {
 public:
  // The manifest text generator and the cipher are set up once, and the chunk count comes from the
  // precomputed manifest_len.
  ManifestChunkSource(SharedState st, const SessionKeys& keys)
      : st_(std::move(st)), text_(manifest_text(*st_)), cipher_(crypto::manifest_cipher(keys)),
        chunks_(wire::chunk_count(st_->manifest_len)) {}

  // Pulls text pieces into pending_ until len unsealed bytes are ready. If the generator runs out
  // first, the text is shorter than manifest_len and the stream fails.
  Result<std::optional<std::vector<std::uint8_t>>> next() override {
    using Out = std::optional<std::vector<std::uint8_t>>;
    if (index_ >= chunks_) return Out();
    const std::size_t len = static_cast<std::size_t>(wire::chunk_len(st_->manifest_len, index_));
    while (pending_.size() - used_ < len && text_.next(pending_)) {
    }
    if (pending_.size() - used_ < len) return make_error("文件清单长度不对");
    auto buf = httpd::chunk_buffer(len, len + crypto::kTagSize);
    std::memcpy(buf.data(), pending_.data() + used_, len);
    used_ += len;
    // Trims only after a full chunk has been consumed, so erases stay rare. Bytes read past this
    // chunk stay in pending_ at offset 0 for the next one.
    if (used_ >= wire::kChunkSize) {  // keep what the next chunk starts with
      pending_.erase(0, used_);
      used_ = 0;
    }
    // Only the chunk at index chunks_ − 1 is sealed as last.
    crypto::seal_chunk(cipher_, index_, index_ + 1 == chunks_, buf);
    ++index_;
    return Out(std::move(buf));
  }

 private:
  SharedState st_;
  manifest::ManifestText text_;
  crypto::ChunkCipher cipher_;
  std::uint64_t chunks_;
  std::uint64_t index_ = 0;
  std::string pending_;  // text written, from used_ on not yet sealed
  std::size_t used_ = 0;
};

Response stream_response(const SharedState& st, const ReceiverId& rid, std::vector<StreamJob> jobs) {
  // The length is taken before the jobs are moved into the source.
  auto len = stream_body_len(jobs);
  auto src = std::make_shared<ShareChunkSource>(st, rid, std::move(jobs));
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.stream = httpd::make_stream(st->run.ex, *st->run.pool, len, std::move(src));
  return r;
}

// Logs the source, counts the change, and answers 410.
Response refuse_changed_source(ShareState& st, const ServedFile& f) {
  log::warn(kLogTarget, "源文件已被修改或删除, 拒绝提供", {{"source", display_source_path(f.source)}});
  st.progress->count_source_change();
  return empty_response(410);
}

// from and to are chunk indexes. The per-file cipher is derived from the session keys, the file
// index, and the entry's size and mtime.
StreamJob job_for(const ShareState& st, const SessionKeys& keys, std::uint64_t index, std::uint64_t from,
                  std::uint64_t to) {
  const auto& e = st.entries[index];
  StreamJob j;
  j.cipher = crypto::file_cipher(keys, static_cast<std::uint32_t>(index), e.size, e.mtime);
  j.file_index = index;
  j.size = e.size;
  j.from = from;
  j.to = to;
  return j;
}

}  // namespace

// ---------------------------------------------------------------------------
// Content routes

rt::Task<Response> manifest_route(SharedState st, SessionKeys keys, ReceiverId rid) {
  const std::uint64_t len = st->manifest_len;
  // Credits at least 1 byte, so an empty manifest never adds zero.
  st->progress->add_manifest_bytes(rid, std::max<std::uint64_t>(len, 1));
  Response r;
  r.status = 200;
  // The header carries the plaintext length, while the streamed body has the sealed size.
  r.headers.emplace_back(std::string(wire::kLenHeader), std::to_string(len));
  r.stream = httpd::make_stream(st->run.ex, *st->run.pool, crypto::sealed_size(len),
                                std::make_shared<ManifestChunkSource>(st, keys));
  co_return r;
}

rt::Task<Response> file_route(SharedState st, SessionKeys keys, ReceiverId rid, std::string_view index_text,
                              std::optional<std::string_view> query) {
  auto index = wire::parse_u64(index_text);
  // An unparseable index or one past the file count gives 404.
  if (!index || *index >= file_count(*st)) co_return empty_response(404);
  const ServedFile f = served(*st, *index);
  auto n = wire::chunk_count(f.entry.size);
  // from defaults to 0 and to defaults to the chunk count. A to beyond the count is ignored, not
  // rejected: with n = 4, to = 9 stays 4. An empty range gives 416.
  auto from = wire::query_u64(query, wire::kFromParam).value_or(0);
  auto to = n;
  if (auto t = wire::query_u64(query, wire::kToParam); t && *t <= n) to = *t;
  if (from >= to) co_return empty_response(416);
  auto pool = st->run.pool;
  // The stat check runs on the blocking pool so the coroutine does not wait on disk.
  auto check = [st, i = *index] { return source_unchanged(served(*st, i)); };
  bool unchanged = co_await rt::run_blocking(*pool, std::move(check));
  if (!unchanged) co_return refuse_changed_source(*st, f);
  std::vector<StreamJob> jobs;
  jobs.push_back(job_for(*st, keys, *index, from, to));
  co_return stream_response(st, rid, std::move(jobs));
}

rt::Task<Response> bundle_route(SharedState st, SessionKeys keys, ReceiverId rid,
                                std::optional<std::string_view> query) {
  auto from = wire::query_u64(query, wire::kFromParam);
  auto to = wire::query_u64(query, wire::kToParam);
  if (!from || !to) co_return empty_response(400);
  // A bundle needs both bounds, a non-empty range within the file count, and at most
  // kMaxBundleFiles files; anything else is 400.
  if (!(*from < *to) || *to > file_count(*st) || *to - *from > kMaxBundleFiles) co_return empty_response(400);
  auto pool = st->run.pool;
  // Returns the first changed index, and that one file refuses the whole bundle.
  auto check = [st, a = *from, b = *to]() -> std::optional<std::uint64_t> {
    for (auto i = a; i < b; ++i)
      if (!source_unchanged(served(*st, i))) return i;
    return std::nullopt;
  };
  auto changed = co_await rt::run_blocking(*pool, std::move(check));
  if (changed) co_return refuse_changed_source(*st, served(*st, *changed));
  std::vector<StreamJob> jobs;
  // Every file in a bundle is sent whole, from chunk 0 to its chunk count.
  for (auto i = *from; i < *to; ++i) jobs.push_back(job_for(*st, keys, i, 0, wire::chunk_count(st->entries[i].size)));
  co_return stream_response(st, rid, std::move(jobs));
}

rt::Task<Response> plan_route(SharedState st, httpd::Request& req, ReceiverId rid) {
  // The body is capped at kPlanBodyLimit. A parsed plan's need list is stored for the receiver,
  // and the route answers 204.
  auto body = co_await req.read_body(kPlanBodyLimit);
  if (!body) co_return empty_response(400);
  auto plan = wire::parse_plan(*body);
  if (!plan.ok()) co_return empty_response(400);
  st->progress->set_receiver_plan(rid, plan->need);
  co_return empty_response(204);
}

Response done_route(ShareState& st, ReceiverId rid, const IpAddr& ip) {
  // Marks the receiver done, then releases the pairing codes and answers 204.
  st.progress->mark_receiver_done(rid);
  log::info(kLogTarget, "接收方已收齐, 释放长短配对码", {{"ip", ip_text(ip)}});
  release_codes(st);
  return empty_response(204);
}

}  // namespace brimlock::serve
