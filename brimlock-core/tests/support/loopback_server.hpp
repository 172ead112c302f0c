#pragma once
// A scripted HTTP server on 127.0.0.1 for client tests: every accepted
// connection runs the test's handler on its own thread, optionally behind TLS.
// It is deliberately crude (blocking sockets, hand-written replies) so a test
// can answer anything, including broken answers.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimlock/runtime.hpp"

namespace testsupport {

// Runs a task to its end from the test thread (any result type, also one
// without a default constructor).
template <class T>
T run_task(brimlock::rt::Runtime& r, brimlock::rt::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    brimlock::rt::block_on(r.executor(), std::move(task));
    return;
  } else {
    auto wrap = [](brimlock::rt::Task<T> t) -> brimlock::rt::Task<std::optional<T>> {
      auto v = co_await std::move(t);
      co_return std::optional<T>(std::move(v));
    };
    return std::move(*brimlock::rt::block_on(r.executor(), wrap(std::move(task))));
  }
}

struct HttpRequestSeen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

class ServerConn {
 public:
  ServerConn(int fd, SSL* ssl, std::atomic<bool>* stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  ~ServerConn();
  // One request (head and Content-Length body); none at end of stream.
  std::optional<HttpRequestSeen> read_request();
  // Raw bytes as they come; empty at end of stream.
  std::string read_some();
  bool write(std::string_view bytes);
  // Closes the connection at once.
  void close();
  // Sleeps until the server stops (a peer that never answers).
  void hang();
  int fd() const { return fd_; }

 private:
  int fd_;
  SSL* ssl_;
  std::atomic<bool>* stopping_;
  std::string buf_;
};

// A full reply: "HTTP/1.1 {status} {reason}" with Content-Length and the body.
std::string reply(int status, std::string_view body = {}, std::string_view extra_headers = {},
                  std::string_view reason = "X");

struct TlsIdentity {
  std::string cert_file;  // PEM chain
  std::string key_file;
};

class ScriptedServer {
 public:
  using Handler = std::function<void(ServerConn&)>;
  // Listens on bind_ip (IPv4 or IPv6 text) and port (0 picks a free one).
  explicit ScriptedServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt,
                          const std::string& bind_ip = "127.0.0.1", std::uint16_t port = 0);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string url(std::string_view host = "127.0.0.1") const;

 private:
  void accept_loop();
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
  std::thread acceptor_;
};

// A CA, a server identity for localhost / 127.0.0.1 / service.test signed by
// it, one for "other.test" signed by it, and an identity for 127.0.0.1 signed
// by a CA nobody trusts. Made with the openssl command line in a fresh folder.
struct TestPki {
  std::string dir;
  std::string ca_file;
  std::string ca_pem;
  TlsIdentity good;
  TlsIdentity other_name;
  TlsIdentity untrusted;
  static const TestPki& get();  // made once per process
};

// A port on 127.0.0.1 with nothing behind it (connections are refused).
std::uint16_t refused_port();

}  // namespace testsupport

namespace testsupport {

// A tiny forward proxy on 127.0.0.1: CONNECT host:port opens a tunnel to
// 127.0.0.1:port whatever the host (so test names need no resolver); any
// other request is answered by the proxy itself with "proxied <target>".
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  std::uint16_t port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Request lines seen ("CONNECT service.test:443", "GET http://...").
  std::vector<std::string> seen() const;

 private:
  void handle(ServerConn& c);
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  ScriptedServer server_;
};

}  // namespace testsupport
