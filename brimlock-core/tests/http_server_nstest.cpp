// The HTTP/1.1 server layer against real loopback sockets, with small handlers
// of its own.
#include "brimlock/http_server.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "http_test_client.hpp"
#include "temp_dir.hpp"

using namespace brimlock;
using namespace std::chrono_literals;
using brimlock::testkit::HttpTestClient;

namespace {

// A source of `count` chunks of `size` bytes; optionally fails or stops early.
struct CountingSource : httpd::ChunkSource {
  struct Stats {
    std::atomic<int> produced{0};
    std::atomic<int> running{0};  // next() calls in progress (pool threads held)
    std::atomic<bool> destroyed{false};
  };
  CountingSource(std::shared_ptr<Stats> st, int count, std::size_t size, int stop_after = -1, bool fail = false)
      : st_(std::move(st)), count_(count), size_(size), stop_after_(stop_after), fail_(fail) {}
  ~CountingSource() override { st_->destroyed = true; }

  Result<std::optional<std::vector<std::uint8_t>>> next() override {
    ++st_->running;
    struct Done {
      Stats* s;
      ~Done() { --s->running; }
    } done{st_.get()};
    int i = made_;
    if (i == stop_after_) {
      if (fail_) return make_error("读取源文件失败");
      return std::optional<std::vector<std::uint8_t>>();
    }
    if (i >= count_) return std::optional<std::vector<std::uint8_t>>();
    ++made_;
    ++st_->produced;
    return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(size_, static_cast<std::uint8_t>(i)));
  }

  std::shared_ptr<Stats> st_;
  int count_;
  std::size_t size_;
  int stop_after_;
  bool fail_;
  int made_ = 0;
};

struct HttpServer : ::testing::Test {
  rt::Runtime rt{4};
  std::shared_ptr<CountingSource::Stats> stats = std::make_shared<CountingSource::Stats>();
  std::unique_ptr<httpd::Server> server;
  httpd::Limits limits;

  // Routes: GET /hello, GET /nothing (204), POST /echo8 (body limit 8),
  // POST /ignore (body not read), GET /stream?n=&size=, /short, /fail.
  void start(bool ipv6 = true) {
    auto acc = httpd::bind_any(rt.executor(), ipv6);
    ASSERT_TRUE(acc.ok()) << acc.error().message();
    httpd::ServerOptions opts;
    opts.limits = limits;
    auto st = stats;
    auto ex = rt.executor();
    auto* pool = &rt.blocking();
    httpd::Handler h = [st, ex, pool](httpd::Request& req) -> rt::Task<httpd::Response> {
      std::string target(req.target());
      if (target == "/hello") {
        httpd::Response r;
        r.body = "hi " + req.peer().to_string();
        r.headers.emplace_back("content-type", "text/plain");
        co_return r;
      }
      if (target == "/nothing") co_return httpd::Response::empty(204);
      if (target == "/echo8") {
        auto body = co_await req.read_body(8);
        if (!body) co_return httpd::Response::empty(400);
        httpd::Response r;
        r.body = *body;
        co_return r;
      }
      if (target == "/ignore") co_return httpd::Response::empty(204);
      int n = 0, stop_after = -1;
      bool fail = false;
      std::size_t size = 65552;
      if (target.rfind("/stream/", 0) == 0) {
        n = std::stoi(target.substr(8));
      } else if (target == "/short") {
        n = 10;
        stop_after = 3;
      } else if (target == "/fail") {
        n = 10;
        stop_after = 3;
        fail = true;
      } else {
        co_return httpd::Response::empty(404);
      }
      auto src = std::make_shared<CountingSource>(st, n, size, stop_after, fail);
      httpd::Response r;
      r.stream = httpd::make_stream(ex, *pool, static_cast<std::uint64_t>(n) * size, src);
      co_return r;
    };
    server = httpd::serve(rt.executor(), std::move(acc).value(), h, opts);
  }

  void wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  }
};

}  // namespace

TEST_F(HttpServer, KeepAliveNoStoreAnd204) {
  start();
  HttpTestClient c("127.0.0.1", server->port());
  auto a = c.request("GET", "/hello");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, "hi 127.0.0.1");  // the IPv4-mapped peer is shown as IPv4
  EXPECT_EQ(a.header("cache-control"), "no-store");
  EXPECT_EQ(a.header("content-length"), "12");
  EXPECT_TRUE(c.connected());
  int fd = c.native_handle();

  auto b = c.request("GET", "/nothing");
  EXPECT_EQ(b.status, 204u);
  EXPECT_FALSE(b.header("content-length").has_value());
  EXPECT_EQ(b.header("cache-control"), "no-store");
  auto d = c.request("GET", "/missing");
  EXPECT_EQ(d.status, 404u);
  EXPECT_EQ(d.header("cache-control"), "no-store");
  EXPECT_EQ(c.native_handle(), fd) << "all three on one connection";

  // The same listener takes IPv6 too.
  HttpTestClient v6("::1", server->port());
  EXPECT_EQ(v6.request("GET", "/hello").body, "hi ::1");
  EXPECT_TRUE(server->ipv6());

  // "Connection: close" is honoured.
  auto e = c.request("GET", "/hello", {{"Connection", "close"}});
  EXPECT_EQ(e.status, 200u);
  EXPECT_TRUE(e.closed);
}

TEST_F(HttpServer, Ipv4FallbackListener) {
  start(/*ipv6=*/false);
  EXPECT_FALSE(server->ipv6());
  HttpTestClient c("127.0.0.1", server->port());
  EXPECT_EQ(c.request("GET", "/hello").status, 200u);
}

TEST_F(HttpServer, BodyLimitsAndDraining) {
  start();
  HttpTestClient c("127.0.0.1", server->port());
  struct Case {
    std::string target, body;
    unsigned status;
    bool closed;
  } cases[] = {
      {"/echo8", "12345678", 200, false},
      {"/echo8", "123456789", 400, true},  // over the limit: not read, connection closed
      {"/echo8", "", 200, false},
      {"/ignore", std::string(1000, 'x'), 204, false},      // unread, drained
      {"/ignore", std::string(200000, 'x'), 204, true},     // too big to drain
  };
  for (auto& k : cases) {
    auto r = c.request("POST", k.target, {}, k.body);
    EXPECT_EQ(r.status, k.status) << k.target << " " << k.body.size();
    if (k.status == 200) EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(!c.connected(), k.closed) << k.target << " " << k.body.size();
    if (!k.closed) EXPECT_EQ(c.request("GET", "/hello").status, 200u) << "connection still usable";
  }
  // A chunked body over the limit is refused as well.
  c.connect();
  c.send_raw("POST /echo8 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
  auto raw = c.read_raw(4096, 2s);
  EXPECT_EQ(raw.rfind("HTTP/1.1 400", 0), 0u) << raw;
}

TEST_F(HttpServer, StreamedBodies) {
  start();
  HttpTestClient c("127.0.0.1", server->port());
  for (int n : {0, 1, 7}) {
    auto r = c.request("GET", "/stream/" + std::to_string(n));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-length"), std::to_string(n * 65552));
    EXPECT_EQ(r.body.size(), static_cast<std::size_t>(n) * 65552);
    EXPECT_TRUE(r.complete);
    for (int i = 0; i < n; ++i) EXPECT_EQ(static_cast<std::uint8_t>(r.body[i * 65552]), i);
    EXPECT_TRUE(c.connected()) << "a whole stream keeps the connection";
  }
  // A body that ends early, or fails, closes the connection short.
  for (std::string t : {"/short", "/fail"}) {
    auto r = c.request("GET", t);
    EXPECT_EQ(r.status, 200u);
    EXPECT_FALSE(r.complete) << t;
    EXPECT_EQ(r.body.size(), 3u * 65552) << t;
    EXPECT_TRUE(r.closed) << t;
  }
}

TEST_F(HttpServer, SlowClientBoundsTheProducer) {
  start();
  HttpTestClient c("127.0.0.1", server->port());
  c.connect();
  c.set_receive_buffer(256 * 1024);
  ASSERT_TRUE(c.send_raw("GET /stream/2000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client reads nothing: the socket buffers fill, then the producer
  // stops with a bounded number of chunks alive and no pool thread held.
  // Settled: no progress and no producer for 15 polls in a row (a quiet
  // spell can be a busy machine's scheduling gap, not the full socket).
  int last = -1;
  int quiet = 0;
  for (int i = 0; i < 400 && quiet < 15; ++i) {
    std::this_thread::sleep_for(20ms);
    int now = stats->produced.load();
    quiet = now == last && stats->running == 0 ? quiet + 1 : 0;
    last = now;
  }
  EXPECT_LT(stats->produced.load(), 2000);
  EXPECT_EQ(stats->running.load(), 0) << "no pool thread waits for the client";
  EXPECT_LE(httpd::StreamChunk::alive(), httpd::kStreamQueue);
  int before = stats->produced.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stats->produced.load(), before);

  // Reading a little lets it go on; closing frees the producer.
  for (int i = 0; i < 100 && stats->produced.load() == before; ++i) c.read_raw(1 << 22, 100ms);
  EXPECT_GT(stats->produced.load(), before);
  c.close();
  wait_until([&] { return stats->destroyed.load(); });
  EXPECT_TRUE(stats->destroyed.load()) << "the producer ends when the client goes";
  wait_until([&] { return server->open_connections() == 0; });
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_EQ(httpd::StreamChunk::alive(), 0u);
}

// A program that returns from main while a producer on the blocking pool
// still runs: the producer takes a buffer and hands it back after the static
// destructors ran. The function below runs then (glibc runs .fini_array
// after everything registered with atexit).
namespace {
std::atomic<bool> g_chunk_after_exit{false};
__attribute__((destructor)) void chunk_after_static_destructors() {
  if (g_chunk_after_exit) httpd::StreamChunk late(httpd::chunk_buffer(64 * 1024, 64 * 1024));
}
}  // namespace

TEST(StreamChunks, BuffersComeAndGoAfterMainReturned) {
  EXPECT_EXIT(
      {
        {
          std::vector<httpd::StreamChunk> written;  // spare buffers kept, as after a transfer
          for (int i = 0; i < 4; ++i) written.emplace_back(httpd::chunk_buffer(64 * 1024, 64 * 1024));
        }
        g_chunk_after_exit = true;
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(HttpServer, SixtyFifthConnectionIsClosed) {
  start();
  std::vector<std::unique_ptr<HttpTestClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<HttpTestClient>("127.0.0.1", server->port()));
    ASSERT_TRUE(clients.back()->connect());
  }
  wait_until([&] { return server->open_connections() == 64; });
  ASSERT_EQ(server->open_connections(), 64u);
  HttpTestClient extra("127.0.0.1", server->port());
  ASSERT_TRUE(extra.connect());
  EXPECT_TRUE(extra.closed_by_peer(5s)) << "closed at once, without an answer";
  for (auto& c : clients) EXPECT_EQ(c->request("GET", "/hello").status, 200u);
  clients.pop_back();
  wait_until([&] { return server->open_connections() == 63; });
  HttpTestClient again("127.0.0.1", server->port());
  EXPECT_EQ(again.request("GET", "/hello").status, 200u) << "a freed slot is usable again";
}

TEST_F(HttpServer, StalledClientsAreDropped) {
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  limits.write_timeout = 300ms;
  start();
  // Silent, half a header, half a body.
  HttpTestClient silent("127.0.0.1", server->port());
  silent.connect();
  HttpTestClient half_head("127.0.0.1", server->port());
  half_head.send_raw("GET /hello HTTP/1.1\r\nHost:");
  HttpTestClient half_body("127.0.0.1", server->port());
  half_body.send_raw("POST /echo8 HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n123");
  EXPECT_TRUE(silent.closed_by_peer(5s));
  EXPECT_TRUE(half_head.closed_by_peer(5s));
  EXPECT_TRUE(half_body.closed_by_peer(5s));

  // A client that stops reading an endless stream loses the connection.
  HttpTestClient reader("127.0.0.1", server->port());
  reader.connect();
  reader.set_receive_buffer(256 * 1024);
  reader.send_raw("GET /stream/100000 HTTP/1.1\r\nHost: x\r\n\r\n");
  wait_until([&] { return server->open_connections() == 0; }, 10s);
  EXPECT_EQ(server->open_connections(), 0u);
  wait_until([&] { return stats->destroyed.load(); });
  EXPECT_TRUE(stats->destroyed.load());
}

TEST_F(HttpServer, StopDropsEveryConnectionAtOnce) {
  start();
  auto port = server->port();
  HttpTestClient idle("127.0.0.1", port);
  EXPECT_EQ(idle.request("GET", "/hello").status, 200u);
  HttpTestClient streaming("127.0.0.1", port);
  streaming.connect();
  streaming.set_receive_buffer(256 * 1024);
  streaming.send_raw("GET /stream/100000 HTTP/1.1\r\nHost: x\r\n\r\n");
  wait_until([&] { return stats->produced.load() > 0; });
  server->stop();
  EXPECT_TRUE(idle.closed_by_peer(2s));
  // The stream ends short; drain what was buffered until the close shows.
  std::string got;
  for (int i = 0; i < 100 && streaming.connected(); ++i) got += streaming.read_raw(1 << 22, 100ms);
  EXPECT_FALSE(streaming.connected());
  wait_until([&] { return server->open_connections() == 0; });
  EXPECT_EQ(server->open_connections(), 0u);
  HttpTestClient late("127.0.0.1", port);
  wait_until([&] { return !late.connect(); });
  EXPECT_FALSE(late.connect()) << "the port no longer accepts";
}

TEST_F(HttpServer, StopReachesAFastReader) {
  // A reader that keeps up never makes the connection wait on its socket;
  // stopping must still drop it at once, and free its producer.
  start();
  HttpTestClient fast("127.0.0.1", server->port());
  ASSERT_TRUE(fast.connect());
  ASSERT_TRUE(fast.send_raw("GET /stream/1000000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::atomic<bool> reading{true};
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    while (reading && fast.connected()) got += fast.read_raw(1 << 22, 50ms).size();
  });
  wait_until([&] { return got.load() > 20u * 65552; });
  ASSERT_GT(got.load(), 20u * 65552);
  server->stop();
  wait_until([&] { return server->open_connections() == 0 && stats->destroyed.load(); }, 3s);
  reading = false;
  reader.join();
  EXPECT_EQ(server->open_connections(), 0u);
  EXPECT_TRUE(stats->destroyed.load());
  EXPECT_LT(got.load(), 1000000u * 65552);
}

TEST_F(HttpServer, SocketsAreCloseOnExec) {
  start();
  HttpTestClient c("127.0.0.1", server->port());
  EXPECT_EQ(c.request("GET", "/hello").status, 200u);
  int client_fd = c.native_handle();
  int sockets = 0;
  for (const auto& s : testkit::open_sockets()) {
    if (s.fd == client_fd) continue;
    ++sockets;
    EXPECT_TRUE(s.cloexec) << "fd " << s.fd;
  }
  EXPECT_GE(sockets, 2) << "listener and accepted connection";
}
