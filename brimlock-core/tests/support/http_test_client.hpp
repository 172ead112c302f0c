#pragma once
// A blocking HTTP/1.1 client for tests: one keep-alive connection, requests
// written as given, responses read with the body in full (or as far as the
// server sent it). Only for loopback and namespace-local addresses.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace brimlock::testkit {

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool complete = false;  // the body arrived whole
  bool closed = false;    // the server closed the connection after it

  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

class HttpTestClient {
 public:
  HttpTestClient(std::string host, std::uint16_t port);
  ~HttpTestClient();

  // Connections start from this local address (e.g. 127.0.0.2), so one test
  // can speak as several peers.
  void bind_source(std::string address) { source_ = std::move(address); }
  bool connect();
  bool connected() const;
  void close();

  // Sends a request and reads the whole answer (reconnecting first when the
  // previous answer closed the connection). status 0 when nothing came.
  HttpReply request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = {});

  // Raw access for fault tests.
  bool send_raw(const std::string& bytes);
  // Reads until the server closes or `limit` bytes arrived or `wait` passed.
  std::string read_raw(std::size_t limit, std::chrono::milliseconds wait);
  // True when the server closed the connection within `wait`.
  bool closed_by_peer(std::chrono::milliseconds wait);
  int native_handle();
  void set_receive_buffer(int bytes);

 private:
  std::string host_;
  std::uint16_t port_;
  std::string source_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;  // bytes read past the last response
};

}  // namespace brimlock::testkit
