/*
 * Tests short-code handling. It covers normalising typed input, splitting an eight-digit code into
 * a four-digit channel and a four-digit secret, drawing a secret from the random source, and
 * reading a code back from a lease. The secret draw is steered with ScopedRandomOverride and
 * scripted bytes, so the rejection rule is checked exactly before a statistical run on the real
 * source.
 */
#include <gtest/gtest.h>

#include "brimlock/pair.hpp"
#include "brimlock/random.hpp"
#include "test_bytes.hpp"

using namespace brimlock;
using namespace brimlock::pair;
using brimlock::testkit::scripted_random;

// Normalising removes White_Space characters, hyphens, underscores and the light box-drawing lines
// and corners listed here, and lowers ASCII letters only. Every other byte, even an invalid one,
// is kept, which leaves validity to parse_short_code.
TEST(ShortCode, NormaliserTable) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"12345678", "12345678"},
      {"1234 5678", "12345678"},
      {"  1234-5678_\t\r\n", "12345678"},
      {"\v\f1234\u00855678", "12345678"},
      {"1234\u00a05678", "12345678"},              // no-break space
      {"1234\u30005678", "12345678"},              // ideographic space
      {"\u1680\u2000\u200a\u2028\u2029\u202f\u205f1", "1"},
      {"\u200b1", "\u200b1"},                      // zero-width space is not White_Space
      {"\ufeff1", "\ufeff1"},
      {"\u2500\u2502\u250c\u2510\u2514\u2518\u256d\u256e\u256f\u25701", "1"},
      {"\u2501\u2503\u251c1", "\u2501\u2503\u251c1"},  // other box-drawing characters stay
      {"ABCxyZ", "abcxyz"},
      {"\u00c9\uff21", "\u00c9\uff21"},            // only ASCII letters are lowered
      {"\uff11\uff12", "\uff11\uff12"},            // full-width digits stay
      {"\xff\x31", "\xff\x31"},                    // stray bytes are kept
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(normalize_code_input(c.in), c.out) << c.in;
}

// Only normalised input of exactly eight ASCII digits is accepted: the first four digits are the
// channel, the last four the secret. Full-width digits, zero-width space and + survive
// normalisation and so fail, all with the same message.
TEST(ShortCode, ParseTable) {
  const std::string err = "短码应为 8 位纯数字（如 12345678）";
  struct Case { const char* in; const char* channel; } cases[] = {
      {"1234 5678", "1234"}, {"1234-5678", "1234"}, {"1234_5678", "1234"}, {" 12345678 ", "1234"},
      {"1234\u25025678", "1234"}, {"1234\u00a05678", "1234"}, {"1234\u30005678", "1234"},
      {"00000000", "0000"},
      {"123456789", nullptr}, {"1234567", nullptr}, {"1234567a", nullptr}, {"1234567A", nullptr}, {"", nullptr},
      {"\uff11\uff12\uff13\uff14\uff15\uff16\uff17\uff18", nullptr}, {"1234\u200b5678", nullptr},
      {"1234+5678", nullptr}, {"１2345678", nullptr},
  };
  for (auto& c : cases) {
    auto r = parse_short_code(c.in);
    if (c.channel) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(r->channel, c.channel) << c.in;
      EXPECT_EQ(r->secret, std::string(c.in) == "00000000" ? "0000" : "5678") << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), err) << c.in;
    }
  }
}

// Traced: 255 is skipped, 7 gives 7, 250 is skipped, 249 gives 9, 253 is skipped, 10 gives 0 and
// 123 gives 3, so the secret is "7903". Keeping 0..249 leaves 250 byte values, exactly 25 for each
// digit.
TEST(ShortCode, SecretDrawRejectsHighBytes) {
  {
    // 250..255 are thrown away; the others count modulo 10.
    ScopedRandomOverride r(scripted_random({{255}, {7}, {250}, {249}, {253}, {10}, {123}}));
    EXPECT_EQ(random_code_secret(), "7903");
  }
  int counts[10] = {};
  for (int i = 0; i < 10000; ++i)
    for (char c : random_code_secret()) ++counts[c - '0'];
  // 40000 digits, 4000 expected each; sd is about 60.
  for (int d = 0; d < 10; ++d) EXPECT_NEAR(counts[d], 4000, 400) << d;
}

TEST(ShortCode, LeaseGivesChannelAndSecret) {
  PairLease lease;
  lease.channel = "0420";
  lease.secret = "9911";
  lease.manage_token = std::string(64, 't');
  // The short code is just the channel and the secret; the manage token plays no part.
  EXPECT_EQ(lease_short_code(lease), (ShortCode{"0420", "9911"}));
}
