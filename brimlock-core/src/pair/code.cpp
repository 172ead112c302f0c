/*
 * Normalizes typed short codes and generates the random secret half. After separators are removed,
 * a short code is eight ASCII digits, split into a four-digit channel and a four-digit secret.
 */
#include "brimlock/pair/code.hpp"

#include <algorithm>

#include "brimlock/random.hpp"
#include "brimlock/utf8.hpp"

namespace brimlock::pair {

namespace {

bool is_dropped_box_char(char32_t c) {
  switch (c) {
    case 0x2500: case 0x2502: case 0x250c: case 0x2510: case 0x2514:
    case 0x2518: case 0x256d: case 0x256e: case 0x256f: case 0x2570:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string normalize_code_input(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  // Walks the input by code point; a byte that does not start valid UTF-8 advances the walk by one
  // byte.
  for (std::size_t i = 0; i < input.size();) {
    auto ch = utf8::decode(input.substr(i));
    if (!ch) {  // not UTF-8: kept as it is (and then fails the digit check)
      out.push_back(input[i]);
      ++i;
      continue;
    }
    const char32_t cp = ch->cp;
    const std::size_t n = ch->len;
    // Drops whitespace, '-', '_' and the listed box-drawing characters, lowers ASCII capitals, and
    // copies every other code point as its original bytes.
    if (!utf8::is_white_space(cp) && cp != U'-' && cp != U'_' && !is_dropped_box_char(cp)) {
      if (cp >= U'A' && cp <= U'Z')
        out.push_back(static_cast<char>(cp - U'A' + U'a'));
      else
        out.append(input.substr(i, n));
    }
    i += n;
  }
  return out;
}

Result<ShortCode> parse_short_code(std::string_view input) {
  std::string code = normalize_code_input(input);
  // " 1234-5678 " normalizes to "12345678", giving channel "1234" and secret "5678"; "1234 567"
  // has only seven digits and fails.
  if (code.size() != 8 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error(std::string(kShortCodeFormatError));
  return ShortCode{code.substr(0, 4), code.substr(4)};
}

std::string random_code_secret() {
  std::string digits;
  // Loops until four digits are accepted; a rejected byte (6 of the 256 values) costs another
  // draw.
  while (digits.size() < 4) {
    std::uint8_t b = 0;
    random_bytes({&b, 1});
    if (b >= 250) continue;  // 250 = 25 × 10: keeps every digit equally likely
    digits.push_back(static_cast<char>('0' + b % 10));
  }
  return digits;
}

ShortCode lease_short_code(const PairLease& lease) { return ShortCode{lease.channel, lease.secret}; }

}  // namespace brimlock::pair
