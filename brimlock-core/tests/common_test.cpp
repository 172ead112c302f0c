#include <gtest/gtest.h>

#include "brimlock/error.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/json.hpp"

using namespace brimlock;

TEST(Error, ChainJoinsOutermostFirst) {
  Error e = Error("Connection refused").context("连接失败").context("查询配对码失败");
  EXPECT_EQ(e.message(), "查询配对码失败: 连接失败: Connection refused");
  EXPECT_EQ(e.outermost(), "查询配对码失败");
  Result<int> r = Error("x");
  EXPECT_EQ(std::move(r).context("y").error().message(), "y: x");
}

TEST(Format, Placeholders) {
  EXPECT_EQ(format("第 {} 块校验失败", 7u), "第 7 块校验失败");
  EXPECT_EQ(format("{} {{}} {}", "a", std::uint8_t{3}), "a {} 3");
  EXPECT_EQ(format("no args {}"), "no args {}");
}

TEST(Hex, StrictLowercase) {
  struct Case { const char* text; bool ok; } cases[] = {
      {"", true}, {"00ff", true}, {"00FF", false}, {"0", false}, {"0g", false}, {" 00", false},
  };
  for (auto& c : cases) EXPECT_EQ(hex::decode(c.text).has_value(), c.ok) << c.text;
  std::uint8_t b[] = {0x01, 0xab, 0xff};
  EXPECT_EQ(hex::encode(b), "01abff");
  EXPECT_FALSE(hex::decode_exact<2>("01abff"));
  EXPECT_TRUE(hex::decode_exact<3>("01abff"));
}

TEST(Json, RecordRules) {
  auto read = [](const char* text) -> std::string {
    auto v = json::parse(text);
    if (!v) return "parse: " + v.error().message();
    auto r = json::Record::open(*v, "Pair", {"a", "b"});
    if (!r) return r.error().message();
    auto a = r->u32("a");
    if (!a) return a.error().message();
    auto b = r->str("b");
    if (!b) return b.error().message();
    return format("{}/{}", *a, *b);
  };
  struct Case { const char* in; const char* out; } cases[] = {
      {R"({"a":1,"b":"x"})", "1/x"},
      {R"({"b":"x","z":[{"q":1}],"a":2,"z":0})", "2/x"},  // unknown keys, even repeated, are skipped
      {R"([3,"y"])", "3/y"},
      {R"([3])", "invalid length 1, expected struct Pair with 2 elements"},
      {R"({"a":1,"a":2,"b":"x"})", "duplicate field `a`"},
      {R"({"b":"x"})", "missing field `a`"},
      {R"({"a":-1,"b":"x"})", "invalid value: integer `-1`, expected u32"},
      {R"({"a":4294967296,"b":"x"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"a":1.5,"b":"x"})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"a":1,"b":2})", "invalid type: integer `2`, expected a string"},
      {R"("s")", "invalid type: string \"s\", expected struct Pair"},
  };
  for (auto& c : cases) EXPECT_EQ(read(c.in), c.out) << c.in;
}

TEST(Json, SyntaxAndDepth) {
  EXPECT_FALSE(json::parse(R"({"a":1} x)"));
  EXPECT_TRUE(json::parse(" {\"a\":1} \n"));
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(json::parse(deep));
  std::string deeper(129, '[');
  deeper += std::string(129, ']');
  EXPECT_FALSE(json::parse(deeper));
}

TEST(Json, WritesKeysInGivenOrder) {
  json::Ordered j;
  j["version"] = 1;
  j["total"] = 5;
  j["files"] = json::Ordered::array();
  EXPECT_EQ(json::dump_compact(j), R"({"version":1,"total":5,"files":[]})");
  EXPECT_EQ(json::dump_pretty(json::Ordered{{"b", 1}, {"a", "x"}}), "{\n  \"b\": 1,\n  \"a\": \"x\"\n}");
}
