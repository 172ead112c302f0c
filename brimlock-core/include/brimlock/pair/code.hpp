#pragma once
// Short codes and the channel lease they come from.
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
