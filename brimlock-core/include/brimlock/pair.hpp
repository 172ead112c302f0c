#pragma once
// Short codes and the pairing-service channel lease.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "brimlock/error.hpp"

namespace brimlock::pair {

// ---------------------------------------------------------------------------
// Short codes: 4 channel digits (named by the pairing service) followed by 4
// secret digits (drawn locally, never sent to the service).

struct ShortCode {
  std::string channel;  // 4 ASCII digits
  std::string secret;   // 4 ASCII digits; the key exchange's password

  bool operator==(const ShortCode&) const = default;
};

// A channel held by the sender.
struct PairLease {
  std::string channel;       // 4 ASCII digits, assigned by the service
  std::string manage_token;  // 64 bytes; authorises update and release; never shown
  std::string secret;        // 4 digits from random_code_secret; never sent to the service
  std::chrono::seconds ttl{0};
  std::array<std::uint8_t, 16> pair_id{};
};

inline constexpr std::string_view kShortCodeFormatError = "短码应为 8 位纯数字（如 12345678）";

// Drops Unicode white space, "-", "_" and the common box-drawing line and
// corner characters; lowers ASCII letters; keeps everything else.
std::string normalize_code_input(std::string_view input);

// Normalises, then requires exactly 8 ASCII digits.
Result<ShortCode> parse_short_code(std::string_view input);

// 4 uniformly drawn decimal digits.
std::string random_code_secret();

ShortCode lease_short_code(const PairLease& lease);

}  // namespace brimlock::pair

// ---------------------------------------------------------------------------
// Pairing-service client
// ---------------------------------------------------------------------------

#include <optional>
#include <span>
#include <vector>

#include "brimlock/http.hpp"
#include "brimlock/net.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::pair {

// No public pairing service is operated for this project: the built-in base
// is a reserved name that never resolves. Point BRIMLOCK_PAIR_URL at a
// running service (tools/pair-standin is one).
inline constexpr std::string_view kBuiltinPairServiceBase = "https://pair.invalid";

inline constexpr std::size_t kMaxLanAddrs = 8;
inline constexpr std::size_t kMaxV6Addrs = 4;

// Body of POST /pair.
struct CreateReq {
  std::string pair_id;  // 32 lowercase hex
  std::uint16_t port = 0;
  std::vector<std::string> lan;  // bare IPv4 texts, at most 8
  std::vector<std::string> v6;   // bare IPv6 texts, at most 4
  std::optional<std::string> tunnel;
  // Compact, keys in the order above.
  std::string to_json() const;
  static Result<CreateReq> from_json(std::string_view text);
};

// Body of PUT /pair/{channel}.
struct UpdateReq {
  std::uint16_t port = 0;
  std::vector<std::string> lan;
  std::vector<std::string> v6;
  std::optional<std::string> tunnel;
  std::string to_json() const;
  static Result<UpdateReq> from_json(std::string_view text);
};

// Answer to a create.
struct CreateResp {
  std::string channel;
  std::string manage_token;
  std::uint64_t ttl_secs = 0;
  std::string to_json() const;
  static Result<CreateResp> from_json(std::string_view text);
};

// Answer to a lookup (GET /pair/{channel}).
struct LookupResp {
  std::string pair_id;
  std::uint16_t port = 0;
  std::vector<std::string> lan;
  std::vector<std::string> v6;
  std::optional<std::string> tunnel;  // absent and null both mean none
  std::string to_json() const;
  static Result<LookupResp> from_json(std::string_view text);
};

// BRIMLOCK_PAIR_URL without trailing "/", or the built-in base; read anew
// at every call.
std::string pair_service_base();

// The shared client for the current base: the loopback client (no proxy)
// for bases starting with "http://127.0.0.1" or "http://localhost", the
// service client (environment proxies) for all others.
Result<http::Client> pair_http_client();

// Whether HEAD {base}/health answers 2xx within 3 s.
rt::Task<bool> check_pair_health();

rt::Task<Result<PairLease>> create_channel(std::array<std::uint8_t, 16> pair_id, std::uint16_t port,
                                           std::vector<net::SocketAddrV4> lan, std::vector<net::SocketAddrV6> v6,
                                           std::optional<std::string> tunnel);

rt::Task<Status> update_channel(std::string channel, std::string manage_token, std::vector<net::SocketAddrV4> lan,
                                std::vector<net::SocketAddrV6> v6, std::optional<std::string> tunnel,
                                std::uint16_t port);

// Never fails; a transport error is only logged (the service reclaims the
// channel when its lifetime ends).
rt::Task<void> release_channel(std::string channel, std::string manage_token);

// The bare address texts of the first `limit` addresses.
std::vector<std::string> v4_addr_strings(std::span<const net::SocketAddrV4> addrs, std::size_t limit);
std::vector<std::string> v6_addr_strings(std::span<const net::SocketAddrV6> addrs, std::size_t limit);

// Failure texts shared with the lookup, each with the client error worded
// by net::network_error_text.
Error pair_connect_error(const Error& e);    // "连接短码服务失败: {}"
Error pair_read_resp_error(const Error& e);  // "读取短码服务响应失败: {}"
Error pair_read_info_error(const Error& e);  // "读取短码信息失败: {}"
Error pair_update_error(const Error& e);     // "更新短码地址失败: {}"

// A channel is exactly 4 ASCII digits.
bool valid_channel(std::string_view channel);
// A manage token is exactly 64 visible ASCII bytes (it goes into a header).
bool valid_manage_token(std::string_view token);

}  // namespace brimlock::pair
