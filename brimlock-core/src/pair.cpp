#include "brimlock/pair.hpp"

#include <algorithm>

#include "brimlock/random.hpp"

namespace brimlock::pair {

namespace {

// Decodes one UTF-8 scalar at s[i]; returns its length, 0 for an invalid sequence.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  if (c < 0x80) { cp = c; return 1; }
  if (c >= 0xc2 && c <= 0xdf) { n = 2; cp = c & 0x1f; }
  else if (c >= 0xe0 && c <= 0xef) { n = 3; cp = c & 0x0f; }
  else if (c >= 0xf0 && c <= 0xf4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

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
  for (std::size_t i = 0; i < input.size();) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(input, i, cp);
    if (n == 0) {  // not UTF-8: kept as it is (and then fails the digit check)
      out.push_back(input[i]);
      ++i;
      continue;
    }
    if (!is_white_space(cp) && cp != U'-' && cp != U'_' && !is_dropped_box_char(cp)) {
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
  if (code.size() != 8 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error(std::string(kShortCodeFormatError));
  return ShortCode{code.substr(0, 4), code.substr(4)};
}

std::string random_code_secret() {
  std::string digits;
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
