/*
 * Serves fixed HTTP replies on a loopback port the kernel picks, from one background thread that
 * accepts a connection, answers its single request and closes it before taking the next. Tests
 * change the route table with route() and read hit counts while that thread runs, so both maps sit
 * behind one mutex. Each reply is copied out under that lock, which lets a route be replaced
 * between requests. The destructor stops the thread by shutting the listening socket down, then
 * joins it.
 */
#include "tunnel_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace brimlock::tunnel_testing {

namespace {

bool send_all(int fd, const char* p, std::size_t n) {
  while (n) {
    // MSG_NOSIGNAL makes a write to a peer that already hung up return an error instead of raising
    // SIGPIPE, which would end the whole test process. A zero-byte write also counts as a failure,
    // so the loop cannot spin.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool send_all(int fd, const std::string& s) { return send_all(fd, s.data(), s.size()); }

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any other status still gets a reason phrase, so the status line keeps its three parts.
    default: return "Status";
  }
}

}  // namespace

LocalHttpServer::LocalHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, and getsockname reads back which one it chose.
  a.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen failed");
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, once listen_fd_ is listening, because serve accepts on it straight away.
  thread_ = std::thread([this] { serve(); });
}

LocalHttpServer::~LocalHttpServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

void LocalHttpServer::route(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(reply);
}

std::string LocalHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::size_t LocalHttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::size_t LocalHttpServer::total_hits() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [p, c] : hits_) n += c;
  return n;
}

void LocalHttpServer::serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    handle(fd);
    ::close(fd);
  }
}

void LocalHttpServer::handle(int fd) {
  std::string head;
  char buf[4096];
  // Reads until the blank line that ends the head, or until 64 KiB have arrived. It gives up
  // silently after 10 s without data or on EOF, and such a connection is never counted.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  auto sp1 = head.find(' ');
  auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  // For "GET /objects/asset-1 HTTP/1.1" the text between the first two spaces gives
  // "/objects/asset-1". Routes must match it exactly.
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);

  Reply reply;
  {
    std::lock_guard lock(mu_);
    // Every parsed request is counted, including those that get the 404.
    ++hits_[path];
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      reply.status = 404;
      reply.body = "not found";
    } else {
      reply = it->second;
    }
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  out += "Connection: close\r\n";
  if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
  if (reply.chunked)
    out += "Transfer-Encoding: chunked\r\n";
  else
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "\r\n";
  if (!send_all(fd, out)) return;
  if (reply.head_pause.count()) std::this_thread::sleep_for(reply.head_pause);

  // For example, a 204800-byte body with cut_after 65536 goes out as four writes of 16384 bytes,
  // then the connection closes while Content-Length still says 204800.
  std::size_t limit = std::min(reply.cut_after, reply.body.size());
  std::size_t sent = 0;
  while (sent < limit) {
    std::size_t n = std::min(reply.chunk, limit - sent);
    if (reply.chunked) {
      char size_line[32];
      // Chunk sizes are written in hex: 8192 bytes give "2000\r\n".
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      if (!send_all(fd, size_line)) return;
    }
    if (!send_all(fd, reply.body.data() + sent, n)) return;
    if (reply.chunked && !send_all(fd, "\r\n")) return;
    sent += n;
    if (reply.pause.count() && sent < limit) std::this_thread::sleep_for(reply.pause);
  }
  // A cut-off body simply ends early: the client sees the connection close
  // before the announced length.
  if (reply.chunked && sent == reply.body.size()) send_all(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the close.
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 2000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace brimlock::tunnel_testing
