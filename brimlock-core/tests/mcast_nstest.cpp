// LAN discovery, run in a fresh network namespace (tools/netns-run): loopback
// only, with the multicast range routed to it; tests that need a LAN build one
// from veth pairs and a second namespace.
#include "brimlock/mcast.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "brimlock/log.hpp"
#include "netns_host.hpp"
#include "test_bytes.hpp"

using namespace brimlock;
using namespace brimlock::mcast;
using namespace std::chrono_literals;
using brimlock::testkit::NetnsHost;
using brimlock::testkit::sh;
using Addr = net::SocketAddrV4;
using Bytes = std::vector<std::uint8_t>;

namespace {

#define REQUIRE_NETNS() \
  if (!brimlock::testkit::in_fresh_netns()) GTEST_SKIP() << "run through tools/netns-run"

// Fills the 16-byte seed with one byte, so each test picks its own share keys by fill value; fills
// 1 and 2 must give keys that reject each other's datagrams.
crypto::ShareKeys keys_from(std::uint8_t fill) {
  std::array<std::uint8_t, 16> seed{};
  seed.fill(fill);
  return crypto::derive_share_keys(Secret<16>(seed));
}

Addr addr(const char* ip, std::uint16_t port) { return Addr{boost::asio::ip::make_address_v4(ip), port}; }

// A plain UDP socket for hand-made datagrams.
class RawUdp {
 public:
  // Port 0 lets the kernel pick one. SO_REUSEADDR is set before bind so this socket can share
  // MCAST_PORT with a responder in the same namespace, and join adds group membership on the
  // default interface. Only the bind result is kept, in bound_.
  explicit RawUdp(std::uint16_t bind_port = 0, bool join = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(bind_port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (join) {
      ip_mreq m{};
      m.imr_multiaddr.s_addr = htonl(MCAST_GROUP.to_uint());
      m.imr_interface.s_addr = htonl(INADDR_ANY);
      ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    // Every recv waits at most this long, so a drain on a silent line costs 400 ms by default.
    set_timeout(400ms);
  }
  ~RawUdp() { ::close(fd_); }
  bool bound() const { return bound_; }

  void set_timeout(std::chrono::milliseconds t) {
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes {1, 500000}, 400 ms
    // becomes {0, 400000}.
    timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Chooses the outgoing interface for group datagrams by its local address, so a datagram can be
  // pushed through one chosen veth.
  void set_interface(const std::string& ip) {
    in_addr a{};
    ::inet_pton(AF_INET, ip.c_str(), &a);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
  }

  void send_to(std::span<const std::uint8_t> d, const sockaddr_in& to) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void send_to_group(std::span<const std::uint8_t> d) {
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(MCAST_PORT);
    g.sin_addr.s_addr = htonl(MCAST_GROUP.to_uint());
    send_to(d, g);
  }

  // One datagram, or none after the timeout.
  std::optional<std::pair<Bytes, sockaddr_in>> recv() {
    // Datagrams longer than 256 bytes are cut to the buffer, which is ample for the 52- and
    // 54-byte datagrams here.
    Bytes buf(256);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A receive timeout and any other error both come back as no datagram.
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::make_pair(std::move(buf), from);
  }

  // Everything that arrives until the line stays quiet for the timeout.
  std::vector<Bytes> drain() {
    std::vector<Bytes> out;
    while (auto d = recv()) out.push_back(std::move(d->first));
    return out;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Dotted text of the sender's address, without the port, for comparing with addresses such as
// 10.99.0.11.
std::string source_of(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

Nonce nonce_of(std::uint8_t b) {
  Nonce n{};
  n.fill(b);
  return n;
}

Bytes bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Runs one discovery to its end and returns what it handed over, in order.
std::vector<Addr> discover(rt::Runtime& r, const crypto::ShareKeys& keys, rt::Duration window) {
  // discover_senders gets the only sender; the test keeps the receiver.
  auto [tx, rx] = rt::channel<Addr>(r.executor(), 8);
  auto task = rt::spawn(r.executor(), discover_senders(keys, window, std::move(tx)));
  auto collect = [](rt::Receiver<Addr> rx) -> rt::Task<std::vector<Addr>> {
    std::vector<Addr> out;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;  // discovery ended and closed the channel
      out.push_back(*v);
    }
    co_return out;
  };
  // All finds are read before joining, so the channel is emptied while the task may still be
  // sending; the collector ends when recv reports the channel closed.
  auto found = rt::block_on(r.executor(), collect(std::move(rx)));
  auto ended = rt::block_on(r.executor(), task.join());
  // A discovery that panics fails the test here with its panic text; the finds read so far are
  // still returned.
  EXPECT_TRUE(ended.ok()) << ended.panic();
  return found;
}

// Records every log event while alive, for tests that check what a call logged.
struct LogCapture {
  LogCapture() {
    // The sink may be called from runtime threads, so each push holds mu.
    brimlock::log::set_sink([this](const brimlock::log::Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    });
  }
  // Clearing the sink keeps the logger from calling a lambda whose captured this is gone.
  ~LogCapture() { brimlock::log::set_sink({}); }
  std::vector<brimlock::log::Event> take() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<brimlock::log::Event> events;
};

}  // namespace

TEST(McastDatagrams, LayoutAndChecks) {
  const auto key = mcast_key(keys_from(1));
  const auto other = mcast_key(keys_from(2));
  const auto probe = make_probe(key, nonce_of(7)).encode();
  // 52 bytes: the 4-byte magic, the 16-byte nonce at offset 4, then 32 bytes that check_probe
  // accepts only under the same key.
  ASSERT_EQ(probe.size(), 52u);
  EXPECT_EQ(std::string(probe.begin(), probe.begin() + 4), "QZQ1");
  EXPECT_EQ(Bytes(probe.begin() + 4, probe.begin() + 20), bytes(nonce_of(7)));
  EXPECT_TRUE(check_probe(key, probe));
  EXPECT_FALSE(check_probe(other, probe));

  const auto answer = make_answer(key, nonce_of(7), 0xBEEF).encode();
  ASSERT_EQ(answer.size(), 54u);
  EXPECT_EQ(std::string(answer.begin(), answer.begin() + 4), "QZA1");
  // The port follows the nonce at offsets 20 and 21, high byte first: 0xBEEF is stored as 0xBE,
  // 0xEF.
  EXPECT_EQ(answer[20], 0xBE);
  EXPECT_EQ(answer[21], 0xEF);
  EXPECT_EQ(check_answer(key, nonce_of(7), answer), 0xBEEF);

  // Only the 32-byte psk of the record keys the datagrams.
  auto same_psk = keys_from(1);
  same_psk.share_id.fill(0x55);
  same_psk.seed = Secret<16>();
  EXPECT_EQ(bytes(mcast_key(same_psk).span()), bytes(key.span()));

  // Takes the datagram by value, so each bad case is a copy of the answer with one byte replaced.
  auto with = [](auto d, std::size_t i, std::uint8_t v) {
    d[i] = v;
    return Bytes(d.begin(), d.end());
  };
  Bytes shorter(answer.begin(), answer.end() - 1), longer(answer.begin(), answer.end());
  longer.push_back(0);
  // Each entry breaks one rule: length off by one either way, the last magic byte, a nonce byte,
  // the port's low byte (0xEF to 0xEE), the last byte, or another key; the port case shows the
  // checked bytes cover the port too.
  const std::pair<const char*, Bytes> bad_answers[] = {
      {"53 bytes", shorter},
      {"55 bytes", longer},
      {"magic", with(answer, 3, '2')},
      {"nonce", with(answer, 4, 8)},
      {"port", with(answer, 21, 0xEE)},
      {"mac", with(answer, 53, answer[53] ^ 1)},
      {"other key", bytes(make_answer(other, nonce_of(7), 0xBEEF).encode())},
  };
  for (const auto& [what, d] : bad_answers) EXPECT_FALSE(check_answer(key, nonce_of(7), d)) << what;
  // The same valid answer fails against a different expected nonce, so answers meant for another
  // run are dropped.
  EXPECT_FALSE(check_answer(key, nonce_of(8), answer)) << "another run's nonce";
}

TEST(McastNs, ResponderAnswersOnlyValidProbes) {
  REQUIRE_NETNS();
  rt::Runtime r(2);
  const auto keys = keys_from(3);
  const auto key = mcast_key(keys);
  // The responder announces port 40123, which its answers must carry.
  auto responder = start_mcast_responder(r.executor(), keys, 40123);
  ASSERT_TRUE(responder);
  rt::ScopedTask<void> stop(std::move(*responder));

  RawUdp client;
  const auto probe = make_probe(key, nonce_of(9)).encode();
  // Five probes that must get no answer: 51 and 53 bytes long, a wrong first magic byte, one bit
  // flipped at offset 30 after the nonce, and a well-formed probe under another key.
  Bytes p51(probe.begin(), probe.end() - 1), p53(probe.begin(), probe.end());
  p53.push_back(0);
  Bytes magic(probe.begin(), probe.end());
  magic[0] = 'X';
  Bytes flipped(probe.begin(), probe.end());
  flipped[30] ^= 0x40;
  const Bytes foreign = bytes(make_probe(mcast_key(keys_from(4)), nonce_of(9)).encode());
  for (const auto& d : {p51, p53, magic, flipped, foreign}) client.send_to_group(d);
  EXPECT_TRUE(client.drain().empty());

  client.send_to_group(probe);
  auto got = client.drain();
  ASSERT_EQ(got.size(), 1u);
  // Exactly one answer comes back, valid under the probe's nonce and carrying the announced port.
  EXPECT_EQ(check_answer(key, nonce_of(9), got[0]), 40123);

  // An aborted responder (share stopped or keys replaced) answers no more.
  stop.abort();
  // The join result of an aborted task reports cancelled rather than a normal end.
  EXPECT_TRUE(rt::block_on(r.executor(), stop.join()).cancelled());
  client.send_to_group(probe);
  EXPECT_TRUE(client.drain().empty());
}

TEST(McastNs, ResponderAnswersTwentyProbesPerWindow) {
  REQUIRE_NETNS();
  rt::Runtime r(2);
  // The injected manual clock means the rate window only moves when the test advances it.
  auto clock = std::make_shared<rt::ManualClock>();
  const auto keys = keys_from(5);
  auto responder = start_mcast_responder(r.executor(), keys, 40200, clock);
  ASSERT_TRUE(responder);
  rt::ScopedTask<void> stop(std::move(*responder));
  RawUdp client;
  const auto probe = make_probe(mcast_key(keys), nonce_of(1)).encode();
  auto burst = [&](int n) {
    for (int i = 0; i < n; ++i) client.send_to_group(probe);
    return client.drain().size();
  };
  // Trace: 25 probes in the first window get 20 answers; at +999 ms the window is still full, so
  // 0; at +1000 ms a new window answers 1, then 19 of the next 21, making 20 again; after 5 s
  // more, 3 of 3.
  EXPECT_EQ(burst(25), 20u);
  clock->advance(999ms);
  EXPECT_EQ(burst(1), 0u);  // same window
  clock->advance(1ms);
  EXPECT_EQ(burst(1), 1u);  // one second after the window started: a new one
  EXPECT_EQ(burst(21), 19u);
  clock->advance(5s);
  EXPECT_EQ(burst(3), 3u);
}

TEST(McastNs, DiscoveryFindsTheResponderThroughTheDefaultInterface) {
  REQUIRE_NETNS();
  rt::Runtime r(2);
  const auto keys = keys_from(6);
  auto a = start_mcast_responder(r.executor(), keys, 40301);
  auto b = start_mcast_responder(r.executor(), keys, 40302);  // a second share on this host
  // A responder under other keys on the same group; it must not appear in the result.
  auto other = start_mcast_responder(r.executor(), keys_from(7), 40303);
  ASSERT_TRUE(a && b && other);
  rt::ScopedTask<void> sa(std::move(*a)), sb(std::move(*b)), so(std::move(*other));

  auto found = discover(r, keys, 1200ms);
  std::sort(found.begin(), found.end(), [](const Addr& x, const Addr& y) { return x.port < y.port; });
  EXPECT_EQ(found, (std::vector<Addr>{addr("127.0.0.1", 40301), addr("127.0.0.1", 40302)}));
}

TEST(McastNs, DiscoveryTakesThePortInsideAndIgnoresForeignAnswers) {
  REQUIRE_NETNS();
  rt::Runtime r(2);
  const auto keys = keys_from(8);
  const auto key = mcast_key(keys);
  // A hand-made responder on the discovery port itself.
  RawUdp fake(MCAST_PORT, true);
  ASSERT_TRUE(fake.bound());
  // A short timeout lets the thread notice done within about 100 ms after discovery ends.
  fake.set_timeout(100ms);
  std::atomic<bool> done{false};
  std::atomic<int> probes{0};
  std::thread responder([&] {
    while (!done) {
      auto d = fake.recv();
      if (!d) continue;
      auto p = check_probe(key, d->first);
      if (!p) continue;
      ++probes;
      Bytes long_one = bytes(make_answer(key, p->nonce, 1).encode());
      long_one.push_back(0);
      Bytes bad_mac = bytes(make_answer(key, p->nonce, 2).encode());
      bad_mac[40] ^= 1;
      // Six replies per probe, and only the last is valid: a foreign nonce, a flipped byte at
      // offset 40, 55 and 53 bytes, another key, then a correct answer announcing 41000.
      const Bytes replies[] = {
          bytes(make_answer(key, nonce_of(0xAA), 3).encode()),  // another run's nonce
          bad_mac,
          long_one,
          Bytes(long_one.begin(), long_one.end() - 2),
          bytes(make_answer(mcast_key(keys_from(9)), p->nonce, 4).encode()),
          bytes(make_answer(key, p->nonce, 41000).encode()),
      };
      for (const auto& reply : replies) fake.send_to(reply, d->second);
    }
  });
  auto found = discover(r, keys, 1200ms);
  // done is set only after discovery has ended, so the thread has answered every burst.
  done = true;
  responder.join();
  EXPECT_EQ(found, (std::vector<Addr>{addr("127.0.0.1", 41000)}));
  // Loopback only: one probe per burst through the default interface.
  EXPECT_EQ(probes.load(), 3);
}

TEST(McastNs, ThreeInterfacesAndThreeBurstsGiveOneFind) {
  REQUIRE_NETNS();
  // The sender: its own namespace with one address on a bridge; the three
  // interfaces of this host plug into that bridge.
  NetnsHost sender;
  ASSERT_TRUE(sender.ok());
  ASSERT_EQ(sender.sh("ip link add br0 type bridge mcast_snooping 0 && ip link set br0 up"
                      " && ip addr add 10.99.0.2/24 dev br0 && ip route add 224.0.0.0/4 dev br0"),
            0);
  for (int i = 1; i <= 3; ++i) {
    const std::string r = "r" + std::to_string(i), s = "s" + std::to_string(i);
    ASSERT_EQ(sh("ip link add " + r + " type veth peer name " + s + " && ip link set " + s +
                 " netns " + std::to_string(sender.tid()) + " && ip addr add 10.99.0." +
                 std::to_string(10 + i) + "/24 dev " + r + " && ip link set " + r + " up"),
              0);
    ASSERT_EQ(sender.sh("ip link set " + s + " master br0 && ip link set " + s + " up"), 0);
  }

  rt::Runtime r(2);
  const auto keys = keys_from(10);
  std::optional<rt::TaskHandle<void>> responder;
  std::unique_ptr<RawUdp> listener;  // sees every probe that reaches the sender
  // Both sockets are created inside the sender namespace, so they bind and join there.
  sender.run([&] {
    responder = start_mcast_responder(r.executor(), keys, 40500);
    listener = std::make_unique<RawUdp>(MCAST_PORT, true);
  });
  ASSERT_TRUE(responder);
  rt::ScopedTask<void> stop(std::move(*responder));

  // New links take a moment to pass traffic; wait until each path carries a
  // datagram to the group before discovery starts.
  listener->set_timeout(50ms);
  for (int i = 1; i <= 3; ++i) {
    const std::string source = "10.99.0." + std::to_string(10 + i);
    RawUdp through;
    through.set_interface(source);
    bool seen = false;
    // Up to 100 tries per path, each waiting out the 50 ms timeout; a path counts once a group
    // datagram arrives with that veth's address as source.
    for (int tries = 0; tries < 100 && !seen; ++tries) {
      through.send_to_group(brimlock::testkit::bytes_of("ready?"));
      while (auto d = listener->recv()) seen = seen || source_of(d->second) == source;
    }
    ASSERT_TRUE(seen) << source;
  }
  // Drops leftover readiness datagrams so the count below sees only discovery's probes.
  while (listener->recv()) {
  }

  auto found = discover(r, keys, 1500ms);
  // Nine probes reach the same responder, yet it is handed over once.
  EXPECT_EQ(found, (std::vector<Addr>{addr("10.99.0.2", 40500)}));

  // Three bursts, each through the three private addresses (the default
  // interface of this host is loopback and stays here).
  std::map<std::string, int> per_source;
  listener->set_timeout(200ms);
  const auto key = mcast_key(keys);
  // Probes queued during discovery are read now; the readiness text fails check_probe and is not
  // counted.
  while (auto d = listener->recv())
    if (check_probe(key, d->first)) ++per_source[source_of(d->second)];
  EXPECT_EQ(per_source, (std::map<std::string, int>{{"10.99.0.11", 3}, {"10.99.0.12", 3}, {"10.99.0.13", 3}}));
}

TEST(McastNs, ClosingTheChannelStopsDiscoveryEarly) {
  REQUIRE_NETNS();
  rt::Runtime r(2);
  const auto keys = keys_from(11);
  auto responder = start_mcast_responder(r.executor(), keys, 40600);
  ASSERT_TRUE(responder);
  rt::ScopedTask<void> stop(std::move(*responder));

  auto [tx, rx] = rt::channel<Addr>(r.executor(), 8);
  rx.close();  // route selection already left
  auto task = rt::spawn(r.executor(), discover_senders(keys, std::chrono::hours(1), std::move(tx)));
  // Without the early stop this would wait for the hour-long window.
  auto guarded = [](rt::TaskHandle<void> t) -> rt::Task<bool> {
    auto join = t.join();
    // True only if the task ended within 60 s and without a panic.
    const rt::Duration limit = std::chrono::seconds(60);
    auto waited = co_await rt::with_timeout(limit, std::move(join));
    co_return waited.has_value() && waited->ok();
  };
  EXPECT_TRUE(rt::block_on(r.executor(), guarded(task)));
}

TEST(McastNs, AbortedDiscoveryClosesItsChannel) {
  REQUIRE_NETNS();
  rt::Runtime r(2);
  auto [tx, rx] = rt::channel<Addr>(r.executor(), 8);
  auto task = rt::spawn(r.executor(), discover_senders(keys_from(12), std::chrono::hours(1), std::move(tx)));
  // Gives the discovery task time to start before it is aborted.
  std::this_thread::sleep_for(100ms);
  task.abort();
  auto drained = [](rt::Receiver<Addr> rx) -> rt::Task<bool> {
    auto next = co_await rx.recv();
    // No value from the first recv shows the aborted task closed its sender.
    co_return !next.has_value();
  };
  EXPECT_TRUE(rt::block_on(r.executor(), drained(std::move(rx))));
  EXPECT_TRUE(rt::block_on(r.executor(), task.join()).cancelled());
}

TEST(McastNs, ResponderSetUpFailuresAreLoggedAndLeaveNoResponder) {
  REQUIRE_NETNS();
  rt::Runtime r(2);
  LogCapture logs;
  {
    // The port is held by a socket that does not share it.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(MCAST_PORT);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_FALSE(start_mcast_responder(r.executor(), keys_from(13), 1));
    ::close(fd);
  }
  {
    // A host with no route for multicast and no private address joins nowhere.
    NetnsHost bare;
    ASSERT_TRUE(bare.ok());
    std::optional<rt::TaskHandle<void>> h;
    // run makes the start happen inside the namespace that has nothing configured.
    bare.run([&] { h = start_mcast_responder(r.executor(), keys_from(13), 1); });
    EXPECT_FALSE(h);
  }
  auto events = logs.take();
  // Each failed start logs exactly one event, in the order the starts ran.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, brimlock::log::Level::info);
    EXPECT_EQ(e.target, "brimlock_core::mcast");
    EXPECT_EQ(e.message, "组播应答未启用");
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].name, "e");
  }
  // The first event, from the held port, must mention 53318 in its error field; the second, from
  // the bare namespace, has an exact text.
  EXPECT_NE(events[0].fields[0].value.find("53318"), std::string::npos) << events[0].fields[0].value;
  EXPECT_EQ(events[1].fields[0].value, "一块网卡都没能加入组播");
}
