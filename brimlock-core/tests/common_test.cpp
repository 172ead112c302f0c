#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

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

// A string the shape skips is stepped over past its first few KiB without
// being gathered, but it is checked as the library checks every string: each
// text is accepted or refused for the same reason as when the whole text is
// read, wherever the skipped string stands (a value, an element, a key of a
// skipped object), and however far into it the fault lies.
TEST(Json, SkippedStringsAreCheckedAsTheLibraryChecksThem) {
  const std::string contents[] = {
      "", "plain", R"(\"\\\/\b\f\n\r\t)", R"(\u0041\u00e9\u20AC)", R"(\ud83d\ude00)", "é€😀\x7f",
      "\x01", "\x1f", R"(\x)", R"(\u12)", R"(\u12g4)", R"(\ud800)", R"(\ud800x)", R"(\ud800\u0041)",
      R"(\ud800\udbff)", R"(\ud800\u12)", R"(\udc00)", "\xc0\x80", "\xc2", "\xe0\x80\x80", "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\xf5\x80", "\xff", "\xe2\x82", "\\",
  };
  // The library's reason, without the position and what it read last.
  const auto reason = [](const Result<json::Value>& v) -> std::string {
    if (v) return "ok";
    const std::string& m = v.error().message();
    const std::size_t from = m.find(" - ");
    return m.substr(from == std::string::npos ? 0 : from + 3, m.find("; last read") - from - 3);
  };
  for (const std::string& content : contents) {
    for (const std::size_t before : {0, 4093, 4095, 5000}) {
      const std::string s = std::string(before, 'p') + content;
      for (const std::string& text : {R"({"a":1,"z":")" + s + R"(","b":"x"})", R"({"a":1,"b":"x","z":[")" + s + "\"]}",
                                      R"({"a":1,"b":"x","z":{")" + s + R"(":0}})", R"([1,"x",")" + s + "\"]",
                                      R"({"a":1,"b":"x","z":")" + s}) {
        EXPECT_EQ(reason(json::parse(text, kPairShape)), reason(json::parse(text))) << text.substr(0, 80);
      }
    }
  }
}

// A number the shape skips, or one it bounds, is read as usual for its first
// bytes and its runs of digits are stepped over past them, but the library
// still reads it by its grammar: each text is accepted or refused for the
// same reason as when the whole text is read, wherever the number stands (a
// value, an element, in a key's place, after a number it cannot follow, at
// the end of the text) and whichever part of it runs long. Whether a long
// number is too large for a double is judged on what the library read of it:
// a number it finds too large counts as read, and one with a long integer
// part is not put where that would show.
TEST(Json, SkippedNumbersAreReadByTheLibrarysGrammar) {
  const json::Shape bounded{json::Shape::Scalar, {}, nullptr, false, 8};
  const json::Shape record{json::Shape::Record, {{"a", &kScalarShape}, {"b", &kScalarShape}, {"c", &bounded}}, nullptr,
                           false, 8};
  // Each D stands for a run of digits. The first are never too large for a
  // double, however long the runs.
  const std::vector<std::string> small = {
      "0.D", "-0.D", "0.De-D", "-0.DE-D9", "0.0e0D", "0e+D", "-0E0D", "0D", "-0D", "0.D5e-D3", "-", "-x", "--1",
      "-.5", "0.", "0.D.", "0.D..5", "0.D.5", "0.De", "0.De+", "0.DE-x", "0.D-", "0.Dx", "0.De-D.", "0.De-Dx",
      "0.De-D-", "0.De5e5",
  };
  const std::vector<std::string> large = {
      "1D", "-1D", "1D.D", "1De+D", "1D.D5e-D3", "-1DE-D9", "1D.", "1D.e5", "1D..5", "1D.De", "1De", "1De+x",
  };
  // The library's reason, without the position and what it read last.
  const auto reason = [](const Result<json::Value>& v) -> std::string {
    if (!v && v.error().message().find("number overflow parsing") == std::string::npos) {
      const std::string& m = v.error().message();
      const std::size_t from = m.find(" - ");
      return m.substr(from == std::string::npos ? 0 : from + 3, m.find("; last read") - from - 3);
    }
    return "ok";
  };
  for (const auto* forms : {&small, &large}) {
    for (const std::string& form : *forms) {
      for (const std::size_t run : {0, 1, 4090, 4094, 4095, 5000}) {
        std::string number;
        for (const char c : form) {
          if (c != 'D') {
            number += c;
            continue;
          }
          for (std::size_t i = 0; i < run; ++i) number += static_cast<char>('0' + (i * 7 + number.size()) % 10);
        }
        std::vector<std::string> texts = {
            R"({"a":1,"z":)" + number + R"(,"b":"x"})", R"({"a":1,"b":"x","z":[)" + number + "]}",
            R"({"a":1,"b":"x","z":{)" + number + ":0}}", R"([1,"x",0,)" + number + "]",
            R"({"a":1,"b":"x","c":)" + number + "}", R"({"a":1,)" + number + ":0}",
            R"({"a":1,"c":1 )" + number + "}"};
        if (forms == &small) texts.push_back(R"({"a":1,"b":"x","z":)" + number);
        for (const std::string& text : texts)
          EXPECT_EQ(reason(json::parse(text, record)), reason(json::parse(text))) << form << ", " << run << " digits: "
                                                                                 << text.substr(0, 40);
      }
    }
  }

  // Where it is kept, a number no longer than its bound is read as ever; a
  // longer one keeps the start of its text, which no reader takes.
  const auto c = [&](const std::string& number) -> std::string {
    auto v = json::parse(R"({"c":)" + number + "}", record);
    if (!v) return "parse: " + v.error().message();
    auto r = json::Record::open(*v, "C", {"c"});
    auto n = r->u64("c");
    return n ? std::to_string(*n) : n.error().message();
  };
  EXPECT_EQ(c("12345678"), "12345678");
  EXPECT_EQ(c(" 1234567\n"), "1234567");
  EXPECT_EQ(c("1234.567"), "invalid type: floating point `1234.57`, expected u64");
  EXPECT_EQ(c("123456789"), "invalid value: number `12345678…`, expected u64");
  EXPECT_EQ(c("-1234.5678e9"), "invalid value: number `-1234.56…`, expected u64");
  EXPECT_EQ(c("0.0000000"), "invalid value: number `0.000000…`, expected u64");
  auto cut = json::parse(R"({"c":123456789})", record);
  ASSERT_TRUE(cut.ok());
  auto as_text = json::Record::open(*cut, "C", {"c"})->str("c");
  EXPECT_EQ(as_text.error().message(), "invalid type: number `12345678…`, expected a string");
}

// A shape's bound holds for a string where a record or a list was expected
// and for a record's keys; a key longer than the record allows ends the
// parse with that key's start.
TEST(Json, RecordsBoundTheirKeysAndWhatStandsInTheirPlace) {
  const json::Shape list{json::Shape::List, {}, &kScalarShape, false, 8};
  const json::Shape record{json::Shape::Record, {{"a", &kScalarShape}, {"l", &list}}, nullptr, false, 8, 3};
  auto v = json::parse(R"({"a":1,"abc":2,"l":[]})", record);
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v->object()->size(), 2u);
  for (const char* text : {R"({"a":1,"abcd":2})", R"({"a":1,"abcdefghijklmnop":2})"}) {
    auto r = json::parse(text, record);
    ASSERT_FALSE(r.ok()) << text;
    const auto* key = r.error().detail<json::KeyTooLong>();
    ASSERT_NE(key, nullptr) << text;
    EXPECT_EQ(key->key, std::string(text + 8).substr(0, std::min<std::size_t>(8, std::strlen(text + 8) - 4))) << text;
  }
  for (const char* text : {R"("abcdefghij")", R"({"l":"abcdefghij"})"}) {
    auto r = json::parse(text, record);
    ASSERT_TRUE(r.ok()) << text;
    const json::Value& s = r->is_string() ? *r : (*r->object())[0].second;
    ASSERT_TRUE(s.is_string()) << text;
    EXPECT_EQ(*s.string(), "abcdefgh") << text;
    EXPECT_TRUE(s.cut) << text;
  }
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
