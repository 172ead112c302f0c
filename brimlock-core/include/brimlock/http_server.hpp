#pragma once
// A small HTTP/1.1 server on Boost.Beast over the runtime kit: listeners with
// a connection cap, keep-alive, time-outs on every read and write, bodies read
// only when the route asks (with its own limit), and response bodies streamed
// from a producer on the blocking pool through a short bounded queue.
//
// Every response carries "cache-control: no-store". A 204 has no
// Content-Length. A streamed body that ends short of its announced length
// closes the connection, so a client never mistakes it for a whole one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "brimlock/error.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using IpAddress = asio::ip::address;

struct Limits {
  std::chrono::milliseconds header_timeout{std::chrono::seconds(20)};  // whole request head
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};    // whole request body
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};   // each write to the client
  std::size_t max_connections = 64;
  // Open connections one peer address may hold at once (0: no bound beyond
  // max_connections); a connection beyond it is closed at once.
  std::size_t max_per_address = 0;
  std::size_t max_header_bytes = 16 * 1024;
  // An unread request body up to this size is read and dropped after the
  // response; a larger one closes the connection.
  std::size_t drain_limit = 64 * 1024;
};

// An IPv4-mapped IPv6 address becomes the IPv4 address.
IpAddress unmap(const IpAddress& a);

// ---------------------------------------------------------------------------
// Streamed bodies

// One sealed chunk in flight. A process-wide count of these is kept so tests
// can see how far a producer runs ahead of a slow client.
class StreamChunk {
 public:
  StreamChunk() = default;
  explicit StreamChunk(std::vector<std::uint8_t> bytes);
  StreamChunk(StreamChunk&& o) noexcept;
  StreamChunk& operator=(StreamChunk&& o) noexcept;
  StreamChunk(const StreamChunk&) = delete;
  StreamChunk& operator=(const StreamChunk&) = delete;
  ~StreamChunk();

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  static std::size_t alive();

 private:
  std::vector<std::uint8_t> bytes_;
  bool counted_ = false;
};

// A buffer of `size` bytes with room for `capacity`, for a producer to read
// and seal a chunk in. It may reuse the memory of chunks already written, so
// its bytes are unspecified.
std::vector<std::uint8_t> chunk_buffer(std::size_t size, std::size_t capacity);

// What a producer yields: a chunk, or the error that fails the body.
struct StreamItem {
  StreamChunk chunk;
  std::optional<Error> error;
};

// The producer of one streamed body. next() runs on the blocking pool and
// yields the next chunk (none at the end of the body). A chunk is produced
// only against a credit; there are as many credits as the queue holds, and
// the connection hands one back once a chunk is written. A pool job
// produces while it has credits; out of credits it sleeps until the next
// write hands some back, but never long for a client that stopped reading:
// then it returns, and the next job is started when the connection hands a
// credit back. queued() runs after each chunk entered the
// queue. Calls never overlap.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual Result<std::optional<std::vector<std::uint8_t>>> next() = 0;
  virtual void queued() {}
};

namespace detail {
struct StreamState;
}

// A streamed body in flight. Dropping it stops the producer: chunks still
// queued are freed and no further chunk is produced.
struct StreamBody {
  StreamBody() = default;
  StreamBody(StreamBody&& o) noexcept = default;
  StreamBody& operator=(StreamBody&& o) noexcept;
  ~StreamBody();

  std::uint64_t content_length = 0;
  std::shared_ptr<detail::StreamState> state;
};

// At most this many sealed chunks of one response exist at a time: queued,
// being produced or being written.
inline constexpr std::size_t kStreamQueue = 4;

// Starts the producer of a streamed body: at most `queue` chunks exist
// between it and the connection.
StreamBody make_stream(rt::Executor ex, rt::BlockingPool& pool, std::uint64_t content_length,
                       std::shared_ptr<ChunkSource> source, std::size_t queue = kStreamQueue);

// ---------------------------------------------------------------------------
// Requests and responses

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<StreamBody> stream;
  bool close = false;  // the connection ends after this answer

  static Response empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
  }
};

class Connection;

class Request {
 public:
  Request(Connection* conn, std::string method, std::string target, IpAddress peer, bool tunnel)
      : conn_(conn), method_(std::move(method)), target_(std::move(target)), peer_(peer), tunnel_(tunnel) {}

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  // The first value of a header (names compare without case), raw bytes.
  std::optional<std::string_view> header(std::string_view name) const;
  const IpAddress& peer() const { return peer_; }
  bool tunnel() const { return tunnel_; }

  // Reads the whole body: none when it is longer than limit, fails or stalls.
  // A body may be read once; a second call gives none.
  rt::Task<std::optional<std::string>> read_body(std::size_t limit);

 private:
  friend class Connection;
  Connection* conn_;
  std::string method_;
  std::string target_;
  IpAddress peer_;
  bool tunnel_;
};

using Handler = std::function<rt::Task<Response>(Request&)>;

// ---------------------------------------------------------------------------
// Listeners

// [::]:0 accepting IPv4 and IPv6 (IPV6_V6ONLY off); when any step of that
// fails, 0.0.0.0:0. The error is the IPv4 attempt's system error.
Result<tcp::acceptor> bind_any(rt::Executor ex, bool try_ipv6 = true);
// 127.0.0.1:0.
Result<tcp::acceptor> bind_loopback(rt::Executor ex);

struct ServerOptions {
  Limits limits;
  bool tunnel = false;  // the mark handed to every request of this listener
  std::string log_target = "brimlock_core::serve";
};

// A running listener: its accept loop and connections. Dropping it (or
// stop()) ends the accept loop and drops every open connection at once.
class Server {
 public:
  struct Core;
  explicit Server(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  bool ipv6() const;
  std::size_t open_connections() const;
  void stop();

 private:
  std::shared_ptr<Core> core_;
};

std::unique_ptr<Server> serve(rt::Executor ex, tcp::acceptor acceptor, Handler handler, ServerOptions opts);

}  // namespace brimlock::httpd
