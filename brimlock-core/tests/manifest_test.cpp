#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "brimlock/manifest.hpp"

// Heap use of this test program, counted so that a test can see the peak of
// what parsing allocates.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const std::size_t now = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

using namespace brimlock;
using namespace brimlock::manifest;

namespace {

const std::string kHash(64, 'a');

std::string entry(const std::string& name_json, const std::string& size = "1", const std::string& hash = kHash) {
  return "{\"name\":" + name_json + ",\"size\":" + size + ",\"mtime\":2,\"hash\":\"" + hash + "\"}";
}

std::string doc(const std::vector<std::string>& entries, const std::string& total) {
  std::string files;
  for (const auto& e : entries) files += (files.empty() ? "" : ",") + e;
  return "{\"version\":1,\"total\":" + total + ",\"files\":[" + files + "]}";
}

std::string verdict(const std::string& text) {
  auto m = parse_manifest(text);
  return m ? "ok" : m.error().message();
}

}  // namespace

TEST(Manifest, JsonFormIsCompactAndOrdered) {
  Manifest m;
  m.total = 12;
  Digest bb, cc;
  bb.fill(0xbb);
  cc.fill(0xcc);
  m.files.push_back({"dir/a.txt", 5, 1700000000000000001ull, bb});
  m.files.push_back({"引\"号\x01", 7, 0, cc});
  std::string j = manifest_to_json(m);
  EXPECT_EQ(j, "{\"version\":1,\"total\":12,\"files\":[{\"name\":\"dir/a.txt\",\"size\":5,\"mtime\":1700000000000000001,"
               "\"hash\":\"" + std::string(64, 'b') + "\"},{\"name\":\"引\\\"号\\u0001\",\"size\":7,\"mtime\":0,"
               "\"hash\":\"" + std::string(64, 'c') + "\"}]}");
  // The control character comes back intact and is then refused.
  EXPECT_EQ(verdict(j), "文件清单中的名字含控制字符: 引\"号\\x01");
  m.files[1].name = "引\"号";
  auto back = parse_manifest(manifest_to_json(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(manifest_to_json(Manifest{}), "{\"version\":1,\"total\":0,\"files\":[]}");
}

TEST(Manifest, AcceptedForms) {
  const std::string good[] = {
      R"({"version":1,"total":0,"files":[]})",
      R"([1,0,[]])",
      R"( {"files":[],"extra":{"x":[1,2]},"total":0,"version":1} )",
      "{\"version\": 1 ,\"total\":\n18446744073709551615\t,\"files\":[[\"a\", 18446744073709551615 ,0,\"" +
          std::string(64, 'a') + "\"]]}",
  };
  for (const std::string& g : good) EXPECT_EQ(verdict(g), "ok") << g;
  // Names are exact bytes; odd but harmless names pass.
  EXPECT_EQ(verdict(doc({entry("\"a/b\""), entry("\"a/B\""), entry("\"ab:c\""), entry("\"a.b/.c\""),
                         entry("\"..x\""), entry("\"x\"")},
                        "6")),
            "ok");
  // Positional entries and unknown keys inside entries.
  EXPECT_EQ(verdict(R"({"version":1,"total":3,"files":[["f",3,9,")" + kHash +
                    R"("],{"zz":null,"name":"g","size":0,"mtime":1,"hash":")" + kHash + R"("}]})"),
            "ok");
  // Unknown keys longer than any the format has, up to the bound, at the top
  // and in an entry.
  for (const std::string& key : {std::string("comments"), std::string("created_by"), std::string(255, 'k')}) {
    EXPECT_EQ(verdict(R"({"version":1,")" + key + R"(":{"a":[1]},"total":1,"files":[{"name":"a",")" + key +
                      R"(":"x","size":1,"mtime":2,"hash":")" + kHash + R"("}]})"),
              "ok")
        << key.size() << " bytes";
  }
}

TEST(Manifest, BadInputTable) {
  struct Case { std::string in; std::string out; } cases[] = {
      // Reading.
      {R"({"version":1,"total":0})", "文件清单格式不正确: missing field `files`"},
      {R"({"version":1,"version":1,"total":0,"files":[]})", "文件清单格式不正确: duplicate field `version`"},
      {R"([1,0])", "文件清单格式不正确: invalid length 2, expected struct Manifest with 3 elements"},
      {R"({"version":1,"total":1,"files":[["a",1,2]]})",
       "文件清单格式不正确: invalid length 3, expected struct FileEntry with 4 elements"},
      {R"({"version":4294967296,"total":0,"files":[]})",
       "文件清单格式不正确: invalid value: integer `4294967296`, expected u32"},
      {doc({entry("\"a\"", "-1")}, "0"), "文件清单格式不正确: invalid value: integer `-1`, expected u64"},
      {doc({entry("\"a\"", "1.5")}, "0"), "文件清单格式不正确: invalid type: floating point `1.5`, expected u64"},
      {doc({entry("\"a\"", "1e400")}, "0"),
       "文件清单格式不正确: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {doc({entry("\"a\"", "1.e5")}, "0"),
       "文件清单格式不正确: [json.exception.parse_error.101] parse error at line 1, column 54: syntax error while parsing "
       "value - invalid number; expected digit after '.'; last read: '1.e'"},
      {doc({entry("\"a\"", "01")}, "0"),
       "文件清单格式不正确: [json.exception.parse_error.101] parse error at line 1, column 53: syntax error while parsing "
       "object - unexpected number literal; expected '}'"},
      {doc({entry("\"a\"", "-")}, "0"),
       "文件清单格式不正确: [json.exception.parse_error.101] parse error at line 1, column 53: syntax error while parsing "
       "value - invalid number; expected digit after '-'; last read: '-,'"},
      {doc({entry("\"a\"", "1e")}, "0"),
       "文件清单格式不正确: [json.exception.parse_error.101] parse error at line 1, column 54: syntax error while parsing "
       "value - invalid number; expected '+', '-', or digit after exponent; last read: '1e,'"},
      // A number of 204 bytes is read as any; a longer one is cut.
      {doc({entry("\"a\"", "1" + std::string(203, '0'))}, "0"),
       "文件清单格式不正确: invalid type: floating point `1e+203`, expected u64"},
      {doc({entry("\"a\"", "1" + std::string(204, '0'))}, "0"),
       "文件清单格式不正确: invalid value: number `1" + std::string(23, '0') + "…`, expected u64"},
      {R"({"version":1,"total":0,"files":{}})", "文件清单格式不正确: invalid type: map, expected a sequence"},
      {R"({"version":1,")" + std::string(256, 'k') + R"(":0,"total":0,"files":[]})",
       "文件清单中的键过长: " + std::string(200, 'k') + "…"},
      {std::string(129, '[') + std::string(129, ']'), "文件清单格式不正确: recursion limit exceeded"},
      // Version and names.
      {R"({"version":2,"total":0,"files":[]})", "文件清单版本 (2) 不认识, 请双方升级到同一版本"},
      {doc({entry("\"\"")}, "1"), "文件清单中存在空文件名"},
      {doc({entry(R"("a\\b")")}, "1"), "文件清单中的名字含反斜杠: a\\b"},
      {doc({entry("\"/etc/x\"")}, "1"), "文件清单中存在绝对路径: /etc/x"},
      {doc({entry("\"C:x\"")}, "1"), "文件清单中存在盘符路径: C:x"},
      {doc({entry("\"c:\"")}, "1"), "文件清单中存在盘符路径: c:"},
      {doc({entry("\"x:y\"")}, "1"), "文件清单中存在盘符路径: x:y"},
      {doc({entry("\"a/\"")}, "1"), "文件清单中的名字含空组件: a/"},
      {doc({entry("\"a//b\"")}, "1"), "文件清单中的名字含空组件: a//b"},
      {doc({entry("\"a/../b\"")}, "1"), "文件清单中存在目录跳转组件: a/../b"},
      {doc({entry("\"a/. /b\"")}, "1"), "文件清单中存在目录跳转组件: a/. /b"},
      {doc({entry("\"...\"")}, "1"), "文件清单中存在目录跳转组件: ..."},
      {doc({entry("\".\"")}, "1"), "文件清单中存在目录跳转组件: ."},
      {doc({entry("\" \"")}, "1"), "文件清单中存在目录跳转组件:  "},
      {doc({entry("\"a\\u0000b\"")}, "1"), "文件清单中的名字含控制字符: a\\x00b"},
      {doc({entry("\"a\\nb\"")}, "1"), "文件清单中的名字含控制字符: a\\x0ab"},
      {doc({entry("\"a\\u001f\"")}, "1"), "文件清单中的名字含控制字符: a\\x1f"},
      // Digests.
      {doc({entry("\"f\"", "1", std::string(64, 'A'))}, "1"), "文件清单里 f 的哈希格式不正确"},
      {doc({entry("\"f\"", "1", std::string(62, 'a'))}, "1"), "文件清单里 f 的哈希格式不正确"},
      {doc({entry("\"f\"", "1", std::string(66, 'a'))}, "1"), "文件清单里 f 的哈希格式不正确"},
      {doc({entry("\"f\"", "1", std::string(63, 'a') + "g")}, "1"), "文件清单里 f 的哈希格式不正确"},
      // The first failing rule in entry order, and a reading error of the
      // list only after those of the fields the record reads before it.
      {doc({entry("\"f\"", "1", std::string(64, 'A')), entry("\"/x\"")}, "2"), "文件清单里 f 的哈希格式不正确"},
      {doc({entry("\"/x\""), entry("\"f\"", "1", std::string(64, 'A'))}, "2"), "文件清单中存在绝对路径: /x"},
      {R"({"files":[["a",1,2]],"version":1,"total":"x"})",
       "文件清单格式不正确: invalid type: string \"x\", expected u64"},
      {R"({"files":[["a",1,2,"h"],["b",1]],"version":1,"total":2})",
       "文件清单格式不正确: invalid length 2, expected struct FileEntry with 4 elements"},
      // Duplicates and sums.
      {doc({entry("\"a/b\""), entry("\"a/B\""), entry("\"a/b\"")}, "3"), "文件清单里有重复的名字: a/b"},
      {doc({entry("\"a\"", "18446744073709551615"), entry("\"b\"", "1"), entry("\"/c\"")}, "0"), "文件清单总量溢出"},
      {doc({entry("\"a\"", "5"), entry("\"b\"", "6")}, "12"), "文件清单总量与各文件大小之和对不上"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.in), c.out) << c.in;

  // Syntax errors keep the reader's text under the context.
  for (const char* bad : {"", "{", "{\"version\":1,\"total\":0,\"files\":[]} x", "nul"}) {
    std::string v = verdict(bad);
    EXPECT_EQ(v.rfind("文件清单格式不正确: ", 0), 0u) << v;
    EXPECT_GT(v.size(), std::string("文件清单格式不正确: ").size()) << v;
  }
}

TEST(Manifest, NameCheckIsPublic) {
  EXPECT_TRUE(check_manifest_name("a/b c/d.txt").ok());
  EXPECT_TRUE(check_manifest_name("目录/文件").ok());
  EXPECT_EQ(check_manifest_name(std::string_view("a\0b", 3)).error().message(), "文件清单中的名字含控制字符: a\\x00b");
  EXPECT_EQ(check_manifest_name("a/..").error().message(), "文件清单中存在目录跳转组件: a/..");
}

TEST(Manifest, HashBytes) {
  auto h = hash_bytes("00" + std::string(60, 'f') + "1a");
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[0], 0x00);
  EXPECT_EQ((*h)[1], 0xff);
  EXPECT_EQ((*h)[31], 0x1a);
  for (std::string bad : {std::string(64, 'F'), std::string(63, 'a'), std::string(), std::string(64, ' ')})
    EXPECT_FALSE(hash_bytes(bad)) << bad;
}

// A peer may pad its manifest with values of any size under keys the reader
// does not know (or past an entry's four fields): they are checked as JSON
// and skipped, never built, so what parsing allocates stays near what it
// keeps instead of a multiple of the text.
TEST(Manifest, PaddingIsNotBuilt) {
  std::string pad = "[";
  while (pad.size() < 8 * 1024 * 1024) pad += "0,{\"k\":[1,\"s\",null]},[[2]],";
  pad += "0]";
  const std::string text = "{\"version\":1,\"pad\":" + pad + ",\"total\":3,\"files\":[[\"a\",1,2,\"" + kHash +
                           "\"],{\"name\":\"b\",\"x\":" + pad + ",\"size\":2,\"mtime\":2,\"hash\":\"" + kHash + "\"}]}";
  const std::size_t before = g_live.load();
  g_peak = before;
  auto m = parse_manifest(text);
  const std::size_t peak = g_peak.load() - before;
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[1].name, "b");
  EXPECT_LT(peak, 256u * 1024) << "parsing " << text.size() << " bytes allocated " << peak << " at its peak";

  // Padding past an entry's fields is counted all the same.
  const std::string longer = "{\"version\":1,\"total\":1,\"files\":[[\"a\",1,2,\"" + kHash + "\"," + pad + "]]}";
  g_peak = g_live.load();
  const std::size_t start = g_live.load();
  EXPECT_EQ(verdict(longer), "文件清单格式不正确: invalid length 5, expected struct FileEntry with 4 elements");
  EXPECT_LT(g_peak.load() - start, 256u * 1024);
}

// A long list is read entry by entry as the text is parsed: what parsing
// allocates at its peak is about the list it returns, not a JSON tree of it.
TEST(Manifest, LongListIsNotBuiltAsATree) {
  const std::size_t n = 20000;
  std::string text = "{\"version\":1,\"total\":" + std::to_string(n) + ",\"files\":[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += entry("\"dir/f" + std::to_string(100000 + i) + ".dat\"");
  }
  text += "]}";
  const std::size_t before = g_live.load();
  g_peak = before;
  auto m = parse_manifest(text);
  const std::size_t peak = g_peak.load() - before;
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->files.size(), n);
  EXPECT_EQ(m->files[n - 1].name, "dir/f" + std::to_string(100000 + n - 1) + ".dat");
  // The list with its spare room, the names, and a little for the parser.
  const std::size_t kept = m->files.capacity() * sizeof(FileEntry) + n * 32;
  EXPECT_LT(peak, kept + 1024 * 1024) << "parsing " << n << " entries allocated " << peak << " at its peak";
}

namespace {

// A name of `len` bytes of `fill`, "/" after every 127 of them, never at the end.
std::string path_of(std::size_t len, char fill = 'a') {
  std::string s(len, fill);
  for (std::size_t i = 127; i < len; i += 128) s[i] = '/';
  if (!s.empty() && s.back() == '/') s.back() = fill;
  return s;
}

// The same text with every byte written as a \u escape.
std::string escaped(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  }
  return out;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string too_long(const std::string& start) { return "文件清单中的名字过长: " + start + "…"; }

// The verdict on a text, and what parsing it allocated at its peak.
std::pair<std::string, std::size_t> verdict_and_peak(const std::string& text) {
  const std::size_t before = g_live.load();
  g_peak = before;
  std::string v = verdict(text);
  return {std::move(v), g_peak.load() - before};
}

// A huge text gets the verdict `out` (empty: some format error), short, and
// costs parsing little memory.
void expect_cheap_verdict(const std::string& text, const std::string& out, const std::string& what) {
  const auto [v, peak] = verdict_and_peak(text);
  if (out.empty()) {
    EXPECT_EQ(v.rfind("文件清单格式不正确: ", 0), 0u) << what << ": " << v.substr(0, 300);
  } else {
    EXPECT_EQ(v, out) << what;
  }
  EXPECT_LT(v.size(), 300u) << what;
  EXPECT_LT(peak, 256u * 1024) << what << ": parsing allocated " << peak << " at its peak";
}

}  // namespace

// A name Linux cannot create (over 4096 bytes, or a component over 255) is
// refused with only its start shown, measured in bytes as they stand for
// once read, however the text writes them.
TEST(Manifest, NamesLinuxCannotCreateAreRefused) {
  const std::string a255(255, 'a'), a256(256, 'a');
  const std::string e127 = repeat("é", 127), e128 = repeat("é", 128);
  struct Case {
    std::string name_json;
    std::string out;
  } cases[] = {
      {"\"" + a255 + "\"", "ok"},
      {"\"" + a256 + "\"", too_long(a256.substr(0, 200))},
      {"\"d/" + a255 + "/e\"", "ok"},
      {"\"d/" + a256 + "\"", too_long("d/" + a256.substr(0, 198))},
      {"\"" + e127 + "\"", "ok"},
      {"\"" + e128 + "\"", too_long(repeat("é", 100))},
      {"\"" + path_of(4096) + "\"", "ok"},
      {"\"" + path_of(4097) + "\"", too_long(path_of(4097).substr(0, 200))},
      {"\"" + escaped(path_of(4096)) + "\"", "ok"},
      {"\"" + escaped(path_of(4097)) + "\"", too_long(path_of(4097).substr(0, 200))},
      // Cut while read, at a character: a two-byte one across the bound, and
      // a surrogate pair that would end past it.
      {"\"a" + repeat("é", 2048) + "\"", too_long("a" + repeat("é", 99))},
      {"\"a" + repeat("\\ud83d\\ude00", 1024) + "\"", too_long("a" + repeat("😀", 49))},
      // Control bytes count as shown.
      {"\"" + repeat("\\u0001", 300) + "\"", too_long(repeat("\\x01", 50))},
  };
  for (const auto& c : cases) {
    const std::string text = doc({entry(c.name_json)}, "1");
    EXPECT_EQ(verdict(text), c.out) << c.name_json.substr(0, 80) << " (" << c.name_json.size() << " bytes)";
    const std::string positional =
        "{\"version\":1,\"total\":1,\"files\":[[" + c.name_json + ",1,2,\"" + kHash + "\"]]}";
    EXPECT_EQ(verdict(positional), c.out) << "positional " << c.name_json.substr(0, 80);
  }
  // What the sender checks before it offers a name.
  EXPECT_TRUE(check_manifest_name(path_of(4096)).ok());
  EXPECT_EQ(check_manifest_name(path_of(4097)).error().message(), too_long(path_of(4097).substr(0, 200)));
  EXPECT_EQ(check_manifest_name("x/" + a256).error().message(), too_long("x/" + a256.substr(0, 198)));
}

// Every message that quotes a name or what the reader read stays short.
TEST(Manifest, MessagesShowOnlyTheStartOfALongName) {
  const std::string long_name = std::string(150, 'x') + "\\\\" + std::string(150, 'y');
  const std::string shown = std::string(150, 'x') + "\\" + std::string(49, 'y') + "…";
  const std::string pad(10000, 'p');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {doc({entry("\"" + long_name + "\"")}, "1"), "文件清单中的名字含反斜杠: " + shown},
      {doc({entry("\"/" + std::string(250, 'z') + "\"")}, "1"),
       "文件清单中存在绝对路径: /" + std::string(199, 'z') + "…"},
      {doc({entry("\"" + std::string(250, 'f') + "\"", "1", std::string(64, 'A'))}, "1"),
       "文件清单里 " + std::string(200, 'f') + "… 的哈希格式不正确"},
      {doc({entry("\"" + std::string(250, 'd') + "\""), entry("\"" + std::string(250, 'd') + "\"")}, "2"),
       "文件清单里有重复的名字: " + std::string(200, 'd') + "…"},
      {doc({entry("\"a\"", "\"" + pad + "\"")}, "1"),
       "文件清单格式不正确: " + ("invalid type: string \"" + pad).substr(0, 200) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.in), c.out) << c.in.substr(0, 80);
}

// A huge name or digest is not gathered while it is read: the parser keeps
// its start and steps over the rest, so the verdict costs little memory and
// the rules keep their order around it.
TEST(Manifest, HugeNameIsNotGathered) {
  const std::string huge(64u << 20, 'n');
  const std::string head = R"({"version":1,"total":1,"files":[)";
  const std::string name = "{\"name\":\"";
  const std::string rest = "\",\"size\":1,\"mtime\":2,\"hash\":\"" + kHash + "\"}";
  // Each text is `before`, the huge string, `after`.
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    std::string out;  // empty: a reading error
  } cases[] = {
      {"name", head + name, rest + "]}", too_long(std::string(200, 'n'))},
      {"positional name", "[1,1,[[\"", "\",1,2,\"" + kHash + "\"]]]", too_long(std::string(200, 'n'))},
      {"digest", head + R"({"name":"f","size":1,"mtime":2,"hash":")", "\"}]}", "文件清单里 f 的哈希格式不正确"},
      {"an earlier entry's fault first", head + entry("\"/x\"") + "," + name, rest + "]}",
       "文件清单中存在绝对路径: /x"},
      {"the version first", R"({"version":2,"total":1,"files":[)" + name, rest + "]}",
       "文件清单版本 (2) 不认识, 请双方升级到同一版本"},
      {"a reading fault after it first", R"({"version":1,"files":[)" + name, rest + "]}",
       "文件清单格式不正确: missing field `total`"},
      {"the text ending inside it", head + name, "", ""},
  };
  for (const auto& c : cases) expect_cheap_verdict(c.before + huge + c.after, c.out, c.what);
}

// Entries past the limit are counted as they arrive, not kept: a list far
// too long costs what the limit allows, and its count is still the one
// named. A fault in reading an entry past the limit still comes first.
TEST(Manifest, EntryLimitHoldsWhileTheListArrives) {
  const std::size_t limit = 1000;
  const auto list = [&](std::size_t n, bool distinct, const std::string& last = {}) {
    std::string text = "{\"version\":1,\"total\":" + std::to_string(n) + ",\"files\":[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      text += "[\"f" + (distinct ? std::to_string(i) : std::string()) + "\",1,2,\"" + kHash + "\"]";
    }
    return text + last + "]}";
  };
  ASSERT_TRUE(parse_manifest(list(limit, true), limit).ok());
  EXPECT_EQ(parse_manifest(list(limit + 1, true), limit).error().message(), "文件清单条目过多 (1001)");
  EXPECT_EQ(parse_manifest(list(limit + 1, false, ",[\"g\",1,2]"), limit).error().message(),
            "文件清单格式不正确: invalid length 3, expected struct FileEntry with 4 elements");

  const std::string many = list(200000, false);
  const std::size_t before = g_live.load();
  g_peak = before;
  auto m = parse_manifest(many, limit);
  const std::size_t peak = g_peak.load() - before;
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "文件清单条目过多 (200000)");
  EXPECT_LT(peak, 1024u * 1024) << "refusing 200000 entries allocated " << peak << " at its peak";
}

// A huge string or number the reader keeps nothing of (an unknown value,
// anywhere, or an element past a record's fields) is checked as it is read
// and never gathered; one where it cannot pass (a key longer than the bound,
// a string where a number, a record or the list goes, a number too long for
// its field) is cut and refused with its start shown. The rules keep their
// order around it.
TEST(Manifest, StringsThatAreNotNamesAreNotGathered) {
  const std::string hash = "\"" + kHash + "\"";
  const std::string head = R"({"version":1,"total":1,"files":[)";
  const std::string ok_entry = entry("\"a\"");
  const std::string xs = std::string(200, 'x') + "…";
  const std::string type_error = "文件清单格式不正确: invalid type: string \"" + std::string(178, 'x') + "…";
  const auto long_number = [](const char* expected) {
    return "文件清单格式不正确: invalid value: number `" + std::string(24, '1') + "…`, expected " + expected;
  };
  const auto number_type_error = [](const char* expected) {
    return "文件清单格式不正确: invalid type: number `" + std::string(24, '1') + "…`, expected " + expected;
  };
  const std::string overflow =
      "文件清单格式不正确: [json.exception.out_of_range.406] number overflow parsing '" + std::string(141, '1') + "…";
  // Each text is `before`, 64 MiB of `fill`, `after`.
  struct Case {
    const char* what;
    std::string before;
    std::string after;
    std::string out;  // empty: a reading error
    char fill = 'x';
  } cases[] = {
      {"unknown value at the top", R"({"version":1,"pad":")", R"(","total":1,"files":[)" + ok_entry + "]}", "ok"},
      {"unknown value in an entry", head + R"({"name":"a","pad":")",
       R"(","size":1,"mtime":2,"hash":)" + hash + "}]}", "ok"},
      {"inside an unknown value", R"({"version":1,"pad":{"k":[1,")",
       R"("],"k2":0},"total":1,"files":[)" + ok_entry + "]}", "ok"},
      {"key inside an unknown value", R"({"version":1,"pad":{")",
       R"(":0},"total":1,"files":[)" + ok_entry + "]}", "ok"},
      {"inside a container where a number goes", head + R"({"name":"a","size":[")",
       R"("],"mtime":2,"hash":)" + hash + "}]}", "文件清单格式不正确: invalid type: sequence, expected u64"},
      {"element past an entry's fields", head + R"(["a",1,2,)" + hash + R"(,")", "\"]]}",
       "文件清单格式不正确: invalid length 5, expected struct FileEntry with 4 elements"},
      {"element past the manifest's fields", R"([1,1,[)" + ok_entry + R"(],")", "\"]",
       "文件清单格式不正确: invalid length 4, expected struct Manifest with 3 elements"},
      {"key at the top", R"({"version":1,")", R"(":1,"total":1,"files":[]})", "文件清单中的键过长: " + xs},
      {"key in an entry", head + R"({"name":"a",")", R"(":1,"size":1,"mtime":2,"hash":)" + hash + "}]}",
       "文件清单中的键过长: " + xs},
      {"size", head + R"({"name":"a","size":")", R"(","mtime":2,"hash":)" + hash + "}]}", type_error},
      {"mtime", head + R"(["a",1,")", "\"," + hash + "]]}", type_error},
      {"version", R"({"version":")", R"(","total":1,"files":[]})", type_error},
      {"total", R"({"version":1,"total":")", R"(","files":[]})", type_error},
      {"the list", R"({"version":1,"total":1,"files":")", "\"}", type_error},
      {"an entry", head + "\"", "\"]}", type_error},
      {"the manifest", "\"", "\"", type_error},
      // Reading goes on past a skipped string: its own faults and the rules
      // after it still count.
      {"a fault at its end", R"({"version":1,"pad":")", "\x01\",\"total\":1,\"files\":[" + ok_entry + "]}", ""},
      {"the text ending inside it", R"({"version":1,"pad":")", "", ""},
      {"a later rule", R"({"version":1,"pad":")", R"(","total":2,"files":[)" + ok_entry + "]}",
       "文件清单总量与各文件大小之和对不上"},
      // Numbers: runs of digits in each part of one, and faults past them.
      {"number at the top", R"({"version":1,"pad":0.)", R"(,"total":1,"files":[)" + ok_entry + "]}", "ok", '1'},
      {"number in an entry", head + R"({"name":"a","pad":-1.5e-)", R"(,"size":1,"mtime":2,"hash":)" + hash + "}]}",
       "ok", '1'},
      {"number inside an unknown value", R"({"version":1,"pad":{"k":[1,-0.)", R"(e+0]},"total":1,"files":[)" +
       ok_entry + "]}", "ok", '1'},
      {"number too large for a double", R"({"version":1,"pad":)", R"(,"total":1,"files":[)" + ok_entry + "]}",
       overflow, '1'},
      {"number past an entry's fields", head + R"(["a",1,2,)" + hash + ",0.", "]]}",
       "文件清单格式不正确: invalid length 5, expected struct FileEntry with 4 elements", '1'},
      {"number in a key's place", R"({"version":1,)", R"(:1,"total":1,"files":[]})", "", '1'},
      {"number after a 0", R"({"version":1,"pad":0)", R"(,"total":1,"files":[]})", "", '1'},
      {"number with a fault past its digits", R"({"version":1,"pad":1)", R"(.e5,"total":1,"files":[]})", "", '1'},
      {"number with a fault in its exponent", R"({"version":1,"pad":0.5e)", R"(x,"total":1,"files":[]})", "", '1'},
      {"number the text ends inside", R"({"version":1,"pad":0.)", "", "", '1'},
      {"number and a later rule", R"({"version":1,"pad":0.)", R"(,"total":2,"files":[)" + ok_entry + "]}",
       "文件清单总量与各文件大小之和对不上", '1'},
      {"number as size", head + R"({"name":"a","size":)", R"(,"mtime":2,"hash":)" + hash + "}]}",
       long_number("u64"), '1'},
      {"number as mtime", head + R"(["a",1,)", "," + hash + "]]}", long_number("u64"), '1'},
      {"number as version", R"({"version":)", R"(,"total":1,"files":[]})", long_number("u32"), '1'},
      {"number as total", R"({"version":1,"total":)", R"(,"files":[]})", long_number("u64"), '1'},
      {"number as a name", head + R"({"name":)", R"(,"size":1,"mtime":2,"hash":)" + hash + "}]}", overflow, '1'},
      {"number as a hash", head + R"({"name":"a","size":1,"mtime":2,"hash":)", "}]}",
       number_type_error("a string"), '1'},
      {"number as the list", R"({"version":1,"total":1,"files":)", "}", number_type_error("a sequence"), '1'},
      {"number as an entry", head, "]}", number_type_error("struct FileEntry"), '1'},
      {"number as the manifest", "", "", number_type_error("struct Manifest"), '1'},
      {"number as size and a reading fault after it", R"({"version":1,"files":[{"name":"a","size":)",
       R"(,"mtime":2,"hash":)" + hash + "}]}", "文件清单格式不正确: missing field `total`", '1'},
  };
  for (const auto& c : cases)
    expect_cheap_verdict(c.before + std::string(64u << 20, c.fill) + c.after, c.out, c.what);
}

// Keys: one the format does not list passes wherever it stands up to 255
// bytes, however the text writes them; one byte more is refused, shown by
// its start.
TEST(Manifest, KeysPastTheBoundAreRefused) {
  const std::string head = R"({"version":1,"total":1,"files":[)";
  const std::string k256(256, 'k');
  const std::string refused = "文件清单中的键过长: " + std::string(200, 'k') + "…";
  EXPECT_EQ(verdict(R"({"version":1,"mtime":0,"total":1,"files":[)" + entry("\"a\"") + "]}"), "ok");
  EXPECT_EQ(verdict(head + R"({"version":0,"name":"a","size":1,"mtime":2,"hash":")" + kHash + "\"}]}"), "ok");
  EXPECT_EQ(verdict(R"({"version":1,")" + escaped(std::string(255, 'k')) + R"(":"x","total":1,"files":[)" +
                    entry("\"a\"") + "]}"),
            "ok");
  EXPECT_EQ(verdict(R"({"version":1,")" + k256 + R"(":"x","total":1,"files":[]})"), refused);
  EXPECT_EQ(verdict(R"({"version":1,")" + escaped(k256) + R"(":"x","total":1,"files":[]})"), refused);
  EXPECT_EQ(verdict(head + R"({"name":"a","hash\u0000)" + std::string(251, 'a') + R"(":1}]})"),
            "文件清单中的键过长: hash\\x00" + std::string(192, 'a') + "…");
  EXPECT_EQ(verdict(R"({"version":1,"total":1,"files":[],")" + k256 + R"(":1})"), refused);
  // Keys of values the reader skips are not its keys.
  EXPECT_EQ(verdict(R"({"version":1,"pad":{")" + k256 + R"(":1},"total":0,"files":[]})"), "ok");
  // It is refused where it is read: a syntax error before it comes first,
  // what the record finds wrong once read (a type, a missing field) after.
  EXPECT_EQ(verdict(R"({"version":1,,")" + k256 + R"(":1})").rfind("文件清单格式不正确: ", 0), 0u);
  EXPECT_EQ(verdict(R"({"version":"1",")" + k256 + R"(":1})"), refused);
}

// An entry the rules refuse by itself (its name or its digest) is judged as
// it is read, and nothing after it is kept: a long list of them costs
// little. The rules keep their order: a reading error anywhere, the version
// and the count come first, then an earlier entry's duplicate or sum.
TEST(Manifest, RefusedEntryEndsWhatIsKept) {
  const auto list = [](std::size_t n, const std::string& first, const std::string& rest, const std::string& tail = "") {
    std::string text = "{\"version\":1,\"total\":0,\"files\":[" + first;
    for (std::size_t i = 1; i < n; ++i) text += "," + rest;
    return text + tail + "]}";
  };
  const std::string bad = R"(["",0,0,""])";
  const std::string good = "[\"a\",0,0,\"" + kHash + "\"]";
  const std::size_t n = 200000;
  const std::string refused = list(n, bad, bad);
  const std::size_t before = g_live.load();
  g_peak = before;
  auto m = parse_manifest(refused);
  const std::size_t peak = g_peak.load() - before;
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "文件清单中存在空文件名");
  EXPECT_LT(peak, 256u * 1024) << "refusing " << n << " entries allocated " << peak << " at its peak";

  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"a bad digest", list(3, good, "[\"b\",0,0,\"x\"]"), "文件清单里 b 的哈希格式不正确"},
      {"a reading error after it", list(3, bad, good, ",[\"c\",0,0]"),
       "文件清单格式不正确: invalid length 3, expected struct FileEntry with 4 elements"},
      {"a later version", R"({"files":[["",0,0,""]],"total":0,"version":2})",
       "文件清单版本 (2) 不认识, 请双方升级到同一版本"},
      {"an earlier duplicate", "{\"version\":1,\"total\":0,\"files\":[" + good + "," + good + "," + bad + "]}",
       "文件清单里有重复的名字: a"},
      {"an earlier overflow",
       "{\"version\":1,\"total\":0,\"files\":[[\"a\",18446744073709551615,0,\"" + kHash + "\"],[\"b\",1,0,\"" + kHash +
           "\"]," + bad + "]}",
       "文件清单总量溢出"},
      {"a later duplicate", "{\"version\":1,\"total\":0,\"files\":[" + good + "," + bad + "," + good + "]}",
       "文件清单中存在空文件名"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.in), c.out) << c.what;
  // The count still comes first.
  EXPECT_EQ(parse_manifest(list(11, bad, bad), 10).error().message(), "文件清单条目过多 (11)");
}
