#include "brimlock/recv/route.hpp"

#include <cstdlib>

#include "brimlock/format.hpp"
#include "brimlock/host.hpp"
#include "brimlock/json.hpp"

namespace brimlock::recv {

// ---------------------------------------------------------------------------
// Candidates

std::vector<Candidate> build_candidates(const std::vector<net::SocketAddrV4>& lan,
                                        const std::vector<net::SocketAddrV6>& v6) {
  std::vector<Candidate> out;
  out.reserve(lan.size() + v6.size());
  for (const auto& a : lan) {
    auto text = a.to_string();
    out.push_back({"http://" + text, "局域网 " + text, false, net::IpAddr(a.ip)});
  }
  for (const auto& a : v6) {
    auto text = a.to_string();
    out.push_back({"http://" + text, "IPv6 " + text, false, net::IpAddr(a.ip)});
  }
  return out;
}

Candidate tunnel_candidate(const std::string& host) {
  return {"https://" + host, std::string(kTunnelLabel), true, std::nullopt};
}

Candidate multicast_candidate(const net::SocketAddrV4& addr) {
  auto text = addr.to_string();
  return {"http://" + text, format("局域网 {} (组播找到)", text), false, net::IpAddr(addr.ip)};
}

std::optional<std::string> filter_tunnel_host(const std::optional<std::string>& host) {
  if (host && host::is_dns_name(*host)) return host;
  return std::nullopt;
}

bool only_tunnel_env() {
  const char* v = std::getenv("BRIMLOCK_ONLY_TUNNEL");
  return v != nullptr && v[0] != '\0';
}

crypto::Id16 receiver_id(const crypto::Id16& pair_or_share_id, std::string_view device_name,
                         const std::filesystem::path& save_dir) {
  const std::string folder = save_dir.string();
  auto key = crypto::derive_key(crypto::Label::ReceiverId,
                                {crypto::Bytes(pair_or_share_id), crypto::as_bytes(device_name),
                                 crypto::as_bytes(folder)});
  crypto::Id16 id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = key[i];
  return id;
}

// ---------------------------------------------------------------------------
// Sender reply bodies

namespace {

std::optional<json::Value> parse_body(std::span<const std::uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!host::is_valid_utf8(text)) return std::nullopt;
  auto v = json::parse(text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

}  // namespace

std::optional<std::uint8_t> read_rem(std::span<const std::uint8_t> body) {
  auto v = parse_body(body);
  if (!v) return std::nullopt;
  auto rec = json::Record::open(*v, "Rem", {"remaining"});
  if (!rec.ok()) return std::nullopt;
  auto n = rec->u64("remaining");
  if (!n.ok() || *n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*n);
}

std::optional<BusyPayload> read_busy_payload(std::span<const std::uint8_t> body) {
  auto v = parse_body(body);
  if (!v) return std::nullopt;
  auto rec = json::Record::open(*v, "BusyPayload", {"hostname", "ip"});
  if (!rec.ok()) return std::nullopt;
  auto hostname = rec->str("hostname");
  auto ip = rec->str("ip");
  if (!hostname.ok() || !ip.ok()) return std::nullopt;
  return BusyPayload{std::move(hostname).value(), std::move(ip).value()};
}

std::string busy_message(std::span<const std::uint8_t> body) {
  if (auto p = read_busy_payload(body)) {
    return format("配对码正确，但正在被其他设备使用（主机名：{}，IP：{}）", p->hostname, p->ip);
  }
  return "配对码正确，但正在被其他设备使用";
}

std::string unreachable_text(const std::vector<ProbeFailure>& failures, std::string_view hint) {
  std::string text = "连不上发送方:";
  for (const auto& f : failures) text += format("\n  {} — {}", f.label, f.text);
  text += hint;
  return text;
}

}  // namespace brimlock::recv
