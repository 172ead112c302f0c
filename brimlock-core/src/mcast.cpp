/*
 * Lets a receiver find senders on the local network by multicast. A responder bound to the fixed
 * group port answers each valid probe with its LAN port. Both sides derive the MAC key from the
 * share's psk through mcast_key, so a datagram passes the checks only if its MAC was made with
 * that key. A probe carries a random nonce that the answer echoes and MACs together with the
 * big-endian port, so check_answer drops replies to other runs and changed ports. discover_senders
 * sends three probe bursts and listens until its window ends, passing each new sender to a
 * channel.
 */
#include "brimlock/mcast.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>

#include "brimlock/log.hpp"
#include "brimlock/random.hpp"

// GCC 12 takes Asio's recycling coroutine-frame allocator for a new/delete
// mismatch in discover_senders; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace brimlock::mcast {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kLogTarget = "brimlock_core::mcast";
constexpr std::uint8_t kProbeMagic[4] = {'Q', 'Z', 'Q', '1'};
constexpr std::uint8_t kAnswerMagic[4] = {'Q', 'Z', 'A', '1'};

crypto::Bytes tag_bytes(const crypto::TagEntry& t) { return crypto::as_bytes(t.text); }

// The probe tag comes before the nonce; the answer uses a different tag, so a probe's MAC over a
// nonce differs from an answer's over the same nonce.
crypto::Block32 probe_mac(const Secret<32>& key, const Nonce& nonce) {
  return crypto::keyed_mac(key, {tag_bytes(crypto::kProbeTag), crypto::Bytes(nonce)});
}

// The port is MACed as the two big-endian bytes that travel in the datagram, so check_answer can
// verify them straight from the received buffer.
crypto::Block32 answer_mac(const Secret<32>& key, const Nonce& nonce,
                           std::span<const std::uint8_t, 2> port_be) {
  return crypto::keyed_mac(key, {tag_bytes(crypto::kAnswerTag), crypto::Bytes(nonce),
                                 crypto::Bytes(port_be)});
}

// An IPv4 UDP socket opened close-on-exec from the start, so no child process
// spawned meanwhile can inherit it.
Result<udp::socket> open_udp_v4(rt::Executor ex) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return system_error("创建 UDP 套接字失败", errno);
  udp::socket s(ex);
  boost::system::error_code ec;
  s.assign(udp::v4(), fd, ec);
  // The socket did not take the descriptor, so it is closed here.
  if (ec) {
    ::close(fd);
    return Error(ec.message()).context("创建 UDP 套接字失败");
  }
  return s;
}

Result<udp::socket> responder_socket(rt::Executor ex) {
  BRIMLOCK_TRY(udp::socket s, open_udp_v4(ex));
  boost::system::error_code ec;
  // Lets more than one socket on the host bind the multicast port.
  s.set_option(udp::socket::reuse_address(true), ec);
  if (ec) return Error(ec.message()).context("设置端口复用失败");
  s.bind(udp::endpoint(net::Ipv4Addr::any(), MCAST_PORT), ec);
  if (ec) return Error(ec.message()).context(format("绑定组播端口 {} 失败", MCAST_PORT));

  // Joins through the default interface and each private address; a failed join only skips that
  // interface, and the responder fails only if none joined.
  std::vector<net::Ipv4Addr> ifaces{net::Ipv4Addr::any()};
  for (const auto& a : net::private_ipv4_addrs()) ifaces.push_back(a);
  std::size_t joined = 0;
  for (const auto& iface : ifaces) {
    s.set_option(asio::ip::multicast::join_group(MCAST_GROUP, iface), ec);
    if (!ec) ++joined;
  }
  if (joined == 0) return Error("一块网卡都没能加入组播");
  return s;
}

}  // namespace

// Layout: magic at 0, nonce at 4 to 19, MAC at 20 to 51.
std::array<std::uint8_t, kProbeSize> McastProbe::encode() const {
  std::array<std::uint8_t, kProbeSize> out{};
  std::memcpy(out.data(), kProbeMagic, 4);
  std::memcpy(out.data() + 4, nonce.data(), 16);
  std::memcpy(out.data() + 20, mac.data(), 32);
  return out;
}

// Port 8080 (0x1F90) gives out[20] = 0x1F and out[21] = 0x90; the MAC follows at 22.
std::array<std::uint8_t, kAnswerSize> McastAnswer::encode() const {
  std::array<std::uint8_t, kAnswerSize> out{};
  std::memcpy(out.data(), kAnswerMagic, 4);
  std::memcpy(out.data() + 4, nonce.data(), 16);
  out[20] = static_cast<std::uint8_t>(port >> 8);
  out[21] = static_cast<std::uint8_t>(port & 0xff);
  std::memcpy(out.data() + 22, mac.data(), 32);
  return out;
}

Secret<32> mcast_key(const crypto::ShareKeys& keys) {
  return crypto::derive_key(crypto::Label::MulticastKey, {keys.psk.span()});
}

McastProbe make_probe(const Secret<32>& key, const Nonce& nonce) {
  return McastProbe{nonce, probe_mac(key, nonce)};
}

McastAnswer make_answer(const Secret<32>& key, const Nonce& nonce, std::uint16_t port) {
  const std::array<std::uint8_t, 2> be{static_cast<std::uint8_t>(port >> 8),
                                       static_cast<std::uint8_t>(port & 0xff)};
  return McastAnswer{nonce, port, answer_mac(key, nonce, be)};
}

std::optional<McastProbe> check_probe(const Secret<32>& key, std::span<const std::uint8_t> d) {
  // Size and magic are checked first, so unrelated traffic is dropped before any MAC is computed.
  if (d.size() != kProbeSize || std::memcmp(d.data(), kProbeMagic, 4) != 0) return std::nullopt;
  McastProbe p;
  std::memcpy(p.nonce.data(), d.data() + 4, 16);
  std::memcpy(p.mac.data(), d.data() + 20, 32);
  const auto want = probe_mac(key, p.nonce);
  if (!equal_ct(want, p.mac)) return std::nullopt;
  return p;
}

std::optional<std::uint16_t> check_answer(const Secret<32>& key, const Nonce& nonce,
                                          std::span<const std::uint8_t> d) {
  if (d.size() != kAnswerSize || std::memcmp(d.data(), kAnswerMagic, 4) != 0) return std::nullopt;
  if (std::memcmp(d.data() + 4, nonce.data(), 16) != 0) return std::nullopt;  // another run's
  // The MAC is recomputed over the port bytes as received, and only a match lets the port be
  // decoded.
  const std::span<const std::uint8_t, 2> port_be(d.data() + 20, 2);
  const auto want = answer_mac(key, nonce, port_be);
  if (!equal_ct(want, d.subspan(22, 32))) return std::nullopt;
  return static_cast<std::uint16_t>((d[20] << 8) | d[21]);
}

std::optional<rt::TaskHandle<void>> start_mcast_responder(rt::Executor ex,
                                                          const crypto::ShareKeys& keys,
                                                          std::uint16_t lan_port,
                                                          std::shared_ptr<rt::Clock> clock) {
  // A socket that cannot be set up is not an error: the responder is only logged as off and not
  // started.
  auto sock = responder_socket(ex);
  if (!sock) {
    log::info(kLogTarget, "组播应答未启用", {{"e", sock.error().message()}});
    return std::nullopt;
  }
  auto key = mcast_key(keys);
  auto loop = mcast_responder_loop(std::move(sock).value(), std::move(key), lan_port, std::move(clock));
  return rt::spawn(ex, std::move(loop));
}

rt::Task<void> mcast_responder_loop(udp::socket socket, Secret<32> key, std::uint16_t lan_port,
                                    std::shared_ptr<rt::Clock> clock) {
  std::array<std::uint8_t, kRecvBuffer> buf{};
  // Answers are limited per fixed one-second window, the first window starting when the loop
  // starts.
  rt::TimePoint window_start = clock->now();
  std::uint32_t count = 0;
  for (;;) {
    udp::endpoint from;
    auto receive = socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(receive);
    if (ec) {
      co_await rt::check_cancelled();  // an abort ends the loop; other errors are ignored
      continue;
    }
    auto probe = check_probe(key, std::span<const std::uint8_t>(buf.data(), n));
    if (!probe) continue;

    const auto now = clock->now();
    // The first valid probe a second or more after window_start opens a new window and is
    // answered; within a window, every valid probe past kAnswersPerWindow is dropped unanswered.
    if (now - window_start >= std::chrono::seconds(1)) {
      window_start = now;
      count = 1;
    } else if (++count > kAnswersPerWindow) {
      continue;
    }

    // The answer echoes the probe's nonce and goes back to the endpoint the probe came from.
    const auto answer = make_answer(key, probe->nonce, lan_port).encode();
    auto send = socket.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    auto [sec, sent] = co_await std::move(send);
    (void)sent;
    // A failed send is ignored unless the task was cancelled.
    if (sec) co_await rt::check_cancelled();
  }
}

rt::Task<void> discover_senders(crypto::ShareKeys keys, rt::Duration window,
                                rt::Sender<net::SocketAddrV4> found) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;

  auto opened = open_udp_v4(ex);
  if (!opened) co_return;
  udp::socket socket = std::move(opened).value();
  boost::system::error_code ec;
  // An ephemeral port; answers reach it because the responder replies to the probe's source.
  socket.bind(udp::endpoint(net::Ipv4Addr::any(), 0), ec);
  if (ec) co_return;
  socket.set_option(asio::ip::multicast::hops(1), ec);  // never past the first router

  const auto key = mcast_key(keys);
  Nonce nonce{};
  // A fresh nonce per call, so answers to an earlier discovery fail check_answer.
  random_bytes(nonce);
  const auto probe = make_probe(key, nonce).encode();

  std::vector<net::Ipv4Addr> ifaces = net::private_ipv4_addrs();
  // Appended last, after every private address.
  ifaces.push_back(net::Ipv4Addr::any());  // the system's default multicast interface
  const udp::endpoint group(MCAST_GROUP, MCAST_PORT);

  // Burst one goes out at once, burst two 300 ms after burst one ends, burst three 700 ms after
  // burst two.
  constexpr std::chrono::milliseconds kGaps[] = {std::chrono::milliseconds(300),
                                                 std::chrono::milliseconds(700)};
  constexpr int kBursts = 3;
  const auto deadline = Clock::now() + window;
  int bursts = 0;
  auto next_burst = Clock::now();

  std::vector<net::SocketAddrV4> seen;
  std::array<std::uint8_t, kRecvBuffer> buf{};
  asio::steady_timer timer(ex);

  for (;;) {
    // A burst goes out only when the loop wakes at or after next_burst.
    if (bursts < kBursts && Clock::now() >= next_burst) {
      for (const auto& iface : ifaces) {
        socket.set_option(asio::ip::multicast::outbound_interface(iface), ec);
        if (ec) continue;
        auto send = socket.async_send_to(asio::buffer(probe), group, asio::as_tuple(asio::use_awaitable));
        auto sent = co_await std::move(send);  // a failed send only skips this interface
        (void)sent;
      }
      ++bursts;
      // After the third burst next_burst is no longer used and only the deadline wakes the loop.
      if (bursts < kBursts) next_burst = Clock::now() + kGaps[bursts - 1];
    }

    auto wake = deadline;
    if (bursts < kBursts) wake = std::min(wake, next_burst);
    timer.expires_at(wake);
    udp::endpoint from;
    auto receive = socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The receive races the timer; whichever finishes first wakes the loop and the other is
    // cancelled.
    auto either = std::move(receive) || std::move(wait);
    auto woke = co_await std::move(either);
    // Checked after every wake, so cancelling the task ends discovery here.
    co_await rt::check_cancelled();

    if (woke.index() == 0) {
      auto [rec, n] = std::get<0>(woke);
      // Only error-free datagrams from IPv4 sources are checked.
      if (!rec && from.address().is_v4()) {
        auto port = check_answer(key, nonce, std::span<const std::uint8_t>(buf.data(), n));
        if (port) {
          const net::SocketAddrV4 sender{from.address().to_v4(), *port};
          // Each address and port pair is passed on once; the same host answering with another
          // port counts as a new sender.
          if (std::find(seen.begin(), seen.end(), sender) == seen.end()) {
            log::info(kLogTarget, "组播找到发送端", {{"addr", sender.to_string()}});
            seen.push_back(sender);
            // Waits until the channel takes the sender; false means the receiving side is gone.
            bool delivered = co_await found.send(sender);
            if (!delivered) break;  // nobody is listening any more
          }
        }
      }
    }
    // Checked after every wake, so a stream of datagrams cannot keep the loop past the deadline.
    if (Clock::now() >= deadline) break;
  }
  socket.close(ec);
  // Closing the channel tells its reader that discovery has ended.
  found.close();
}

}  // namespace brimlock::mcast
