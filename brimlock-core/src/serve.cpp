/*
 * Serves one prepared share over HTTP to a single receiver, from a LAN listener and a loopback
 * listener used by a tunnel program, with every request routed through handle_request against one
 * shared ShareState. start_share builds that state, binds the LAN port, and starts an idle watch
 * and a multicast responder; the loopback server finds the current state through a ShareSlot. A
 * receiver gets in either by a short-code PAKE under the pair prefix or by a handshake with the
 * long-code keys, and both end in a session whose token must come with later requests.
 * Authenticated requests fetch the sealed manifest, file ranges or bundles, report a plan, and
 * finally report done, which releases the codes.
 */
#include "serve_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>

#include "brimlock/utf8.hpp"
#include "brimlock/files.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/host.hpp"
#include "brimlock/json.hpp"
#include "brimlock/log.hpp"
#include "brimlock/mcast.hpp"
#include "brimlock/random.hpp"


namespace brimlock::serve {

using httpd::Response;

namespace {

std::string ip_text(const IpAddr& ip) { return ip.to_string(); }

void send_notice(ShareState& st, ShareNotice n) {
  st.notice_tx.try_send(std::move(n));  // a gone send session is ignored
}

// All timing here reads this one clock from the share's runtime: idle expiry, failure windows,
// session age and the life of pending PAKE exchanges.
rt::TimePoint now(const ShareState& st) { return st.run.clock->now(); }

}  // namespace

// ---------------------------------------------------------------------------
// Response forms

Response empty_response(unsigned status) { return Response::empty(status); }

Response json_response(unsigned status, std::string json) {
  Response r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json; charset=utf-8");
  r.body = std::move(json);
  return r;
}

Response bytes_response(std::string bytes) {
  Response r;
  r.status = 200;
  r.body = std::move(bytes);
  return r;
}

// ---------------------------------------------------------------------------
// Text helpers

std::optional<std::vector<std::uint8_t>> decode_hex_header(std::optional<std::string_view> header) {
  // A missing header gives nullopt; otherwise the result is whatever hex::decode makes of the
  // text.
  if (!header) return std::nullopt;
  return hex::decode(*header);
}

// ---------------------------------------------------------------------------
// Share life cycle

std::uint64_t idle_secs_from(const char* env_value) {
  // Missing, non-UTF-8, unparsable or zero values all fall back to kDefaultIdleSecs; e.g. "0"
  // gives the default and "300" gives 300.
  if (!env_value) return kDefaultIdleSecs;
  std::string_view v(env_value);
  if (!utf8::valid(v)) return kDefaultIdleSecs;
  auto n = wire::parse_u64(v);
  if (!n || *n == 0) return kDefaultIdleSecs;
  return *n;
}

std::uint64_t idle_secs() { return idle_secs_from(std::getenv("BRIMLOCK_IDLE_SECS")); }

std::pair<std::string, ShareKeys> share_route_prefix(const ShareKeys& keys) {
  // The route prefix comes from share_id only; the keys are returned beside it so that callers
  // store both together.
  return {wire::share_prefix(keys.share_id), keys};
}

std::pair<std::string, ShareKeys> share_prefix(const ShareState& st) {
  // Prefix and keys are read under one shared lock, so a concurrent refresh_long_code, which
  // writes both under the exclusive lock, is never seen half applied.
  std::shared_lock lock(st.keys_mu);
  return {st.prefix, st.keys};
}

// Records activity for idle_watch; the clock is read before the lock is taken.
void touch_share(ShareState& st) {
  auto t = now(st);
  std::lock_guard lock(st.activity_mu);
  st.last_activity = t;
}

void release_codes(ShareState& st) {
  // exchange lets the release happen once, even when several done requests race. Clearing sessions
  // makes every issued token fail, clearing known receivers drops the reconnect secrets, and
  // resetting the pair turns the short code off.
  if (st.released.exchange(true)) return;
  {
    std::lock_guard lock(st.sessions_mu);
    st.sessions.clear();
  }
  {
    std::lock_guard lock(st.known_mu);
    st.known.clear();
  }
  {
    std::lock_guard lock(st.pair_mu);
    st.pair = PairIdle{};
  }
  st.progress->mark_released();
  send_notice(st, Released{});
}

namespace {

ShareKeys fresh_keys() {
  // Each start and each long-code refresh draws a fresh random 16-byte seed, from which every
  // share key is derived.
  Secret<16> seed;
  random_bytes(seed.span());
  return crypto::derive_share_keys(seed);
}

std::optional<rt::TaskHandle<void>> start_responder(const ShareRuntime& run, const ShareKeys& keys,
                                                    std::uint16_t port) {
  return mcast::start_mcast_responder(run.ex, keys, port);
}

rt::Task<void> idle_watch(std::shared_ptr<ShareState> st) {
  // Polls every kIdleTick, so expiry lands up to one tick after the limit. The coroutine keeps the
  // state alive until it ends or stop() aborts it. Once the share is marked expired,
  // handle_request refuses every request.
  for (;;) {
    rt::TimePoint last;
    {
      std::lock_guard lock(st->activity_mu);
      last = st->last_activity;
    }
    auto idle = now(*st) - last;
    if (idle >= st->idle_limit) {
      auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(idle).count();
      log::info(kLogTarget, "分享闲置过期", {{"idle", format("{}s", secs)}});
      st->progress->mark_expired();
      co_return;
    }
    auto clock = st->run.clock;
    co_await clock->sleep_for(kIdleTick);
  }
}

// Every refusal without a valid token is a 404; it also ends the connection,
// so a peer can't keep a slot with requests that are refused.
Response closing_refusal(Response r) {
  if (r.status == 404) r.close = true;
  return r;
}

// The handler holds only a weak pointer, so the listener never keeps the share alive; once the
// state is gone every request is refused.
httpd::Handler lan_handler(std::weak_ptr<ShareState> weak) {
  return [weak](httpd::Request& req) -> rt::Task<Response> {
    auto st = weak.lock();
    if (!st) co_return closing_refusal(empty_response(404));
    auto r = co_await handle_request(st, req);
    co_return closing_refusal(std::move(r));
  };
}

}  // namespace

Result<ShareHandle> start_share(ShareRuntime run, std::shared_ptr<ShareSlot> slot, const manifest::Manifest& m,
                                std::vector<ShareSource> sources, upload::SharedUpload progress,
                                rt::Duration idle_limit) {
  // Sources pair with manifest files by position, so the counts must match before anything starts.
  if (sources.size() != m.files.size()) return make_error("分享的源文件数与清单不符");
  // Binding first means a failed bind leaves nothing running and no progress reset.
  auto acc = httpd::bind_any(run.ex, run.ipv6);
  if (!acc.ok()) return std::move(acc).error().context("绑定局域网端口失败");

  auto keys = fresh_keys();
  progress->reset(m.total);
  progress->set_file_count(m.files.size());
  auto [tx, rx] = rt::unbounded_channel<ShareNotice>(run.ex);

  auto st = std::make_shared<ShareState>();
  st->run = run;
  auto [prefix, k] = share_route_prefix(keys);
  st->prefix = prefix;
  st->keys = keys;
  st->manifest_json = manifest::manifest_to_json(m);
  st->files.reserve(m.files.size());
  // Each source is moved in beside the manifest entry of the same index; that entry's size and
  // mtime later decide whether the source has changed.
  for (std::size_t i = 0; i < m.files.size(); ++i) st->files.push_back(ServedFile{std::move(sources[i]), m.files[i]});
  st->idle_limit = idle_limit;
  st->progress = progress;
  st->notice_tx = tx;
  st->pair = PairIdle{};
  st->last_activity = run.clock->now();

  ShareHandle h;
  httpd::ServerOptions opts;
  opts.limits = run.limits;
  // One LAN address holds at most half the slots: a receiver needs at most
  // 16 workers and a few requests beside them. (The loopback listener has
  // one peer, the tunnel program, and no such bound.)
  if (opts.limits.max_per_address == 0) opts.limits.max_per_address = std::max<std::size_t>(1, opts.limits.max_connections / 2);
  opts.tunnel = false;
  // The LAN port is read back from the bound listener, and the responder is started with it, so
  // the responder must come after serve.
  h.accept_ = httpd::serve(run.ex, std::move(acc).value(), lan_handler(st), opts);
  h.lan_port_ = h.accept_->port();
  h.idle_watch_ = rt::ScopedTask<void>(rt::spawn(run.ex, idle_watch(st)));
  h.responder_ = start_responder(run, keys, h.lan_port_);
  // Putting the state in the slot lets the loopback listener route tunnel requests to this share.
  if (slot) {
    std::unique_lock lock(slot->mu);
    slot->state = st;
  }
  h.state_ = st;
  h.keys_ = keys;
  h.slot_ = slot;
  h.notices_ = std::move(rx);
  log::info(kLogTarget, "分享已开始", {{"lan_port", std::to_string(h.lan_port_)}, {"files", std::to_string(m.files.size())}});
  return h;
}

ShareKeys refresh_long_code(ShareHandle& h) {
  // New keys bring a new route prefix. Prefix and keys change together under the exclusive lock,
  // and after that, paths under the old prefix get 404. Sessions already open are left in place.
  auto keys = fresh_keys();
  auto [prefix, k] = share_route_prefix(keys);
  {
    std::unique_lock lock(h.state_->keys_mu);
    h.state_->prefix = prefix;
    h.state_->keys = keys;
  }
  h.keys_ = keys;
  // The responder was started with the old keys, so it is aborted and started again with the new
  // ones on the same LAN port.
  if (h.responder_) h.responder_->abort();
  h.responder_ = start_responder(h.state_->run, keys, h.lan_port_);
  log::info(kLogTarget, "长码已刷新");
  return keys;
}

void arm_short_code(ShareHandle& h, const Id16& pair_id, std::string code) {
  // Arming replaces any pair state, burned or active, and starts with kAttempts tries and no
  // pending exchanges.
  PairActive a;
  a.code = std::move(code);
  a.pair_id = pair_id;
  a.attempts_left = kAttempts;
  std::lock_guard lock(h.state()->pair_mu);
  h.state()->pair = std::move(a);
}

void ShareHandle::stop() {
  // A handle with no state, such as one moved from, has nothing to stop; state_ itself is kept, so
  // a second call finds no listener or responder left.
  if (!state_) return;
  // Setting stopped makes new requests 404 and makes an in-flight stream end at its next chunk,
  // short of its declared length.
  state_->stopped = true;
  if (slot_) {
    std::unique_lock lock(slot_->mu);
    // The slot is cleared only if it still holds this share, since a later share may already have
    // put its own state there.
    if (slot_->state == state_) slot_->state.reset();
  }
  if (accept_) accept_->stop();
  if (responder_) responder_->abort();
  responder_.reset();
  idle_watch_.abort();
  accept_.reset();
}

ShareHandle::~ShareHandle() { stop(); }

ShareHandle& ShareHandle::operator=(ShareHandle&& o) noexcept {
  if (this != &o) {
    // The share this handle already runs is stopped before another is taken over.
    stop();
    accept_ = std::move(o.accept_);
    idle_watch_ = std::move(o.idle_watch_);
    state_ = std::move(o.state_);
    keys_ = o.keys_;
    slot_ = std::move(o.slot_);
    responder_ = std::move(o.responder_);
    // A moved-from optional still holds a value; resetting it leaves the source handle with no
    // responder.
    o.responder_.reset();
    notices_ = std::move(o.notices_);
    lan_port_ = o.lan_port_;
  }
  return *this;
}

// The loopback listener is not tied to one share: each request looks up whichever state the slot
// holds at that moment.
Result<LocalServer> bind_local_server(ShareRuntime run) {
  auto acc = httpd::bind_loopback(run.ex);
  if (!acc.ok()) return std::move(acc).error().context("绑定本机端口失败");
  LocalServer ls;
  ls.slot = std::make_shared<ShareSlot>();
  std::weak_ptr<ShareSlot> weak = ls.slot;
  // The state pointer is copied under the slot's shared lock and then used without it, so a
  // request already started keeps the state it found.
  httpd::Handler h = [weak](httpd::Request& req) -> rt::Task<Response> {
    SharedState st;
    if (auto slot = weak.lock()) {
      std::shared_lock lock(slot->mu);
      st = slot->state;
    }
    if (!st) co_return closing_refusal(empty_response(404));
    auto r = co_await handle_request(st, req);
    co_return closing_refusal(std::move(r));
  };
  httpd::ServerOptions opts;
  opts.limits = run.limits;
  // tunnel marks requests from this listener, so effective_peer reads the peer from a header and
  // kind_for reports a tunnel route.
  opts.tunnel = true;
  ls.accept = httpd::serve(run.ex, std::move(acc).value(), h, opts);
  ls.port = ls.accept->port();
  return ls;
}

// ---------------------------------------------------------------------------
// Admission

std::pair<Admission, ActiveReceiver> admit_receiver(ShareState& st, const ReceiverId& id, const std::string& host,
                                                    const IpAddr& ip) {
  // Only one receiver may be active per share. The first to pass is recorded. The same receiver id
  // is admitted again with its newest address, and its new host name unless that is unknown. Any
  // other id gets busy along with the current owner.
  std::lock_guard lock(st.active_mu);
  if (!st.active) {
    st.active = ActiveReceiver{host, id, ip};
    st.receiver_admitted = true;
    st.progress->set_active_receiver(host, ip);
    return {Admission::admitted, *st.active};
  }
  if (st.active->receiver_id == id) {
    st.active->ip = ip;
    if (host != wire::kUnknownDevice) st.active->host_name = host;
    st.progress->set_active_receiver(st.active->host_name, ip);
    return {Admission::admitted, *st.active};
  }
  return {Admission::busy, *st.active};
}

Response busy_response(const ActiveReceiver& a) {
  return json_response(409, wire::busy_payload_json(wire::BusyPayload{a.host_name, ip_text(a.ip)}));
}

void note_handshake_failure(ShareState& st, const IpAddr& ip) {
  auto t = now(st);
  std::lock_guard lock(st.fail_mu);
  // A new address starts at count 0 with its window at now, so its first failure counts as 1.
  // Within kFailWindow of the window's start each failure adds one; after that, the window
  // restarts at now with count 1.
  auto [it, fresh] = st.failures.try_emplace(ip, FailWindow{0, t});
  auto& w = it->second;
  if (t - w.start < kFailWindow) {
    ++w.count;
  } else {
    w.start = t;
    w.count = 1;
  }
}

bool peer_blocked(ShareState& st, const IpAddr& ip) {
  auto t = now(st);
  std::lock_guard lock(st.fail_mu);
  auto it = st.failures.find(ip);
  if (it == st.failures.end()) return false;
  // An address is blocked only while kBlockFailures or more failures sit in a window that is still
  // open. When the window lapses the address is let in again, and its next failure starts a new
  // window.
  return it->second.count >= kBlockFailures && t - it->second.start < kFailWindow;
}

// ---------------------------------------------------------------------------
// Sessions and tokens

bool open_session(ShareState& st, const SessionKeys& keys, const ReceiverId& receiver_id) {
  auto t = now(st);
  std::lock_guard lock(st.sessions_mu);
  // When the table is full, sessions idle for kSessionIdle or longer are dropped first; if that
  // frees nothing the caller answers 503. A repeated session id replaces its older entry.
  if (st.sessions.size() >= kMaxSessions) {
    std::erase_if(st.sessions, [&](const auto& kv) { return t - kv.second.last_use >= kSessionIdle; });
    if (st.sessions.size() >= kMaxSessions) return false;
  }
  st.sessions.insert_or_assign(keys.session_id, Session{keys, crypto::request_token(keys), receiver_id, t});
  return true;
}

std::optional<std::pair<SessionKeys, ReceiverId>> authenticate_request(
    ShareState& st, std::optional<std::string_view> authorization) {
  // Any failed step gives nullopt, which the caller turns into a 404 without saying which step
  // failed.
  if (!authorization || !wire::header_text_ok(*authorization)) return std::nullopt;
  auto parsed = crypto::parse_request_token(*authorization);
  if (!parsed) return std::nullopt;
  auto t = now(st);
  std::lock_guard lock(st.sessions_mu);
  auto it = st.sessions.find(parsed->session_id);
  if (it == st.sessions.end()) return std::nullopt;
  std::uint8_t diff = 0;
  // All 32 bytes are compared whatever the first difference, so the time taken does not depend on
  // where the tokens differ.
  for (std::size_t i = 0; i < 32; ++i) diff |= it->second.token[i] ^ parsed->token[i];
  if (diff != 0) return std::nullopt;
  // Each use refreshes last_use, which keeps the session from being evicted by open_session.
  it->second.last_use = t;
  return std::pair<SessionKeys, ReceiverId>{it->second.keys, it->second.receiver_id};
}

// ---------------------------------------------------------------------------
// Sources and streaming

std::string display_source_path(const ShareSource& s) {
  if (auto p = std::get_if<std::filesystem::path>(&s)) return p->string();
  return std::get<SourceOpener>(s).label;
}

// A path source is stat'ed with links followed and must still have the indexed size and
// modification time; a failed stat, as for a deleted file, counts as changed. An opener's length
// must match, and its stamp must match too unless the entry's mtime is 0.
bool source_unchanged(const ServedFile& f) {
  if (auto p = std::get_if<std::filesystem::path>(&f.source)) {
    struct stat st {};
    if (::stat(p->c_str(), &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_size) == f.entry.size && files::mtime_nanos(st) == f.entry.mtime;
  }
  auto& o = std::get<SourceOpener>(f.source);
  if (o.len != f.entry.size) return false;
  return f.entry.mtime == 0 || o.stamp == f.entry.mtime;
}

// The returned descriptor belongs to the caller, which must close it.
Result<int> open_source(const ShareSource& s) {
  if (auto p = std::get_if<std::filesystem::path>(&s)) {
    int fd = ::open(p->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(format("打开文件失败: {}", p->string()), errno);
    // Chunks are read front to back: a larger read-ahead keeps the disk ahead of the cipher.
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
  }
  auto& o = std::get<SourceOpener>(s);
  if (!o.open) return make_error("打开文件失败: {}", o.label);
  return o.open();
}

// Counts the plaintext plus one tag per chunk for each job's range, with `to` clamped to the chunk
// count and empty ranges adding nothing. E.g. with chunk size C, a 2.5C file (3 chunks) and range
// [1,3) give 2 tags plus min(2.5C, 3C) − C = 1.5C bytes.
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
  ~ShareChunkSource() override { close_fd(); }

  // A failed step is logged and its descriptor closed at once; the error itself goes back to the
  // stream.
  Result<std::optional<std::vector<std::uint8_t>>> next() override {
    auto r = step();
    if (!r.ok()) {
      log::warn(kLogTarget, "读取源文件失败", {{"e", r.error().message()}});
      close_fd();
    }
    return r;
  }

  // Called once the chunk from the last next() has been queued; only then are its bytes counted,
  // its file progress noted and the share marked active. A chunk dropped for a stopped share never
  // sets pending_, so it is never counted.
  void queued() override {
    if (!pending_) return;
    auto p = *pending_;
    pending_.reset();
    auto& job = jobs_[p.job];
    st_->progress->add_sent_bytes(rid_, p.len);
    st_->progress->note_chunk_progress(job.file_index, job.name, p.position, job.size, p.last);
    touch_share(*st_);
  }

 private:
  // Progress for one handed-over chunk: its job, its plaintext length, the file offset at its end,
  // and whether it is the file's final chunk.
  struct Sent {
    std::size_t job;
    std::uint64_t len;
    std::uint64_t position;
    bool last;
  };

  Result<std::optional<std::vector<std::uint8_t>>> step() {
    using Out = std::optional<std::vector<std::uint8_t>>;
    while (job_ < jobs_.size()) {
      auto& j = jobs_[job_];
      auto n = wire::chunk_count(j.size);
      // A job's source is opened when the job starts, and only if its range holds any chunks.
      if (!started_) {
        started_ = true;
        index_ = j.from;
        if (index_ < j.to) {
          BRIMLOCK_TRY(fd_, open_source(j.source));
        }
      }
      // When a range is finished the descriptor is closed before moving on, so at most one source
      // is open at a time.
      if (index_ >= j.to) {
        close_fd();
        ++job_;
        started_ = false;
        continue;
      }
      std::uint64_t off = index_ * wire::kChunkSize;
      // Chunk i starts at byte i*kChunkSize and is clipped to the file; a chunk starting at or
      // past the end has length 0. E.g. for a 2.5C file, chunk 2 reads 0.5C.
      std::size_t len = off >= j.size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(wire::kChunkSize, j.size - off));
      // The buffer holds the plaintext and has room for the tag that sealing adds.
      auto buf = httpd::chunk_buffer(len, len + crypto::kTagSize);
      std::size_t got = 0;
      // pread with an explicit offset leaves the file position alone. EINTR is retried, and
      // reaching end of file early means the file has shrunk below its manifest size.
      while (got < len) {
        auto r = ::pread(fd_, buf.data() + got, len - got, static_cast<off_t>(off + got));
        if (r < 0) {
          if (errno == EINTR) continue;
          return system_error(format("读取文件失败: {}", display_source_path(j.source)), errno);
        }
        if (r == 0) return make_error("读取文件失败: {}: 文件比清单记录的短", display_source_path(j.source));
        got += static_cast<std::size_t>(r);
      }
      // Only the file's true final chunk is sealed as last, so a range that ends earlier never
      // marks it.
      bool last = index_ + 1 == n;
      crypto::seal_chunk(j.cipher, index_, last, buf);
      // A stopped share ends the body here, short of its length.
      if (st_->stopped.load()) return Out();
      pending_ = Sent{job_, len, std::min<std::uint64_t>(j.size, off + len), last};
      ++index_;
      return Out(std::move(buf));
    }
    // An empty result ends the body.
    return Out();
  }

  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  SharedState st_;
  ReceiverId rid_;
  std::vector<StreamJob> jobs_;
  // Index into jobs_ of the job being streamed.
  std::size_t job_ = 0;
  // Whether the current job's start index and descriptor are set up yet.
  bool started_ = false;
  // Next chunk number within the current job.
  std::uint64_t index_ = 0;
  int fd_ = -1;
  std::optional<Sent> pending_;
};

Response stream_response(const SharedState& st, const ReceiverId& rid, std::vector<StreamJob> jobs) {
  // The body length is worked out from the ranges first, so the response can declare it before any
  // chunk is read.
  auto len = stream_body_len(jobs);
  auto src = std::make_shared<ShareChunkSource>(st, rid, std::move(jobs));
  Response r;
  r.status = 200;
  r.headers.emplace_back("content-type", "application/octet-stream");
  r.stream = httpd::make_stream(st->run.ex, *st->run.pool, len, std::move(src));
  return r;
}

Response refuse_changed_source(ShareState& st, const ServedFile& f) {
  log::warn(kLogTarget, "源文件已被修改或删除, 拒绝提供", {{"source", display_source_path(f.source)}});
  st.progress->count_source_change();
  // 410 tells the receiver that this file can no longer be served as listed.
  return empty_response(410);
}

StreamJob job_for(const ShareState& st, const SessionKeys& keys, std::uint64_t index, std::uint64_t from,
                  std::uint64_t to) {
  auto& f = st.files[index];
  StreamJob j;
  j.name = f.entry.name;
  j.source = f.source;
  // Each file's cipher takes the session keys together with the file's manifest index, size and
  // mtime.
  j.cipher = crypto::file_cipher(keys, static_cast<std::uint32_t>(index), f.entry.size, f.entry.mtime);
  j.file_index = index;
  j.size = f.entry.size;
  j.from = from;
  j.to = to;
  return j;
}

}  // namespace

// Seals the manifest JSON chunk by chunk, the same way as files, with the final chunk flagged; the
// output is the JSON length plus one tag per chunk.
std::string seal_manifest(const std::string& json, const SessionKeys& keys) {
  auto cipher = crypto::manifest_cipher(keys);
  auto n = wire::chunk_count(json.size());
  std::string out;
  out.reserve(json.size() + n * crypto::kTagSize);
  std::vector<std::uint8_t> buf;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto off = i * wire::kChunkSize;
    auto len = wire::chunk_len(json.size(), i);
    // buf is reused across chunks; each pass copies one chunk's slice of the JSON and seals it in
    // place.
    buf.assign(json.begin() + static_cast<std::ptrdiff_t>(off), json.begin() + static_cast<std::ptrdiff_t>(off + len));
    crypto::seal_chunk(cipher, i, i + 1 == n, buf);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Router

namespace {

// Tunnel requests arrive from loopback, so the real address is taken from the tunnel peer header
// when it parses; otherwise, and for LAN requests, the socket peer is used.
IpAddr effective_peer(const httpd::Request& req) {
  if (req.tunnel()) {
    if (auto h = req.header(wire::kTunnelPeerHeader); h && wire::header_text_ok(*h)) {
      boost::system::error_code ec;
      auto a = boost::asio::ip::make_address(std::string(*h), ec);
      if (!ec) return httpd::unmap(a);
    }
  }
  return req.peer();
}

net::RouteKind kind_for(const httpd::Request& req, const IpAddr& ip) {
  return req.tunnel() ? net::RouteKind::tunnel : net::classify_route(ip);
}

ReceiverId receiver_id_of(const httpd::Request& req) {
  auto raw = decode_hex_header(req.header(wire::kReceiverHeader));
  ReceiverId id{};
  // A missing or malformed receiver id is replaced by a random one, so such a request looks like a
  // new receiver.
  if (raw && raw->size() == 16) {
    std::copy(raw->begin(), raw->end(), id.begin());
  } else {
    random_bytes(id);
  }
  return id;
}

std::string bytes_text(std::span<const std::uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string kind_text(net::RouteKind k) { return std::to_string(static_cast<unsigned>(k)); }

// Burns the code; the caller holds the pair lock.
void burn(ShareState& st, const Id16& pair_id) {
  // The burned state keeps the pair id, so later requests for it get 410 and not 404.
  st.pair = PairBurned{pair_id};
  send_notice(st, Burned{});
}

Response ping(ShareState& st, const Id16& pair_id) {
  std::lock_guard lock(st.pair_mu);
  if (auto b = std::get_if<PairBurned>(&st.pair); b && b->pair_id == pair_id) return empty_response(410);
  if (auto a = std::get_if<PairActive>(&st.pair); a && a->pair_id == pair_id) return empty_response(204);
  return empty_response(404);
}

// 410 when burned with this id, 404 otherwise; the caller holds the pair lock.
Response not_active(ShareState& st, const Id16& pair_id) {
  if (auto b = std::get_if<PairBurned>(&st.pair); b && b->pair_id == pair_id) return empty_response(410);
  return empty_response(404);
}

rt::Task<Response> pake_start(SharedState st, httpd::Request& req, Id16 pair_id, IpAddr ip) {
  auto rid = receiver_id_of(req);
  auto host = wire::peer_host_name(req.header(wire::kHostHeader));
  // The body is read before the pair lock is taken; nothing after the lock awaits, so the lock is
  // never held across a suspension.
  auto body = co_await req.read_body(kPakeBodyLimit);
  if (!body) co_return empty_response(400);

  std::lock_guard lock(st->pair_mu);
  auto* a = std::get_if<PairActive>(&st->pair);
  if (!a || a->pair_id != pair_id) co_return not_active(*st, pair_id);
  auto t = now(*st);
  // Pending exchanges older than kPendingLife are dropped first.
  std::erase_if(a->pending, [&](const auto& kv) { return t - kv.second.started >= kPendingLife; });
  if (a->attempts_left == 0) {
    burn(*st, pair_id);
    co_return empty_response(410);
  }
  // Every start spends an attempt, valid or not. E.g. with 1 left the count drops to 0: a bad
  // message then burns the code at once, while a good one leaves a single pending finish.
  --a->attempts_left;
  auto started = pake::cpace_server_start(pair_id, a->code, crypto::as_bytes(*body), rid, host);
  if (!started.ok()) {
    log::info(kLogTarget, "PAKE start 消息无效",
              {{"ip", ip_text(ip)}, {"e", pake::pake_error_text(started.error())}});
    if (a->attempts_left == 0) {
      burn(*st, pair_id);
      co_return empty_response(410);
    }
    co_return empty_response(400);
  }
  auto& [server, reply] = started.value();
  // At kMaxPending the oldest pending exchange is evicted to make room.
  if (a->pending.size() >= kMaxPending) {
    auto oldest = a->pending.begin();
    for (auto it = a->pending.begin(); it != a->pending.end(); ++it)
      if (it->second.started < oldest->second.started) oldest = it;
    a->pending.erase(oldest);
  }
  // The first 16 bytes of the reply key the pending exchange, and a finish request must begin with
  // the same 16 bytes to find it.
  Id16 nonce{};
  std::copy_n(reply.begin(), 16, nonce.begin());
  a->pending.insert_or_assign(nonce, PendingPake{std::move(server), t});
  co_return bytes_response(bytes_text(reply));
}

void remember_receiver(ShareState& st, const ReceiverId& rid, const ShareKeys& secret) {
  std::lock_guard lock(st.known_mu);
  // One entry per receiver id: a new pairing replaces the old reconnect secret.
  std::erase_if(st.known, [&](const KnownReceiver& k) { return k.receiver_id == rid; });
  st.known.push_back(KnownReceiver{rid, secret});
}

rt::Task<Response> pake_finish(SharedState st, httpd::Request& req, Id16 pair_id, IpAddr ip) {
  auto body = co_await req.read_body(kPakeBodyLimit);
  if (!body || body->size() != pake::kFinishRequestSize) co_return empty_response(400);
  auto bytes = crypto::as_bytes(*body);

  std::lock_guard lock(st->pair_mu);
  auto* a = std::get_if<PairActive>(&st->pair);
  if (!a || a->pair_id != pair_id) co_return not_active(*st, pair_id);
  Id16 nonce{};
  std::copy_n(bytes.begin(), 16, nonce.begin());
  auto it = a->pending.find(nonce);
  if (it == a->pending.end()) co_return empty_response(404);  // the attempt is not given back
  // The pending exchange is removed before the check, so each start allows exactly one finish.
  auto pending = std::move(it->second);
  a->pending.erase(it);

  auto verdict = pake::cpace_server_check(pending.server, bytes);
  if (verdict != pake::Verdict::RightCode) {
    // The attempt was already spent at start, so remaining is what is left; at 0 the code burns
    // and the 403 tells the receiver 0.
    auto remaining = a->attempts_left;
    log::info(kLogTarget, "短码口令校验失败",
              {{"ip", ip_text(ip)},
               {"e", std::string(pake::verdict_name(verdict))},
               {"remaining", std::to_string(remaining)}});
    if (remaining > 0) {
      send_notice(*st, WrongCode{remaining});
    } else {
      burn(*st, pair_id);
    }
    co_return json_response(403, wire::rem_json(wire::Rem{remaining}));
  }

  auto rid = pending.server.receiver_id();
  auto host = pending.server.host_name();
  auto [admission, owner] = admit_receiver(*st, rid, host, ip);
  if (admission == Admission::busy) {
    // The code was right, so the attempt spent at start is given back, capped at kAttempts.
    a->attempts_left = static_cast<std::uint8_t>(std::min<int>(a->attempts_left + 1, kAttempts));
    log::info(kLogTarget, "短码正确但正在被使用",
              {{"ip", ip_text(ip)}, {"hostname", host}, {"owner_host", owner.host_name}, {"owner_ip", ip_text(owner.ip)}});
    send_notice(*st, Busy{owner.host_name, owner.ip});
    co_return busy_response(owner);
  }
  // Success restores the full count, and the pair stays active rather than burned.
  a->attempts_left = kAttempts;
  Id16 share_id;
  {
    std::shared_lock klock(st->keys_mu);
    share_id = st->keys.share_id;
  }
  auto [outcome, reply] = pake::cpace_server_finish(std::move(pending.server), share_id);
  if (!open_session(*st, outcome.session, rid)) co_return empty_response(503);
  // The reconnect secret lets this receiver hand-shake later through session_route without the
  // short code.
  remember_receiver(*st, rid, outcome.reconnect);
  auto kind = kind_for(req, ip);
  st->progress->register_receiver(rid, ip, kind);
  touch_share(*st);
  log::info(kLogTarget, "接收方通过短码 PAKE 握手成功",
            {{"ip", ip_text(ip)}, {"hostname", host}, {"kind", kind_text(kind)}});
  co_return bytes_response(bytes_text(reply));
}

rt::Task<Response> session_route(SharedState st, httpd::Request& req, ShareKeys keys, IpAddr ip) {
  auto rid = receiver_id_of(req);
  auto host = wire::peer_host_name(req.header(wire::kHostHeader));
  auto body = co_await req.read_body(kSessionBodyLimit);
  if (!body) co_return empty_response(400);
  auto bytes = crypto::as_bytes(*body);

  // The handshake is tried with the current share keys first, then with the reconnect secret
  // stored for the receiver id named in the header.
  auto hs = crypto::handshake_server(keys, bytes);
  if (!hs.ok()) {
    std::optional<ShareKeys> secret;
    {
      std::lock_guard lock(st->known_mu);
      for (auto& k : st->known)
        if (k.receiver_id == rid) secret = k.secret;
    }
    if (secret) hs = crypto::handshake_server(*secret, bytes);
  }
  if (!hs.ok()) {
    log::info(kLogTarget, "握手被拒", {{"ip", ip_text(ip)}, {"e", crypto::handshake_error_text(hs.error())}});
    // Each rejected handshake counts toward blocking this address in peer_blocked.
    note_handshake_failure(*st, ip);
    co_return empty_response(404);
  }
  auto [admission, owner] = admit_receiver(*st, rid, host, ip);
  if (admission == Admission::busy) {
    log::info(kLogTarget, "长码正确但正在被使用",
              {{"ip", ip_text(ip)}, {"hostname", host}, {"owner_host", owner.host_name}, {"owner_ip", ip_text(owner.ip)}});
    send_notice(*st, Busy{owner.host_name, owner.ip});
    co_return busy_response(owner);
  }
  if (!open_session(*st, hs->keys, rid)) co_return empty_response(503);
  auto kind = kind_for(req, ip);
  st->progress->register_receiver(rid, ip, kind);
  log::info(kLogTarget, "接收方握手成功", {{"ip", ip_text(ip)}, {"hostname", host}, {"kind", kind_text(kind)}});
  co_return bytes_response(bytes_text(hs->body));
}

rt::Task<Response> manifest_route(SharedState st, SessionKeys keys, ReceiverId rid) {
  auto pool = st->run.pool;
  auto job = [st, keys] { return seal_manifest(st->manifest_json, keys); };
  auto sealed = co_await rt::run_blocking(*pool, std::move(job));
  // The length header carries the plaintext JSON length; progress counts at least 1 byte, so an
  // empty manifest still registers.
  auto len = st->manifest_json.size();
  st->progress->add_manifest_bytes(rid, std::max<std::uint64_t>(len, 1));
  auto r = bytes_response(std::move(sealed));
  r.headers.emplace_back(std::string(wire::kLenHeader), std::to_string(len));
  co_return r;
}

rt::Task<Response> file_route(SharedState st, SessionKeys keys, ReceiverId rid, std::string_view index_text,
                              std::optional<std::string_view> query) {
  auto index = wire::parse_u64(index_text);
  if (!index || *index >= st->files.size()) co_return empty_response(404);
  auto& f = st->files[*index];
  auto n = wire::chunk_count(f.entry.size);
  // from defaults to 0 and to defaults to the chunk count, and a to beyond the count is ignored.
  // E.g. with 4 chunks, ?from=2&to=9 streams chunks 2 and 3, while ?from=4 gives 416.
  auto from = wire::query_u64(query, wire::kFromParam).value_or(0);
  auto to = n;
  if (auto t = wire::query_u64(query, wire::kToParam); t && *t <= n) to = *t;
  if (from >= to) co_return empty_response(416);
  auto pool = st->run.pool;
  // The stat runs on the blocking pool, and a changed source gets 410 instead of a stream.
  auto check = [st, i = *index] { return source_unchanged(st->files[i]); };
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
  // Both bounds are required and must give a non-empty range of manifest indexes at most
  // kMaxBundleFiles wide; e.g. from=3&to=3 gives 400.
  if (!(*from < *to) || *to > st->files.size() || *to - *from > kMaxBundleFiles) co_return empty_response(400);
  auto pool = st->run.pool;
  auto check = [st, a = *from, b = *to]() -> std::optional<std::uint64_t> {
    // The first changed file refuses the whole bundle.
    for (auto i = a; i < b; ++i)
      if (!source_unchanged(st->files[i])) return i;
    return std::nullopt;
  };
  auto changed = co_await rt::run_blocking(*pool, std::move(check));
  if (changed) co_return refuse_changed_source(*st, st->files[*changed]);
  std::vector<StreamJob> jobs;
  // Each bundled file is streamed whole, in index order, in one body.
  for (auto i = *from; i < *to; ++i) jobs.push_back(job_for(*st, keys, i, 0, wire::chunk_count(st->files[i].entry.size)));
  co_return stream_response(st, rid, std::move(jobs));
}

rt::Task<Response> plan_route(SharedState st, httpd::Request& req, ReceiverId rid) {
  auto body = co_await req.read_body(kPlanBodyLimit);
  if (!body) co_return empty_response(400);
  auto plan = wire::parse_plan(*body);
  if (!plan.ok()) co_return empty_response(400);
  st->progress->set_receiver_plan(rid, plan->need);
  co_return empty_response(204);
}

Response done_route(ShareState& st, ReceiverId rid, const IpAddr& ip) {
  st.progress->mark_receiver_done(rid);
  log::info(kLogTarget, "接收方已收齐, 释放长短配对码", {{"ip", ip_text(ip)}});
  // Releasing ends the share for everyone: every later request gets 404.
  release_codes(st);
  return empty_response(204);
}

}  // namespace

rt::Task<Response> handle_request(SharedState st, httpd::Request& req) {
  auto ip = effective_peer(req);
  // These refusals come first, before any route is parsed.
  if (st->stopped.load() || st->released.load() || st->progress->expired() || peer_blocked(*st, ip))
    co_return empty_response(404);

  std::string_view target = req.target();
  std::optional<std::string_view> query;
  std::string_view path = target;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (path.empty()) path = "/";
  auto method = req.method();

  // Pair routes need neither the share prefix nor a token. The path is the pair prefix, a 16-byte
  // id in hex, a slash, and then the step name.
  if (path.substr(0, wire::kPairPrefix.size()) == wire::kPairPrefix) {
    auto rest = path.substr(wire::kPairPrefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) co_return empty_response(404);
    auto id = hex::decode_exact<16>(rest.substr(0, slash));
    if (!id) co_return empty_response(404);
    auto sub = rest.substr(slash + 1);
    if (method == "GET" && sub == wire::kPing) co_return ping(*st, *id);
    if (method == "POST" && sub == wire::kPakeStart) {
      auto r = co_await pake_start(st, req, *id, ip);
      co_return r;
    }
    if (method == "POST" && sub == wire::kPakeFinish) {
      auto r = co_await pake_finish(st, req, *id, ip);
      co_return r;
    }
    co_return empty_response(404);
  }

  auto [prefix, keys] = share_prefix(*st);
  // The prefix snapshot comes with its keys, so a handshake is checked against the keys that match
  // the prefix it came in on.
  if (path.substr(0, prefix.size()) != prefix) co_return empty_response(404);
  // Any request with the current prefix counts as activity, even before its token is checked.
  touch_share(*st);
  auto rest = path.substr(prefix.size());
  // Only the session handshake can be reached without a token; every other route needs one.
  if (method == "POST" && rest == wire::kSession) {
    auto r = co_await session_route(st, req, keys, ip);
    co_return r;
  }
  auto auth = authenticate_request(*st, req.header(wire::kAuthorizationHeader));
  if (!auth) co_return empty_response(404);
  auto& [skeys, rid] = *auth;
  if (method == "GET") {
    if (rest == wire::kManifest) {
      auto r = co_await manifest_route(st, skeys, rid);
      co_return r;
    }
    if (rest.substr(0, wire::kFilePrefix.size()) == wire::kFilePrefix) {
      auto r = co_await file_route(st, skeys, rid, rest.substr(wire::kFilePrefix.size()), query);
      co_return r;
    }
    if (rest == wire::kBundle) {
      auto r = co_await bundle_route(st, skeys, rid, query);
      co_return r;
    }
  } else if (method == "POST") {
    if (rest == wire::kPlan) {
      auto r = co_await plan_route(st, req, rid);
      co_return r;
    }
    if (rest == wire::kDone) co_return done_route(*st, rid, ip);
  }
  co_return empty_response(404);
}

}  // namespace brimlock::serve
