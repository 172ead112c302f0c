#pragma once
// The wire protocol between a sender and a receiver, spelled once for both
// ends: route paths, header names, the small JSON records, the device-name
// header codec and the chunk arithmetic. Nothing here does I/O.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/error.hpp"

namespace brimlock::wire {

using Id16 = std::array<std::uint8_t, 16>;

// ---------------------------------------------------------------------------
// Chunks: content travels and is stored in 64 KiB plaintext chunks.

inline constexpr std::uint64_t kChunkSize = 65536;

// ceil(size / 64 KiB); an empty sequence still has one (empty) chunk.
std::uint64_t chunk_count(std::uint64_t size);
// Plaintext length of chunk `index`; 0 past the end (never overflows).
std::uint64_t chunk_len(std::uint64_t size, std::uint64_t index);

// ---------------------------------------------------------------------------
// Header names (as the receiver sends them; lookups ignore case).

inline constexpr std::string_view kReceiverHeader = "x-brimlock-receiver";  // 32 hex digits
inline constexpr std::string_view kHostHeader = "x-brimlock-host";          // encode_host_header
inline constexpr std::string_view kLenHeader = "x-brimlock-len";            // manifest plaintext length
inline constexpr std::string_view kAuthorizationHeader = "Authorization";   // the request token
inline constexpr std::string_view kTunnelPeerHeader = "cf-connecting-ip";   // set by the tunnel's edge

// ---------------------------------------------------------------------------
// Routes. Pairing: "/v1/pair/{pair id hex}/{ping|pake/start|pake/finish}".
// Content: "/v1/{share id hex}/{session|manifest|file/{i}|bundle|plan|done}".

inline constexpr std::string_view kPairPrefix = "/v1/pair/";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPakeStart = "pake/start";
inline constexpr std::string_view kPakeFinish = "pake/finish";
inline constexpr std::string_view kSession = "session";
inline constexpr std::string_view kManifest = "manifest";
inline constexpr std::string_view kFilePrefix = "file/";
inline constexpr std::string_view kBundle = "bundle";
inline constexpr std::string_view kPlan = "plan";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFromParam = "from";
inline constexpr std::string_view kToParam = "to";

// "/v1/{share id hex}/": what every content path starts with.
std::string share_prefix(const Id16& share_id);
// "/v1/pair/{pair id hex}/".
std::string pair_prefix(const Id16& pair_id);
// Content paths relative to the share prefix.
std::string file_path(std::uint64_t index, std::uint64_t from, std::uint64_t to);  // file/{i}?from=&to=
std::string bundle_path(std::uint64_t from, std::uint64_t to);                     // bundle?from=&to=

// A header value the protocol accepts: visible ASCII and tab only.
bool header_text_ok(std::string_view value);

// An unsigned decimal: optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The first `name=value` pair of a query whose value parses as parse_u64.
std::optional<std::uint64_t> query_u64(std::optional<std::string_view> query, std::string_view name);

// ---------------------------------------------------------------------------
// JSON records. Parsing requires every field.

// 409 body: who holds the share.
struct BusyPayload {
  std::string hostname;
  std::string ip;
};
std::string busy_payload_json(const BusyPayload& b);
Result<BusyPayload> parse_busy_payload(std::string_view text);

// 403 body: attempts left for a short code.
struct Rem {
  std::uint8_t remaining = 0;
};
std::string rem_json(const Rem& r);
Result<Rem> parse_rem(std::string_view text);

// POST plan body: bytes the receiver still needs.
struct Plan {
  std::uint64_t need = 0;
};
std::string plan_json(const Plan& p);
Result<Plan> parse_plan(std::string_view text);

// ---------------------------------------------------------------------------
// The device-name header: base64url (no padding) of the UTF-8 name without
// control characters, cut to 64 bytes on a character boundary.

inline constexpr std::string_view kUnknownDevice = "未知设备";

std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Canonical unpadded base64url only; none otherwise.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Drops C0/C1 controls and turns invalid bytes into U+FFFD, keeping at most
// `limit` characters.
std::string strip_control_chars(std::string_view text, std::size_t limit = static_cast<std::size_t>(-1));

std::string encode_host_header(std::string_view device_name);
// The peer's name from its header: at most 64 characters, trimmed; "未知设备"
// when absent, undecodable, not UTF-8 or blank.
std::string peer_host_name(std::optional<std::string_view> header);

}  // namespace brimlock::wire
