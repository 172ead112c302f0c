/*
 * Fixes what travels between the two ends: the chunk layout of a file, route paths and their query
 * numbers, and three small JSON records written compactly and read strictly by field name. It also
 * handles the device-name header, which carries the name as unpadded base64url of control-free
 * UTF-8 cut to 64 bytes. On the way back in the name is checked, cleaned and trimmed again, and
 * any failure gives `kUnknownDevice`.
 */
#include "brimlock/wire.hpp"

#include <algorithm>
#include <limits>

#include "brimlock/format.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/json.hpp"
#include "brimlock/utf8.hpp"

namespace brimlock::wire {

// ---------------------------------------------------------------------------
// Chunks

std::uint64_t chunk_count(std::uint64_t size) {
  // An empty file still has one chunk, and `chunk_len(0, 0)` gives that chunk length 0.
  if (size == 0) return 1;
  // This is ceiling division: a size of two and a half chunks gives 2 + 1 = 3.
  return size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
}

std::uint64_t chunk_len(std::uint64_t size, std::uint64_t index) {
  // With index at most `size / kChunkSize`, `index * kChunkSize` is at most `size`.
  if (index >= size / kChunkSize + 1) return 0;  // also keeps index * size from overflowing
  std::uint64_t start = index * kChunkSize;
  // When size is an exact multiple of `kChunkSize`, the index `size / kChunkSize` passes the first
  // check but starts at the end, so it gives 0.
  if (start >= size) return 0;
  return std::min(size - start, kChunkSize);
}

// ---------------------------------------------------------------------------
// Routes

std::string share_prefix(const Id16& share_id) { return format("/v1/{}/", hex::encode(share_id)); }

std::string pair_prefix(const Id16& pair_id) { return format("{}{}/", kPairPrefix, hex::encode(pair_id)); }

std::string file_path(std::uint64_t index, std::uint64_t from, std::uint64_t to) {
  return format("{}{}?{}={}&{}={}", kFilePrefix, index, kFromParam, from, kToParam, to);
}

std::string bundle_path(std::uint64_t from, std::uint64_t to) {
  return format("{}?{}={}&{}={}", kBundle, kFromParam, from, kToParam, to);
}

// Only tab and printable ASCII are allowed. DEL, every other control byte and every byte of 0x80
// or above fail.
bool header_text_ok(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

// One leading `+` is allowed, and then only decimal digits. Leading zeros are fine, but `-`,
// spaces, `+` on its own and values above the `uint64_t` maximum are refused. The check keeps `v *
// 10 + d` within that maximum.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Pieces are split on `&` and names are compared exactly, with no percent-decoding. The first
// piece with the right name and a value that parses wins, so `from=x&from=5` gives 5. A piece with
// no `=` is passed over.
std::optional<std::uint64_t> query_u64(std::optional<std::string_view> query, std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view q = *query;
  for (;;) {
    auto amp = q.find('&');
    auto piece = q.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      if (auto v = parse_u64(piece.substr(eq + 1))) return v;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// JSON records

std::string busy_payload_json(const BusyPayload& b) {
  json::Ordered j;
  j["hostname"] = b.hostname;
  j["ip"] = b.ip;
  return json::dump_compact(j);
}

Result<BusyPayload> parse_busy_payload(std::string_view text) {
  BRIMLOCK_TRY(auto v, json::parse(text));
  BRIMLOCK_TRY(auto r, json::Record::open(v, "BusyPayload", {"hostname", "ip"}));
  BusyPayload b;
  BRIMLOCK_TRY(b.hostname, r.str("hostname"));
  BRIMLOCK_TRY(b.ip, r.str("ip"));
  return b;
}

std::string rem_json(const Rem& r) {
  json::Ordered j;
  j["remaining"] = r.remaining;
  return json::dump_compact(j);
}

Result<Rem> parse_rem(std::string_view text) {
  BRIMLOCK_TRY(auto v, json::parse(text));
  BRIMLOCK_TRY(auto r, json::Record::open(v, "Rem", {"remaining"}));
  BRIMLOCK_TRY(auto n, r.u64("remaining"));
  // The wire value must fit a `uint8_t`, so 256 and above are refused with a message in the JSON
  // reader's style.
  if (n > 255) return make_error("invalid value: integer `{}`, expected u8", n);
  return Rem{static_cast<std::uint8_t>(n)};
}

std::string plan_json(const Plan& p) {
  json::Ordered j;
  j["need"] = p.need;
  return json::dump_compact(j);
}

Result<Plan> parse_plan(std::string_view text) {
  BRIMLOCK_TRY(auto v, json::parse(text));
  BRIMLOCK_TRY(auto r, json::Record::open(v, "Plan", {"need"}));
  Plan p;
  BRIMLOCK_TRY(p.need, r.u64("need"));
  return p;
}

// ---------------------------------------------------------------------------
// Device-name header

namespace {

bool is_control(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

// Output is unpadded: a tail of 1 byte gives 2 characters and a tail of 2 bytes gives 3. For
// example, 4 bytes give 4 + 2 = 6 characters.
std::string base64url_encode(std::span<const std::uint8_t> b) {
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (b.size() - i == 1) {
    std::uint32_t v = b[i] << 16;
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
  } else if (b.size() - i == 2) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += kAlpha[(v >> 18) & 63];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A length of 1 mod 4 would leave a lone character holding only 6 bits, which is too few for a
  // byte. A `=` pad is refused below as a character outside the alphabet.
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    // Bits shifted past the top of `acc` are lost, but only the lowest `bits + 8` bits are ever
    // read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// `limit` counts characters kept, not bytes. Each malformed sequence becomes one U+FFFD and counts
// as one, while dropped control characters count for nothing.
std::string strip_control_chars(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t kept = 0;
  while (!text.empty() && kept < limit) {
    auto step = utf8::next(text);
    if (!step.ch) {
      out += "\xEF\xBF\xBD";
      ++kept;
    } else if (!is_control(step.ch->cp)) {
      out.append(text.substr(0, step.len));
      ++kept;
    }
    text.remove_prefix(step.len);
  }
  return out;
}

std::string encode_host_header(std::string_view name) {
  auto clean = strip_control_chars(name);  // valid UTF-8 from here on
  std::string_view v = clean;
  std::size_t cut = 0;
  while (cut < v.size()) {
    std::size_t len = utf8::next(v.substr(cut)).len;
    // Each cut falls on a character boundary at or below 64 bytes: 63 bytes followed by a 3-byte
    // character cut at 63.
    if (cut + len > 64) break;
    cut += len;
  }
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(v.data()), cut);
  return base64url_encode(bytes);
}

// Each step that fails (a missing or non-ASCII header, bad base64url, invalid UTF-8, or a name
// that is empty after cleaning and trimming) gives `kUnknownDevice`. The sender's 64-byte cut is
// not trusted, so the name is cut again here at 64 characters.
std::string peer_host_name(std::optional<std::string_view> header) {
  if (!header || !header_text_ok(*header)) return std::string(kUnknownDevice);
  auto raw = base64url_decode(*header);
  if (!raw) return std::string(kUnknownDevice);
  std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
  if (!utf8::valid(text)) return std::string(kUnknownDevice);
  auto stripped = strip_control_chars(text, 64);
  auto trimmed = utf8::trim_white_space(stripped);
  if (trimmed.empty()) return std::string(kUnknownDevice);
  return std::string(trimmed);
}

}  // namespace brimlock::wire
