// Loopback throughput of the HTTP client: one large body read in sealed-chunk
// sized pieces (65,552 bytes), and many small requests on a reused connection.
// Run by hand: build/bench/http/http_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "brimlock/http.hpp"

using namespace brimlock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Size of the "/big" body: 1 GiB, sent as 1024 writes of the 1 MiB chunk.
constexpr std::size_t kBig = std::size_t(1) << 30;  // 1 GiB

// Blocking server: "/big" sends kBig bytes, anything else 2 bytes.
void serve(tcp::acceptor& acc) {
  // Accepts until the acceptor fails and gives each connection a detached thread, so the client
  // can keep one connection for many requests.
  for (;;) {
    tcp::socket s(acc.get_executor());
    boost::system::error_code ec;
    acc.accept(s, ec);
    if (ec) return;
    s.set_option(tcp::no_delay(true), ec);
    std::thread([s = std::move(s)]() mutable {
      asio::streambuf buf;
      std::string chunk(1 << 20, 'x');
      for (;;) {
        boost::system::error_code ec;
        // read_until may buffer bytes past the end of the header; consuming only n leaves them for
        // the next request on the same connection.
        std::size_t n = asio::read_until(s, buf, "\r\n\r\n", ec);
        if (ec) return;
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        // Only a request line starting with "GET /big" gets the large body; every other request
        // gets the 2-byte "ok".
        bool big = head.find("GET /big") == 0;
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big ? kBig : 2) + "\r\n\r\n";
        if (!big) {
          asio::write(s, asio::buffer(h + "ok"), ec);
          continue;
        }
        asio::write(s, asio::buffer(h), ec);
        for (std::size_t sent = 0; sent < kBig && !ec; sent += chunk.size()) asio::write(s, asio::buffer(chunk), ec);
        if (ec) return;
      }
    }).detach();
  }
}

// Time runs from sending the request to the last body byte, so the header exchange is included.
// Returns MiB/s, or -1 if the request fails.
rt::Task<double> big(http::Client c, std::string url) {
  http::Request req;
  req.url = url + "/big";
  auto t0 = std::chrono::steady_clock::now();
  auto r = co_await c.send(std::move(req));
  if (!r) co_return -1;
  http::Response resp = std::move(r).value();
  // Each read is 65,536 + 16 = 65,552 bytes; the loop ends on an error or on a read of 0 bytes.
  std::vector<std::uint8_t> buf(65536 + 16);
  std::size_t total = 0;
  for (;;) {
    std::span<std::uint8_t> s(buf);
    auto n = co_await resp.read_exact(s);
    if (!n || *n == 0) break;
    total += *n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  co_return total / secs / (1024.0 * 1024.0);
}

// Sends count requests one after another, awaiting each body before the next. Returns requests per
// second, or -1 after printing the first failure.
rt::Task<double> small(http::Client c, std::string url, int count) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    http::Request req;
    req.url = url + "/s";
    req.timeout = std::chrono::seconds(5);
    auto r = co_await c.send(std::move(req));
    if (!r) {
      std::printf("request %d: %s\n", i, r.error().message().c_str());
      co_return -1;
    }
    http::Response resp = std::move(r).value();
    auto t = co_await resp.text();
    if (!t) {
      std::printf("body %d: %s\n", i, t.error().message().c_str());
      co_return -1;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  co_return count / secs;
}

}  // namespace

int main() {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the URL then takes from the bound endpoint.
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string url = "http://127.0.0.1:" + std::to_string(acc.local_endpoint().port());
  std::thread([&acc] { serve(acc); }).detach();

  rt::Runtime r(2);
  http::ClientOptions o;
  // Keeps proxy settings from the environment out of the loopback measurement.
  o.proxy_from_env = false;
  auto c = std::move(http::Client::build(o)).value();
  // Setting HTTP_BENCH_SMALL_ONLY skips the 1 GiB run.
  if (!std::getenv("HTTP_BENCH_SMALL_ONLY")) {
    double mbs = rt::block_on(r.executor(), big(c, url));
    std::printf("1 GiB body in 65,552-byte pieces: %.0f MiB/s\n", mbs);
  }
  double rps = rt::block_on(r.executor(), small(c, url, 5000));
  std::printf("5000 small GETs on one connection: %.0f requests/s\n", rps);
  std::fflush(stdout);
  // _Exit ends the process without running destructors, so server threads still blocked on their
  // sockets do not hold it up. stdout is flushed first because _Exit does not flush it.
  std::_Exit(0);
}
