/*
 * Table-driven tests of the free-space helpers. They cover the shortage rule, which compares
 * available bytes with pending bytes plus a 1 GiB floor and a truncated 1% margin. They also cover
 * the real volume query on present and missing folders, the control-character filter, and the
 * single-text-file preview. Each table is walked in a loop, and the row's inputs are streamed into
 * the failure message so a failing case can be picked out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "brimlock/space.hpp"
#include "temp_dir.hpp"

using namespace brimlock;
using namespace brimlock::space;
namespace fs = std::filesystem;
using brimlock::testkit::TempDir;

namespace {

constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
// Used to probe the saturating arithmetic at the top of the 64-bit range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// The recorded name and the on-disk path are passed separately. This lets a case keep a name such
// as "dir/a.txt" while the file itself sits directly in the temp folder.
recv::RecvOutcome one_file(const fs::path& path, const std::string& name, std::uint64_t size) {
  recv::RecvOutcome o;
  o.files.push_back(recv::ReceivedFile{0, name, size, path.string(), false, false});
  return o;
}

}  // namespace

TEST(Space, ShortageRule) {
  struct Case {
    std::uint64_t available, pending;
    std::optional<Shortage> want;
  };
  // From these rows the required amount is pending + GiB + pending/100, saturating. For example,
  // 150 pending gives 150 + GiB + 1 = GiB + 151, so GiB + 150 available is one byte short.
  const std::vector<Case> cases = {
      {GiB - 1, 0, Shortage{GiB, GiB - 1}},
      {GiB, 0, std::nullopt},
      // 1% of 100 GiB is 1 GiB; exactly the requirement is enough.
      {102 * GiB, 100 * GiB, std::nullopt},
      {102 * GiB - 1, 100 * GiB, Shortage{102 * GiB, 102 * GiB - 1}},
      // The margin is truncated: 1% of 150 bytes is 1.
      {GiB + 150, 150, Shortage{GiB + 151, GiB + 150}},
      // Near the top the sum saturates instead of wrapping to something small.
      {kMax - 1, kMax - 10, Shortage{kMax, kMax - 1}},
      {kMax, kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(space_shortage(c.available, c.pending), c.want) << c.available << " / " << c.pending;
  }
}

TEST(Space, QueryOfRealAndMissingFolders) {
  TempDir dir;
  auto free = free_space(dir.path());
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  // A folder that cannot be queried skips the check.
  EXPECT_FALSE(free_space(dir.path() / "gone").has_value());
  // Even an impossible requirement yields no shortage when the folder cannot be queried.
  EXPECT_EQ(check_free_space(dir.path() / "gone", kMax), std::nullopt);
  // Asking for more than any volume holds is a shortage naming what is free.
  auto s = check_free_space(dir.path(), kMax - 2 * GiB);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->required, kMax);
}

TEST(Space, ControlCharacters) {
  struct Case {
    std::string text;
    bool refused;
  };
  // Per these rows, tab, LF and CR are allowed, while other C0 controls, DEL and the two-byte C1
  // range are refused.
  const std::vector<Case> cases = {
      {"plain", false},
      {"tab\tline\nreturn\r", false},
      {std::string("nul\0x", 5), true},
      {"esc\x1b", true},
      {"del\x7f", true},
      {"c1 \xc2\x85", true},      // U+0085
      {"c1 \xc2\x9f", true},      // U+009F
      {"nbsp \xc2\xa0", false},   // U+00A0 is not a control
      {"中文 ok", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_char(c.text), c.refused) << c.text;
}

TEST(Space, TextPreview) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    bool previewed;
  };
  // The rows expect a preview only for a .txt name (any case) of 1 to 32768 bytes. The content
  // must be valid UTF-8, not whitespace-only and free of refused controls. It is returned byte for
  // byte.
  const std::vector<Case> cases = {
      {"a.TXT", std::string(32768, 'x'), true},
      {"big.txt", std::string(32769, 'x'), false},
      {"empty.txt", "", false},
      {"note.md", "hello", false},
      {"dir/a.txt", "  kept  \r\n\tas is\n", true},
      {"blank.txt", "  \n \n", false},
      {"bad.txt", "\xff\xfe", false},
      {"ctl.txt", "a\x1b b", false},
      {"c1.txt", "a\xc2\x85", false},
      {"zh.txt", "你好，世界\n", true},
  };
  for (const auto& c : cases) {
    // filename() drops "dir/" so every case writes into the temp folder itself.
    auto path = dir.path() / fs::path(c.name).filename();
    write_text(path, c.content);
    auto got = read_text_preview(one_file(path, c.name, c.content.size()));
    if (c.previewed) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.content) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }

  auto path = dir.path() / "one.txt";
  write_text(path, "hi");
  auto two = one_file(path, "one.txt", 2);
  // The same file listed twice counts as two files, which gets no preview.
  two.files.push_back(two.files.front());
  EXPECT_FALSE(read_text_preview(two).has_value());
  auto with_failure = one_file(path, "one.txt", 2);
  // Any failure entry suppresses the preview, even though the one received file is valid.
  with_failure.failed.push_back("b.txt: 出错");
  EXPECT_FALSE(read_text_preview(with_failure).has_value());
  EXPECT_FALSE(read_text_preview(one_file(dir.path() / "missing.txt", "missing.txt", 2)).has_value());
  EXPECT_FALSE(read_text_preview(recv::RecvOutcome{}).has_value());
}
