#include "platform/text.hpp"

#include <cstdint>

#include "brimlock/host.hpp"

namespace corvane::platform {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid. On an
// invalid one, *skip is the length of its maximal valid prefix (at least 1), so
// that each broken sequence becomes one replacement character.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t* skip) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  *skip = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c == 0xE0) { len = 3; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) len = 3;
  else if (c == 0xED) { len = 3; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) len = 3;
  else if (c == 0xF0) { len = 4; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) len = 4;
  else if (c == 0xF4) { len = 4; hi = 0x8F; }
  else return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) { *skip = k; return 0; }
    std::uint8_t t = b(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) { *skip = k; return 0; }
  }
  return len;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t skip;
    std::size_t n = utf8_seq(s, i, &skip);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += skip;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) { return brimlock::host::is_valid_utf8(s); }

std::string_view trim_ws(std::string_view s) { return brimlock::host::trim_unicode_space(s); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace corvane::platform
