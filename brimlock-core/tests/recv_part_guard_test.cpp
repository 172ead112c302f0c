// Part files whose names something else acts on: a name held by something
// the file cannot use, a data file replaced before or during its rename, a
// folder that refuses the rename, a lock taken on a file its holder had just
// renamed into place, chunk writes that meet finishing, and trees deeper than
// the descriptor limit. Where the order of two threads matters, one is held
// at a part file's test point.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/recv/part.hpp"
#include "temp_dir.hpp"
#include "test_bytes.hpp"

using namespace brimlock;
using namespace brimlock::recv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

namespace {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> chunk_of(const Bytes& data, std::uint64_t i) {
  return {data.data() + i * kChunkSize, static_cast<std::size_t>(chunk_len(data.size(), i))};
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A part file for `name` below `root` with every chunk of `data` written.
std::shared_ptr<PartFile> complete_part(const fs::path& root, const std::string& name, const Bytes& data) {
  auto pf = PartFile::for_entry(root, name, data.size(), crypto::blake3_digest(data));
  for (std::uint64_t i = 0; i < pf->chunks(); ++i) EXPECT_TRUE(pf->write_chunk(i, chunk_of(data, i)).ok()) << i;
  return pf;
}

// Runs `checks` in a child process (set up by `setup`, e.g. to become another
// user) and answers what it wrote: one letter per check that held.
std::string in_child(const std::function<bool()>& setup, const std::function<std::string()>& checks) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(out[0]);
    if (!setup()) ::_exit(3);
    const std::string found = checks();
    (void)!::write(out[1], found.data(), found.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string found;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) found.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return found + " (child ended with " + std::to_string(status) + ")";
  return found;
}

bool become_nobody() { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }

std::string in_use_text(const fs::path& target) {
  return target.string() + " 正被另一个接收任务占用 (同一个文件夹里同时在收同名文件), 这次没收这个文件, "
                           "由那边的接收任务来收";
}

// Holds the first thread that reaches `point` for `part` until released
// (or for 10 s at most, so a test that goes wrong still ends).
class HoldAt {
 public:
  HoldAt(const PartFile* part, PartPoint point) {
    std::lock_guard lock(s().mu);
    s().part = part;
    s().point = point;
    s().reached = s().released = false;
    set_part_test_hook(&hook);
  }
  ~HoldAt() {
    release();
    set_part_test_hook(nullptr);
  }
  bool reached() {
    std::unique_lock lock(s().mu);
    return s().cv.wait_for(lock, 10s, [] { return s().reached; });
  }
  void release() {
    std::lock_guard lock(s().mu);
    s().released = true;
    s().cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    const PartFile* part = nullptr;
    PartPoint point{};
    bool reached = false;
    bool released = false;
  };
  static State& s() {
    static State state;
    return state;
  }
  static void hook(PartPoint point, const PartFile& part) {
    std::unique_lock lock(s().mu);
    if (&part != s().part || point != s().point || s().reached) return;
    s().reached = true;
    s().cv.notify_all();
    s().cv.wait_for(lock, 10s, [] { return s().released; });
  }
};

}  // namespace

// Something else at a name on the file's way (a file where a folder of its
// path belongs, a link there, a FIFO or a folder at its data file's name)
// fails that file alone: the error says which name and carries NameUnusable.
TEST(PartFileNames, ANameHeldBySomethingElseFailsThatFileAlone) {
  TempDir outside;
  struct Case {
    const char* what;
    std::string name;
    std::function<void(const fs::path& root)> plant;
    std::string context;  // the error's outermost text, below the root
    std::string said = {};  // what the error says is there, when it must
  };
  const std::vector<Case> cases = {
      {"a file where a folder belongs", "p/q.bin", [](const fs::path& r) { write_file(r / "p", "x"); },
       "创建目录失败: {root}/p"},
      {"a link where a folder belongs", "l/q.bin",
       [&](const fs::path& r) { fs::create_symlink(outside.path(), r / "l"); }, "创建目录失败: {root}/l"},
      {"a FIFO at the data file's name", "f.bin",
       [](const fs::path& r) { ASSERT_EQ(::mkfifo((r / "f.bin.brimlock-part").c_str(), 0644), 0); },
       "创建临时文件失败: {root}/f.bin.brimlock-part", "那里是一个命名管道 (FIFO), 不是普通文件"},
      {"a socket at the data file's name", "s.bin",
       [](const fs::path& r) { ASSERT_TRUE(testkit::plant_socket(r / "s.bin.brimlock-part")); },
       "创建临时文件失败: {root}/s.bin.brimlock-part", "那里是一个套接字 (socket), 不是普通文件"},
      {"a folder at the data file's name", "g.bin",
       [](const fs::path& r) { fs::create_directories(r / "g.bin.brimlock-part" / "x"); },
       "创建临时文件失败: {root}/g.bin.brimlock-part"},
  };
  const Bytes data = testkit::pattern(1000, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.plant(dir.path());
    auto pf = PartFile::for_entry(dir.path(), c.name, data.size(), crypto::blake3_digest(data));
    auto w = pf->write_chunk(0, data);
    ASSERT_FALSE(w.ok());
    std::string context = c.context;
    context.replace(context.find("{root}"), 6, dir.path().string());
    EXPECT_EQ(w.error().outermost(), context);
    if (!c.said.empty()) EXPECT_EQ(w.error().chain().back(), c.said);
    EXPECT_NE(w.error().detail<NameUnusable>(), nullptr) << w.error().message();
    EXPECT_EQ(w.error().detail<DataFileInUse>(), nullptr);
    EXPECT_EQ(pf->done_chunks(), 0u);
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// As a user other than the files' owner: a data file of someone else's
// (one this user may not open, or may not replace in a folder with the
// sticky bit) fails that file alone, as held by another receive, while its
// neighbour is received; a folder that takes no new file is not one file's
// problem (every file would meet it). Finishing a resumed file whose data
// file has become someone else's meets it the same way.
TEST(PartFileNames, SomeoneElsesDataFileFailsThatFileAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to prepare another user's files";
  TempDir t{"brimlock-part", fs::perms(0755)};
  const fs::path mine = t.path() / "mine";      // the receiving user's folder
  const fs::path theirs = t.path() / "theirs";  // root's, read-only for that user
  const fs::path shared = t.path() / "shared";  // a third user's, sticky, open to all
  for (const auto& d : {mine, theirs, shared}) fs::create_directories(d);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(shared.c_str(), 65533, 65533), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  write_file(mine / "a.bin.brimlock-part", "root's");
  write_file(shared / "d.bin.brimlock-part", "root's");
  ASSERT_EQ(::chmod((shared / "d.bin.brimlock-part").c_str(), 0666), 0);
  const Bytes data = testkit::pattern(70000, 5);
  const Digest digest = crypto::blake3_digest(data);

  const std::string found = in_child(become_nobody, [&] {
    std::string found;
    auto held = [](const Result<bool>& w, const fs::path& part, const char* why) {
      return !w.ok() && w.error().detail<DataFileInUse>() &&
             w.error().message() == "创建临时文件失败: " + part.string() + ": " + why;
    };
    if (held(PartFile::for_entry(mine, "a.bin", data.size(), digest)->write_chunk(0, chunk_of(data, 0)),
             mine / "a.bin.brimlock-part", "Permission denied"))
      found += 'a';
    auto b = complete_part(mine, "b.bin", data);
    if (b->finish(0).ok() && read_file(mine / "b.bin") == text_of(data)) found += 'b';
    auto c = PartFile::for_entry(theirs, "c.bin", data.size(), digest)->write_chunk(0, chunk_of(data, 0));
    if (!c.ok() && !c.error().detail<NameUnusable>()) found += 'c';
    if (held(PartFile::for_entry(shared, "d.bin", data.size(), digest)->write_chunk(0, chunk_of(data, 0)),
             shared / "d.bin.brimlock-part", "Operation not permitted"))
      found += 'd';
    return found;
  });
  EXPECT_EQ(found, "abcd");
  EXPECT_EQ(read_file(mine / "a.bin.brimlock-part"), "root's");
  EXPECT_EQ(read_file(shared / "d.bin.brimlock-part"), "root's");

  // Complete from an earlier receive, its data file since replaced by another user's.
  const fs::path resumed = t.path() / "resumed";
  complete_part(resumed, "e.bin", data)->flush_bitmap();
  auto again = PartFile::for_entry(resumed, "e.bin", data.size(), digest);
  ASSERT_TRUE(again->complete());
  write_file(resumed / "other", text_of(data));
  ASSERT_EQ(::chown((resumed / "other").c_str(), 65534, 65534), 0);
  fs::rename(resumed / "other", again->part_path());
  auto fin = again->finish(0);
  ASSERT_FALSE(fin.ok());
  EXPECT_NE(fin.error().detail<DataFileInUse>(), nullptr);
  EXPECT_EQ(fin.error().message(), "续传文件不存在: " + again->part_path().string() + ": Operation not permitted");
  EXPECT_FALSE(fs::exists(resumed / "e.bin"));
}

namespace {

// What a part file reaching g_act_point does once (with act_once set as the
// hook).
PartPoint g_act_point{};
std::function<void()> g_act;
void act_once(PartPoint point, const PartFile&) {
  if (point == g_act_point && g_act) std::exchange(g_act, nullptr)();
}

}  // namespace

// Finishing moves into place only the very file it verified: a link or
// another file put at the part name after the check stays where it is and
// the file fails.
TEST(PartFileRename, OnlyTheFileVerifiedIsRenamed) {
  const Bytes data = testkit::pattern(2 * kChunkSize + 9, 1);
  const std::string other = testkit::random_bytes(data.size(), 7);
  struct Case {
    const char* what;
    bool link;  // a link to a file outside, else another file
  };
  for (const Case& c : {Case{"a link in its place", true}, Case{"another file in its place", false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir outside;
    const fs::path victim = outside.path() / "victim";
    write_file(victim, "outside");
    const fs::path target = dir.path() / "t.bin";
    auto pf = complete_part(dir.path(), "t.bin", data);
    const fs::path part = pf->part_path();
    g_act_point = PartPoint::before_rename;
    g_act = [&] {
      fs::remove(part);
      if (c.link)
        fs::create_symlink(victim, part);
      else
        write_file(part, other);
    };
    set_part_test_hook(act_once);
    auto fin = pf->finish(0);
    set_part_test_hook(nullptr);
    ASSERT_FALSE(g_act);
    ASSERT_FALSE(fin.ok());
    EXPECT_EQ(fin.error().message(), part.string() + " 在校验后被换成了别的文件或链接, 没有移到 " + target.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_EQ(fs::is_symlink(part), c.link);
    if (!c.link) EXPECT_EQ(read_file(part), other);
    EXPECT_EQ(read_file(victim), "outside");
  }
}

namespace {

// From now on every rename of this process fails with `err` (a seccomp
// filter, for a child process: it cannot be undone).
void renames_answer(int err) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
  };
  struct sock_fprog prog {static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    ::_exit(4);
}

}  // namespace

// A rename goes by name: when the part name is swapped after its last look
// (another user exchanging it for a file of theirs, or putting a link
// there), what lands at the target is not the file verified. It is left
// where it is, but the file is not received and its map goes.
TEST(PartFileRename, AFileSwappedInDuringTheRenameIsNotReceived) {
  const Bytes data = testkit::pattern(2 * kChunkSize + 9, 1);
  const std::string theirs = testkit::random_bytes(data.size(), 8);
  struct Case {
    const char* what;
    bool link;  // a link to a file outside, else their file exchanged for the part file
  };
  for (const Case& c : {Case{"their file exchanged for it", false}, Case{"a link in its place", true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    TempDir outside;
    const fs::path victim = outside.path() / "victim";
    write_file(victim, "outside");
    const fs::path target = dir.path() / "t.bin";
    const fs::path other = dir.path() / "theirs";
    write_file(other, theirs);
    auto pf = complete_part(dir.path(), "t.bin", data);
    pf->flush_bitmap();
    ASSERT_TRUE(fs::exists(pf->map_path()));
    const fs::path part = pf->part_path();
    g_act_point = PartPoint::renaming;
    g_act = [&] {
      if (c.link) {
        fs::remove(part);
        fs::create_symlink(victim, part);
      } else {
        ASSERT_EQ(::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE), 0);
      }
    };
    set_part_test_hook(act_once);
    auto fin = pf->finish(0);
    set_part_test_hook(nullptr);
    ASSERT_FALSE(g_act);
    ASSERT_FALSE(fin.ok());
    EXPECT_EQ(fin.error().message(),
              target.string() + " 收完后校验不通过 (内容与发送端不一致), 已丢弃, 重试会从头收这个文件");
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(target));
    } else {
      EXPECT_EQ(read_file(target), theirs);
      EXPECT_EQ(read_file(other), text_of(data));
    }
    EXPECT_FALSE(fs::exists(pf->map_path()));
    EXPECT_EQ(read_file(victim), "outside");
  }
}

// A folder that refuses the verified file's rename (no longer writable for
// this user, or on a file system gone read-only) would refuse every other
// file too: the error says so and carries FolderRefusesRename, and the part
// file and its map stay for a retry. Each case runs in a child process of its
// own. (A file system cannot be remounted read-only while the part file is
// open for writing, as it is here; one that goes read-only on a disk error
// is stood in for by the system answering the rename so.)
TEST(PartFileRename, AFolderThatRefusesTheRenameSaysItIsTheFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  const Bytes data = testkit::pattern(2 * kChunkSize + 9, 3);
  struct Case {
    const char* what;
    const char* why;
    std::function<bool(const fs::path& dir)> setup;   // in the child, before the file is written
    std::function<void(const fs::path& dir)> refuse;  // right before the rename
  };
  const std::vector<Case> cases = {
      {"a folder made read-only for its user", "Permission denied",
       [](const fs::path& dir) { return ::chown(dir.c_str(), 65534, 65534) == 0 && become_nobody(); },
       [](const fs::path& dir) { ::chmod(dir.c_str(), 0555); }},
      {"a file system gone read-only", "Read-only file system", [](const fs::path&) { return true; },
       [](const fs::path&) { renames_answer(EROFS); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t{"brimlock-part", fs::perms(0755)};
    const fs::path dir = t.path() / "in";
    fs::create_directories(dir);
    const std::string found = in_child([&] { return c.setup(dir); }, [&] {
      std::string found;
      auto pf = complete_part(dir, "t.bin", data);
      pf->flush_bitmap();
      g_act_point = PartPoint::renaming;
      g_act = [&] { c.refuse(dir); };
      set_part_test_hook(act_once);
      auto fin = pf->finish(0);
      set_part_test_hook(nullptr);
      if (!fin.ok() && fin.error().detail<FolderRefusesRename>()) found += 'a';
      if (!fin.ok() && fin.error().message() ==
                           "改名到 " + (dir / "t.bin").string() + " 失败: 所在的文件夹不可写 (" + c.why +
                               "), 接收已中止\n已经收到的部分保留着, 文件夹可写后用同一个接收码重来会接着传")
        found += 'b';
      if (read_file(pf->part_path()) == text_of(data) && fs::exists(pf->map_path())) found += 'c';
      if (!fs::exists(dir / "t.bin")) found += 'd';
      return found;
    });
    EXPECT_EQ(found, "abcd");
  }
}

// A file larger than the folder's file system takes (FAT32 past 4 GiB; here
// a file size limit) fails that file alone, with a text naming it; a smaller
// one beside it is received.
TEST(PartFileNames, AFileTooLargeForTheFolderFailsThatFileAlone) {
  TempDir dir;
  const Bytes big = testkit::pattern(3 * 1024 * 1024 + 5, 4);
  const Bytes small = testkit::pattern(2 * kChunkSize + 1, 5);
  const std::string found = in_child(
      [] {
        struct rlimit limit {1024 * 1024, 1024 * 1024};
        return ::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      [&] {
        std::string found;
        auto pf = PartFile::for_entry(dir.path(), "big.iso", big.size(), crypto::blake3_digest(big));
        auto w = pf->write_chunk(0, chunk_of(big, 0));
        if (!w.ok() && w.error().detail<NameUnusable>() && !w.error().detail<DataFileInUse>()) found += 'a';
        if (!w.ok() && w.error().message() == (dir.path() / "big.iso").string() +
                                                  " 有 3.00 MB, 接收目录所在的文件系统存不下这么大的文件")
          found += 'b';
        if (complete_part(dir.path(), "small.bin", small)->finish(0).ok()) found += 'c';
        return found;
      });
  EXPECT_EQ(found, "abc");
  EXPECT_EQ(read_file(dir.path() / "small.bin"), text_of(small));
  EXPECT_FALSE(fs::exists(dir.path() / "big.iso"));
}

namespace {

// The part file whose lock comes only after `g_holder` has finished.
const PartFile* g_late_locker = nullptr;
std::shared_ptr<PartFile> g_holder;
std::optional<Result<FinishOutcome>> g_holder_finished;

void finish_holder_first(PartPoint point, const PartFile& part) {
  if (point != PartPoint::before_lock || &part != g_late_locker || g_holder_finished) return;
  g_holder_finished.emplace(g_holder->finish(0));
}

}  // namespace

// A data file opened just before its holder renamed it into place and let
// it go is that receive's finished file by the time the lock is taken: the
// late part file is turned away and writes nothing into it.
TEST(PartFileLock, AFileRenamedIntoPlaceBeforeTheLockIsNotWritten) {
  TempDir dir;
  const Bytes mine = testkit::pattern(2 * kChunkSize + 3, 1);
  const Bytes theirs = testkit::pattern(2 * kChunkSize + 3, 2);
  g_holder = complete_part(dir.path(), "r.bin", mine);
  auto late = PartFile::for_entry(dir.path(), "r.bin", theirs.size(), crypto::blake3_digest(theirs));
  g_late_locker = late.get();
  g_holder_finished.reset();
  set_part_test_hook(finish_holder_first);
  auto w = late->write_chunk(0, chunk_of(theirs, 0));
  set_part_test_hook(nullptr);
  g_holder.reset();
  ASSERT_TRUE(g_holder_finished.has_value());
  ASSERT_TRUE(g_holder_finished->ok()) << g_holder_finished->error().message();
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().detail<DataFileInUse>(), nullptr);
  EXPECT_EQ(w.error().message(), in_use_text(dir.path() / "r.bin"));
  EXPECT_EQ(read_file(dir.path() / "r.bin"), text_of(mine));
  late.reset();
  EXPECT_EQ(testkit::files_below(dir.path()), std::set<std::string>{"r.bin"});
}

// A copy of a chunk that was already being written when another copy
// completed the file ends before finishing takes the file: the time stamp
// finishing sets stays and the copy lands in the file it was meant for.
TEST(PartFileWrites, FinishWaitsForAWriteUnderWay) {
  TempDir dir;
  const Bytes data = testkit::pattern(3 * kChunkSize + 5, 4);
  auto pf = PartFile::for_entry(dir.path(), "w.bin", data.size(), crypto::blake3_digest(data));
  for (std::uint64_t i : {0, 1, 3}) ASSERT_TRUE(pf->write_chunk(i, chunk_of(data, i)).ok());
  HoldAt hold(pf.get(), PartPoint::write_checked);
  std::optional<Result<bool>> copy;
  std::thread writer([&] { copy.emplace(pf->write_chunk(2, chunk_of(data, 2))); });
  // No ASSERT until both threads are joined.
  const bool held = hold.reached();
  EXPECT_TRUE(held);
  auto first = pf->write_chunk(2, chunk_of(data, 2));
  EXPECT_TRUE(first.ok() && *first);
  EXPECT_TRUE(pf->complete());

  const std::uint64_t mtime = 1'650'000'000'987'654'321ull;
  std::atomic<bool> done{false};
  std::optional<Result<FinishOutcome>> fin;
  std::thread finisher([&] {
    fin.emplace(pf->finish(mtime));
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load()) << "finishing took the file while a write was under way";
  hold.release();
  writer.join();
  finisher.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(fin->ok()) << fin->error().message();
  ASSERT_TRUE(copy->ok()) << copy->error().message();
  EXPECT_FALSE(**copy);
  EXPECT_EQ(read_file(dir.path() / "w.bin"), text_of(data));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "w.bin").c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull + st.st_mtim.tv_nsec, mtime);
}

// A write that took the data file's descriptor before finishing began, and
// is counted as under way only after finishing stopped waiting for writes,
// writes nothing: that descriptor is closed by then and may already name
// another file.
TEST(PartFileWrites, AWriteThatFindsFinishingBegunWritesNothing) {
  TempDir dir;
  const Bytes data = testkit::pattern(3 * kChunkSize + 5, 6);
  auto pf = PartFile::for_entry(dir.path(), "x.bin", data.size(), crypto::blake3_digest(data));
  for (std::uint64_t i : {0, 1, 3}) ASSERT_TRUE(pf->write_chunk(i, chunk_of(data, i)).ok());
  pf->set_verified();  // finishing renames what is there, chunk 2 still missing
  HoldAt hold(pf.get(), PartPoint::write_has_fd);
  std::optional<Result<bool>> late;
  std::thread writer([&] { late.emplace(pf->write_chunk(2, chunk_of(data, 2))); });
  // No ASSERT until the writer is joined.
  const bool held = hold.reached();
  EXPECT_TRUE(held);
  auto fin = pf->finish(0);
  EXPECT_TRUE(fin.ok()) << fin.error().message();
  // Most likely the number the data file had.
  const int other = ::open((dir.path() / "other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_GE(other, 0);
  hold.release();
  writer.join();
  if (other >= 0) ::close(other);
  ASSERT_TRUE(held);
  ASSERT_TRUE(late->ok()) << late->error().message();
  EXPECT_FALSE(**late);
  EXPECT_EQ(pf->done_chunks(), 3u);
  EXPECT_EQ(fs::file_size(dir.path() / "other"), 0u);
}

// The save folder stays open for the whole receive: renamed half way (the
// folder it was opened as no longer kept among the folders used last), the
// files still to come land in it, beside those before, and no new folder
// grows at its old path.
TEST(PartFileFolders, ASaveFolderRenamedHalfWayKeepsOneTree) {
  TempDir t;
  const fs::path root = t.path() / "save";
  const fs::path moved = t.path() / "moved";
  const Bytes data = testkit::pattern(kChunkSize + 10, 6);
  std::string deep;
  for (std::size_t i = 0; i < FolderCache::kKept + 6; ++i) deep += "d/";
  auto folders = std::make_shared<FolderCache>(root.string());
  auto receive = [&](const std::string& name) {
    auto pf = PartFile::for_entry(folders, name, data.size(), crypto::blake3_digest(data), false);
    for (std::uint64_t i = 0; i < pf->chunks(); ++i) ASSERT_TRUE(pf->write_chunk(i, chunk_of(data, i)).ok()) << name;
    auto fin = pf->finish(0);
    ASSERT_TRUE(fin.ok()) << name << ": " << fin.error().message();
  };
  receive("first.bin");
  receive(deep + "deep.bin");
  fs::rename(root, moved);
  receive("last.bin");
  receive("new/last.bin");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(testkit::files_below(moved),
            (std::set<std::string>{"first.bin", deep + "deep.bin", "last.bin", "new/last.bin"}));
}

namespace {

// Lowers the soft descriptor limit for its scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit now = old_;
    now.rlim_cur = std::min<rlim_t>(soft, old_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &now);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_ {};
};

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace

// However deep a file lies, and however many ever deeper folders a receive
// walks, the folders it keeps open stay few: a file 1,500 folders deep and
// 600 files each two folders deeper than the last arrive with 256
// descriptors allowed.
TEST(PartFileFolders, TreesDeeperThanTheDescriptorLimit) {
  TempDir dir;
  std::vector<std::pair<std::string, Bytes>> files;
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "d/";
  files.push_back({deep + "deep.bin", testkit::pattern(kChunkSize + 10, 1)});
  std::string stairs = "s";
  for (int k = 0; k < 600; ++k) {
    stairs += "/a/b";
    files.push_back({stairs + "/f" + std::to_string(k), testkit::pattern(100 + k, static_cast<std::uint8_t>(k))});
  }
  {
    const std::size_t before = open_descriptors();
    DescriptorLimit limit(256);
    auto folders = std::make_shared<FolderCache>(dir.path().string());
    for (const auto& [name, data] : files) {
      auto pf = PartFile::for_entry(folders, name, data.size(), crypto::blake3_digest(data), false);
      for (std::uint64_t i = 0; i < pf->chunks(); ++i) {
        auto w = pf->write_chunk(i, chunk_of(data, i));
        ASSERT_TRUE(w.ok()) << name.size() << " bytes deep: " << w.error().message();
      }
      auto fin = pf->finish(0);
      ASSERT_TRUE(fin.ok()) << fin.error().message();
    }
    EXPECT_LE(open_descriptors(), before + FolderCache::kKept + 1);
  }
  for (const auto& [name, data] : files) EXPECT_TRUE(read_file(dir.path() / name) == text_of(data)) << name.size();
  EXPECT_EQ(testkit::files_below(dir.path()).size(), files.size());
  testkit::remove_tree(dir.path() / "d");
  testkit::remove_tree(dir.path() / "s");
}
