#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "config.hpp"
#include "history.hpp"
#include "sandbox.hpp"

using namespace corvane;
namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using namespace std::chrono_literals;

namespace {

struct HistoryTest : ::testing::Test {
  test::Sandbox box;
  fs::path file() const { return box.data_home() / "Corvane" / "history.json"; }
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(file().parent_path(), ec))
      if (e.path().filename().string().rfind("history.json.broken-", 0) == 0) out.push_back(e.path());
    return out;
  }
};

HistoryRecord rec(std::uint64_t id) {
  return HistoryRecord{id, "send", id, 1, 10, "r" + std::to_string(id), std::nullopt, "done"};
}

}  // namespace

TEST_F(HistoryTest, FirstAppendCreatesTheFileExactly) {
  EXPECT_EQ(history_path(), file());
  EXPECT_TRUE(load_history().empty());
  auto list = append_history("receive", 3, 30, "3 个文件", std::string("/home/u/下载/Corvane"), "partial");
  ASSERT_EQ(list.size(), 1u);
  const HistoryRecord& r = list[0];
  EXPECT_EQ(r.id, r.timestamp_ms);
  EXPECT_GT(r.timestamp_ms, 1700000000000u);
  std::string ts = std::to_string(r.timestamp_ms);
  EXPECT_EQ(read_text(file()),
            "[\n"
            "  {\n"
            "    \"id\": " + ts + ",\n"
            "    \"direction\": \"receive\",\n"
            "    \"timestampMs\": " + ts + ",\n"
            "    \"fileCount\": 3,\n"
            "    \"totalBytes\": 30,\n"
            "    \"summary\": \"3 个文件\",\n"
            "    \"saveDir\": \"/home/u/下载/Corvane\",\n"
            "    \"status\": \"partial\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_history(), list);
  // Reply form: keys in byte order.
  EXPECT_EQ(brimlock::json::dump_compact(history_to_json(list)),
            "[{\"direction\":\"receive\",\"fileCount\":3,\"id\":" + ts +
                ",\"saveDir\":\"/home/u/下载/Corvane\",\"status\":\"partial\",\"summary\":\"3 个文件\","
                "\"timestampMs\":" + ts + ",\"totalBytes\":30}]");
}

TEST_F(HistoryTest, SaveFolderThatIsNotUtf8KeepsItsBytes) {
  const std::string dir = "/home/u/\xe9t\xe9";
  auto list = append_history("receive", 1, 1, "a", dir, "done");
  EXPECT_NE(read_text(file()).find(R"("saveDir": "/home/u/\udce9t\udce9")"), std::string::npos) << read_text(file());
  ASSERT_EQ(load_history().size(), 1u);
  EXPECT_EQ(load_history()[0].save_dir, dir);
}

TEST_F(HistoryTest, KeepsTheNewestHundred) {
  std::vector<HistoryRecord> full;
  for (std::uint64_t i = 100; i >= 1; --i) full.push_back(rec(i));  // newest first
  write_text(file(), history_file_text(full));
  auto list = append_history("send", 1, 1, "new", std::nullopt, "done");
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0].summary, "new");
  EXPECT_EQ(list[1].summary, "r100");
  EXPECT_EQ(list[99].summary, "r2");  // r1, the oldest, is gone
  EXPECT_EQ(load_history(), list);
}

TEST_F(HistoryTest, ReadingRules) {
  const char* ok_rec = R"({"id":1,"direction":"send","timestampMs":1,"fileCount":1,"totalBytes":2,"summary":"s","saveDir":null,"status":"done"})";
  struct Case {
    std::string text;
    std::size_t count;  // records read; 0 = empty (invalid or empty)
  } cases[] = {
      {std::string("[") + ok_rec + "]", 1},
      {R"([{"id":1,"direction":"send","timestampMs":1,"fileCount":1,"totalBytes":2,"summary":"s","status":"done","x":{}}])", 1},
      {R"([[1,"send",1,1,2,"s",null,"done"]])", 1},
      {R"([[1,"send",1,1,2,"s","done"]])", 0},
      {std::string("[") + ok_rec + R"(,{"id":1,"direction":"send","timestampMs":1,"fileCount":1,"totalBytes":2,"saveDir":null,"status":"done"}])", 0},
      {R"([{"id":1,"id":1,"direction":"send","timestampMs":1,"fileCount":1,"totalBytes":2,"summary":"s","status":"done"}])", 0},
      {R"([{"id":-1,"direction":"send","timestampMs":1,"fileCount":1,"totalBytes":2,"summary":"s","status":"done"}])", 0},
      {std::string(ok_rec), 0},
      {std::string("[") + ok_rec + "] []", 0},
      {"[\"\xc3\"]", 0},
      {"[]", 0},
  };
  for (const Case& c : cases) {
    write_text(file(), c.text);
    EXPECT_EQ(load_history().size(), c.count) << c.text;
  }
}

TEST_F(HistoryTest, AbsentSaveDirAndExtraKeysAreWrittenBackCleanly) {
  write_text(file(), R"([{"id":5,"direction":"send","timestampMs":5,"fileCount":1,"totalBytes":2,"summary":"s","status":"done","extra":1}])");
  auto old = load_history();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_FALSE(old[0].save_dir);
  append_history("send", 1, 1, "n", std::nullopt, "done");
  std::string text = read_text(file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find("\"saveDir\": null,\n    \"status\": \"done\"\n  }\n]"), std::string::npos);
}

TEST_F(HistoryTest, InvalidFileIsKeptAsideNotOverwritten) {
  const std::string bad = R"({"not":"a list"})";
  write_text(file(), bad);
  auto list = append_history("send", 1, 1, "n", std::nullopt, "done");
  EXPECT_EQ(list.size(), 1u);
  auto kept = kept_aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), bad);
  EXPECT_EQ(load_history().size(), 1u);
}

// A history this user cannot read (a run as root left it root-owned, mode
// 0600) is not replaced by a one-record file: it is kept aside first, and
// where not even that can be done (a link to a history kept elsewhere, in a
// folder this user cannot change) nothing is written. The appends run as an
// unprivileged user: root reads everything.
TEST_F(HistoryTest, UnreadableFileIsKeptAsideOrLeftInPlace) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to leave a file another user cannot read";
  const std::string old_text = history_file_text({rec(2), rec(1)});
  // Records read after the append, records the append returned, and what
  // it said on stderr.
  auto append_as_user = [] {
    return test::run_unprivileged([] {
      testing::internal::CaptureStderr();
      auto list = append_history("receive", 1, 5, "a.txt", std::string("/in"), "done");
      const std::string said = testing::internal::GetCapturedStderr();
      return std::to_string(load_history().size()) + " " + std::to_string(list.size()) + "|" + said;
    });
  };

  // In the user's own data folder.
  box.leave_root_only(file(), old_text);
  EXPECT_EQ(append_as_user(), "1 1|");
  auto kept = kept_aside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), old_text);
  auto list = load_history();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].summary, "a.txt");

  // Linked from a data folder the user cannot change.
  const fs::path real = box.root() / "elsewhere" / "history.json";
  box.link_to_root_only(file(), real, old_text);
  EXPECT_EQ(append_as_user(), "0 1|history not saved: " + file().string() + ": Permission denied\n");
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_text(real), old_text);
  EXPECT_TRUE(kept_aside().empty());
}

// A read that fails for a passing reason (a disk's EIO, no descriptor or
// memory left, a stale network home) says nothing of the history: it is read
// once more. One that still fails is left as it is, without the new record,
// and a line on stderr names it. Nothing is kept aside.
TEST_F(HistoryTest, PassingReadFaultsLeaveTheHistoryInPlace) {
  const std::string old_text = history_file_text({rec(2), rec(1)});
  struct Case {
    int errnum;
    int faults;        // reads in a row that fail
    std::string said;  // on stderr after the file's name, when not saved
  } cases[] = {
      {EIO, 1, ""},    {EMFILE, 1, ""}, {ENFILE, 1, ""}, {ENOMEM, 1, ""}, {ESTALE, 1, ""},
      {EIO, 2, "Input/output error"}, {ESTALE, 2, "Stale file handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(std::strerror(c.errnum)) + " x" + std::to_string(c.faults));
    write_text(file(), old_text);
    std::vector<HistoryRecord> list;
    std::string said;
    {
      test::ReadFaults faults("history.json", c.errnum, c.faults);
      testing::internal::CaptureStderr();
      list = append_history("receive", 1, 5, "a.txt", std::string("/in"), "done");
      said = testing::internal::GetCapturedStderr();
      EXPECT_EQ(faults.given(), c.faults);
    }
    EXPECT_TRUE(kept_aside().empty());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].summary, "a.txt");
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
      EXPECT_EQ(list, load_history());
      ASSERT_EQ(list.size(), 3u);
      EXPECT_EQ(list[1], rec(2));
      EXPECT_EQ(list[2], rec(1));
    } else {
      EXPECT_EQ(said, "history not saved: " + file().string() + ": " + c.said + "\n");
      EXPECT_EQ(list.size(), 1u);
      EXPECT_EQ(read_text(file()), old_text);
    }
  }
}

// Whatever sits at history.json, neither reading nor appending may hang or
// flood memory (the append holds the lock every transfer's end needs); it is
// kept aside and a fresh file is written.
TEST_F(HistoryTest, OddEntriesAreKeptAsideWithoutBlockingAndAFreshFileIsWritten) {
  const std::string valid = history_file_text({rec(1)});
  for (const auto& odd : test::odd_entries(valid, kMaxHistoryFileBytes + 1)) {
    SCOPED_TRACE(odd.what);
    fs::remove_all(file().parent_path());
    fs::create_directories(file().parent_path());
    odd.make(file());
    [&] {
      auto sizes = test::run_bounded(
          [] {
            auto loaded = load_history();
            auto list = append_history("receive", 1, 5, "a.txt", std::string("/in"), "done");
            return std::to_string(loaded.size()) + " " + std::to_string(list.size());
          },
          10s);
      // Checked before anything here reads the file again.
      ASSERT_EQ(sizes, std::optional<std::string>("0 1")) << "hung, died or read it";
      ASSERT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
      auto kept = kept_aside();
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(odd.same(kept[0]));
      auto list = load_history();
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].summary, "a.txt");
    }();
  }
}

// The bound leaves room for the largest history the program can write: 100
// records whose summary and folder are paths of 4096 bytes that all need
// escaping.
TEST_F(HistoryTest, TheLargestRealHistoryIsRead) {
  std::vector<HistoryRecord> full;
  for (std::uint64_t i = 100; i >= 1; --i) {
    HistoryRecord r = rec(i);
    r.summary = std::string(4096, '\x01');
    r.save_dir = std::string(4096, '\x02');
    full.push_back(std::move(r));
  }
  write_text(file(), history_file_text(full));
  ASSERT_GT(fs::file_size(file()), 4u << 20);
  EXPECT_EQ(load_history(), full);
  auto list = append_history("send", 1, 1, "new", std::nullopt, "done");
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[1], full[0]);
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(HistoryTest, ConcurrentAppendsLoseNothing) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        append_history("receive", 1, 1, std::to_string(t) + "/" + std::to_string(i), std::nullopt, "done");
    });
  // Readers at the same time never see a half-written file.
  std::atomic<bool> torn{false};
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      bool existed = fs::exists(file());  // once there, the file is only ever replaced
      if (existed && load_history().empty()) torn = true;
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  auto list = load_history();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (auto& r : list) seen.insert(r.summary);
  EXPECT_EQ(seen.size(), list.size());
  EXPECT_FALSE(torn);
}

TEST_F(HistoryTest, ClearThenAppendStartsOver) {
  append_history("send", 1, 1, "a", std::nullopt, "done");
  append_history("send", 1, 1, "b", std::nullopt, "done");
  clear_history();
  EXPECT_FALSE(fs::exists(file()));
  clear_history();  // missing file: fine
  auto list = append_history("send", 1, 1, "c", std::nullopt, "done");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(load_history(), list);
}
