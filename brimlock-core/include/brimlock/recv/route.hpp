#pragma once
// Finding the sender: every published way to reach it becomes a candidate,
// all candidates are probed at once and the first that answers correctly
// wins. Also the short-code lookup at the pairing service and the CPace
// client that turns a short code into an authenticated route.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/net.hpp"

namespace brimlock::recv {

// ---------------------------------------------------------------------------
// Candidates

struct Candidate {
  std::string url;    // base URL without a trailing "/"
  std::string label;  // shown in failure texts
  bool is_tunnel = false;
  std::optional<net::IpAddr> address;  // none for the tunnel
  bool operator==(const Candidate&) const = default;
};

// Why one candidate did not work. A fatal failure ends the whole selection.
struct ProbeFailure {
  std::string label;
  std::string text;
  bool fatal = false;
  bool operator==(const ProbeFailure&) const = default;
};

inline constexpr std::string_view kTunnelLabel = "Cloudflare 隧道";

// All IPv4 candidates in input order, then all IPv6 ones; no sorting, no
// removal of duplicates.
std::vector<Candidate> build_candidates(const std::vector<net::SocketAddrV4>& lan,
                                        const std::vector<net::SocketAddrV6>& v6);
Candidate tunnel_candidate(const std::string& host);
Candidate multicast_candidate(const net::SocketAddrV4& addr);

// A published tunnel host is used only when it is a plain DNS name.
std::optional<std::string> filter_tunnel_host(const std::optional<std::string>& host);

// BRIMLOCK_ONLY_TUNNEL set to anything non-empty: no address candidates.
bool only_tunnel_env();

// The receiver's identity towards a sender: the same device, code and save
// folder always give the same id.
crypto::Id16 receiver_id(const crypto::Id16& pair_or_share_id, std::string_view device_name,
                         const std::filesystem::path& save_dir);

// ---------------------------------------------------------------------------
// Sender reply bodies

struct BusyPayload {
  std::string hostname;
  std::string ip;
};

// The 403 body {"remaining": n}; none when unreadable.
std::optional<std::uint8_t> read_rem(std::span<const std::uint8_t> body);
std::optional<BusyPayload> read_busy_payload(std::span<const std::uint8_t> body);
// The text for a 409 answer.
std::string busy_message(std::span<const std::uint8_t> body);

// ---------------------------------------------------------------------------
// Texts shared by the probes, the lookup and the PAKE client

inline constexpr std::string_view kBurnedText =
    "短码已失效（连续输错 3 次已作废），请让发送方提供新的短码";
inline constexpr std::string_view kTunnelSenderGoneText = "隧道还在, 但发送端已经不在线";

// "连不上发送方:" with one "\n  label — text" line per failure, then the hint.
std::string unreachable_text(const std::vector<ProbeFailure>& failures, std::string_view hint);

}  // namespace brimlock::recv
