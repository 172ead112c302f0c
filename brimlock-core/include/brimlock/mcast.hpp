#pragma once
// LAN discovery by IPv4 multicast. A receiver that holds a share's key
// material probes the group; every sender keyed from the same material answers
// with its LAN port. Both datagrams carry a MAC under a key derived from the
// first 32 bytes of the key record, so only a key holder gets an answer and
// only the sender can make one that is accepted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "brimlock/crypto.hpp"
#include "brimlock/net.hpp"
#include "brimlock/runtime.hpp"
#include "brimlock/secret.hpp"

namespace brimlock::mcast {

inline const net::Ipv4Addr MCAST_GROUP{net::Ipv4Addr::bytes_type{239, 255, 81, 90}};
inline constexpr std::uint16_t MCAST_PORT = 53318;

inline constexpr std::size_t kProbeSize = 52;
inline constexpr std::size_t kAnswerSize = 54;
inline constexpr std::size_t kRecvBuffer = 128;
// Answers per rate window of at least one second.
inline constexpr std::uint32_t kAnswersPerWindow = 20;

using Nonce = std::array<std::uint8_t, 16>;

struct McastProbe {
  Nonce nonce{};
  crypto::Block32 mac{};
  std::array<std::uint8_t, kProbeSize> encode() const;
};

struct McastAnswer {
  Nonce nonce{};
  std::uint16_t port = 0;
  crypto::Block32 mac{};
  std::array<std::uint8_t, kAnswerSize> encode() const;
};

// derive_key over the multicast label and the psk (first 32 bytes) of the record.
Secret<32> mcast_key(const crypto::ShareKeys& keys);

McastProbe make_probe(const Secret<32>& key, const Nonce& nonce);
McastAnswer make_answer(const Secret<32>& key, const Nonce& nonce, std::uint16_t port);

// The probe in `datagram` when it is exactly a probe made under `key`.
std::optional<McastProbe> check_probe(const Secret<32>& key, std::span<const std::uint8_t> datagram);
// The port of `datagram` when it is exactly an answer under `key` to `nonce`.
std::optional<std::uint16_t> check_answer(const Secret<32>& key, const Nonce& nonce,
                                          std::span<const std::uint8_t> datagram);

// Sets up the share's responder on MCAST_PORT and spawns its loop. None when
// the set-up failed (logged; the share runs on without LAN discovery). The
// clock drives only the rate window.
std::optional<rt::TaskHandle<void>> start_mcast_responder(
    rt::Executor ex, const crypto::ShareKeys& keys, std::uint16_t lan_port,
    std::shared_ptr<rt::Clock> clock = rt::Clock::real());

// Answers valid probes, at most kAnswersPerWindow per window; runs until aborted.
rt::Task<void> mcast_responder_loop(boost::asio::ip::udp::socket socket, Secret<32> key,
                                    std::uint16_t lan_port, std::shared_ptr<rt::Clock> clock);

// Probes now, 300 ms after that burst and 700 ms after the second, on every
// private IPv4 address and the default interface, and sends every new sender
// that answers on `found` at once. Ends at the end of the window, when the
// socket cannot be bound, or when the receiving end of `found` is gone; the
// channel closes when it ends.
rt::Task<void> discover_senders(crypto::ShareKeys keys, rt::Duration window,
                                rt::Sender<net::SocketAddrV4> found);

}  // namespace brimlock::mcast
