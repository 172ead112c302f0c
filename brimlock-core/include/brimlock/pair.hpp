#pragma once
// The pairing-service client: creating, updating, releasing and looking up
// a channel. Short codes themselves are in pair/code.hpp.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <span>
#include <vector>

#include "brimlock/error.hpp"
#include "brimlock/http.hpp"
#include "brimlock/net.hpp"
#include "brimlock/pair/code.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::pair {

// No public pairing service is operated for this project: the built-in base
// is a reserved name that never resolves. Point BRIMLOCK_PAIR_URL at a
// running service (tools/pair-standin is one).
inline constexpr std::string_view kBuiltinPairServiceBase = "https://pair.invalid";

inline constexpr std::size_t kMaxLanAddrs = 8;
inline constexpr std::size_t kMaxV6Addrs = 4;
// A service answer (create or lookup) bigger than this is not a pairing
// record: it is refused before it is parsed.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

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
