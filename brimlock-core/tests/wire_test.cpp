// The protocol vocabulary both ends share.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "brimlock/crypto.hpp"
#include "brimlock/utf8.hpp"
#include "brimlock/wire.hpp"

using namespace brimlock;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Broken UTF-8 must come out the same wherever a name passes: one U+FFFD for
// the longest broken prefix of a sequence, as the lossy conversion does.
TEST(Wire, BrokenUtf8ComesOutOneWay) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xe4\xb8" "x", "\xEF\xBF\xBD" "x"},
      {"\xe4" "x", "\xEF\xBF\xBD" "x"},
      {"\xf0\x9f\x98" "a", "\xEF\xBF\xBD" "a"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {"ok \xe4\xb8\xad", "ok \xe4\xb8\xad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8::lossy(c.in), c.want);
    EXPECT_EQ(wire::strip_control_chars(c.in), c.want);
    auto header = wire::encode_host_header(c.in);
    auto decoded = wire::base64url_decode(header);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.want);
  }
}

// The receiver's and the sender's chunk arithmetic used to be two copies;
// the sender's overflowed on a huge index.
TEST(Wire, ChunkArithmetic) {
  struct Case {
    std::uint64_t size, index, count, len;
  } cases[] = {
      {0, 0, 1, 0},
      {1, 0, 1, 1},
      {65536, 0, 1, 65536},
      {65536, 1, 1, 0},
      {65537, 1, 2, 1},
      {131072, 1, 2, 65536},
      {131073, 2, 3, 1},
      {kMax, kMax / 65536, kMax / 65536 + 1, kMax % 65536},
      {1000, kMax / 65536 + 1, 1, 0},  // index * 64 KiB would wrap to 0
      {1000, kMax, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " #" << c.index);
    EXPECT_EQ(wire::chunk_count(c.size), c.count);
    EXPECT_EQ(wire::chunk_len(c.size, c.index), c.len);
  }
  EXPECT_EQ(crypto::sealed_size(65537), 65537u + 2 * crypto::kTagSize);
}

TEST(Wire, NumbersInHeadersAndQueries) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::parse_u64(c.text), c.want) << c.text;
  EXPECT_EQ(wire::query_u64("from=x&from=3&to=9", "from"), 3u);
  EXPECT_EQ(wire::query_u64("to=9", "from"), std::nullopt);
  EXPECT_EQ(wire::query_u64(std::nullopt, "from"), std::nullopt);
}

TEST(Wire, PathsAndRecords) {
  wire::Id16 id{};
  id[0] = 0xab;
  id[15] = 0x01;
  EXPECT_EQ(wire::share_prefix(id), "/v1/ab000000000000000000000000000001/");
  EXPECT_EQ(wire::pair_prefix(id), "/v1/pair/ab000000000000000000000000000001/");
  EXPECT_EQ(wire::file_path(3, 0, 64), "file/3?from=0&to=64");
  EXPECT_EQ(wire::bundle_path(5, 9), "bundle?from=5&to=9");
  EXPECT_EQ(wire::plan_json({65537}), R"({"need":65537})");
  EXPECT_EQ(wire::rem_json({2}), R"({"remaining":2})");
  EXPECT_EQ(wire::busy_payload_json({"desk", "10.0.0.9"}), R"({"hostname":"desk","ip":"10.0.0.9"})");
  EXPECT_EQ(wire::parse_plan(wire::plan_json({42}))->need, 42u);
  EXPECT_FALSE(wire::parse_rem(R"({"remaining":256})").ok());
  EXPECT_FALSE(wire::parse_plan("{}").ok());
}

}  // namespace
