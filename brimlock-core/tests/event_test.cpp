/*
 * Tests the receive-progress helpers. format_size is checked for binary units and rounding, and
 * resume_note for its summary text. ProgressState is checked for stage, route, resume summary and
 * per-file bookkeeping, where each snapshot hands out new events only once, and for a done-byte
 * counter that only rises under concurrent writers. SpeedWindow is checked for its rate over a
 * sliding time window and for where eviction starts.
 */
#include <gtest/gtest.h>

#include <thread>

#include "brimlock/event.hpp"

using namespace brimlock;
using namespace brimlock::event;
using namespace std::chrono_literals;

TEST(FormatSize, Table) {
  // Units step by 1024 and show two decimals from KB up. TB is the largest unit, so 2^60 bytes
  // prints as 1048576.00 TB.
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1152, "1.12 KB"},  // exact tie 1.125 rounds to even
      {1048575, "1024.00 KB"},  // still below 1024 KB before rounding
      {1048576, "1.00 MB"},
      {5ull * 1024 * 1024 * 1024, "5.00 GB"},
      {1ull << 40, "1.00 TB"},
      {1ull << 60, "1048576.00 TB"},  // no unit beyond TB
      {UINT64_MAX, "16777216.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(ResumeNote, Pieces) {
  struct Case {
    ResumeSummary summary;
    const char* note;
  } cases[] = {
      {{0, 0, 0, 0}, ""},
      {{2, 3072, 0, 0}, "跳过 2 个已收好的文件 (3.00 KB)"},
      {{0, 0, 1, 512}, "续传 1 个文件 (已有 512 B)"},
      {{2, 3072, 1, 1048576}, "跳过 2 个已收好的文件 (3.00 KB)   续传 1 个文件 (已有 1.00 MB)"},
      {{0, 500, 0, 700}, ""},  // bytes without files say nothing
  };
  for (const auto& c : cases) EXPECT_EQ(resume_note(c.summary), c.note);
}

TEST(ProgressState, StartsEmpty) {
  auto p = ProgressState::create();
  // A fresh state is at the Connecting stage, with a default route whose kind is waiting.
  EXPECT_EQ(p->stage(), RecvStage(stage::Connecting{}));
  EXPECT_EQ(p->route_info(), RouteInfo{});
  EXPECT_EQ(p->route_info().kind, net::RouteKind::waiting);
  EXPECT_FALSE(p->resume_summary());
  auto snap = p->take_progress_snapshot();
  EXPECT_TRUE(snap.active.empty());
  EXPECT_EQ(snap.files_done + snap.files_total + snap.files_failed, 0u);
}

TEST(ProgressState, StageRouteAndResume) {
  auto p = ProgressState::create();
  p->set_stage(stage::Checking{3, 10, 4096, 8192});
  auto s = p->stage();
  // Checking is the third alternative of RecvStage, hence index 2.
  EXPECT_EQ(s.index(), 2u);
  EXPECT_EQ(std::get<stage::Checking>(s).bytes_hashed, 4096u);

  RouteInfo r{net::IpAddr(net::Ipv4Addr({10, 0, 0, 7})), net::RouteKind::lan};
  p->set_route_info(r);
  EXPECT_EQ(p->route_info(), r);

  // As with resume_note, a summary that counts no files is dropped and reads back as empty.
  p->set_resume_summary({0, 500, 0, 700});
  EXPECT_FALSE(p->resume_summary());
  p->set_resume_summary({0, 0, 1, 700});
  ASSERT_TRUE(p->resume_summary());
  EXPECT_EQ(p->resume_summary()->resumed_bytes, 700u);
}

TEST(ProgressState, ActiveFilesAndSnapshots) {
  auto p = ProgressState::create();
  p->update_active_file(7, "b.bin", 100, 1000);
  p->update_active_file(2, "a.bin", 10, 50);
  // The name from this call is not stored either; the snapshot still shows b.bin.
  p->update_active_file(7, "ignored", 60, 0);  // smaller done and size 0 keep the stored ones
  p->update_active_file(9, "c.bin", 0, 10);
  p->mark_file_skipped(9);  // skipped files stay active
  p->mark_file_done(2);
  p->mark_file_failed(5, "校验失败");
  // files_total is a public atomic and is set directly.
  p->files_total.store(4);

  // Entry 2 leaves the active list when marked done, while 9 stays although it was skipped.
  auto snap = p->take_progress_snapshot();
  std::vector<ActiveEntry> active{{7, "b.bin", 100, 1000}, {9, "c.bin", 0, 10}};
  EXPECT_EQ(snap.active, active);
  EXPECT_EQ(snap.newly_done, std::vector<std::uint64_t>{2});
  EXPECT_EQ(snap.newly_skipped, std::vector<std::uint64_t>{9});
  EXPECT_EQ(snap.newly_failed, (std::vector<FailedFile>{{5, "校验失败"}}));
  // files_done is 2: the skipped file 9 counts along with the finished file 2, and the failed file
  // 5 is counted apart.
  EXPECT_EQ(snap.files_done, 2u);
  EXPECT_EQ(snap.files_total, 4u);
  EXPECT_EQ(snap.files_failed, 1u);

  p->update_active_file(7, "b.bin", 400, 2000);
  // The second snapshot has empty event lists, so each snapshot takes the newly_* events once,
  // while the counters and the active list persist.
  auto again = p->take_progress_snapshot();
  EXPECT_TRUE(again.newly_done.empty());
  EXPECT_TRUE(again.newly_skipped.empty());
  EXPECT_TRUE(again.newly_failed.empty());
  // This time both done and size are larger than the stored ones, so both are taken.
  EXPECT_EQ(again.active.front(), (ActiveEntry{7, "b.bin", 400, 2000}));
  EXPECT_EQ(again.files_done, 2u);
}

TEST(ProgressState, DoneBytesOnlyGrowsUnderConcurrentWriters) {
  auto p = ProgressState::create();
  std::vector<std::thread> workers;
  for (std::uint64_t t = 0; t < 4; ++t) {
    workers.emplace_back([p, t] {
      // Each worker raises to its own increasing totals, out of step with the others.
      for (std::uint64_t i = 0; i < 20000; ++i) p->raise_done_bytes(i * 4 + t);
    });
  }
  std::uint64_t last = 0;
  // The main thread polls while the workers run and checks that the value never goes down, even
  // though writes arrive out of order.
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t now = p->done_bytes.load();
    ASSERT_GE(now, last);
    last = now;
  }
  for (auto& w : workers) w.join();
  // The highest value raised is worker 3's last, 19999*4+3; the later raise to 5 is below it and
  // changes nothing.
  EXPECT_EQ(p->done_bytes.load(), 19999u * 4 + 3);
  p->raise_done_bytes(5);
  EXPECT_EQ(p->done_bytes.load(), 19999u * 4 + 3);
}

TEST(SpeedWindow, Rate) {
  const auto t0 = SpeedWindow::TimePoint{} + 1000s;
  struct Case {
    const char* what;
    std::vector<std::pair<std::chrono::milliseconds, std::uint64_t>> samples;
    double rate;
  } cases[] = {
      {"empty", {}, 0.0},
      {"one sample", {{0ms, 5000}}, 0.0},
      {"same instant", {{0ms, 0}, {0ms, 5000}}, 0.0},
      {"bytes went down", {{0ms, 5000}, {1000ms, 1000}}, 0.0},
      {"steady", {{0ms, 0}, {500ms, 500}, {1000ms, 1000}, {2000ms, 3000}}, 1500.0},
      {"from the oldest kept", {{0ms, 0}, {1000ms, 1000}, {3500ms, 6000}}, 2000.0},
  };
  for (const auto& c : cases) {
    SpeedWindow w(3s);
    for (auto [offset, bytes] : c.samples) w.push(bytes, t0 + offset);
    EXPECT_DOUBLE_EQ(w.rate(), c.rate) << c.what;
  }
}

TEST(SpeedWindow, EvictsOnlyStrictlyOlderThanWindow) {
  const auto t0 = SpeedWindow::TimePoint{} + 1000s;
  SpeedWindow w(3s);
  w.push(0, t0);
  w.push(3000, t0 + 3s);  // exactly 3 s old: kept
  EXPECT_EQ(w.size(), 2u);
  EXPECT_DOUBLE_EQ(w.rate(), 1000.0);
  w.push(3001, t0 + 3s + 1ns);  // now older by 1 ns: dropped
  EXPECT_EQ(w.size(), 2u);
  // After eviction the two samples are 1 ns and 1 byte apart, so the rate is 1e9 bytes per second.
  EXPECT_NEAR(w.rate(), 1.0 / 1e-9, 1e-3);

  // A sample stamped after "now" counts as age 0 and stops eviction there.
  SpeedWindow back(3s);
  back.push(0, t0 + 10s);
  back.push(10, t0);
  EXPECT_EQ(back.size(), 2u);
  EXPECT_EQ(back.rate(), 0.0);  // newest before oldest: no span
}
