#pragma once
// The socket fast path of both ends: try the system call without waiting and
// fall back to the reactor only when the socket is full (sending) or empty
// (receiving). Private to the HTTP client and server.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace brimlock::fast_socket {

// Counts operations that completed without waiting. A long run of them never
// returns to the event loop, so every `every`-th one goes through the loop
// once and lets a stop or a close queued on the same strand run.
class Streak {
 public:
  explicit Streak(unsigned every) : every_(every) {}
  // True when this operation should take its turn through the loop.
  bool due() {
    if (++n_ < every_) return false;
    n_ = 0;
    return true;
  }
  void reset() { n_ = 0; }

 private:
  unsigned every_;
  unsigned n_ = 0;
};

// What one attempt did: bytes moved, or would_block, or the error (EOF on a
// receive is asio's eof).
struct Attempt {
  std::size_t n = 0;
  bool would_block = false;
  boost::system::error_code ec;
};

// Sends as much of `bufs`, from byte `off` on, as the socket takes now (one
// gathered sendmsg per pass, up to 8 pieces each). Stops at a full socket.
inline Attempt try_send(int fd, std::span<const boost::asio::const_buffer> bufs, std::size_t off,
                        std::size_t total) {
  Attempt a;
  iovec iov[8];
  while (off + a.n < total) {
    int cnt = 0;
    std::size_t skip = off + a.n;
    for (const auto& b : bufs) {
      if (skip >= b.size()) {
        skip -= b.size();
        continue;
      }
      if (cnt == 8) break;
      iov[cnt].iov_base = const_cast<char*>(static_cast<const char*>(b.data()) + skip);
      iov[cnt].iov_len = b.size() - skip;
      skip = 0;
      ++cnt;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(cnt);
    auto r = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      a.n += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      a.ec = boost::system::error_code(errno, boost::system::system_category());
    else
      a.would_block = true;
    break;
  }
  return a;
}

// One receive into `buf` without waiting.
inline Attempt try_recv(int fd, std::span<std::uint8_t> buf) {
  Attempt a;
  ssize_t r;
  do {
    r = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r > 0)
    a.n = static_cast<std::size_t>(r);
  else if (r == 0)
    a.ec = boost::asio::error::eof;
  else if (errno == EAGAIN || errno == EWOULDBLOCK)
    a.would_block = true;
  else
    a.ec = boost::system::error_code(errno, boost::system::system_category());
  return a;
}

}  // namespace brimlock::fast_socket
