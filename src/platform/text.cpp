#include "platform/text.hpp"

#include <cstdint>

namespace corvane::platform {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid. On an
// invalid one, *skip is the length of its maximal valid prefix (at least 1), so
// that each broken sequence becomes one replacement character.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t* skip, char32_t* cp = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  *skip = 1;
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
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
  char32_t v = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) { *skip = k; return 0; }
    std::uint8_t t = b(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) { *skip = k; return 0; }
    v = (v << 6) | (t & 0x3F);
  }
  if (cp) *cp = v;
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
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

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t skip;
    std::size_t n = utf8_seq(s, i, &skip);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view trim_ws(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t skip;
    char32_t cp = 0;
    std::size_t n = utf8_seq(s, start, &skip, &cp);
    if (!n || !is_space(cp)) break;
    start += n;
  }
  // Trailing: walk back to the start of each code point.
  std::size_t end = s.size();
  while (end > start) {
    std::size_t b = end - 1;
    while (b > start && (static_cast<std::uint8_t>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    std::size_t skip;
    char32_t cp = 0;
    std::size_t n = utf8_seq(s, b, &skip, &cp);
    if (n != end - b || !is_space(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace corvane::platform
