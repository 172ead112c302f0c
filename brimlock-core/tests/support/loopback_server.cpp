/*
 * Implements the scripted test server, its per-connection helper, a reply builder, a throwaway PKI
 * made with the openssl command line, a CONNECT-capable proxy and a refused-port finder.
 * ScriptedServer binds and listens in its constructor. An acceptor thread then polls every 20 ms
 * and starts one thread per accepted socket; that thread optionally completes a TLS handshake and
 * hands a ServerConn to the handler. A shared stopping_ flag lets blocked reads and hang() give
 * up. The destructor sets it, joins the acceptor, shuts down the connection sockets, joins their
 * threads and only then closes the descriptors.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "temp_dir.hpp"

namespace testsupport {

namespace {
// ASCII-only, case-insensitive comparison of two strings of equal length.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

// Linear search, so the first of any duplicated header, in arrival order, is returned.
std::optional<std::string> HttpRequestSeen::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

ServerConn::~ServerConn() { close(); }

// The TLS session is freed without a close_notify exchange, so the peer sees an abrupt end.
void ServerConn::close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  // The descriptor itself is closed by the server when it stops, so its
  // number cannot be reused (and shut down by mistake) meanwhile.
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    // With fd_ at -1, later reads return empty and writes return false.
    fd_ = -1;
  }
}

std::string ServerConn::read_some() {
  // Bytes left over from a previous request are handed out before anything new is read.
  if (!buf_.empty()) return std::exchange(buf_, {});
  if (fd_ < 0) return {};
  char tmp[16384];
  for (;;) {
    // TLS may already hold decrypted bytes that poll on the raw socket cannot see, so polling is
    // skipped then.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets a blocked reader notice the server stopping. A poll error falls
      // through to the read.
      int r = ::poll(&p, 1, 50);
      if (r == 0) {
        if (stopping_->load()) return {};
        continue;
      }
    }
    long n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
    // Errors are reported the same way as end of stream: an empty string.
    if (n <= 0) return {};
    return std::string(tmp, static_cast<std::size_t>(n));
  }
}

// Bodies are framed only by Content-Length; a request without one gets an empty body.
std::optional<HttpRequestSeen> ServerConn::read_request() {
  std::string data = std::exchange(buf_, {});
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    std::string more = read_some();
    if (more.empty()) return std::nullopt;
    data += more;
  }
  HttpRequestSeen req;
  std::istringstream head(data.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  // Method and target are split on whitespace; the HTTP version is ignored.
  first >> req.method >> req.target;
  std::size_t length = 0;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    // If Content-Length repeats, the last value wins.
    if (iequal(name, "content-length")) length = std::stoul(value);
    req.headers.emplace_back(name, value);
  }
  // Plus 4 skips the blank line that ends the head.
  data = data.substr(end + 4);
  while (data.size() < length) {
    std::string more = read_some();
    if (more.empty()) return std::nullopt;
    data += more;
  }
  req.body = data.substr(0, length);
  // Pipelined bytes past this body are kept for the next read_request or read_some.
  buf_ = data.substr(length);
  return req;
}

// Loops until every byte is sent, since send and SSL_write may accept only part. MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE.
bool ServerConn::write(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                  : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ServerConn::hang() {
  while (!stopping_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// extra_headers is appended verbatim, so each header must end in CRLF. For example, reply(200,
// "ok") gives "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nok".
std::string reply(int status, std::string_view body, std::string_view extra_headers, std::string_view reason) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

ScriptedServer::ScriptedServer(Handler handler, std::optional<TlsIdentity> tls, const std::string& bind_ip,
                               std::uint16_t port)
    : handler_(std::move(handler)) {
  // TLS writes go through write(2); a client that hung up must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  // A TLS context exists only when an identity is given; url() and the accept threads test ctx_
  // for this.
  if (tls) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("test server: cannot load TLS identity");
  }
  // A colon in the address text selects IPv6.
  const bool v6 = bind_ip.find(':') != std::string::npos;
  listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR allows rebinding a port still in TIME_WAIT from an earlier test.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, bind_ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, bind_ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("test server: cannot listen on " + bind_ip);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // Reads back the bound port so that a request for port 0 reports the one the kernel chose.
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, once port_ and the context are set, since the thread reads ctx_ and handler_.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting the sockets down wakes handler threads blocked in recv or poll. The acceptor is
    // already joined, so the lists no longer grow.
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  // Descriptors close only after every thread has ended, so no number is reused while a handler
  // still uses it.
  for (int fd : conn_fds_) ::close(fd);
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string ScriptedServer::url(std::string_view host) const {
  return std::string(ctx_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

void ScriptedServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short poll lets the loop notice stopping_ within about 20 ms.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts every accepted socket, including ones whose TLS handshake later fails.
    ++accepted_;
    std::lock_guard lock(mu_);
    conn_fds_.push_back(fd);
    conns_.emplace_back([this, fd] {
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // On a failed handshake the handler never runs. The descriptor stays in conn_fds_ and is
        // closed by the destructor.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
      }
      // The ServerConn destructor shuts the connection down when the handler returns.
      ServerConn c(fd, ssl, &stopping_);
      handler_(c);
    });
  }
}

namespace {
// Output is discarded; any nonzero status throws with the command text.
void run(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("test PKI command failed: " + cmd);
}

// Writes an extension file (the given SAN, not a CA, server auth only), then makes a P-256 key and
// CSR. The CSR is signed by the named CA from the same folder, valid for two days.
TlsIdentity issue(const std::string& dir, const std::string& name, const std::string& ca, const std::string& san) {
  const std::string key = dir + "/" + name + ".key", csr = dir + "/" + name + ".csr",
                    pem = dir + "/" + name + ".pem", ext = dir + "/" + name + ".ext";
  {
    std::ofstream e(ext);
    e << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key + " -out " + csr +
      " -subj /CN=" + name);
  run("openssl x509 -req -in " + csr + " -CA " + dir + "/" + ca + ".pem -CAkey " + dir + "/" + ca +
      ".key -CAcreateserial -days 2 -out " + pem + " -extfile " + ext);
  return TlsIdentity{pem, key};
}

// Self-signed P-256 CA allowed to sign certificates and CRLs, valid for two days.
void make_ca(const std::string& dir, const std::string& name) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + dir + "/" +
      name + ".key -out " + dir + "/" + name + ".pem -subj /CN=" + name +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}
}  // namespace

const TestPki& TestPki::get() {
  // A function-local static, so the PKI is built once per process; C++ makes its initialisation
  // thread-safe.
  static const TestPki pki = [] {
    TestPki p;
    char tmpl[] = "/tmp/brimlock-pki-XXXXXX";
    // mkdtemp replaces the X characters in tmpl with a unique suffix and creates the folder.
    p.dir = ::mkdtemp(tmpl);
    make_ca(p.dir, "testca");
    make_ca(p.dir, "rogueca");
    p.good = issue(p.dir, "localhost", "testca", "DNS:localhost,DNS:service.test,IP:127.0.0.1");
    p.other_name = issue(p.dir, "other.test", "testca", "DNS:other.test");
    // Carries the same names as the good identity, so a test differs only in which CA signed it.
    p.untrusted = issue(p.dir, "rogue", "rogueca", "DNS:localhost,IP:127.0.0.1");
    p.ca_file = p.dir + "/testca.pem";
    p.ca_pem = brimlock::testkit::read_file(p.ca_file);
    // Servers read the identities from these files while the process runs;
    // the folder goes when the process ends.
    struct Remover {
      std::string dir;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
      }
    };
    // A static destroyed at process exit removes the folder after every server is done with the
    // files.
    static Remover remover{p.dir};
    return p;
  }();
  return pki;
}

}  // namespace testsupport

namespace testsupport {

// server_ is declared last, so mu_ and seen_ exist before handler threads run. It is also
// destroyed first, which joins those threads before seen_ and mu_ go.
TestProxy::TestProxy() : server_([this](ServerConn& c) { handle(c); }) {}
TestProxy::~TestProxy() = default;

std::vector<std::string> TestProxy::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

// Handles one request per connection; the connection closes when this returns.
void TestProxy::handle(ServerConn& c) {
  auto req = c.read_request();
  if (!req) return;
  {
    std::lock_guard lock(mu_);
    seen_.push_back(req->method + " " + req->target);
  }
  if (req->method != "CONNECT") {
    c.write(reply(200, "proxied " + req->target));
    return;
  }
  // The port comes from after the last colon and the host is ignored. The tunnel always goes to
  // 127.0.0.1.
  auto colon = req->target.rfind(':');
  int port = std::stoi(req->target.substr(colon + 1));
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    c.write(reply(502));
    ::close(up);
    return;
  }
  c.write("HTTP/1.1 200 Connection established\r\n\r\n");
  char buf[16384];
  for (;;) {
    // A 50 ms poll over both sockets drives the two-way relay.
    pollfd p[2] = {{c.fd(), POLLIN, 0}, {up, POLLIN, 0}};
    int r = ::poll(p, 2, 50);
    if (r < 0) break;
    if (r == 0) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // POLLHUP and POLLERR also lead to recv, which then returns 0 or an error and ends the
      // tunnel.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? c.fd() : up, to = i == 0 ? up : c.fd();
      long n = ::recv(from, buf, sizeof buf, 0);
      // End of stream or a short send on either side ends both directions.
      if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
    }
    if (done) break;
  }
  ::close(up);
}

}  // namespace testsupport

namespace testsupport {

// Binds port 0 to get a free loopback port, then closes the socket without listening, so
// connections to that port are refused.
std::uint16_t refused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testsupport
