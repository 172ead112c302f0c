#pragma once
// UTF-8 helpers shared by the core and the app: strict decoding, validation,
// lossy conversion of names that are not UTF-8, and Unicode white space.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimlock::utf8 {

struct Char {
  char32_t cp;
  std::size_t len;
};

// The one strictly valid sequence at the start of s (no overlong forms, no
// surrogates, nothing above U+10FFFF); none otherwise.
std::optional<Char> decode(std::string_view s);

// One step through s (non-empty): the character when the first sequence is
// valid, otherwise none and the bytes that lossy turns into one U+FFFD.
struct Step {
  std::optional<Char> ch;
  std::size_t len;
};
Step next(std::string_view s);

bool valid(std::string_view s);

// A byte inside a sequence (10xxxxxx), never the start of a character.
inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// `at` moved back, over at most three continuation bytes, to the start of
// the character it falls in: where s may be cut without splitting one. `at`
// itself when it is 0 or at or past the end.
std::size_t char_start(std::string_view s, std::size_t at);

// s with every invalid sequence replaced by U+FFFD; the longest valid prefix
// of a broken sequence is replaced as one.
std::string lossy(std::string_view s);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// s without Unicode white space at either end (invalid UTF-8 is never trimmed).
std::string_view trim_white_space(std::string_view s);

}  // namespace brimlock::utf8
