// Download planning, reconciling, failures, finishing and the stall watch,
// without a network.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "brimlock/crypto.hpp"
#include "test_bytes.hpp"
#include "brimlock/recv.hpp"
#include "temp_dir.hpp"
#include "brimlock/recv/download.hpp"
#include "brimlock/recv/manifest.hpp"
#include "brimlock/hex.hpp"

using namespace brimlock;
using namespace brimlock::recv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using testkit::TempDir;
using testkit::read_file;
using testkit::write_file;

// Hashes a string's bytes with BLAKE3 so manifest entries can carry the digest of test content.
Digest blake3_of(const std::string& data) {
  return crypto::blake3_digest(testkit::bytes_of(data));
}

// Zero digest and zero mtime unless given; the braces follow the field order name, size, mtime,
// digest.
manifest::FileEntry entry(std::string name, std::uint64_t size, const Digest& d = Digest{}, std::uint64_t mtime = 0) {
  return {std::move(name), size, mtime, d};
}

// Sums the entry sizes into total before the vector is moved into the manifest, so total matches
// files.
std::shared_ptr<const manifest::Manifest> make_manifest(std::vector<manifest::FileEntry> files) {
  auto m = std::make_shared<manifest::Manifest>();
  for (auto& f : files) m->total += f.size;
  m->files = std::move(files);
  return m;
}

// A part file whose map says exactly which chunks are present, without
// writing the data (the data file is sparse).
std::shared_ptr<PartFile> part_with(const fs::path& dir, const std::string& name, std::uint64_t size,
                                    const std::vector<bool>& present) {
  const Digest d{};
  const auto target = dir / name;
  // When no chunk is marked present, no map or data file is written before for_target is called.
  if (std::find(present.begin(), present.end(), true) != present.end()) {
    // One bit per chunk, rounded up to whole bytes, e.g. 200 chunks give 25 bytes; bit i%8 of byte
    // i/8 marks chunk i, lowest bit first.
    std::vector<std::uint8_t> bitmap((chunk_count(size) + 7) / 8, 0);
    for (std::size_t i = 0; i < present.size(); ++i)
      if (present[i]) bitmap[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    auto map = encode_map(d, size, bitmap);
    const auto part = append_suffix(target, "brimlock-part");
    write_file(append_suffix(part, "map"), std::string(map.begin(), map.end()));
    { std::ofstream(part, std::ios::binary); }
    // Resizing the empty file to the full size gives the data file its length without writing any
    // chunk data.
    fs::resize_file(part, size);
  }
  return PartFile::for_target(target, size, d);
}

// A part file for a target with nothing on disk, so every chunk counts as missing.
std::shared_ptr<PartFile> fresh(const fs::path& dir, const std::string& name, std::uint64_t size) {
  return PartFile::for_target(dir / name, size, Digest{});
}

}  // namespace

TEST(PlanJobs, SmallFilesBundleAndLargeFilesSplit) {
  TempDir t;
  // a (10 bytes) and b (empty) form the bundle [0,2); c at 70000 bytes spans two 64 KiB chunks and
  // becomes file job 2 with chunks [0,2); the 3000 small files follow from index 3.
  std::vector<manifest::FileEntry> files{entry("a", 10), entry("b", 0), entry("c", 70000)};
  for (int i = 0; i < 3000; ++i) files.push_back(entry("s" + std::to_string(i), 1024));
  auto m = make_manifest(files);
  PartFiles parts;
  for (const auto& f : m->files) parts.push_back(fresh(t.path(), f.name, f.size));
  auto jobs = plan_jobs(*m, parts);
  // The 1 KiB files close a bundle every 1024 files (3 to 1027, 1027 to 2051), long before 4 MiB,
  // and the last 952 make a shorter one, so the test also pins a per-bundle file count.
  std::deque<DownloadJob> want{DownloadJob::bundle(0, 2), DownloadJob::file(2, 0, 2), DownloadJob::bundle(3, 1027),
                              DownloadJob::bundle(1027, 2051), DownloadJob::bundle(2051, 3003)};
  EXPECT_EQ(jobs, want);
  // Jobs turn into request paths with half-open ranges: file indexes for bundles, chunk indexes
  // for file jobs.
  EXPECT_EQ(jobs[0].path(), "bundle?from=0&to=2");
  EXPECT_EQ(jobs[1].path(), "file/2?from=0&to=2");
}

TEST(PlanJobs, BundleClosesAtFourMebibytes) {
  TempDir t;
  // 64 files of 64 KiB fill 4 MiB exactly; the 65th starts a new bundle of one, sent as a file job.
  std::vector<manifest::FileEntry> files;
  for (int i = 0; i < 65; ++i) files.push_back(entry("f" + std::to_string(i), 65536));
  auto m = make_manifest(files);
  PartFiles parts;
  for (const auto& f : m->files) parts.push_back(fresh(t.path(), f.name, f.size));
  EXPECT_EQ(plan_jobs(*m, parts), (std::deque<DownloadJob>{DownloadJob::bundle(0, 64), DownloadJob::file(64, 0, 1)}));
}

TEST(PlanJobs, SkippedAndCompleteFilesCloseRuns) {
  TempDir t;
  auto m = make_manifest({entry("a", 5), entry("b", 5), entry("c", 5), entry("d", 5), entry("e", 5), entry("f", 5)});
  // nullptr marks a file reconcile skipped; e's map marks its one chunk present, so e is complete.
  PartFiles parts{nullptr, fresh(t.path(), "b", 5), nullptr, fresh(t.path(), "d", 5), part_with(t.path(), "e", 5, {true}),
                  fresh(t.path(), "f", 5)};
  // b sits between two skipped files; e is complete and ends d's run.
  EXPECT_EQ(plan_jobs(*m, parts), (std::deque<DownloadJob>{DownloadJob::file(1, 0, 1), DownloadJob::file(3, 0, 1),
                                                           DownloadJob::file(5, 0, 1)}));
}

TEST(PlanJobs, MissingRangesCutInto64ChunkJobs) {
  TempDir t;
  // 200 chunks of 64 KiB; chunks 10 to 69 present leave the gaps [0,10) and [70,200).
  const std::uint64_t size = 200 * 65536;
  std::vector<bool> present(200, false);
  for (int i = 10; i < 70; ++i) present[i] = true;
  auto m = make_manifest({entry("big", size)});
  PartFiles parts{part_with(t.path(), "big", size, present)};
  // The first gap fits in one job; [70,200) is cut into 70-134 and 134-198 of 64 chunks each, and
  // the 2 left over make 198-200.
  EXPECT_EQ(plan_jobs(*m, parts),
            (std::deque<DownloadJob>{DownloadJob::file(0, 0, 10), DownloadJob::file(0, 70, 134),
                                     DownloadJob::file(0, 134, 198), DownloadJob::file(0, 198, 200)}));
}

TEST(NextNeeded, TrimsJobsToWhatIsMissing) {
  TempDir t;
  const std::uint64_t size = 10 * 65536;
  auto m = make_manifest({entry("a", 5), entry("b", 5), entry("c", 5), entry("d", 5), entry("big", size)});
  std::vector<bool> present(10, false);
  present[0] = present[1] = present[5] = true;
  // Index 0 complete, 1 fresh but marked failed below, 2 skipped, 3 fresh and needed, 4 a
  // ten-chunk file holding chunks 0, 1 and 5.
  PartFiles parts{part_with(t.path(), "a", 5, {true}), fresh(t.path(), "b", 5), nullptr, fresh(t.path(), "d", 5),
                  part_with(t.path(), "big", size, present)};
  DownloadShared sh(m, parts, {});
  sh.failed[1] = true;

  // next_needed edits the job in place and returns whether anything in it is still needed.
  auto b = DownloadJob::bundle(0, 4);
  EXPECT_TRUE(next_needed(sh, b));
  EXPECT_EQ(b, DownloadJob::bundle(3, 4));  // complete, failed and skipped files passed over
  auto b2 = DownloadJob::bundle(0, 3);
  // Files 0 to 2 are complete, failed or skipped, so nothing in [0,3) is needed and the job is
  // dropped.
  EXPECT_FALSE(next_needed(sh, b2));

  auto f = DownloadJob::file(4, 0, 8);
  // Chunks 0 and 1 are present, so 'from' moves up to the first missing chunk, 2.
  EXPECT_TRUE(next_needed(sh, f));
  EXPECT_EQ(f, DownloadJob::file(4, 2, 8));  // 'to' never changes
  auto f2 = DownloadJob::file(4, 5, 6);
  // The only chunk in [5,6) is present.
  EXPECT_FALSE(next_needed(sh, f2));
  auto f3 = DownloadJob::file(4, 6, 10);
  // Chunk 6 is already missing, so the job stays as it was.
  EXPECT_TRUE(next_needed(sh, f3));
  EXPECT_EQ(f3, DownloadJob::file(4, 6, 10));
  sh.failed[4] = true;
  // A failed file needs nothing, even with chunks missing.
  EXPECT_FALSE(next_needed(sh, f3));
  auto skipped = DownloadJob::file(2, 0, 1);
  EXPECT_FALSE(next_needed(sh, skipped));
}

TEST(WorkerCount, EnvironmentValueOrRouteKind) {
  struct Case {
    std::optional<std::string_view> env;
    net::RouteKind kind;
    std::size_t want;
  };
  // Values from 1 to 16 are taken; anything out of range or unparsable falls back to the route
  // default: 3 on lan, 6 through a tunnel, 4 direct or overlay. Surrounding spaces, a lone or
  // doubled '+', the empty string and overflow all fall back, while a single leading '+' is
  // accepted.
  const Case cases[] = {
      {std::nullopt, net::RouteKind::lan, 3},   {std::nullopt, net::RouteKind::tunnel, 6},
      {std::nullopt, net::RouteKind::direct, 4}, {std::nullopt, net::RouteKind::overlay, 4},
      {"0", net::RouteKind::lan, 3},            {"17", net::RouteKind::lan, 3},
      {"-3", net::RouteKind::lan, 3},           {" 4", net::RouteKind::lan, 3},
      {"4 ", net::RouteKind::tunnel, 6},        {"+", net::RouteKind::lan, 3},
      {"", net::RouteKind::lan, 3},             {"+5", net::RouteKind::lan, 5},
      {"16", net::RouteKind::lan, 16},          {"1", net::RouteKind::tunnel, 1},
      {"99999999999999999999999", net::RouteKind::lan, 3},
      // Read like every other decimal of the core: leading zeros are fine.
      {"00000000000000000000004", net::RouteKind::lan, 4},
      {"++5", net::RouteKind::lan, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker_count(c.env, c.kind), c.want) << (c.env ? std::string(*c.env) : "<unset>");
  }
}

TEST(Reconcile, SkipsIdenticalFilesAndResumesPartFiles) {
  TempDir t;
  const std::string same = "identical content";
  // Equal length makes other.txt pass the size check, so only hashing can tell it apart.
  const std::string other = "different content";  // same length, other digest
  const std::string big(3 * 65536 + 5, 'x');
  // other.txt, folder and link.txt each carry a digest that does not match what sits at that path:
  // other content, a directory, and a symlink.
  auto m = make_manifest({entry("same.txt", same.size(), blake3_of(same)),
                          entry("dir/other.txt", same.size(), blake3_of(same)),
                          entry("folder", 4, blake3_of("abcd")),
                          entry("sub/big.bin", big.size(), blake3_of(big)),
                          entry("missing.txt", 3, blake3_of("abc")),
                          entry("link.txt", same.size(), blake3_of(same))});
  write_file(t.path() / "same.txt", same);
  write_file(t.path() / "dir/other.txt", other);
  fs::create_directories(t.path() / "folder");
  write_file(t.path() / "elsewhere.txt", same);
  // link.txt points to a file with the right content, yet the test expects it neither hashed nor
  // skipped.
  fs::create_symlink(t.path() / "elsewhere.txt", t.path() / "link.txt");
  {
    // An earlier receive left chunks 0 and 3 of big.bin.
    auto p = PartFile::for_entry(t.path(), "sub/big.bin", big.size(), blake3_of(big));
    // Writing chunks through a part file leaves them on disk for reconcile to find; the last chunk
    // holds the 5-byte tail.
    ASSERT_TRUE(p->write_chunk(0, std::span(reinterpret_cast<const std::uint8_t*>(big.data()), 65536)).ok());
    ASSERT_TRUE(p->write_chunk(3, std::span(reinterpret_cast<const std::uint8_t*>(big.data()) + 3 * 65536, 5)).ok());
  }
  // Only regular files whose size matches the entry get hashed: folder is a directory, link.txt a
  // symlink, and big.bin and missing.txt have no target file.
  EXPECT_EQ(bytes_to_check(m->files, t.path()), 2 * same.size());  // same.txt and other.txt by size alone

  ReconcileCounters counters;
  auto r = reconcile_files(m, t.path(), counters);
  // Every entry is counted as checked, though only two are hashed.
  EXPECT_EQ(counters.files_checked.load(), 6u);
  EXPECT_EQ(counters.bytes_hashed.load(), 2 * same.size());
  EXPECT_EQ(r.skipped_count, 1u);
  EXPECT_EQ(r.skipped_bytes, same.size());
  ASSERT_EQ(r.skipped.size(), 1u);
  EXPECT_EQ(r.skipped[0], (ReceivedFile{0, "same.txt", same.size(), (t.path() / "same.txt").string(), true, false}));
  EXPECT_TRUE(r.parts.skipped(0));
  for (int i = 1; i < 6; ++i) {
    EXPECT_FALSE(r.parts.skipped(i)) << i;
    // Only the resumed file holds a part file yet; the others get theirs
    // when their first chunk comes.
    EXPECT_EQ(r.parts.find(i) != nullptr, i == 3) << i;
  }
  // other.txt's content differs, so its single chunk is missing in full.
  EXPECT_EQ(r.parts.missing_ranges(1), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}}));
  // Chunks 0 and 3 came from the earlier run, leaving [1,3) for big.bin.
  EXPECT_EQ(r.parts.missing_ranges(3), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}}));
  EXPECT_EQ(r.resumed_count, 1u);
  // Resumed bytes count what the part file already holds: one full chunk plus the 5-byte tail.
  EXPECT_EQ(r.resumed_bytes_total, 65536u + 5);
  EXPECT_EQ(r.resumed_bytes, (std::vector<std::uint64_t>{0, 0, 0, 65536 + 5, 0, 0}));
}

TEST(Reconcile, TickerReportsCheckingUntilStopped) {
  rt::Runtime runtime(2);
  auto clock = std::make_shared<rt::ManualClock>();
  auto progress = event::ProgressState::create();
  auto counters = std::make_shared<ReconcileCounters>();
  counters->files_checked = 2;
  counters->bytes_hashed = 100;
  // The ticker is given 5 files and 900 bytes as totals and reports the counters against them.
  rt::ScopedTask<void> ticker(rt::spawn(runtime.executor(), reconcile_ticker(progress, counters, 5, 900, clock)));
  // Waits in real time, up to about two seconds, until the ticker sleeps on the manual clock; by
  // then its first report is in.
  for (int i = 0; i < 2000 && clock->sleepers() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(progress->stage(), event::RecvStage(event::stage::Checking{2, 5, 100, 900}));
  counters->files_checked = 4;
  // One 200 ms step wakes the ticker for its next report.
  clock->advance(200ms);
  for (int i = 0; i < 2000 && std::get<event::stage::Checking>(progress->stage()).files_checked != 4; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(progress->stage(), event::RecvStage(event::stage::Checking{4, 5, 100, 900}));
  ticker.abort();
  // The abort lands at the ticker's next wait; the loop waits until the task has ended.
  for (int i = 0; i < 2000 && !ticker.finished(); ++i) std::this_thread::sleep_for(1ms);
  progress->set_stage(event::stage::Transferring{});
  // Advancing after the task ended must not bring back the Checking stage.
  clock->advance(1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(progress->stage(), event::RecvStage(event::stage::Transferring{}));
}

// An abort reaches a ticker only at its next wait; stop_reports holds even a
// ticker that is already awake.
TEST(Reconcile, NoReportAfterStopReports) {
  rt::Runtime runtime(2);
  auto clock = std::make_shared<rt::ManualClock>();
  auto progress = event::ProgressState::create();
  auto counters = std::make_shared<ReconcileCounters>();
  rt::ScopedTask<void> ticker(rt::spawn(runtime.executor(), reconcile_ticker(progress, counters, 5, 900, clock)));
  for (int i = 0; i < 2000 && clock->sleepers() != 1; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(std::holds_alternative<event::stage::Checking>(progress->stage()));
  // stop_reports comes before the clock wakes the ticker; the ticker then ends on its own without
  // writing Checking over the stage set next.
  counters->stop_reports();
  progress->set_stage(event::stage::Transferring{});
  clock->advance(200ms);  // wakes the ticker, which is not aborted
  for (int i = 0; i < 2000 && !ticker.finished(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ticker.finished());
  EXPECT_EQ(progress->stage(), event::RecvStage(event::stage::Transferring{}));
}

TEST(RecordFailure, OnlyTheFirstReasonCounts) {
  auto m = make_manifest({entry("a.txt", 1), entry("b.txt", 1)});
  DownloadShared sh(m, {}, {});
  sh.progress = event::ProgressState::create();
  // A second failure for the same file still returns ok, but its reason is dropped.
  ASSERT_TRUE(record_file_failure(sh, 1, "first").ok());
  ASSERT_TRUE(record_file_failure(sh, 1, "second").ok());
  ASSERT_TRUE(record_file_failure(sh, 0, "other").ok());
  // Failures keep their order of arrival and are prefixed with the file name from the manifest.
  EXPECT_EQ(sh.failures, (std::vector<std::string>{"b.txt: first", "a.txt: other"}));
  EXPECT_TRUE(sh.failed[1]);
  auto snap = sh.progress->take_progress_snapshot();
  EXPECT_EQ(snap.files_failed, 2u);
  ASSERT_EQ(snap.newly_failed.size(), 2u);
  EXPECT_EQ(snap.newly_failed[0], (event::FailedFile{1, "first"}));
}

TEST(Finisher, FinishesEveryFileOnceAndEndsWhenTheChannelCloses) {
  TempDir t;
  rt::Runtime runtime(2);
  std::vector<manifest::FileEntry> files;
  std::vector<std::string> contents;
  for (int i = 0; i < 10; ++i) {
    contents.push_back("content " + std::to_string(i));
    // A fixed mtime in nanoseconds so the finisher's timestamp can be checked exactly below.
    files.push_back(entry("f" + std::to_string(i) + ".txt", contents.back().size(), blake3_of(contents.back()),
                          1'600'000'000'123'456'789ull));
  }
  // The last file's data does not match its digest.
  files.push_back(entry("bad.txt", 3, blake3_of("abc")));
  contents.push_back("xyz");
  auto m = make_manifest(files);
  PartFiles parts;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto p = PartFile::for_entry(t.path(), files[i].name, files[i].size, files[i].hash);
    ASSERT_TRUE(p->write_chunk(0, std::span(reinterpret_cast<const std::uint8_t*>(contents[i].data()),
                                            contents[i].size())).ok());
    // Every other file checked in memory, as a worker does with small files.
    if (i < 10 && i % 2 == 0) p->set_verified();
    parts.push_back(p);
  }
  auto sh = std::make_shared<DownloadShared>(m, parts, std::vector<std::uint64_t>{});
  sh->pool = &runtime.blocking();
  sh->progress = event::ProgressState::create();
  auto [tx, rx] = rt::channel<FinishItem>(runtime.executor(), kFinishChannelCapacity);
  // feed's hand-overs still succeed after the local tx is closed, since finish_slot holds the
  // sender they go through.
  sh->finish_slot = tx;
  tx.close();
  auto fin = rt::spawn(runtime.executor(), finisher(sh, std::move(rx)));
  auto feed = [](std::shared_ptr<DownloadShared> sh) -> rt::Task<void> {
    for (std::uint64_t i = 0; i < sh->parts.size(); ++i) {
      bool ok = co_await sh->hand_to_finisher(i, sh->parts.find(i));
      EXPECT_TRUE(ok);
    }
    // File 3 is handed over twice, yet received ends with ten entries, so the second hand-over
    // must not finish it again.
    bool again = co_await sh->hand_to_finisher(3, sh->parts.find(3));  // a second hand-over of one file
    EXPECT_TRUE(again);
  };
  rt::block_on(runtime.executor(), feed(sh));
  { std::lock_guard lock(sh->finish_mu); sh->finish_slot.reset(); }
  auto r = rt::block_on(runtime.executor(), fin.join());
  ASSERT_TRUE(r.ok()) << r.panic();

  ASSERT_EQ(sh->received.size(), 10u);
  // Finishes may complete in any order, so they are sorted by index before checking.
  std::sort(sh->received.begin(), sh->received.end(), [](auto& a, auto& b) { return a.index < b.index; });
  for (std::uint64_t i = 0; i < 10; ++i) {
    EXPECT_EQ(sh->received[i].index, i);
    EXPECT_FALSE(sh->received[i].skipped);
    EXPECT_EQ(read_file(t.path() / files[i].name), contents[i]);
    auto mt = fs::last_write_time(t.path() / files[i].name);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(mt).time_since_epoch()).count();
    EXPECT_EQ(static_cast<std::uint64_t>(ns), 1'600'000'000'123'456'789ull);
  }
  ASSERT_EQ(sh->failures.size(), 1u);
  EXPECT_EQ(sh->failures[0].rfind("bad.txt: ", 0), 0u);
  // The failure text carries the file name and a fixed verification message; the mismatching file
  // is not left at its target.
  EXPECT_NE(sh->failures[0].find("收完后校验不通过"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.path() / "bad.txt"));
  // Handing over after the slot was emptied fails.
  bool late = rt::block_on(runtime.executor(), sh->hand_to_finisher(0, sh->parts.find(0)));
  EXPECT_FALSE(late);
}

TEST(StallWatch, OneNoticePerStallAndMapsSaved) {
  TempDir t;
  rt::Runtime runtime(2);
  auto clock = std::make_shared<rt::ManualClock>();
  // 70000 bytes make two chunks; only the 4464-byte second chunk is written, so the map is dirty
  // when the watch starts.
  const std::string data(70000, 'q');
  auto m = make_manifest({entry("a.bin", data.size(), blake3_of(data))});
  auto part = PartFile::for_entry(t.path(), "a.bin", data.size(), blake3_of(data));
  auto sh = std::make_shared<DownloadShared>(m, PartFiles{part}, std::vector<std::uint64_t>{});
  sh->pool = &runtime.blocking();
  sh->clock = clock;
  // recv_seq is copied into each notice the watch sends.
  sh->recv_seq = 7;
  auto [etx, erx] = event_channel(runtime.executor());
  sh->events = etx;
  etx.close();
  ASSERT_TRUE(part->write_chunk(1, std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + 65536, 70000 - 65536)).ok());
  sh->bytes_this_run = 70000 - 65536;

  rt::ScopedTask<void> watch(rt::spawn(runtime.executor(), flush_and_stall_watch(sh)));
  // Waiting for exactly one sleeper before each advance keeps the clock from moving while a tick
  // is still running.
  auto wait_sleeping = [&] {
    for (int i = 0; i < 2000 && clock->sleepers() != 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock->sleepers(), 1u);
  };
  auto tick = [&] {
    wait_sleeping();
    // Each tick is 2 s, so ten of them make a 20 s stall.
    clock->advance(2s);
  };
  wait_sleeping();
  EXPECT_TRUE(fs::exists(part->map_path()));  // the first tick is immediate and saves the map
  EXPECT_FALSE(part->dirty());
  // The watch first sees the byte count at 0 s; ten ticks without change reach 20 s and trigger
  // one notice.
  for (int i = 0; i < 10; ++i) tick();  // bytes changed at 0 s (seen first), stalled from then
  wait_sleeping();
  auto ev = erx.try_recv();
  ASSERT_TRUE(ev);
  auto* n = std::get_if<recv_event::Notice>(&*ev);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->recv_seq, 7u);
  EXPECT_EQ(n->text, stall_notice_text(20));
  EXPECT_EQ(n->text.rfind("已经 20 秒没有新数据 —— ", 0), 0u);
  // Ten more seconds of stall add no second notice.
  for (int i = 0; i < 5; ++i) tick();
  wait_sleeping();
  EXPECT_FALSE(erx.try_recv());  // one notice per stall
  sh->bytes_this_run += 10;
  // The first of these ticks sees the new count and restarts the stall; ten more reach 20 s again
  // and a fresh notice follows.
  for (int i = 0; i < 11; ++i) tick();
  wait_sleeping();
  auto ev2 = erx.try_recv();
  ASSERT_TRUE(ev2);
  EXPECT_EQ(std::get<recv_event::Notice>(*ev2).text, stall_notice_text(20));
}

TEST(Finisher, AtMostFourFinishesAtOnce) {
  TempDir t;
  rt::Runtime runtime(4);
  // A pool of its own, so the thread count below reflects only the finishes.
  rt::BlockingPool pool;  // only the finishes run here
  std::vector<manifest::FileEntry> files;
  const std::string data(4 * 1024 * 1024, 'z');
  // 4 MiB each, so 64 chunks per file and real hashing work.
  for (int i = 0; i < 10; ++i) files.push_back(entry("f" + std::to_string(i), data.size(), blake3_of(data)));
  auto m = make_manifest(files);
  PartFiles parts;
  for (const auto& f : files) {
    auto p = PartFile::for_entry(t.path(), f.name, f.size, f.hash);
    for (std::uint64_t c = 0; c < p->chunks(); ++c)
      ASSERT_TRUE(p->write_chunk(c, std::span(reinterpret_cast<const std::uint8_t*>(data.data()) + c * 65536, 65536)).ok());
    parts.push_back(p);
  }
  auto sh = std::make_shared<DownloadShared>(m, parts, std::vector<std::uint64_t>{});
  sh->pool = &pool;
  auto [tx, rx] = rt::channel<FinishItem>(runtime.executor(), kFinishChannelCapacity);
  // All ten items fit in the channel before the finisher starts; closing it lets the finisher
  // drain them and return.
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_EQ(tx.try_send(FinishItem{i, parts[i]}), FinishSender::TrySend::sent);
  tx.close();
  auto r = rt::block_on(runtime.executor(), rt::spawn(runtime.executor(), finisher(sh, std::move(rx))).join());
  ASSERT_TRUE(r.ok()) << r.panic();
  EXPECT_EQ(sh->received.size(), 10u);
  EXPECT_TRUE(sh->failures.empty());
  // The pool grows a thread whenever none is idle. Ten finishes at once would
  // leave ten threads; with four at a time a few more than four can appear,
  // since a thread counts as busy a moment after its job has returned.
  EXPECT_LT(pool.thread_count(), 2 * kMaxConcurrentFinishes + 1);
}
