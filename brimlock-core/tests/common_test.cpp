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

// Every rule holds the same whether the whole text is kept or only what the
// record's shape names.
const json::Shape kScalarShape{json::Shape::Scalar, {}, nullptr};
const json::Shape kPairShape{json::Shape::Record, {{"a", &kScalarShape}, {"b", &kScalarShape}}, nullptr};

TEST(Json, RecordRules) {
 for (const bool shaped : {false, true}) {
  SCOPED_TRACE(shaped ? "shaped" : "whole");
  auto read = [shaped](const char* text) -> std::string {
    auto v = shaped ? json::parse(text, kPairShape) : json::parse(text);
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
      {R"([3,"y",{"big":[1,2,3]}])", "invalid length 3, expected struct Pair with 2 elements"},
      {R"([3,"y",0,0,0])", "invalid length 5, expected struct Pair with 2 elements"},
      {R"({"a":[1,[2]],"b":"x"})", "invalid type: sequence, expected u32"},
      {R"({"a":1,"b":{"c":"d"}})", "invalid type: map, expected a string"},
      {R"({"z":[[[[1]]]],"a":[{"q":[]}],"b":"x"})", "invalid type: sequence, expected u32"},
      {R"({"a":1,"b":"x",)", "parse"},
      {R"({"a":1,"b":"x","z":[1,}])", "parse"},
  };
  for (auto& c : cases) {
    std::string got = read(c.in);
    if (std::string_view(c.out) == "parse") got = got.substr(0, 5);
    EXPECT_EQ(got, c.out) << c.in;
  }
 }
}

// Only what the shape names is built: unknown members, the contents of a
// container where a scalar was expected and elements past a record's
// fields leave nothing behind.
TEST(Json, ShapedParseKeepsOnlyWhatItNames) {
  const json::Shape list_of_pairs{json::Shape::List, {}, &kPairShape};
  const json::Shape root{json::Shape::Record, {{"items", &list_of_pairs}}, nullptr};
  auto v = json::parse(R"({"pad":{"x":[1,2,{"y":"long text"}]},"items":[{"a":1,"q":[9,9],"b":"x"},[2,"y",[7],8],{"a":[5,[6]],"b":"z"}],"tail":"t"})", root);
  ASSERT_TRUE(v.ok()) << v.error().message();
  const json::Object& top = *v->object();
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].first, "items");
  const json::Array& items = *top[0].second.array();
  ASSERT_EQ(items.size(), 3u);
  const json::Object& first = *items[0].object();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, "a");
  EXPECT_EQ(first[1].first, "b");
  EXPECT_EQ(items[1].array()->size(), 2u);
  EXPECT_EQ(items[1].skipped, 2u);
  const json::Value& a = (*items[2].object())[0].second;
  ASSERT_TRUE(a.is_array());
  EXPECT_TRUE(a.array()->empty());
  // Depth counts skipped levels too.
  std::string deep = "{\"pad\":" + std::string(127, '[') + std::string(127, ']') + ",\"items\":[]}";
  EXPECT_TRUE(json::parse(deep, root));
  deep = "{\"pad\":" + std::string(128, '[') + std::string(128, ']') + ",\"items\":[]}";
  EXPECT_FALSE(json::parse(deep, root));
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
