#include "brimlock/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "brimlock/log.hpp"
#include "fast_socket.hpp"

namespace brimlock::httpd {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

IpAddress unmap(const IpAddress& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// ---------------------------------------------------------------------------
// Stream chunks

namespace {
std::atomic<std::size_t> g_chunks_alive{0};

// Buffers of written chunks, kept for the next ones: a fresh 64 KiB buffer
// costs an allocation and a zero fill (and page faults once the heap has
// been trimmed) on every chunk.
constexpr std::size_t kSpareBuffers = 16;
constexpr std::size_t kSpareMin = 16 * 1024;
constexpr std::size_t kSpareMax = 256 * 1024;
struct SpareBuffers {
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> bufs;
};
// Never destroyed: a producer on the blocking pool may still hand a buffer
// back while a program that left main runs its static destructors.
SpareBuffers& spare() {
  static auto* const s = new SpareBuffers;
  return *s;
}

void recycle(std::vector<std::uint8_t>& v) {
  if (v.capacity() < kSpareMin || v.capacity() > kSpareMax) return;
  std::vector<std::uint8_t> keep = std::move(v);
  auto& s = spare();
  std::lock_guard lock(s.mu);
  if (s.bufs.size() < kSpareBuffers) s.bufs.push_back(std::move(keep));
}
}  // namespace

std::vector<std::uint8_t> chunk_buffer(std::size_t size, std::size_t capacity) {
  capacity = std::max(capacity, size);
  std::vector<std::uint8_t> out;
  {
    auto& s = spare();
    std::lock_guard lock(s.mu);
    for (std::size_t i = s.bufs.size(); i-- > 0;) {
      if (s.bufs[i].capacity() >= capacity) {
        out = std::move(s.bufs[i]);
        s.bufs.erase(s.bufs.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  if (out.capacity() < capacity) out.reserve(capacity);
  // Growing within what the buffer already held fills only the new part.
  if (out.size() > size) out.resize(size);
  out.resize(size);
  return out;
}

StreamChunk::StreamChunk(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)), counted_(true) {
  ++g_chunks_alive;
}
StreamChunk::StreamChunk(StreamChunk&& o) noexcept : bytes_(std::move(o.bytes_)), counted_(o.counted_) {
  o.counted_ = false;
}
StreamChunk& StreamChunk::operator=(StreamChunk&& o) noexcept {
  if (this != &o) {
    if (counted_) --g_chunks_alive;
    recycle(bytes_);
    bytes_ = std::move(o.bytes_);
    counted_ = o.counted_;
    o.counted_ = false;
  }
  return *this;
}
StreamChunk::~StreamChunk() {
  if (counted_) --g_chunks_alive;
  recycle(bytes_);
}
std::size_t StreamChunk::alive() { return g_chunks_alive.load(); }

// The queue between a body's producer (jobs on the blocking pool) and its
// connection. One lock guards it; the connection is woken through a doorbell
// only when it waits on an empty queue, the producer sleeps on a condition
// variable while every credit is out and is woken once per gathered write,
// and a pool job is started only when none runs and a credit is free, so a
// fast pair passes chunks with few thread wake-ups.
namespace detail {
struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState(rt::Executor ex, rt::BlockingPool* p, std::shared_ptr<ChunkSource> s, std::size_t q)
      : cap(std::max<std::size_t>(1, q)), pool(p), src(std::move(s)) {
    auto [tx, rx] = rt::channel<char>(ex, 1);
    bell_tx = std::move(tx);
    bell_rx = std::move(rx);
  }

  const std::size_t cap;
  rt::BlockingPool* pool;

  std::mutex mu;
  std::deque<StreamItem> ready;  // produced, not yet taken by the connection
  std::size_t alive = 0;         // chunks being produced, queued or written
  bool producing = false;        // a pool job runs
  bool finished = false;         // the producer reached the end, or failed
  bool stopped = false;          // the body was dropped
  bool writer_waiting = false;
  bool producer_waiting = false;  // a pool job sleeps on `credit`
  std::condition_variable credit;
  std::shared_ptr<ChunkSource> src;
  rt::Sender<char> bell_tx;
  rt::Receiver<char> bell_rx;

  // Under mu. Starts a pool job when there is room and none runs.
  void kick_locked() {
    if (producing || finished || stopped || alive >= cap) return;
    producing = true;
    pool->submit([self = shared_from_this()] { self->produce(); });
  }

  void produce() {
    std::shared_ptr<ChunkSource> doomed;  // freed outside the lock
    for (;;) {
      std::shared_ptr<ChunkSource> s;
      {
        std::unique_lock lock(mu);
        if (stopped) {
          producing = false;
          doomed = std::move(src);
          return;
        }
        if (alive >= cap && !await_credit(lock)) {  // the connection starts the next job
          producing = false;
          return;
        }
        if (stopped) continue;
        ++alive;
        s = src;
      }
      auto r = s->next();
      StreamItem item;
      bool end = false;
      if (!r.ok()) {
        item.error = std::move(r).error();
        end = true;
      } else if (!r.value()) {
        end = true;
      } else {
        item.chunk = StreamChunk(std::move(*r.value()));
      }
      bool ring = false;
      {
        std::lock_guard lock(mu);
        if (stopped) {
          --alive;
          producing = false;
          doomed = std::move(src);
          return;
        }
        if (end) {
          --alive;
          finished = true;
          producing = false;
          if (item.error) ready.push_back(std::move(item));
        } else {
          ready.push_back(std::move(item));
        }
        // A waiting connection is woken for two chunks at once (small files
        // are a chunk each), or for one when this job is about to wait for a
        // credit or has ended: it never waits for a chunk this job holds back.
        ring = writer_waiting && (end || ready.size() >= 2 || alive >= cap);
        if (ring) writer_waiting = false;
      }
      // Rung outside the lock: the connection takes it as soon as it wakes.
      if (ring) bell_tx.try_send('r');
      if (end) return;
      s->queued();
    }
  }

  // A client that keeps reading hands a credit back as soon as a write
  // ends: sleeping until then on this pool thread (without spinning, and
  // without holding the lock) saves ending this job and starting another.
  // A client that stops reading is not waited for beyond kCreditWait: the
  // job ends and the connection starts the next one when a credit is back.
  bool await_credit(std::unique_lock<std::mutex>& lock) {
    producer_waiting = true;
    const bool got = credit.wait_for(lock, kCreditWait, [&] { return alive < cap || stopped; });
    producer_waiting = false;
    return got;
  }
  static constexpr auto kCreditWait = std::chrono::milliseconds(20);

  // A written chunk hands its credit back.
  void release(std::size_t n) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      alive -= std::min(alive, n);
      wake = producer_waiting;
      if (!wake) kick_locked();
    }
    if (wake) credit.notify_one();
  }

  void stop() {
    std::deque<StreamItem> dropped;
    std::shared_ptr<ChunkSource> doomed;
    {
      std::lock_guard lock(mu);
      stopped = true;
      dropped.swap(ready);
      if (!producing) doomed = std::move(src);
    }
    credit.notify_all();
    bell_rx.close();
  }
};
}  // namespace detail

StreamBody& StreamBody::operator=(StreamBody&& o) noexcept {
  if (this != &o) {
    if (state) state->stop();
    content_length = o.content_length;
    state = std::move(o.state);
  }
  return *this;
}

StreamBody::~StreamBody() {
  if (state) state->stop();
}

StreamBody make_stream(rt::Executor ex, rt::BlockingPool& pool, std::uint64_t content_length,
                       std::shared_ptr<ChunkSource> source, std::size_t queue) {
  StreamBody body;
  body.content_length = content_length;
  body.state = std::make_shared<detail::StreamState>(ex, &pool, std::move(source), queue);
  std::lock_guard lock(body.state->mu);
  body.state->kick_locked();
  return body;
}

// ---------------------------------------------------------------------------
// Listeners

Result<tcp::acceptor> bind_any(rt::Executor ex, bool try_ipv6) {
  if (try_ipv6) {
    tcp::acceptor a(ex);
    error_code ec;
    a.open(tcp::v6(), ec);
    if (!ec) rt::set_cloexec(a.native_handle());
    if (!ec) a.set_option(asio::ip::v6_only(false), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::any(), 0), ec);
    if (!ec) a.listen(128, ec);
    if (!ec) return a;
  }
  tcp::acceptor a(ex);
  error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) rt::set_cloexec(a.native_handle());
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) a.listen(128, ec);
  if (ec) return system_error("0.0.0.0:0", ec.value());
  return a;
}

Result<tcp::acceptor> bind_loopback(rt::Executor ex) {
  tcp::acceptor a(ex);
  error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) rt::set_cloexec(a.native_handle());
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) a.listen(128, ec);
  if (ec) return system_error("127.0.0.1:0", ec.value());
  return a;
}

// ---------------------------------------------------------------------------
// Server core

struct Server::Core {
  Core(tcp::acceptor a, Handler h, ServerOptions o)
      : acceptor(std::move(a)), handler(std::move(h)), opts(std::move(o)) {}

  tcp::acceptor acceptor;
  Handler handler;
  ServerOptions opts;
  std::uint16_t port = 0;
  bool v6 = false;

  std::mutex mu;
  bool stopped = false;
  std::uint64_t next_id = 0;
  struct Entry {
    rt::TaskHandle<void> task;
    std::weak_ptr<Connection> conn;
  };
  std::map<std::uint64_t, Entry> conns;
  std::map<IpAddress, std::size_t> per_address;  // open connections by peer, under mu
  std::atomic<std::size_t> open{0};
  rt::TaskHandle<void> accept_task;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket sock, std::shared_ptr<Server::Core> core)
      : stream_(std::move(sock)), core_(std::move(core)) {}

  // Drops the socket from its own strand: every pending read or write ends.
  void close_now() {
    auto self = shared_from_this();
    asio::post(stream_.get_executor(), [self] {
      error_code ec;
      // Reset rather than an orderly close: nothing still queued is sent.
      self->stream_.socket().set_option(asio::socket_base::linger(true, 0), ec);
      self->stream_.close();
    });
  }

  rt::Task<void> run();
  rt::Task<std::optional<std::string>> read_body(std::size_t limit);

 private:
  rt::Task<bool> write_response(Response& res, bool keep_alive);
  rt::Task<bool> write_stream(StreamBody& body);
  rt::Task<void> write_gathered(std::vector<asio::const_buffer>& bufs, std::size_t n);
  rt::Task<bool> drain();
  rt::Task<void> discard_unread();

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool body_taken_ = false;
  bool body_failed_ = false;
  fast_socket::Streak write_streak_{16};  // body writes in a row that did not wait
  std::shared_ptr<Server::Core> core_;
  friend class Request;
};

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto& fields = conn_->parser_->get();
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->value();
}

rt::Task<std::optional<std::string>> Request::read_body(std::size_t limit) {
  auto out = co_await conn_->read_body(limit);
  co_return out;
}

rt::Task<std::optional<std::string>> Connection::read_body(std::size_t limit) {
  if (body_taken_ || body_failed_) co_return std::nullopt;
  body_taken_ = true;
  auto& p = *parser_;
  auto cl = p.content_length();
  if (cl && *cl > limit) {
    body_failed_ = true;  // not read: the connection closes after the answer
    co_return std::nullopt;
  }
  if (!p.is_done()) {
    p.body_limit(static_cast<std::uint64_t>(limit));
    stream_.expires_after(core_->opts.limits.body_timeout);
    error_code ec;
    co_await http::async_read(stream_, buffer_, p, asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    if (ec) {
      rt::rethrow_if_cancelled(ec);
      body_failed_ = true;
      co_return std::nullopt;
    }
  }
  std::string body = std::move(p.get().body());
  if (body.size() > limit) co_return std::nullopt;
  co_return body;
}

rt::Task<bool> Connection::drain() {
  auto& p = *parser_;
  if (p.is_done()) co_return true;
  auto cl = p.content_length_remaining();
  if (cl && *cl > core_->opts.limits.drain_limit) co_return false;
  p.body_limit(static_cast<std::uint64_t>(core_->opts.limits.drain_limit));
  stream_.expires_after(core_->opts.limits.body_timeout);
  error_code ec;
  co_await http::async_read(stream_, buffer_, p, asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  rt::rethrow_if_cancelled(ec);
  co_return !ec;
}

namespace {

void add_common_headers(http::fields& f, const std::vector<std::pair<std::string, std::string>>& extra) {
  for (auto& [k, v] : extra) f.insert(k, v);
  f.set(http::field::cache_control, "no-store");
}

bool is_bodiless(unsigned status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

}  // namespace

rt::Task<bool> Connection::write_response(Response& res, bool keep_alive) {
  if (res.stream) {
    http::response<http::empty_body> head{static_cast<http::status>(res.status), 11};
    add_common_headers(head, res.headers);
    head.content_length(res.stream->content_length);
    head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{head};
    stream_.expires_after(core_->opts.limits.write_timeout);
    error_code ec;
    co_await http::async_write_header(stream_, sr, asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    rt::rethrow_if_cancelled(ec);
    if (ec) throw boost::system::system_error(ec);
    bool whole = co_await write_stream(*res.stream);
    co_return whole;
  }
  http::response<http::string_body> out{static_cast<http::status>(res.status), 11};
  add_common_headers(out, res.headers);
  if (!is_bodiless(res.status)) {
    out.body() = std::move(res.body);
    out.content_length(out.body().size());
  }
  out.keep_alive(keep_alive);
  stream_.expires_after(core_->opts.limits.write_timeout);
  error_code ec;
  co_await http::async_write(stream_, out, asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  rt::rethrow_if_cancelled(ec);
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

// Writes the producer's chunks in order, whatever is queued in one write, and
// hands their credits back once written; false when the body ended short or
// failed.
rt::Task<bool> Connection::write_stream(StreamBody& body) {
  auto st = body.state;
  std::uint64_t sent = 0;
  std::deque<StreamItem> batch;
  std::vector<asio::const_buffer> bufs;
  std::optional<Error> failure;
  bool looked_again = false;
  while (!failure) {
    bool end = false;
    bool look_again = false;
    {
      // The producer is usually a few microseconds from its next chunk: an
      // empty queue first lets the event loop run its other work once and
      // looks again, then parks this connection until the producer rings.
      // The event loop never waits on a lock or a clock.
      std::lock_guard lock(st->mu);
      if (!st->ready.empty())
        batch.swap(st->ready);
      else if (st->finished || st->stopped)
        end = true;
      else if (!looked_again && st->producing)
        look_again = true;
      else
        st->writer_waiting = true;
    }
    if (end) break;
    if (batch.empty()) {
      looked_again = look_again;
      if (look_again) {
        co_await asio::post(stream_.get_executor(), asio::use_awaitable);
        continue;
      }
      auto bell = co_await st->bell_rx.recv();
      if (!bell) break;
      continue;
    }
    looked_again = false;
    // Whatever is queued goes out in one gathered write.
    bufs.clear();
    std::size_t take = 0;
    std::uint64_t n = 0;
    for (auto& item : batch) {
      if (item.error) {
        failure = std::move(item.error);
        break;
      }
      auto& bytes = item.chunk.bytes();
      if (sent + n + bytes.size() > body.content_length) {
        failure = make_error("响应体超出声明长度");
        break;
      }
      bufs.emplace_back(bytes.data(), bytes.size());
      n += bytes.size();
      ++take;
    }
    if (take > 0) {
      co_await write_gathered(bufs, n);
      sent += n;
      for (std::size_t i = 0; i < take; ++i) batch[i].chunk = StreamChunk();
      st->release(take);
    }
    batch.clear();
  }
  if (failure) {
    log::debug(core_->opts.log_target, "响应体失败", {{"e", failure->message()}});
    co_return false;
  }
  co_return sent == body.content_length;
}

// Sends without waiting while the socket takes the bytes; only a full socket
// waits, through the reactor and under the write time limit. A long run of
// writes that never waited yields once in a while, so a stop or a close
// queued on this connection's strand gets its turn.
rt::Task<void> Connection::write_gathered(std::vector<asio::const_buffer>& bufs, std::size_t n) {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  if (write_streak_.due()) {
    co_await asio::post(stream_.get_executor(), asio::use_awaitable);
    cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  std::size_t off = 0;
  if (int fd = stream_.socket().native_handle(); fd >= 0) {
    auto tried = fast_socket::try_send(fd, bufs, 0, n);
    if (tried.ec) throw boost::system::system_error(tried.ec);
    off = tried.n;
  }
  if (off == n) co_return;
  write_streak_.reset();
  // The socket is full: the rest waits for room under the write time limit.
  std::vector<asio::const_buffer> rest;
  std::size_t skip = off;
  for (auto& b : bufs) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.emplace_back(static_cast<const char*>(b.data()) + skip, b.size() - skip);
    skip = 0;
  }
  stream_.expires_after(core_->opts.limits.write_timeout);
  error_code ec;
  co_await asio::async_write(stream_, rest, asio::redirect_error(asio::use_awaitable, ec));
  stream_.expires_never();
  rt::rethrow_if_cancelled(ec);
  if (ec) throw boost::system::system_error(ec);
}

rt::Task<void> Connection::run() {
  error_code ec;
  stream_.socket().set_option(tcp::no_delay(true), ec);  // a failure is ignored
  ec = {};
  auto remote = stream_.socket().remote_endpoint(ec);
  IpAddress peer = ec ? IpAddress() : unmap(remote.address());
  auto& limits = core_->opts.limits;

  for (;;) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
    parser_->body_limit(boost::none);
    body_taken_ = false;
    body_failed_ = false;

    stream_.expires_after(limits.header_timeout);
    co_await http::async_read_header(stream_, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
    stream_.expires_never();
    if (ec == http::error::end_of_stream) co_return;
    rt::rethrow_if_cancelled(ec);
    if (ec) throw boost::system::system_error(ec);

    auto& head = parser_->get();
    bool keep = head.keep_alive();
    Request req(this, std::string(head.method_string()), std::string(head.target()), peer, core_->opts.tunnel);
    auto handler = core_->handler;
    Response res = co_await handler(req);

    if (body_failed_ || res.close) keep = false;
    if (!parser_->is_done() && !body_failed_) {
      auto rem = parser_->content_length_remaining();
      if (rem && *rem > limits.drain_limit) keep = false;
    }
    bool whole = co_await write_response(res, keep);
    res.stream.reset();  // stops the producer if it still runs
    if (!whole || !keep) break;
    if (!parser_->is_done()) {
      bool drained = co_await drain();
      if (!drained) break;
    }
  }
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (parser_ && !parser_->is_done()) co_await discard_unread();
  stream_.close();
}

// Closing with unread request bytes in the socket would reset the connection
// and could destroy the answer before the client reads it; read and drop a
// bounded amount first.
rt::Task<void> Connection::discard_unread() {
  auto& limits = core_->opts.limits;
  stream_.expires_after(std::min<std::chrono::milliseconds>(limits.body_timeout, std::chrono::seconds(2)));
  std::vector<char> sink(16 * 1024);
  std::size_t total = 0;
  while (total < 1024 * 1024) {
    error_code ec;
    auto n = co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    rt::rethrow_if_cancelled(ec);
    if (ec) break;
    total += n;
  }
  stream_.expires_never();
}

// ---------------------------------------------------------------------------
// Accept loop

namespace {

struct ConnGuard {
  std::shared_ptr<Server::Core> core;
  std::uint64_t id;
  std::optional<IpAddress> peer;  // counted in per_address
  ~ConnGuard() {
    {
      std::lock_guard lock(core->mu);
      core->conns.erase(id);
      if (peer) {
        auto it = core->per_address.find(*peer);
        if (it != core->per_address.end() && --it->second == 0) core->per_address.erase(it);
      }
    }
    --core->open;
  }
};

rt::Task<void> connection_task(std::shared_ptr<Server::Core> core, std::shared_ptr<Connection> conn,
                               std::uint64_t id, std::optional<IpAddress> peer) {
  ConnGuard guard{core, id, peer};
  try {
    co_await conn->run();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    log::debug(core->opts.log_target, "连接结束", {{"e", e.code().message()}});
  } catch (const std::exception& e) {
    log::debug(core->opts.log_target, "连接结束", {{"e", e.what()}});
  }
}

struct AcceptorCloser {
  std::shared_ptr<Server::Core> core;
  ~AcceptorCloser() {
    error_code ignored;
    core->acceptor.close(ignored);
  }
};

rt::Task<void> accept_loop(std::shared_ptr<Server::Core> core, rt::Executor ex) {
  AcceptorCloser closer{core};
  for (;;) {
    {
      std::lock_guard lock(core->mu);
      if (core->stopped) break;
    }
    // Each connection gets a loop of its own; its socket and its task both
    // live there, so the socket's events never cross threads.
    rt::Runtime* owner = rt::Runtime::owning(ex);
    auto strand = asio::make_strand(owner ? owner->executor() : ex);
    error_code ec;
    tcp::socket sock = co_await core->acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      rt::rethrow_if_cancelled(ec);
      {
        std::lock_guard lock(core->mu);
        if (core->stopped) break;
      }
      log::debug(core->opts.log_target, "accept 失败", {{"e", ec.message()}});
      asio::steady_timer pause(ex, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    rt::set_cloexec(sock.native_handle());
    if (core->open.load() >= core->opts.limits.max_connections) {
      error_code ignored;
      sock.close(ignored);  // no free slot: closed at once, without an answer
      continue;
    }
    // One peer address holds at most its share of the slots.
    std::optional<IpAddress> counted;
    if (const auto share = core->opts.limits.max_per_address; share > 0) {
      error_code pec;
      auto remote = sock.remote_endpoint(pec);
      if (!pec) {
        const IpAddress peer = unmap(remote.address());
        std::lock_guard lock(core->mu);
        auto& held = core->per_address[peer];
        if (held >= share) {
          error_code ignored;
          sock.close(ignored);
          continue;
        }
        ++held;
        counted = peer;
      }
    }
    ++core->open;
    auto conn = std::make_shared<Connection>(std::move(sock), core);
    std::lock_guard lock(core->mu);
    auto id = core->next_id++;
    // The task runs on the socket's strand so the stream's own timers and
    // the coroutine never touch the socket at the same time.
    auto task = rt::spawn_here(rt::Executor(strand), connection_task(core, conn, id, counted));
    if (core->stopped) {
      task.abort();
      conn->close_now();
    } else {
      core->conns.emplace(id, Server::Core::Entry{task, conn});
    }
  }
}

}  // namespace

std::unique_ptr<Server> serve(rt::Executor ex, tcp::acceptor acceptor, Handler handler, ServerOptions opts) {
  auto core = std::make_shared<Server::Core>(std::move(acceptor), std::move(handler), std::move(opts));
  error_code ec;
  auto ep = core->acceptor.local_endpoint(ec);
  core->port = ec ? 0 : ep.port();
  core->v6 = !ec && ep.address().is_v6();
  core->accept_task = rt::spawn(ex, accept_loop(core, ex));
  return std::make_unique<Server>(core);
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return core_->port; }
bool Server::ipv6() const { return core_->v6; }
std::size_t Server::open_connections() const { return core_->open.load(); }

void Server::stop() {
  std::vector<Core::Entry> entries;
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return;
    core_->stopped = true;
    for (auto& [id, e] : core_->conns) entries.push_back(e);
  }
  core_->accept_task.abort();
  for (auto& e : entries) {
    e.task.abort();
    if (auto c = e.conn.lock()) c->close_now();
  }
}

}  // namespace brimlock::httpd
