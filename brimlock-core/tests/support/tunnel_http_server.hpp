#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the tunnel program download tests:
// fixed replies per path, with redirects, chunked bodies and cut-off bodies.
// One connection at a time, one request per connection.
#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace brimlock::tunnel_testing {

class LocalHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;          // sent as Location when not empty
    bool chunked = false;          // no Content-Length: chunked transfer coding
    std::size_t chunk = 16384;     // bytes per write (and per chunk when chunked)
    std::chrono::milliseconds pause{0};  // between writes
    std::chrono::milliseconds head_pause{0};  // after the head, before the body
    // Close the connection after this many body bytes (the Content-Length
    // still announces the whole body).
    std::size_t cut_after = std::numeric_limits<std::size_t>::max();
  };

  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  void route(const std::string& path, Reply reply);
  std::string base_url() const;
  std::size_t hits(const std::string& path) const;
  std::size_t total_hits() const;

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::map<std::string, std::size_t> hits_;
  std::thread thread_;
};

}  // namespace brimlock::tunnel_testing
