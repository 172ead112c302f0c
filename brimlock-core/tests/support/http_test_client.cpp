/*
 * Implements the blocking test client on a single Asio TCP socket. connect parses the host as a
 * literal address, optionally binds a source address, and turns off Nagle. request writes the
 * request text by hand through send_raw and parses the answer with a Beast response parser that
 * reads into the shared flat buffer. Bytes read past a response stay in buf_, and read_raw drains
 * them before touching the socket. A read error or a response without keep-alive closes the
 * socket, so the next request or send_raw reconnects.
 */
#include "http_test_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace brimlock::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// io_ is declared before sock_ in the class, so the context exists when the socket is built. Every
// operation here is synchronous.
HttpTestClient::HttpTestClient(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port), sock_(io_) {}

HttpTestClient::~HttpTestClient() { close(); }

bool HttpTestClient::connect() {
  // Any existing connection is dropped first, together with its buffered bytes, so each connect
  // starts fresh.
  close();
  boost::system::error_code ec;
  // make_address only parses literal IPv4/IPv6 text, so a host name such as "localhost" makes
  // connect return false.
  auto addr = asio::ip::make_address(host_, ec);
  if (ec) return false;
  // Port 0 lets the kernel pick an ephemeral port. The socket family follows the source address.
  if (!source_.empty()) {
    auto from = asio::ip::make_address(source_, ec);
    if (!ec) sock_.open(from.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) sock_.bind(tcp::endpoint(from, 0), ec);
    if (ec) {
      close();
      return false;
    }
  }
  sock_.connect(tcp::endpoint(addr, port_), ec);
  if (ec) {
    close();
    return false;
  }
  sock_.set_option(tcp::no_delay(true), ec);
  return true;
}

bool HttpTestClient::connected() const { return sock_.is_open(); }

void HttpTestClient::close() {
  boost::system::error_code ec;
  if (sock_.is_open()) sock_.close(ec);
  // Buffered bytes belong to the old connection and must not leak into the next one.
  buf_.clear();
}

HttpReply HttpTestClient::request(const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body) {
  HttpReply out;
  if (!connected() && !connect()) return out;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // POST always carries a length, so an empty POST sends "Content-Length: 0". Other methods get
  // one only when a body is given.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!send_raw(req)) return out;

  http::response_parser<http::string_body> p;
  // Lifts Beast's default body size cap so large test downloads parse whole.
  p.body_limit(boost::none);
  // A HEAD reply may announce a Content-Length without sending a body, so the parser must not wait
  // for one.
  p.skip(method == "HEAD");
  boost::system::error_code ec;
  http::read_header(sock_, buf_, p, ec);
  if (ec) {
    close();
    return out;
  }
  out.status = p.get().result_int();
  for (auto& f : p.get()) {
    std::string name(f.name_string());
    // Names are lower-cased for lookup. std::map::emplace keeps the first of any repeated header.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.headers.emplace(name, std::string(f.value()));
  }
  // On an error the partially read body is still returned, with complete left false.
  http::read(sock_, buf_, p, ec);
  out.body = std::move(p.get().body());
  out.complete = !ec && p.is_done();
  if (ec || !p.get().keep_alive()) {
    // A read error counts as closed. Otherwise the client waits up to two seconds for the server's
    // EOF.
    out.closed = ec || closed_by_peer(std::chrono::milliseconds(2000));
    close();
  }
  return out;
}

bool HttpTestClient::send_raw(const std::string& bytes) {
  if (!connected() && !connect()) return false;
  boost::system::error_code ec;
  asio::write(sock_, asio::buffer(bytes), ec);
  return !ec;
}

std::string HttpTestClient::read_raw(std::size_t limit, std::chrono::milliseconds wait) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + wait;
  // What the parser had buffered first.
  auto data = buf_.data();
  out.append(static_cast<const char*>(data.data()), data.size());
  buf_.consume(data.size());
  // Stops at the byte limit, the deadline, a poll timeout or error, or EOF, which also closes the
  // socket. Buffered bytes alone may already exceed limit.
  while (out.size() < limit && connected()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{sock_.native_handle(), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char tmp[65536];
    // Caps each recv so the total never passes limit through socket reads.
    auto want = std::min(sizeof tmp, limit - out.size());
    auto n = ::recv(sock_.native_handle(), tmp, want, 0);
    if (n <= 0) {
      close();
      break;
    }
    out.append(tmp, static_cast<std::size_t>(n));
  }
  return out;
}

// Any data that arrives meanwhile is read and discarded. Only recv returning 0 or an error counts
// as closed, and a timeout returns false.
bool HttpTestClient::closed_by_peer(std::chrono::milliseconds wait) {
  if (!connected()) return true;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{sock_.native_handle(), POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[4096];
    auto n = ::recv(sock_.native_handle(), tmp, sizeof tmp, 0);
    if (n <= 0) return true;  // EOF or reset
  }
}

int HttpTestClient::native_handle() { return sock_.native_handle(); }

// Applies only to the socket open now. A later connect after close gets a new socket without this
// setting.
void HttpTestClient::set_receive_buffer(int bytes) {
  ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace brimlock::testkit
