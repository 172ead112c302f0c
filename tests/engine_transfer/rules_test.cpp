// The report arithmetic (speeds, estimates, countdowns, labels) and staged
// texts, as tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "engine/progress_rules.hpp"
#include "engine/staged_text.hpp"
#include "sandbox.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ev = brimlock::event;
using namespace corvane::engine;

namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
const std::optional<std::uint64_t> kNone;

TEST(RecvRules, EtaIsTruncatedAndNeedsSpeedAndBytesLeft) {
  struct Row {
    double speed;
    std::uint64_t done, total;
    std::optional<std::uint64_t> eta;
  } rows[] = {
      {1000.0, 0, 2500, 2},        // 2.5 s truncated
      {1000.0, 0, 999, 0},         // under a second: 0, not null
      {1.0, 0, 100, kNone},        // 1 B/s is not enough
      {1.0001, 0, 100, 99},
      {0.0, 0, 100, kNone},
      {std::nan(""), 0, 100, kNone},
      {500.0, 100, 100, kNone},    // done
      {500.0, 200, 100, kNone},    // past the total
      {2.0, 0, kMax, 9223372036854775808ull},
  };
  for (const auto& r : rows)
    EXPECT_EQ(recv_eta_secs(r.speed, r.done, r.total), r.eta) << r.speed << " " << r.done << "/" << r.total;
}

TEST(RecvRules, StageKeysAndLabels) {
  struct Row {
    ev::RecvStage stage;
    const char* key;
    const char* label;
  } rows[] = {
      {ev::stage::Connecting{}, "connecting", "正在连接发送方…"},
      {ev::stage::Listing{123}, "listing", "正在获取文件清单…"},
      {ev::stage::Checking{3, 10, 5, 99}, "checking", "正在核对已有文件 (3/10)…"},
      {ev::stage::Transferring{}, "transferring", "正在接收"},
      {ev::stage::Finishing{}, "finishing", "正在校验并保存…"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(recv_stage_key(r.stage), r.key);
    EXPECT_EQ(recv_stage_label(r.stage), r.label);
  }
}

TEST(SendRules, EtaIsRoundedUpAndAtLeastOne) {
  struct Row {
    double speed;
    std::uint64_t expected, progress;
    std::optional<std::uint64_t> eta;
  } rows[] = {
      {1000.0, 2500, 0, 3},       // 2.5 s rounds up
      {1000.0, 300, 0, 1},        // 0.3 s is 1, never 0
      {1000.0, 2000, 0, 2},       // exact
      {1.0, 100, 0, kNone},
      {0.0, 100, 0, kNone},
      {std::nan(""), 100, 0, kNone},
      {1000.0, 100, 100, kNone},
      {1000.0, 100, 200, kNone},
      {2.0, kMax, 0, 9223372036854775808ull},
  };
  for (const auto& r : rows)
    EXPECT_EQ(send_eta_secs(r.speed, r.expected, r.progress), r.eta) << r.speed << " " << r.expected;
}

TEST(SendRules, CountdownIsWholeSecondsLeft) {
  const SteadyTime t0{};
  EXPECT_EQ(secs_until(t0 + 180s, t0), 180u);
  EXPECT_EQ(secs_until(t0 + 180s, t0 + 500ms), 179u);
  EXPECT_EQ(secs_until(t0 + 180s, t0 + 180s), 0u);
  EXPECT_EQ(secs_until(t0 + 180s, t0 + 200s), 0u);
}

// Each step feeds the streamed byte count at a time and expects the speed the
// rules give, in order: one scenario per table, state carried through.
struct Step {
  std::chrono::milliseconds at;
  std::uint64_t bytes;
  double speed;
  const char* why;
};

void run_steps(const std::vector<Step>& steps) {
  const SteadyTime t0 = SteadyTime{} + 1000s;
  SendSpeedState st(t0);
  for (const auto& s : steps) {
    const double got = send_speed_step(st, s.bytes, t0 + s.at);
    EXPECT_NEAR(got, s.speed, 1e-6) << s.why << " at " << s.at.count() << " ms";
  }
}

TEST(SendRules, SpeedRulesFirstMatchWins) {
  // From sendReady: the first tick sees nothing streamed and puts a zero
  // sample in the window, so the window rate counts from there.
  run_steps({
      {0ms, 0, 0.0, "nothing streamed"},
      {150ms, 1000, 1000 / 0.15, "window rate"},
      {300ms, 4000, 4000 / 0.3, "window rate"},
      {450ms, 4000, 4000 / 0.45, "window rate over a short stall"},
  });
  // Bytes on the first tick: one sample, so the average since the first byte
  // with at least 0.05 s counted. A stall keeps the last window rate for up
  // to 7 whole seconds after the last new byte, then reports 0.
  run_steps({
      {0ms, 1000, 1000 / 0.05, "first sample, 0.05 s floor"},
      {1000ms, 11000, 10000.0, "rate"},
      {3000ms, 11000, 10000.0 / 3, "rate over the stall"},
      {6500ms, 11000, 10000.0 / 3, "window slid past the growth: last speed"},
      {8999ms, 11000, 10000.0 / 3, "7 whole seconds since the last byte"},
      {9000ms, 11000, 0.0, "8 s without a byte"},
  });
  // Bytes back to 0 reset everything: a new receiver starts a fresh speed.
  run_steps({
      {0ms, 5000, 5000 / 0.05, "first"},
      {1000ms, 15000, 10000.0, "rate"},
      {1150ms, 0, 0.0, "reset"},
      {1300ms, 2000, 2000 / 0.15, "fresh window after the reset"},
  });
  // Slow streams (at most 1 B/s in the window) fall back to the average since
  // the first byte, which is not remembered as the last speed.
  run_steps({
      {0ms, 1, 1 / 0.05, "one byte"},
      {2000ms, 2, 2 / 2.0, "window 0.5 B/s: average"},
      {4000ms, 3, 3 / 4.0, "still the average, last speed untouched"},
  });
}

TEST(StagedText, NamesAndEntries) {
  corvane::test::Sandbox box;
  const fs::path dir = box.root() / "data" / "staged";
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'420'000'123));
  EXPECT_EQ(staged_text_name(at), "text_420000123.txt");
  EXPECT_EQ(staged_text_name(std::chrono::system_clock::time_point(-5s)), "text_0.txt");
  EXPECT_EQ(staged_text_name(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000'007))),
            "text_7.txt");

  struct Row {
    std::string text;
    std::uint64_t size;  // 0: refused as blank
  } rows[] = {
      {"  hello  ", 9},
      {"你好世界", 12},
      {"a\n", 2},
      {"", 0},
      {" \t\r\n", 0},
      {"\u3000\u3000", 0},  // ideographic spaces
      {"\u00a0\u2028", 0},
  };
  for (const auto& r : rows) {
    auto e = stage_text_in(dir, r.text, at);
    if (r.size == 0) {
      ASSERT_FALSE(e.ok()) << r.text;
      EXPECT_EQ(e.error().message(), "文本内容为空");
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->size, r.size);
    EXPECT_EQ(e->kind, "text");
    EXPECT_EQ(e->file_count, 1u);
    EXPECT_FALSE(e->is_dir);
    EXPECT_EQ(e->id, e->path);
    EXPECT_EQ(fs::path(e->path).parent_path(), dir);
    EXPECT_EQ(fs::path(e->path).filename().string(), e->name);
    EXPECT_EQ(corvane::test::read_text(e->path), r.text);
  }
}

TEST(StagedText, SameMillisecondKeepsBothTextsPrivately) {
  corvane::test::Sandbox box;
  const fs::path dir = box.root() / "fresh" / "data" / "staged";  // parents missing too
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(42));
  auto a = stage_text_in(dir, "first", at);
  auto b = stage_text_in(dir, "second", at);
  auto c = stage_text_in(dir, "third", at);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->name, "text_42.txt");
  EXPECT_EQ(b->name, "text_42-2.txt");
  EXPECT_EQ(c->name, "text_42-3.txt");
  EXPECT_EQ(corvane::test::read_text(a->path), "first");
  EXPECT_EQ(corvane::test::read_text(b->path), "second");
  EXPECT_EQ(corvane::test::read_text(c->path), "third");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(a->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
