/*
 * Checks the upload progress tracker by running operation sequences against a fresh UploadProgress
 * and comparing its snapshot field by field. A manual clock moves 1 ms before every step, so the
 * most recent activity follows step order. Further tests cover ties in time, the current receiver
 * flags and what reset clears, per-file positions and completion, and the cap on files that a
 * finished receiver completes. Taking the file lists drains the completed indices but keeps the
 * completed count.
 */
#include "brimlock/upload.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace brimlock;
using namespace brimlock::upload;
using namespace std::chrono_literals;

namespace {

// Only the first byte is set, so ids sort by n in the receiver map, as the equal-time test relies
// on.
ReceiverId rid(std::uint8_t n) {
  ReceiverId id{};
  id[0] = n;
  return id;
}

// Parses text with Boost.Asio; malformed text throws, so every literal here must be a valid
// address.
IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }

// One step of a sequence; the clock moves 1 ms before each step so "latest"
// is decided by order unless a step says otherwise.
struct Step {
  std::function<void(UploadProgress&)> run;
};

// Registration alone does not count a receiver; only one with manifest bytes enters the totals and
// the rows.
Step reg(std::uint8_t n, const char* addr, RouteKind k = RouteKind::lan) {
  return {[=](UploadProgress& u) { register_receiver(u, rid(n), ip(addr), k); }};
}
Step manifest(std::uint8_t n, std::uint64_t b = 100) {
  return {[=](UploadProgress& u) { add_manifest_bytes(u, rid(n), b); }};
}
Step sent(std::uint8_t n, std::uint64_t b) {
  return {[=](UploadProgress& u) { add_sent_bytes(u, rid(n), b); }};
}
// The need is what the receiver still lacks: a need of 300 on a 1000 byte total counts 700 as
// resumed.
Step plan(std::uint8_t n, std::uint64_t need) {
  return {[=](UploadProgress& u) { set_receiver_plan(u, rid(n), need); }};
}
Step done(std::uint8_t n) {
  return {[=](UploadProgress& u) { mark_receiver_done(u, rid(n)); }};
}

// Field order matches the brace lists in the cases; file_bytes defaults to 0, so cases that send
// nothing leave it out.
struct Expect {
  std::uint64_t receivers, done_receivers, expected, progress, resumed;
  bool planned;
  std::optional<std::string> latest_ip;
  RouteKind latest_kind;
  std::vector<std::string> rows;  // "ip progress kind done"
  std::uint64_t file_bytes = 0;
};

struct Case {
  const char* name;
  std::uint64_t total;
  std::vector<Step> steps;
  Expect want;
};

// The kind is printed as its integer value; the cases expect 1 for lan and 3 for tunnel.
std::string row_text(const UploadRow& r) {
  return r.ip.to_string() + " " + std::to_string(r.progress) + " " +
         std::to_string(static_cast<int>(r.kind)) + (r.done ? " done" : "");
}

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
constexpr auto L = RouteKind::lan;
constexpr auto T = RouteKind::tunnel;
constexpr auto W = RouteKind::waiting;

}  // namespace

TEST(Upload, SnapshotFromOperationSequences) {
  // In the mid-way case the total is 1000 and the need 300, so 700 is resumed, and sending 120
  // makes progress 700 + 120 = 820, with file_bytes the raw 120. Sending 999 still caps progress
  // at 700 + 300 = 1000. A need above the total resumes nothing, so progress is just the 40 sent.
  // Without a plan progress stays 0. Done sets progress to the total and drops the receiver from
  // resumed.
  const std::vector<Case> cases = {
      {"authenticated but no manifest is not counted", 1000, {reg(1, "10.0.0.2")},
       {0, 0, 1000, 0, 0, false, std::nullopt, W, {}}},
      {"resumed receiver mid-way", 1000,
       {reg(1, "10.0.0.2"), manifest(1), plan(1, 300), sent(1, 120)},
       {1, 0, 1000, 820, 700, true, "10.0.0.2", L, {"10.0.0.2 820 1"}, 120}},
      {"resumed receiver done leaves the resumed sum", 1000,
       {reg(1, "10.0.0.2"), manifest(1), plan(1, 300), sent(1, 120), done(1)},
       {1, 1, 1000, 1000, 0, true, "10.0.0.2", L, {"10.0.0.2 1000 1 done"}, 120}},
      {"streamed beyond the need counts only the need", 1000,
       {reg(1, "10.0.0.2"), manifest(1), plan(1, 300), sent(1, 999)},
       {1, 0, 1000, 1000, 700, true, "10.0.0.2", L, {"10.0.0.2 1000 1"}, 999}},
      {"need above total resumes nothing", 1000,
       {reg(1, "10.0.0.2"), manifest(1), plan(1, 5000), sent(1, 40)},
       {1, 0, 1000, 40, 0, true, "10.0.0.2", L, {"10.0.0.2 40 1"}, 40}},
      {"no plan yet shows no progress", 1000, {reg(1, "10.0.0.2"), manifest(1), sent(1, 500)},
       {1, 0, 1000, 0, 0, false, "10.0.0.2", L, {"10.0.0.2 0 1"}, 500}},
      {"only counted receivers multiply the total", 1000,
       {reg(1, "10.0.0.2"), manifest(1), reg(2, "10.0.0.3"), reg(3, "10.0.0.4"), manifest(3),
        plan(3, 1000)},
       {2, 0, 2000, 0, 0, true, "10.0.0.4", L, {"10.0.0.2 0 1", "10.0.0.4 0 1"}}},
      {"expected saturates", kMax / 2 + 1,
       {reg(1, "10.0.0.2"), manifest(1), reg(2, "10.0.0.3"), manifest(2)},
       {2, 0, kMax, 0, 0, false, "10.0.0.3", L, {"10.0.0.2 0 1", "10.0.0.3 0 1"}}},
      {"tunnel on loopback has no address", 1000,
       {reg(1, "127.0.0.1", T), manifest(1)},
       {1, 0, 1000, 0, 0, false, std::nullopt, T, {"127.0.0.1 0 3"}}},
      {"tunnel on ::1 has no address", 1000, {reg(1, "::1", T), manifest(1)},
       {1, 0, 1000, 0, 0, false, std::nullopt, T, {"::1 0 3"}}},
      {"tunnel from a real address keeps it", 1000, {reg(1, "203.0.113.9", T), manifest(1)},
       {1, 0, 1000, 0, 0, false, "203.0.113.9", T, {"203.0.113.9 0 3"}}},
      {"loopback on the LAN kind keeps its address", 1000, {reg(1, "127.0.0.1", L), manifest(1)},
       {1, 0, 1000, 0, 0, false, "127.0.0.1", L, {"127.0.0.1 0 1"}}},
      {"mixed IPv4 and IPv6 rows: v4 first, numeric order", 10,
       {reg(1, "2001:db8::2"), manifest(1), reg(2, "10.0.0.10"), manifest(2),
        reg(3, "fe80::1"), manifest(3), reg(4, "192.168.0.1"), manifest(4),
        reg(5, "10.0.0.9"), manifest(5), reg(6, "::ffff:1.2.3.4"), manifest(6)},
       {6, 0, 60, 0, 0, false, "::ffff:1.2.3.4", L,
        {"10.0.0.9 0 1", "10.0.0.10 0 1", "192.168.0.1 0 1", "::ffff:1.2.3.4 0 1",
         "2001:db8::2 0 1", "fe80::1 0 1"}}},
      {"latest follows the newest activity", 1000,
       {reg(1, "10.0.0.2"), manifest(1), reg(2, "10.0.0.3", T), manifest(2), sent(1, 5)},
       {2, 0, 2000, 0, 0, false, "10.0.0.2", L, {"10.0.0.2 0 1", "10.0.0.3 0 3"}, 5}},
      {"registering again replaces address and kind, keeps counters", 1000,
       {reg(1, "10.0.0.2"), manifest(1), plan(1, 100), sent(1, 50), done(1),
        reg(1, "10.0.0.8", T)},
       {1, 1, 1000, 1000, 0, true, "10.0.0.8", T, {"10.0.0.8 1000 3 done"}, 50}},
      {"unknown ids change nothing", 1000,
       {manifest(7), sent(7, 10), plan(7, 10), done(7)},
       {0, 0, 1000, 0, 0, false, std::nullopt, W, {}}},
  };
  // Expected is the total times the counted receivers and saturates: two receivers of kMax / 2 + 1
  // give kMax. With none counted it equals the total. Loopback tunnel peers keep their row address
  // but leave latest_ip empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<rt::ManualClock>();
    UploadProgress u(clock);
    reset_upload(u, c.total);
    for (const auto& s : c.steps) {
      // Advancing before each step gives every activity a later time than the one before it, so
      // latest follows step order.
      clock->advance(1ms);
      s.run(u);
    }
    const auto snap = upload_snapshot(u);
    EXPECT_EQ(snap.receivers, c.want.receivers);
    EXPECT_EQ(snap.done_receivers, c.want.done_receivers);
    EXPECT_EQ(snap.expected, c.want.expected);
    EXPECT_EQ(snap.progress, c.want.progress);
    EXPECT_EQ(snap.resumed, c.want.resumed);
    EXPECT_EQ(snap.planned, c.want.planned);
    EXPECT_EQ(snap.file_bytes, c.want.file_bytes);
    EXPECT_EQ(snap.latest_kind, c.want.latest_kind);
    std::optional<std::string> latest;
    if (snap.latest_ip) latest = snap.latest_ip->to_string();
    EXPECT_EQ(latest, c.want.latest_ip);
    std::vector<std::string> rows;
    for (const auto& r : snap.rows) rows.push_back(row_text(r));
    EXPECT_EQ(rows, c.want.rows);
  }
}

// No time passes between steps, so both receivers are equally recent and the one met first in the
// map, the lower id, wins even though it registered second. Manifest bytes are summed: 1 + 1 = 2.
TEST(Upload, LatestOnEqualTimesKeepsTheFirstMet) {
  auto clock = std::make_shared<rt::ManualClock>();
  UploadProgress u(clock);
  reset_upload(u, 10);
  // Same instant for both: the first in the receiver map (lowest id) wins.
  register_receiver(u, rid(2), ip("10.0.0.2"), RouteKind::direct);
  register_receiver(u, rid(1), ip("10.0.0.1"), RouteKind::overlay);
  add_manifest_bytes(u, rid(2), 1);
  add_manifest_bytes(u, rid(1), 1);
  auto s = upload_snapshot(u);
  EXPECT_EQ(s.latest_kind, RouteKind::overlay);
  EXPECT_EQ(s.latest_ip, ip("10.0.0.1"));
  EXPECT_EQ(s.manifest_bytes, 2u);
}

TEST(Upload, CurrentReceiverFlagsAndReset) {
  // Built without a clock, unlike the sequence cases.
  UploadProgress u;
  reset_upload(u, 500);
  set_active_receiver(u, "书房电脑", ip("192.168.1.20"));
  count_source_change(u);
  count_source_change(u);
  mark_expired(u);
  mark_released(u);
  set_file_count(u, 3);
  register_receiver(u, rid(1), ip("10.0.0.2"), RouteKind::lan);
  add_manifest_bytes(u, rid(1), 9);
  note_chunk_progress(u, 0, "a", 10, 20, false);
  note_chunk_progress(u, 1, "b", 20, 20, true);
  auto s = upload_snapshot(u);
  ASSERT_TRUE(s.current);
  EXPECT_EQ(s.current->host_name, "书房电脑");
  EXPECT_EQ(s.current->ip, ip("192.168.1.20"));
  EXPECT_EQ(s.changed_sources, 2u);
  EXPECT_TRUE(s.expired);
  EXPECT_TRUE(s.released);
  EXPECT_TRUE(upload_expired(u));

  // Reset clears the current receiver, source changes, both flags, receivers and file state, and
  // keeps only the new total as expected.
  reset_upload(u, 700);
  s = upload_snapshot(u);
  EXPECT_FALSE(s.current);
  EXPECT_EQ(s.changed_sources, 0u);
  EXPECT_FALSE(s.expired);
  EXPECT_FALSE(s.released);
  EXPECT_FALSE(upload_expired(u));
  EXPECT_EQ(s.receivers, 0u);
  EXPECT_EQ(s.expected, 700u);
  auto f = take_upload_files(u);
  EXPECT_TRUE(f.active.empty());
  EXPECT_TRUE(f.completed.empty());
  EXPECT_EQ(f.completed_count, 0u);
  EXPECT_EQ(f.file_count, 0u);
}

// Each file keeps its furthest position: 196608 stays after a later 65536, and 500 on a 100 byte
// file is held at 100. Active rows come out in index order, and a final chunk streamed twice
// completes its file once.
TEST(Upload, FilePositionsOnlyMoveForwardAndFinalCompletesOnce) {
  UploadProgress u;
  reset_upload(u, 300000);
  set_file_count(u, 3);
  // Two connections streaming different ranges of file 1.
  note_chunk_progress(u, 1, "d/b.bin", 196608, 200000, false);
  note_chunk_progress(u, 1, "d/b.bin", 65536, 200000, false);
  note_chunk_progress(u, 0, "a.txt", 5, 100, false);
  auto f = take_upload_files(u);
  ASSERT_EQ(f.active.size(), 2u);
  EXPECT_EQ(f.active[0], (UploadFileRow{0, "a.txt", 5, 100}));
  EXPECT_EQ(f.active[1], (UploadFileRow{1, "d/b.bin", 196608, 200000}));
  EXPECT_EQ(f.file_count, 3u);

  // A position past the size is held at the size.
  note_chunk_progress(u, 0, "a.txt", 500, 100, false);
  // The final chunk streamed twice completes the file once.
  note_chunk_progress(u, 1, "d/b.bin", 200000, 200000, true);
  note_chunk_progress(u, 1, "d/b.bin", 200000, 200000, true);
  f = take_upload_files(u);
  ASSERT_EQ(f.active.size(), 1u);
  EXPECT_EQ(f.active[0], (UploadFileRow{0, "a.txt", 100, 100}));
  EXPECT_EQ(f.completed, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(f.completed_count, 1u);

  // Taking empties the completed list, not the done set.
  f = take_upload_files(u);
  EXPECT_TRUE(f.completed.empty());
  EXPECT_EQ(f.completed_count, 1u);

  // A late non-final chunk of a done file shows it as active again but does not
  // complete it a second time.
  note_chunk_progress(u, 1, "d/b.bin", 65536, 200000, false);
  note_chunk_progress(u, 1, "d/b.bin", 200000, 200000, true);
  f = take_upload_files(u);
  EXPECT_TRUE(f.completed.empty());
  EXPECT_EQ(f.active.size(), 1u);
}

// Marking a receiver done completes files even for an unregistered id, up to 20000 of the 25000.
// File 7, already complete, stays first and is not repeated, so the rest runs 0 to 19999 without
// 7, making 20000 in all, and the active list is emptied.
TEST(Upload, DoneCompletesAtMost20000Files) {
  UploadProgress u;
  reset_upload(u, 1);
  set_file_count(u, 25000);
  note_chunk_progress(u, 7, "x", 10, 100, true);
  note_chunk_progress(u, 24000, "y", 10, 100, false);
  mark_receiver_done(u, rid(9));  // never registered: the files still complete
  auto f = take_upload_files(u);
  EXPECT_TRUE(f.active.empty());
  ASSERT_EQ(f.completed.size(), 20000u);
  EXPECT_EQ(f.completed.front(), 7u);  // completed before "done"
  EXPECT_EQ(f.completed[1], 0u);
  EXPECT_EQ(f.completed.back(), 19999u);
  EXPECT_EQ(f.completed_count, 20000u);
  EXPECT_EQ(f.file_count, 25000u);

  // Fewer files than the cap: exactly the share's files.
  reset_upload(u, 1);
  set_file_count(u, 3);
  mark_receiver_done(u, rid(1));
  f = take_upload_files(u);
  EXPECT_EQ(f.completed, (std::vector<std::uint64_t>{0, 1, 2}));
}
