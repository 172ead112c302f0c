/*
 * Checks the UTF-8 decoder at the first and last code point of each sequence length, and checks
 * that it rejects overlong forms, surrogates, values above U+10FFFF, cut-short sequences and lone
 * continuation bytes. Then checks that lossy conversion writes U+FFFD for broken input and leaves
 * valid text unchanged.
 */
#include "brimlock/utf8.hpp"

#include <gtest/gtest.h>

using namespace brimlock;

TEST(Utf8, DecodeBoundaries) {
  struct Case {
    const char* in;
    char32_t cp;  // 0 = invalid
    std::size_t len;
  } cases[] = {
      {"A", U'A', 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7ff, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xd7ff, 3},
      {"\xef\xbf\xbf", 0xffff, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"\xc0\x80", 0, 0},          // overlong
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xe4\xb8", 0, 0},          // cut short
      {"\x80", 0, 0},              // lone continuation
  };
  for (const auto& c : cases) {
    auto d = utf8::decode(c.in);
    if (c.cp == 0) {
      EXPECT_FALSE(d) << c.in;
    } else {
      // ASSERT rather than EXPECT, so a failed decode ends the test before d is dereferenced
      // below.
      ASSERT_TRUE(d) << c.in;
      EXPECT_EQ(d->cp, c.cp);
      EXPECT_EQ(d->len, c.len);
    }
  }
}

TEST(Utf8, LossyReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(utf8::lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // The two-byte prefix of a three-byte sequence becomes a single U+FFFD, and the following x
  // survives.
  EXPECT_EQ(utf8::lossy("\xe4\xb8" "x"), "\xEF\xBF\xBD" "x");
  // An encoded surrogate is not one broken sequence: each of its three bytes gets its own U+FFFD.
  EXPECT_EQ(utf8::lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8::lossy("中文"), "中文");
  EXPECT_TRUE(utf8::valid("中文 ok"));
  EXPECT_FALSE(utf8::valid("ok\xc0\xaf"));
}
