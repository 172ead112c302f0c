#include "brimlock/utf8.hpp"

namespace brimlock::utf8 {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Allowed range of the second byte after lead byte b, and the sequence length;
// 0 when b cannot start a sequence.
std::size_t sequence_shape(unsigned char b, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b == 0xE0) return lo = 0xA0, 3;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return 3;
  if (b == 0xED) return hi = 0x9F, 3;
  if (b == 0xF0) return lo = 0x90, 4;
  if (b >= 0xF1 && b <= 0xF3) return 4;
  if (b == 0xF4) return hi = 0x8F, 4;
  return 0;
}

// Number of bytes at the start of s that belong to its first sequence as far
// as it is well formed; equals the sequence length when it is complete.
std::size_t well_formed_prefix(std::string_view s, std::size_t& len) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return len = 1;
  unsigned char lo, hi;
  len = sequence_shape(b0, lo, hi);
  if (len == 0) return 0;
  std::size_t k = 1;
  for (; k < len && k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

}  // namespace

std::optional<Char> decode(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t len;
  if (well_formed_prefix(s, len) != len || len == 0) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[0]);
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) cp = cp << 6 | (static_cast<unsigned char>(s[i]) & 0x3f);
  return Char{cp, len};
}

Step next(std::string_view s) {
  std::size_t len;
  std::size_t good = well_formed_prefix(s, len);
  if (len != 0 && good == len) return {decode(s), len};
  return {std::nullopt, good == 0 ? 1 : good};
}

bool valid(std::string_view s) {
  while (!s.empty()) {
    auto c = decode(s);
    if (!c) return false;
    s.remove_prefix(c->len);
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto step = next(s);
    if (step.ch) out.append(s.substr(0, step.len));
    else out += kReplacement;
    s.remove_prefix(step.len);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::size_t char_start(std::string_view s, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && i < s.size() && at - i < 3 && is_continuation(s[i])) --i;
  return i;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto d = decode(text);
    if (!d || !is_white_space(d->cp)) break;
    text.remove_prefix(d->len);
  }
  while (!text.empty()) {
    // Back up to the lead byte of the last sequence.
    const std::size_t start = char_start(text, text.size() - 1);
    auto d = decode(text.substr(start));
    if (!d || start + d->len != text.size() || !is_white_space(d->cp)) break;
    text.remove_suffix(d->len);
  }
  return text;
}

}  // namespace brimlock::utf8
