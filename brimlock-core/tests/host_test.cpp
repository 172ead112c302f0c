/*
 * Checks the host settings and helpers through their public calls: the stored device-name override
 * and its Unicode trimming, reads of that override while another thread rewrites it, UTF-8
 * white-space trimming on broken input, the order in which the core data directory is chosen from
 * the environment, and DNS-name validation. The device-name override is process-wide state, so the
 * tests that set it clear it again. The data-directory test runs under an EnvGuard with HOME
 * pointed at a temporary directory, so the last fallback never touches the real home.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "brimlock/host.hpp"
#include "brimlock/utf8.hpp"
#include "temp_dir.hpp"

using namespace brimlock;
using namespace brimlock::host;
namespace fs = std::filesystem;
using brimlock::testkit::TempDir;
using brimlock::testkit::EnvGuard;

namespace {

// Sets or unsets environment variables for one test and restores them after.
}  // namespace

// The steps run in order against one shared setting. A blank input, such as the empty string after
// "客厅 PC", clears the override instead of storing an empty name, so each expectation depends only
// on its own input.
TEST(HostSettings, DeviceName) {
  struct Step {
    const char* input;
    std::optional<std::string> stored;
  } steps[] = {
      {"   ", std::nullopt},
      {"  PC-1 ", "PC-1"},
      {"书房电脑", "书房电脑"},
      {"\t\u3000 客厅 PC\u00a0\n", "客厅 PC"},  // ideographic and no-break spaces trim too
      {"", std::nullopt},
      {"Laptop", "Laptop"},
      {"\u2003\u2028", std::nullopt},
  };
  for (const auto& s : steps) {
    set_device_name(s.input);
    EXPECT_EQ(device_name_override(), s.stored) << '"' << s.input << '"';
  }
}

// The reader may only ever see a whole, already trimmed value. A half-written or untrimmed " long
// device name " would fail the check.
TEST(HostSettings, ConcurrentReadersAndWriter) {
  set_device_name("A");
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) set_device_name(i % 2 ? " long device name " : "B");
  });
  for (int i = 0; i < 2000; ++i) {
    auto n = device_name_override();
    ASSERT_TRUE(n);
    EXPECT_TRUE(*n == "A" || *n == "B" || *n == "long device name") << *n;
  }
  writer.join();
  // Clears the process-wide override so later tests start with none.
  set_device_name("");
}

// Only text that decodes as white space is trimmed. Bytes that are not valid UTF-8 stop the trim
// at their position instead of being dropped.
TEST(TrimUnicodeSpace, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" a b ", "a b"},
      {"\u0085x\u205f", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"x\xe3\x80", "x\xe3\x80"},  // a cut sequence at the end is left alone
      {"\xff x \xff", "\xff x \xff"},
      {" \xa0", "\xa0"},  // a lone continuation byte is not a no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trim_white_space(c.in), c.out) << c.in;
}

// HOME points at a temporary directory, so the final fallback path can be compared exactly.
TEST(CoreDataDir, Rules) {
  TempDir home;
  TempDir xdg;
  EnvGuard env;
  env.set("HOME", home.path().string());

  // The explicit variable wins over XDG_DATA_HOME, even when it is relative and ends in a space.
  env.set("BRIMLOCK_DATA_DIR", "relative/data ");
  env.set("XDG_DATA_HOME", xdg.path().string());
  auto explicit_dir = core_data_dir();
  ASSERT_TRUE(explicit_dir.ok());
  EXPECT_EQ(*explicit_dir, fs::path("relative/data "));  // taken as is

  env.set("BRIMLOCK_DATA_DIR", "/tmp/\xff\xfe");  // not UTF-8: ignored
  ASSERT_TRUE(core_data_dir().ok());
  EXPECT_EQ(*core_data_dir(), xdg.path() / "brimlock");

  env.unset("BRIMLOCK_DATA_DIR");
  EXPECT_EQ(*core_data_dir(), xdg.path() / "brimlock");

  // Only an absolute XDG_DATA_HOME counts. Otherwise the path falls back to HOME/.local/share.
  env.set("XDG_DATA_HOME", "relative/xdg");  // relative data homes are ignored
  EXPECT_EQ(*core_data_dir(), home.path() / ".local" / "share" / "brimlock");

  env.set("XDG_DATA_HOME", "");
  EXPECT_EQ(*core_data_dir(), home.path() / ".local" / "share" / "brimlock");

  env.unset("XDG_DATA_HOME");
  auto dir = core_data_dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, home.path() / ".local" / "share" / "brimlock");
  EXPECT_FALSE(fs::exists(*dir));  // never created here
}

TEST(IsDnsName, Table) {
  std::string label63(63, 'a');
  // The name adds up as 63+1+63+1+63+1+61 = 253, the longest accepted name. The case with one
  // extra "b" makes 254 and must fail.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"bright-river-calm-sun.tunnel.example", true},
      {"bright-River-calm-sun.tunnel.example", false},
      {"localhost", true},
      {"a", true},
      {"1.2.3.4", true},
      {"-x.example", true},
      {"", false},
      {"x.example.", false},
      {".x.example", false},
      {"x..example", false},
      {"x_y.example", false},
      {"x y.example", false},
      {"x.example:443", false},
      {"bücher.example", false},
      {label63 + ".example", true},
      {label63 + "a.example", false},
      {name253, true},
      {name253 + "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dns_name(c.text), c.ok) << c.text;
}
