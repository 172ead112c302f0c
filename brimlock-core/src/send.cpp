/*
 * Turns the paths a user picks into a flat, checked list of files to send, then hashes those files
 * for the manifest. index_entries resolves each path, walks folders depth first with one open
 * directory at a time, and refuses lists that are empty, too long, hold names the receiver can't
 * take, or hold the same name twice. index_entries_blocking runs that work on the blocking pool.
 * OrderedHashes groups consecutive entries into runs, keeps up to a limit of runs hashing on the
 * pool, and hands outcomes back strictly in entry order through next(). Each hash checks size and
 * modification time again afterwards, so a file edited while it is read is refused.
 */
#include "brimlock/send.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_set>

#include "brimlock/crypto.hpp"
#include "brimlock/crypto/tree_hash.hpp"
#include "brimlock/files.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/utf8.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::send {

namespace fs = std::filesystem;

namespace {

// Paths are raw bytes; messages show them through the lossy UTF-8 conversion so that an invalid
// name still prints.
std::string display(const std::string& p) { return utf8::lossy(p); }

// Joined to the current folder and normalised without touching the file
// system: "." and repeated slashes go, ".." stays (it may cross a link).
Result<std::string> lexical_absolute(const std::string& given) {
  if (given.empty()) return Error("路径为空");
  std::string joined;
  if (given.front() == '/') {
    joined = given;
  } else {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return Error(ec.message());
    joined = cwd.native() + "/" + given;
  }
  // Splits on '/' and rebuilds with one leading slash per kept component; e.g. cwd "/home/u" and
  // given "a//./b/" become "/home/u/a/b", while "../x" keeps its ".." as "/home/u/../x".
  std::string out;
  std::size_t i = 0;
  while (i < joined.size()) {
    std::size_t slash = joined.find('/', i);
    if (slash == std::string::npos) slash = joined.size();
    std::string_view comp(joined.data() + i, slash - i);
    if (!comp.empty() && comp != ".") {
      out += '/';
      out += comp;
    }
    i = slash + 1;
  }
  // Only the root itself (or "/./" and the like) leaves no component, so it maps back to "/".
  if (out.empty()) out = "/";
  return out;
}

// The last component, or none for the root or a path ending in "..".
std::optional<std::string> final_component(const std::string& abs) {
  // The only input comes from lexical_absolute and is absolute, so a slash is always found; for
  // "/" the part after it is empty.
  auto slash = abs.rfind('/');
  std::string last = abs.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  return last;
}

// One directory entry with the entry's own metadata; a link or special file has both flags false
// and is skipped by the walk.
struct WalkItem {
  std::string name;  // raw bytes
  bool is_dir = false;
  bool is_file = false;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};

// One folder's entries in the order the file system lists them, with their
// own metadata (links not followed). One descriptor open at a time.
Result<std::vector<WalkItem>> read_folder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());  // glibc opens it close-on-exec
  if (!d) return system_error(format("无法读取文件夹 {}", display(dir)), errno);
  std::vector<WalkItem> items;
  const int fd = ::dirfd(d);
  for (;;) {
    // errno is cleared so that a null from readdir can be told apart: the end of the listing
    // leaves it zero, while a read error sets it.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err) return system_error(format("无法读取文件夹 {}", display(dir)), err);
      return items;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    struct stat st;
    // Stat is done relative to the open directory without following links, so a link to a folder
    // is never descended and no walk can loop through links.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      ::closedir(d);
      return system_error(format("无法读取文件信息 {}", display(dir + "/" + e->d_name)), err);
    }
    WalkItem it;
    it.name = std::string(n);
    it.is_dir = S_ISDIR(st.st_mode);
    it.is_file = S_ISREG(st.st_mode);
    it.size = static_cast<std::uint64_t>(st.st_size);
    it.mtime = files::mtime_nanos(st);
    items.push_back(std::move(it));
  }
}

std::string joined(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += '/';
  out += name;
  return out;
}

// Depth first, each folder's entries in listing order; only plain files are
// kept (folders are descended, links and special files skipped).
Status walk_folder(const std::string& root, const std::string& root_name, std::vector<IndexedEntry>& out) {
  // The tree is walked with an explicit stack instead of recursion; each frame holds a listing
  // already read in full, so only the folder being listed has a descriptor open.
  struct Frame {
    std::string dir;
    std::string prefix;  // manifest name of this folder
    std::vector<WalkItem> items;
    std::size_t pos = 0;
  };
  std::vector<Frame> stack;
  {
    BRIMLOCK_TRY(auto items, read_folder(root));
    stack.push_back(Frame{root, root_name, std::move(items), 0});
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.pos == top.items.size()) {
      stack.pop_back();
      continue;
    }
    // The item is moved out before any push_back, because growing the stack can reallocate and
    // leave `top` dangling.
    WalkItem item = std::move(top.items[top.pos++]);
    if (!item.is_dir && !item.is_file) continue;
    std::string full = joined(top.dir, item.name);
    // The disk path keeps the raw name so that it can be opened, and only the manifest name is
    // made valid UTF-8; e.g. root "proj" with "docs/a.txt" inside gives the name
    // "proj/docs/a.txt".
    std::string name = utf8::valid(item.name) ? joined(top.prefix, item.name) : joined(top.prefix, utf8::lossy(item.name));
    if (item.is_dir) {
      BRIMLOCK_TRY(auto items, read_folder(full));
      stack.push_back(Frame{std::move(full), std::move(name), std::move(items), 0});  // `top` is stale now
    } else {
      out.push_back(IndexedEntry{std::move(name), std::move(full), item.size, item.mtime});
    }
  }
  return {};
}

}  // namespace

Result<std::vector<IndexedEntry>> index_entries(std::vector<fs::path> paths) {
  std::vector<IndexedEntry> out;
  for (const auto& given : paths) {
    auto abs_r = lexical_absolute(given.native());
    if (!abs_r) return std::move(abs_r).error().context(format("无法解析路径: {}", display(given.native())));
    const std::string abs = std::move(abs_r).value();
    struct stat st;
    const bool exists = ::stat(abs.c_str(), &st) == 0;  // links followed
    // A link given directly is followed to its target, unlike links inside a walked folder;
    // anything else, a missing path or a special file, ends the whole call with the not-found
    // error.
    if (exists && S_ISREG(st.st_mode)) {
      // A file's manifest name is its final component alone, e.g. "/tmp/a/report.pdf" becomes
      // "report.pdf"; "/tmp/x/.." has none and is refused.
      auto last = final_component(abs);
      if (!last) return Error("文件名为空");
      out.push_back(IndexedEntry{utf8::lossy(*last), abs, static_cast<std::uint64_t>(st.st_size),
                                 files::mtime_nanos(st)});
    } else if (exists && S_ISDIR(st.st_mode)) {
      auto last = final_component(abs);
      if (!last) return Error("目录名为空");
      BRIMLOCK_CHECK(walk_folder(abs, utf8::lossy(*last), out));
    } else {
      return make_error("路径不存在: {}", utf8::lossy(abs));
    }
  }

  // The checks run on the complete list, after every path is resolved: nothing to send, too many
  // files, names the receiver refuses, then duplicates.
  if (out.empty()) return Error("没有找到任何文件");
  if (out.size() > manifest::kMaxManifestFiles)
    return make_error("要发送的文件太多 ({} 个), 一次最多发送 {} 个", out.size(),
                      manifest::kMaxManifestFiles);

  // A Linux name can hold what the receiver refuses ("\", a colon as second
  // byte, a component of dots and spaces, control characters); say so here,
  // naming the file, rather than let the share fail at the far end.
  for (const auto& e : out) {
    auto ok = manifest::check_manifest_name(e.name);
    if (!ok) return std::move(ok).error().context(format("这个文件的名字对方无法接收, 请改名后再发: {}", display(e.path)));
  }

  {
    // The views point into `out`, which does not change while the set lives. Files from different
    // folders that share a final name, such as "/a/x.txt" and "/b/x.txt", both become "x.txt" and
    // are refused here.
    std::unordered_set<std::string_view> seen;
    seen.reserve(out.size());
    for (const auto& e : out) {
      if (!seen.insert(e.name).second)
        return make_error("有两个要发送的条目同名: {} (其一是 {})。请改名或放进不同的文件夹再发", e.name,
                          display(e.path));
    }
  }
  out.shrink_to_fit();  // held until every file is hashed: no room to grow
  return out;
}

rt::Task<Result<std::vector<IndexedEntry>>> index_entries_blocking(rt::BlockingPool& pool,
                                                                   std::vector<fs::path> paths) {
  // The walk does blocking directory reads, so it runs on the pool and not on the executor; the
  // paths are moved into the job.
  auto job = [paths = std::move(paths)]() mutable {
    auto taken = std::move(paths);  // released once the walk is over
    return index_entries(std::move(taken));
  };
  auto r = co_await rt::run_blocking(pool, std::move(job));
  co_return r;
}

// Picks how many hashing runs go at once. A nonzero parsable override wins, capped at 64 (e.g.
// "100" gives 64), and "0" or junk falls through. An unknown core count gives 4; otherwise it is
// half the cores above 5 cores, else 2, capped at 8: 4 cores give 2, 6 give 3, 12 give 6, 32 give
// 8.
std::size_t index_conns_for(const char* env_value, unsigned cpus) {
  if (env_value) {
    auto n = wire::parse_u64(env_value);
    if (n && *n != 0) return static_cast<std::size_t>(std::min<std::uint64_t>(*n, 64));
  }
  if (cpus == 0) return 4;
  const std::size_t half = cpus > 5 ? cpus / 2 : 2;
  return std::min<std::size_t>(half, 8);
}

std::size_t index_conns() {
  return index_conns_for(std::getenv("BRIMLOCK_INDEX_CONNS"), std::thread::hardware_concurrency());
}

Result<manifest::Digest> hash_source_digest(const std::string& path, std::uint64_t size, std::uint64_t mtime,
                                            IndexProgress& progress) {
  // files::Fd closes the descriptor on every return path below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return system_error(format("打开文件失败: {}", display(path)), errno);
  files::Fd closer(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // Files at or above kTreeHashMinParallel go to the tree hash, which adds bytes straight into
  // done_bytes; smaller files are hashed in one pass below.
  if (size >= crypto::kTreeHashMinParallel) {
    // A large file on every core; a file that changed length or time while
    // being read is caught by the same check as below.
    auto tree = crypto::tree_hash_fd(fd, size, {}, &progress.done_bytes);
    // The change check comes before the read-error check, so a file modified mid-read is reported
    // as modified even when the hash also failed.
    struct stat st;
    if (::fstat(fd, &st) != 0) return system_error(format("读取文件信息失败: {}", display(path)), errno);
    if (static_cast<std::uint64_t>(st.st_size) != size || files::mtime_nanos(st) != mtime)
      return make_error("文件在索引过程中被修改: {} —— 请等它写完再发送", display(path));
    if (!tree.ok()) return std::move(tree).error().context(format("读取文件失败: {}", display(path)));
    return *tree;
  }

  auto hashed = crypto::blake3_fd(fd, size, [&](std::uint64_t n) {
    progress.done_bytes.fetch_add(n, std::memory_order_relaxed);
  });
  if (hashed.err != 0) return system_error(format("读取文件失败: {}", display(path)), hashed.err);
  const std::uint64_t read_total = hashed.bytes;
  struct stat st;
  if (::fstat(fd, &st) != 0) return system_error(format("读取文件信息失败: {}", display(path)), errno);
  // A change is caught three ways: a byte count read that differs from the indexed size, a
  // different size now, or a different modification time. Any one of them refuses the file.
  if (read_total != size || static_cast<std::uint64_t>(st.st_size) != size || files::mtime_nanos(st) != mtime)
    return make_error("文件在索引过程中被修改: {} —— 请等它写完再发送", display(path));

  return hashed.digest;
}

Result<std::string> hash_source_file(const std::string& path, std::uint64_t size, std::uint64_t mtime,
                                     IndexProgress& progress) {
  // The same digest as above, hex-encoded for callers that need text.
  BRIMLOCK_TRY(auto digest, hash_source_digest(path, size, mtime, progress));
  return hex::encode(digest);
}

HashOutcome hash_job(const HashJob& job) {
  HashOutcome out;
  out.index = job.index;
  // The job carries only an index into the shared entry list, so many jobs refer to one list
  // without copying names or paths.
  const IndexedEntry& e = (*job.entries)[job.index];
  // Any exception from hashing becomes an error outcome, so one bad file can't end the whole run;
  // only successes advance done_files.
  try {
    auto hashed = hash_source_digest(e.path, e.size, e.mtime, *job.progress);
    if (!hashed.ok()) {
      out.entry = std::move(hashed).error();
      return out;
    }
    job.progress->done_files.fetch_add(1, std::memory_order_relaxed);
    out.entry = manifest::FileEntry{e.name, e.size, e.mtime, std::move(hashed).value()};
  } catch (const std::exception&) {
    out.entry = Error("哈希任务 panic");
  }
  return out;
}

OrderedHashes::OrderedHashes(rt::Executor ex, rt::BlockingPool& pool, SharedEntries entries,
                             SharedIndexProgress progress, std::size_t limit)
    : ex_(std::move(ex)),
      pool_(&pool),
      entries_(std::move(entries)),
      progress_(std::move(progress)),
      limit_(std::max<std::size_t>(1, limit)) {
  fill();
}

namespace {

rt::Task<std::vector<HashOutcome>> hash_run(rt::BlockingPool* pool, std::vector<HashJob> jobs) {
  // A run's files are hashed one after another inside a single blocking call, and the outcomes
  // come back in job order.
  auto work = [jobs = std::move(jobs)] {
    std::vector<HashOutcome> out;
    out.reserve(jobs.size());
    for (const auto& j : jobs) out.push_back(hash_job(j));
    return out;
  };
  auto out = co_await rt::run_blocking(*pool, std::move(work));
  co_return out;
}

}  // namespace

void OrderedHashes::fill() {
  const std::size_t n = entries_->size();
  // Starts runs until limit_ are in flight or every entry is taken. A run takes consecutive
  // entries, at most kHashRunFiles of them and no more than kHashRunBytes in total. Its first file
  // is always taken, so a file larger than kHashRunBytes forms a run of its own. Each Running
  // records the entry range [first, end) that it covers.
  while (running_.size() < limit_ && next_job_ < n) {
    const std::size_t first = next_job_;
    std::vector<HashJob> run;
    std::uint64_t bytes = 0;
    while (next_job_ < n && run.size() < kHashRunFiles) {
      const std::uint64_t size = (*entries_)[next_job_].size;
      if (!run.empty() && bytes + size > kHashRunBytes) break;
      bytes += size;
      run.push_back(HashJob{entries_, progress_, next_job_++});
    }
    const std::size_t end = next_job_;
    running_.push_back(Running{first, end, rt::ScopedTask<std::vector<HashOutcome>>(
                                               rt::spawn(ex_, hash_run(pool_, std::move(run))))});
  }
}

rt::Task<std::optional<HashOutcome>> OrderedHashes::next() {
  // Outcomes left from the last joined run are handed out first, one per call.
  if (ready_at_ < ready_.size()) co_return std::optional<HashOutcome>(std::move(ready_[ready_at_++]));
  fill();
  // With no buffered outcome and nothing running, every entry has been returned.
  if (running_.empty()) co_return std::nullopt;
  Running front = std::move(running_.front());
  running_.pop_front();
  // The oldest run is always awaited, even when a later one finished first; this keeps outcomes in
  // entry order.
  auto joined = co_await front.task.join();
  fill();  // the slot of the run just taken is free now
  ready_.clear();
  ready_at_ = 0;
  if (joined.ok()) {
    ready_ = std::move(joined.value());
  } else {
    // A run whose task failed as a whole still yields one outcome per entry in its range, each
    // carrying only its index.
    for (std::size_t i = front.first; i < front.end; ++i) {
      HashOutcome failed;  // "哈希任务 panic"
      failed.index = i;
      ready_.push_back(std::move(failed));
    }
  }
  co_return std::optional<HashOutcome>(std::move(ready_[ready_at_++]));
}

}  // namespace brimlock::send
