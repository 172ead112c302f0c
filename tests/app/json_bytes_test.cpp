#include "json_bytes.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace json = brimlock::json;

std::string text_of(std::string_view bytes) {
  std::string out;
  json_bytes::write_string(out, bytes);
  return out;
}

// The one string of a one-element array.
std::optional<std::string> read_back(const std::string& json_string) {
  auto v = json_bytes::parse("[" + json_string + "]");
  if (!v || !v->array() || v->array()->size() != 1 || !(*v->array())[0].is_string()) return std::nullopt;
  return *(*v->array())[0].string();
}

TEST(JsonBytes, EveryByteStringSurvivesAndValidTextIsWrittenAsItIs) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "/home/u/a b.txt", R"("/home/u/a b.txt")"},
      {"valid UTF-8 as it is", "/数据/😀 é", "\"/数据/😀 é\""},
      {"specials and controls", "a\"b\\c\n\t\b\f\r\x01\x1f\x7f/", R"("a\"b\\c\n\t\b\f\r\u0001\u001f)" "\x7f/\""},
      {"a byte that is not UTF-8", "bad\xff name.txt", R"("bad\udcff name.txt")"},
      {"a cut-off sequence", "\xe4\xb8", R"("\udce4\udcb8")"},
      {"an overlong form", "\xc0\xaf", R"("\udcc0\udcaf")"},
      {"an encoded surrogate", "\xed\xa0\x80", R"("\udced\udca0\udc80")"},
      {"Latin-1 next to UTF-8", "caf\xe9-café", "\"caf\\udce9-café\""},
      {"NUL, then U+00FF", std::string("x\0\xc3\xbf", 4), "\"x\\u0000\xc3\xbf\""},
      {"NUL, then a raw byte", std::string("\0\xff", 2), R"("\u0000\udcff")"},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text_of(c.bytes), c.json);
    EXPECT_EQ(read_back(c.json), c.bytes);
  }
}

TEST(JsonBytes, ReadingTakesOnlyLoneByteEscapes) {
  struct Case {
    const char* json;
    std::optional<std::string> bytes;  // none: not JSON
  };
  const Case cases[] = {
      {R"("\uDCFF\uDc80")", "\xff\x80"},
      {R"("\ud83d\ude00")", "😀"},                  // a pair is a character
      {R"("\ud800\udcff")", "\xf0\x90\x83\xbf"},    // U+100FF, a pair too
      {R"("\\udcff")", "\\udcff"},                  // an escaped backslash, then text
      {R"("\u0000\u00ff")", std::string("\0\xc3\xbf", 3)},
      {R"("\udc7f")", std::nullopt},  // below the byte range: no byte of ours
      {R"("\udd00")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("\ud800x")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.json), c.bytes) << c.json;

  // Keys too, at any depth; other values are untouched.
  auto v = json_bytes::parse(R"({"k\udcfe":[1,{"p":"a\udcffb"}],"n":null})");
  ASSERT_TRUE(v);
  const auto& o = *v->object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].first, "k\xfe");
  EXPECT_EQ(*(*(*o[0].second.array())[1].object())[0].second.string(), "a\xff" "b");
  EXPECT_TRUE(o[1].second.is_null());
}

// For text that is UTF-8 the writer is byte for byte nlohmann's, so settings,
// history and answers written before read and compare the same.
TEST(JsonBytes, ValidValuesAreWrittenAsNlohmannWritesThem) {
  const auto value = nlohmann::ordered_json::parse(R"({
    "deviceName": "桌面 \"1\"\n", "saveDir": "/x/y", "n": -3, "u": 18446744073709551615, "f": 0.1,
    "t": true, "z": null, "e": {}, "a": [], "list": [1, [2, {"k": "\u0001"}], {}], "last": {"x": [true]}})");
  for (int indent : {-1, 2}) {
    EXPECT_EQ(json_bytes::dump(value, indent), value.dump(indent)) << indent;
    const nlohmann::json sorted = value;
    EXPECT_EQ(json_bytes::dump(sorted, indent), sorted.dump(indent)) << indent;
  }
  EXPECT_EQ(json_bytes::dump(nlohmann::json("\xff")), R"("\udcff")");
}

}  // namespace
}  // namespace corvane
