/*
 * Forwards TCP connections to one target and injects faults into the downstream. accept_loop
 * accepts each client and starts serve on its own thread. serve waits while hold is set, then
 * connects upstream and runs pump_down on a second thread while pump_up runs on its own. pump_up
 * scans request lines and arms a byte flip, and pump_down applies that flip along with the rate
 * limit, stall and cut as bytes go down. Counters are atomics; mu_ guards the connection and
 * thread lists, and the destructor stops accepting, cuts everything and joins all threads.
 */
#include "fault_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace e2e {

// Shared by both pumps through shared_ptr. flip_at is an absolute offset in this connection's
// downstream bytes, where UINT64_MAX means no flip is armed.
struct FaultProxy::Conn {
  int client = -1;
  int upstream = -1;
  std::atomic<std::uint64_t> down_bytes{0};
  std::atomic<std::uint64_t> flip_at{UINT64_MAX};
  std::atomic<bool> closed{false};
  std::atomic<bool> stalled{false};
  std::mutex mu;
  // shutdown rather than close wakes the other thread's blocking recv while keeping the
  // descriptors valid until ~Conn. The exchange makes repeated calls do nothing.
  void close_both() {
    std::lock_guard lock(mu);
    if (closed.exchange(true)) return;
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (upstream >= 0) ::shutdown(upstream, SHUT_RDWR);
  }
  ~Conn() {
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
  }
};

namespace {

sockaddr_in addr_of(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad ip " + ip);
  return a;
}

// Loops over partial sends and retries EINTR. MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(std::string listen_ip, std::uint16_t listen_port, std::string target_ip,
                       std::uint16_t target_port)
    : target_ip_(std::move(target_ip)), target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = addr_of(listen_ip, listen_port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("proxy bind failed: " + std::string(std::strerror(errno)));
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // With listen_port 0, getsockname reports the port the kernel chose. The acceptor starts only
  // after port_ is set.
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Clearing hold releases waiting serve threads. The acceptor is joined before threads_ is taken so
// no thread is added afterwards, and cut_all wakes the pumps so the joins can finish.
FaultProxy::~FaultProxy() {
  stop_ = true;
  hold = false;
  if (acceptor_.joinable()) acceptor_.join();
  cut_all();
  std::vector<std::thread> ts;
  {
    std::lock_guard lock(mu_);
    ts = std::move(threads_);
  }
  for (auto& t : ts) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FaultProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // After a cut the listener is shut down for good, so this loop only sleeps until stop.
    if (was_cut) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // The 50 ms timeout lets stop_ be checked regularly.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Conn>();
    c->client = fd;
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void FaultProxy::serve(std::shared_ptr<Conn> c) {
  while (hold && !stop_ && !was_cut) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (stop_ || was_cut) {
    c->close_both();
    return;
  }
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = addr_of(target_ip_, target_port_);
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(up);
    c->close_both();
    return;
  }
  {
    std::lock_guard lock(c->mu);
    c->upstream = up;
    // A cut may have run close_both before upstream was set, so the new socket is shut down here.
    if (c->closed) ::shutdown(up, SHUT_RDWR);
  }
  std::thread down([this, c] { pump_down(c); });
  pump_up(c);
  down.join();
}

void FaultProxy::pump_up(std::shared_ptr<Conn> c) {
  char buf[16384];
  std::string head;  // the start of the current request
  for (;;) {
    ssize_t n = ::recv(c->client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Only the first 512 bytes of each read are kept, which is enough to find a request line.
    head.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 512)));
    auto line_end = head.find("\r\n");
    if (line_end != std::string::npos) {
      const std::string line = head.substr(0, line_end);
      if (line.rfind("GET ", 0) == 0 &&
          (line.find("/file/") != std::string::npos || line.find("/bundle?") != std::string::npos)) {
        ++data_requests;
        const Flip f = flip.load();
        if (f == Flip::always || (f == Flip::once && flips_done.load() == 0))
          c->flip_at = c->down_bytes.load() + 5000;
      }
      head.clear();
    }
    if (!send_all(c->upstream, buf, static_cast<std::size_t>(n))) break;
  }
  c->close_both();
}

void FaultProxy::throttle(std::uint64_t n) {
  const std::uint64_t r = rate.load();
  if (r == 0) return;
  std::chrono::steady_clock::time_point due;
  {
    std::lock_guard lock(rate_mu_);
    auto now = std::chrono::steady_clock::now();
    // One window is shared by all connections. It restarts after idling more than 5 s beyond the
    // expected send time, so a pause cannot be followed by a burst.
    if (rate_bytes_ == 0 || now - rate_start_ > std::chrono::seconds(5) + std::chrono::seconds(rate_bytes_ / r)) {
      rate_start_ = now;
      rate_bytes_ = 0;
    }
    rate_bytes_ += n;
    // For example, at a rate of 1000000 and 16384 bytes in the window, the send is due 16384 µs
    // after the window start.
    due = rate_start_ + std::chrono::microseconds(rate_bytes_ * 1000000 / r);
  }
  std::this_thread::sleep_until(due);
}

void FaultProxy::pump_down(std::shared_ptr<Conn> c) {
  ++open_down_;
  struct Closed {
    std::atomic<int>& n;
    ~Closed() { --n; }
  } closed{open_down_};
  std::vector<char> buf(16384);
  for (;;) {
    ssize_t n = ::recv(c->upstream, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::uint64_t start = c->down_bytes.load();
    const std::uint64_t at = c->flip_at.load();
    // For example, start 16384, n 16384 and at 17000 flips buf[616].
    if (at >= start && at < start + static_cast<std::uint64_t>(n)) {
      buf[at - start] ^= 0x5a;
      c->flip_at = UINT64_MAX;
      ++flips_done;
    }
    c->down_bytes += static_cast<std::uint64_t>(n);
    throttle(static_cast<std::uint64_t>(n));
    while (c->stalled && !stop_ && !c->closed) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::uint64_t total = down_ += static_cast<std::uint64_t>(n);
    if (!send_all(c->client, buf.data(), static_cast<std::size_t>(n))) break;
    const std::uint64_t stall = stall_after.load();
    if (stall != 0 && total >= stall && !stalled_.load()) {
      std::lock_guard lock(mu_);  // against a resume() in between
      // This is rechecked under mu_ so that a resume() that has already zeroed stall_after is not
      // undone.
      if (stall_after.load() != 0 && !stalled_.exchange(true))
        for (auto& other : conns_) other->stalled = true;
    }
    const std::uint64_t cut = cut_after.load();
    // The exchange lets only one pump perform the cut.
    if (cut != 0 && total >= cut && !was_cut.exchange(true)) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      cut_all();
      break;
    }
    if (was_cut) break;
  }
  c->close_both();
}

void FaultProxy::resume() {
  std::lock_guard lock(mu_);
  // Zeroing stall_after keeps the stall from triggering again.
  stall_after = 0;
  for (auto& c : conns_) c->stalled = false;
  stalled_ = false;
}

// Copies the list under mu_ and closes outside it, so mu_ and a connection's own lock are never
// held together here.
void FaultProxy::cut_all() {
  std::vector<std::shared_ptr<Conn>> cs;
  {
    std::lock_guard lock(mu_);
    cs = conns_;
  }
  for (auto& c : cs) c->close_both();
}

}  // namespace e2e
