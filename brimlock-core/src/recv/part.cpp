#include "brimlock/recv/part.hpp"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "brimlock/crypto.hpp"
#include "brimlock/crypto/tree_hash.hpp"
#include "brimlock/event.hpp"
#include "brimlock/files.hpp"
#include "brimlock/format.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/utf8.hpp"
#include "part_fs.hpp"

namespace brimlock::recv {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFlushToDiskMin = 1024 * 1024;
constexpr std::size_t kHashBufferMax = 1024 * 1024;
// Files from this size are hashed while they arrive, and their writeback is
// started every kWritebackStep bytes so that the final flush is short.
constexpr std::uint64_t kPrefixHashMin = 8 * 1024 * 1024;
constexpr std::uint64_t kWritebackStep = 32 * 1024 * 1024;
constexpr std::uint64_t kPrefixReadChunks = 16;

using files::Fd;
using files::os_error;
using files::write_all;
using files::write_all_at;
using part_fs::data_file_error;
using part_fs::hold_data_file;
using part_fs::names_file;
using part_fs::open_own_data_file;
using part_fs::open_regular_at;
using part_fs::own_single_link;

Result<Digest> hash_fd(int fd, std::uint64_t size_hint, std::atomic<std::uint64_t>& counter) {
  auto r = crypto::blake3_fd(fd, size_hint, [&](std::uint64_t n) { counter.fetch_add(n); });
  if (r.err != 0) return os_error(r.err);
  return r.digest;
}

bool valid_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

}  // namespace

fs::path append_suffix(const fs::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  name += '.';
  name += suffix;
  return path.parent_path() / name;
}

namespace {

constexpr std::string_view kPartSuffixes[] = {".brimlock-part", ".brimlock-part.map", ".brimlock-part.map.tmp"};
constexpr std::size_t kBaseMax = kNameMax - kPartSuffixMax;

std::string_view last_component(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The start of the last component, cut at a UTF-8 character boundary to fit
// beside "~" and 16 hex digits of the whole name's digest (and "~n" past the
// first try), so the base is at most kBaseMax bytes.
std::string shortened_base(std::string_view manifest_name, unsigned attempt) {
  const std::string_view last = last_component(manifest_name);
  const std::string extra = attempt == 0 ? std::string() : "~" + std::to_string(attempt);
  const std::size_t keep = utf8::char_start(last, std::min(last.size(), kBaseMax - 17 - extra.size()));
  const auto digest = crypto::blake3_digest(crypto::as_bytes(manifest_name));
  return std::string(last.substr(0, keep)) + "~" + hex::encode(std::span<const std::uint8_t>(digest.data(), 8)) + extra;
}

std::string_view parent_of(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

std::string in_folder(std::string_view folder, std::string_view child) {
  std::string out(folder);
  if (!out.empty()) out += '/';
  out += child;
  return out;
}

bool ends_with_part_suffix(std::string_view component) {
  for (auto sfx : kPartSuffixes)
    if (component.size() > sfx.size() && component.substr(component.size() - sfx.size()) == sfx) return true;
  return false;
}

}  // namespace

std::string default_part_base(std::string_view manifest_name) {
  const std::string_view last = last_component(manifest_name);
  if (last.size() <= kBaseMax) return std::string(last);
  return shortened_base(manifest_name, 0);
}

std::vector<std::string> part_bases(const std::vector<std::string_view>& names) {
  std::vector<std::string> out(names.size());
  // Every path the entries occupy (files and the folders above them) that a
  // default part file name could be: only those ending in a part suffix.
  std::unordered_set<std::string> suffixed;
  bool long_names = false;
  for (std::string_view n : names) {
    for (std::size_t end = n.find('/');; end = n.find('/', end + 1)) {
      const std::string_view prefix = n.substr(0, end);
      if (ends_with_part_suffix(last_component(prefix))) suffixed.emplace(prefix);
      if (end == std::string_view::npos) break;
    }
    if (last_component(n).size() > kBaseMax) long_names = true;
  }
  if (suffixed.empty() && !long_names) return out;

  // Rare: some entry needs another base. Any base chosen must be no entry's
  // path, and its part names none either.
  std::unordered_set<std::string> occupied;
  for (std::string_view n : names) {
    for (std::size_t end = n.find('/'); end != std::string_view::npos; end = n.find('/', end + 1))
      occupied.emplace(n.substr(0, end));
    occupied.emplace(n);
  }
  std::unordered_set<std::string> chosen;  // in-folder paths of bases other than the file's own name
  auto collides = [&](std::string_view folder, const std::string& base, bool check_base) {
    const std::string path = in_folder(folder, base);
    if (chosen.count(path)) return true;
    if (check_base && occupied.count(path)) return true;
    for (auto sfx : kPartSuffixes)
      if (occupied.count(path + std::string(sfx))) return true;
    return false;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view folder = parent_of(names[i]);
    const std::string def = default_part_base(names[i]);
    const bool own_name = def.size() == last_component(names[i]).size();
    if (!collides(folder, def, !own_name)) {
      if (!own_name) chosen.insert(in_folder(folder, def));
      continue;
    }
    for (unsigned attempt = 1;; ++attempt) {
      std::string base = shortened_base(names[i], attempt);
      if (collides(folder, base, true)) continue;
      chosen.insert(in_folder(folder, base));
      out[i] = std::move(base);
      break;
    }
  }
  return out;
}

std::vector<std::uint8_t> encode_map(const Digest& hash, std::uint64_t size,
                                     std::span<const std::uint8_t> bitmap) {
  std::vector<std::uint8_t> out(kMapHeaderLen + bitmap.size());
  std::memcpy(out.data(), kMapMagic.data(), 4);
  std::memcpy(out.data() + 4, hash.data(), hash.size());
  for (int i = 0; i < 8; ++i) out[36 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  if (!bitmap.empty()) std::memcpy(out.data() + kMapHeaderLen, bitmap.data(), bitmap.size());
  return out;
}

std::shared_ptr<PartFile> PartFile::for_target(const fs::path& target, std::uint64_t size,
                                               const Digest& hash) {
  fs::path root = target.parent_path();
  if (root.empty()) root = ".";
  return for_entry(root, target.filename().string(), size, hash);
}

PartFile::PartFile(Key) {}

std::shared_ptr<PartFile> PartFile::for_entry(const fs::path& root, std::string_view name,
                                              std::uint64_t size, const Digest& hash, bool may_have_map,
                                              std::string_view base) {
  return for_entry(std::make_shared<const std::string>(root.string()), name, size, hash, may_have_map, base);
}

std::shared_ptr<PartFile> PartFile::for_entry(std::shared_ptr<FolderCache> folders, std::string_view name,
                                              std::uint64_t size, const Digest& hash, bool may_have_map,
                                              std::string_view base) {
  auto root = std::make_shared<const std::string>(folders->root());
  return make(std::move(root), std::move(folders), name, size, hash, may_have_map, base);
}

std::shared_ptr<PartFile> PartFile::for_entry(std::shared_ptr<const std::string> root, std::string_view name,
                                              std::uint64_t size, const Digest& hash, bool may_have_map,
                                              std::string_view base) {
  return make(std::move(root), nullptr, name, size, hash, may_have_map, base);
}

std::shared_ptr<PartFile> PartFile::make(std::shared_ptr<const std::string> root,
                                         std::shared_ptr<FolderCache> folders, std::string_view name,
                                         std::uint64_t size, const Digest& hash, bool may_have_map,
                                         std::string_view base) {
  auto p = std::make_shared<PartFile>(Key{});
  p->root_ = std::move(root);
  p->folders_ = std::move(folders);
  p->rel_ = name;
  const auto slash = name.rfind('/');
  p->leaf_at_ = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view leaf = p->target_name();
  if (!base.empty()) p->part_base_ = base;
  else if (leaf.size() > kBaseMax) p->part_base_ = default_part_base(name);
  p->size_ = size;
  p->hash_ = hash;
  p->chunks_ = chunk_count(size);

  const std::uint64_t bitmap_len = (p->chunks_ + 7) / 8;
  const std::uint64_t map_len = kMapHeaderLen + bitmap_len;

  // Reuse the map only when it describes exactly this content and the data
  // file, our own and single-linked, still has its full length. Nothing is
  // sized from the claimed size before a map of that length is on disk.
  p->map_on_disk_ = may_have_map;  // only a folder known to be missing holds no map
  if (!may_have_map) {
  } else if (auto dir = p->open_parent(false); dir.ok()) {
    const Fd& dfd = **dir;
    struct stat ms {};
    int open_err = 0;
    auto mfd = open_regular_at(dfd.get(), p->map_name(), O_RDONLY, 0644, nullptr, &open_err);
    if (open_err == ENOENT) p->map_on_disk_ = false;
    if (mfd.ok() && ::fstat(mfd->get(), &ms) == 0 && static_cast<std::uint64_t>(ms.st_size) == map_len) {
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(map_len) + 1);
      std::size_t got = 0;
      while (got < buf.size()) {
        ssize_t n = ::read(mfd->get(), buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0) got = 0;  // unreadable: not reused
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      struct stat st {};
      std::vector<std::uint8_t> header = encode_map(hash, size, {});
      if (got == map_len && std::equal(header.begin(), header.end(), buf.begin()) &&
          ::fstatat(dfd.get(), p->part_name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && own_single_link(st, dfd.get()) && static_cast<std::uint64_t>(st.st_size) == size) {
        p->bitmap_.assign(buf.begin() + kMapHeaderLen, buf.begin() + static_cast<std::ptrdiff_t>(map_len));
      }
    }
  }
  // Bits past the last chunk never count.
  if (p->chunks_ % 8 != 0 && !p->bitmap_.empty()) {
    p->bitmap_.back() &= static_cast<std::uint8_t>((1u << (p->chunks_ % 8)) - 1);
  }
  std::uint64_t set = 0;
  for (auto b : p->bitmap_) set += static_cast<std::uint64_t>(std::popcount(b));
  p->done_chunks_ = set;
  return p;
}

template <class F>
bool PartFile::for_each_folder(F&& f) const {
  std::size_t start = 0;
  while (start < leaf_at_) {
    const auto slash = rel_.find('/', start);
    if (!f(std::string_view(rel_).substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return true;
}

fs::path PartFile::target() const { return target_string(); }

std::string target_string(std::string_view root, std::string_view name) {
  std::string t;
  t.reserve(root.size() + 1 + name.size());
  t = root;
  if (!t.empty() && t.back() != '/') t += '/';
  t += name;
  return t;
}

std::string PartFile::target_string() const { return recv::target_string(*root_, rel_); }
fs::path PartFile::part_path() const { return target().parent_path() / part_name(); }
fs::path PartFile::map_path() const { return target().parent_path() / map_name(); }
std::string PartFile::part_name() const {
  std::string out(part_base_.empty() ? target_name() : std::string_view(part_base_));
  out += ".brimlock-part";
  return out;
}
std::string PartFile::map_name() const { return part_name() + ".map"; }
std::string PartFile::tmp_name() const { return map_name() + ".tmp"; }

// Hashes the contiguous run of chunks from the start of a large part file
// on its own thread as the chunks land, reading them back from the file, so
// that what is hashed is what the file holds. Every kWritebackStep bytes it
// also starts the writeback of what it has hashed.
class PartFile::PrefixHasher {
 public:
  PrefixHasher(const PartFile& part, int fd) : part_(part), fd_(fd) {
    blake3_hasher_init(&hasher_);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~PrefixHasher() { drain(); }

  // After chunk `index` was marked present; only the chunk the thread waits
  // for wakes it.
  void landed(std::uint64_t index) {
    if (index != want_.load()) return;
    { std::lock_guard lock(mu_); }
    cv_.notify_one();
  }

  // Stops waiting for chunks that are not there: hashes what is present from
  // where it stands, then ends. Returns the chunks hashed so far; `hasher`
  // holds their state (usable once this returns).
  std::uint64_t drain() {
    thread_.request_stop();
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    return failed_ ? 0 : next_;
  }
  blake3_hasher& hasher() { return hasher_; }

 private:
  void run(std::stop_token stop) {
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kPrefixReadChunks * kChunkSize]);
    std::uint64_t written_back = 0;
    const std::uint64_t chunks = part_.chunks();
    while (next_ < chunks) {
      std::uint64_t run = 0;
      {
        std::unique_lock lock(mu_);
        // Published before looking at the bitmap, so a writer that sets this
        // chunk's bit after the look sees it and wakes the thread.
        want_.store(next_);
        cv_.wait(lock, stop, [&] { return (run = part_.present_run(next_, kPrefixReadChunks)) > 0; });
      }
      if (run == 0) return;  // stopped, and the next chunk is not there
      const std::uint64_t from = next_ * kChunkSize;
      const std::uint64_t len = std::min(part_.size(), (next_ + run) * kChunkSize) - from;
      std::size_t got = 0;
      while (got < len) {
        const ssize_t n = ::pread(fd_, buf.get() + got, static_cast<std::size_t>(len) - got,
                                  static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          failed_ = true;  // finishing hashes the file again
          return;
        }
        got += static_cast<std::size_t>(n);
      }
      blake3_hasher_update(&hasher_, buf.get(), got);
      next_ += run;
      if (from + len - written_back >= kWritebackStep) {
        ::sync_file_range(fd_, static_cast<off_t>(written_back), static_cast<off_t>(from + len - written_back),
                          SYNC_FILE_RANGE_WRITE);
        written_back = from + len;
      }
    }
  }

  const PartFile& part_;
  const int fd_;
  blake3_hasher hasher_;
  std::uint64_t next_ = 0;  // chunks hashed
  std::atomic<std::uint64_t> want_{0};
  bool failed_ = false;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

namespace {
std::atomic<PartTestHook> g_test_hook{nullptr};

void at_point(PartPoint point, const PartFile& part) {
  if (auto hook = g_test_hook.load()) hook(point, part);
}
}  // namespace

void set_part_test_hook(PartTestHook hook) { g_test_hook.store(hook); }

// Both receives may hold the same code, whose share goes once the other one
// is done: no retry is promised, only who gets the file.
Error PartFile::in_use_error() const {
  return Error(format("{} 正被另一个接收任务占用 (同一个文件夹里同时在收同名文件), 这次没收这个文件, "
                      "由那边的接收任务来收",
                      target_string()),
               std::make_shared<DataFileInUse>());
}

bool PartFile::hold(int dir, const std::string& name, int fd, const struct stat& st) const {
  at_point(PartPoint::before_lock, *this);
  return hold_data_file(dir, name, fd, st);
}

PartFile::~PartFile() {
  flush_bitmap();
  prefix_.reset();
  if (const int fd = fd_.load(); fd >= 0) ::close(fd);
}

Result<std::shared_ptr<const Fd>> PartFile::open_parent(bool create) const {
  std::string_view bad;
  const bool names_ok = for_each_folder([&](std::string_view c) {
    if (valid_component(c)) return true;
    bad = c;
    return false;
  });
  if (!names_ok) return make_error("名字不合法: {}", bad);
  if (!valid_component(target_name())) return make_error("名字不合法: {}", target_name());
  const std::string_view folder = std::string_view(rel_).substr(0, leaf_at_ == 0 ? 0 : leaf_at_ - 1);
  if (folders_) return folders_->open(folder, create);
  FolderCache own(*root_);
  return own.open(folder, create);
}

std::uint64_t PartFile::done_bytes() const {
  std::lock_guard lock(bitmap_mu_);
  if (bitmap_.empty()) return 0;
  std::uint64_t set = 0;
  for (auto b : bitmap_) set += static_cast<std::uint64_t>(std::popcount(b));
  const std::uint64_t last = chunks_ - 1;
  const bool last_set = (bitmap_[last / 8] >> (last % 8)) & 1;
  if (!last_set) return set * kChunkSize;
  return (set - 1) * kChunkSize + chunk_len(size_, last);
}

bool PartFile::has_chunk(std::uint64_t index) const {
  if (index >= chunks_) return false;
  std::lock_guard lock(bitmap_mu_);
  if (bitmap_.empty()) return false;
  return (bitmap_[index / 8] >> (index % 8)) & 1;
}

std::uint64_t PartFile::present_run(std::uint64_t from, std::uint64_t max) const {
  std::lock_guard lock(bitmap_mu_);
  if (bitmap_.empty()) return 0;
  std::uint64_t i = from;
  while (i < chunks_ && i - from < max && ((bitmap_[i / 8] >> (i % 8)) & 1)) ++i;
  return i - from;
}

std::vector<std::uint8_t> PartFile::bitmap() const {
  std::lock_guard lock(bitmap_mu_);
  if (bitmap_.empty()) return std::vector<std::uint8_t>(static_cast<std::size_t>((chunks_ + 7) / 8), 0);
  return bitmap_;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> PartFile::missing_ranges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::lock_guard lock(bitmap_mu_);
  if (bitmap_.empty()) {
    out.emplace_back(0, chunks_);
    return out;
  }
  std::uint64_t i = 0;
  while (i < chunks_) {
    // Skip whole bytes of present chunks quickly.
    if (i % 8 == 0 && i + 8 <= chunks_ && bitmap_[i / 8] == 0xff) {
      i += 8;
      continue;
    }
    if ((bitmap_[i / 8] >> (i % 8)) & 1) {
      ++i;
      continue;
    }
    std::uint64_t from = i;
    while (i < chunks_ && !((bitmap_[i / 8] >> (i % 8)) & 1)) ++i;
    out.emplace_back(from, i);
  }
  return out;
}

Result<int> PartFile::open_for_writing(std::uint64_t index) {
  auto dir = open_parent(true);
  if (!dir.ok()) {
    return std::move(dir).error().context(format("创建目录失败: {}", target().parent_path().string()));
  }
  const int dfd = (*dir)->get();
  {
    // The first chunk: the space check has passed, so the bitmap may be
    // sized from the file's size now.
    std::lock_guard bits(bitmap_mu_);
    if (bitmap_.empty()) {
      try {
        bitmap_.assign(static_cast<std::size_t>((chunks_ + 7) / 8), 0);
      } catch (const std::bad_alloc&) {
        return make_error("第 {} 块的位图分配失败 (文件过大)", index);
      }
    }
  }
  struct stat st {};
  const std::string part = part_name();
  auto fd = open_own_data_file(dfd, part, st);
  if (!fd.ok()) {
    return std::move(fd).error().context(format("创建临时文件失败: {}", part_path().string()));
  }
  if (!hold(dfd, part, fd->get(), st)) {
    turned_away_ = true;
    return in_use_error();
  }
  // Written by another receive since ours looked (or empty, which tells
  // nothing): it may have saved a map, which finishing must remove.
  if (st.st_size > 0 || size_ == 0) map_on_disk_ = true;
  // The file gets its full length up front, except a one-chunk file
  // shorter than that: its single write gives the length.
  const auto have = static_cast<std::uint64_t>(st.st_size);
  if (have > size_ || (have < size_ && chunks_ > 1)) {
    if (::ftruncate(fd->get(), static_cast<off_t>(size_)) != 0) {
      // FAT32 past 4 GiB, say: only this file cannot be received.
      if (errno == EFBIG) {
        return Error(format("{} 有 {}, 接收目录所在的文件系统存不下这么大的文件", target_string(),
                            event::format_size(size_)),
                     std::make_shared<NameUnusable>());
      }
      return os_error(errno);
    }
  }
  dir_ = std::move(*dir);
  data_dev_ = st.st_dev;
  data_ino_ = st.st_ino;
  if (size_ >= kPrefixHashMin && !verified_.load()) prefix_ = std::make_unique<PrefixHasher>(*this, fd->get());
  const int out = fd->release();
  fd_.store(out, std::memory_order_release);  // what writers look at, so last
  return out;
}

Result<bool> PartFile::write_chunk(std::uint64_t index, std::span<const std::uint8_t> plaintext) {
  if (index >= chunks_) return make_error("第 {} 块超出文件范围", index);
  if (plaintext.size() != chunk_len(size_, index)) return make_error("第 {} 块长度不对", index);
  int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) {
    std::lock_guard lock(file_mu_);
    if (turned_away_) return in_use_error();
    if (finished_.load()) return false;  // complete, and being finished: nothing to add
    fd = fd_.load(std::memory_order_acquire);
    if (fd < 0) {
      BRIMLOCK_TRY(fd, open_for_writing(index));
    }
  }
  at_point(PartPoint::write_has_fd, *this);
  // Announced before finishing is looked at: finishing, once begun, waits
  // for every write that began before it and no later write touches the
  // file. Chunks are written with no lock held; writes of different chunks
  // land side by side.
  writers_.fetch_add(1);
  struct Leave {
    PartFile& p;
    ~Leave() {
      if (p.writers_.fetch_sub(1) == 1 && p.finished_.load()) p.writers_.notify_all();
    }
  } leave{*this};
  if (finished_.load()) return false;
  // A present chunk is not written again: its bytes may already be hashed.
  if (has_chunk(index)) return false;
  at_point(PartPoint::write_checked, *this);
  auto w = write_all_at(fd, plaintext, index * kChunkSize);
  if (!w.ok()) return std::move(w).error().context(format("写入失败: {}", part_path().string()));
  {
    std::lock_guard bits(bitmap_mu_);
    auto& byte = bitmap_[index / 8];
    const auto bit = static_cast<std::uint8_t>(1u << (index % 8));
    if (byte & bit) return false;  // the same chunk, written by another worker at the same time
    byte |= bit;
  }
  done_chunks_.fetch_add(1);
  dirty_.store(true);
  if (prefix_) prefix_->landed(index);
  return true;
}

void PartFile::flush_bitmap() {
  if (!dirty_.exchange(false)) return;
  if (finished_.load()) return;
  // One save at a time, so two passes never share the temporary file.
  std::lock_guard save(save_mu_);
  if (finished_.load()) return;
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard lock(bitmap_mu_);
    bytes = encode_map(hash_, size_, bitmap_);
  }
  bool ok = false;
  if (auto dir = open_parent(false); dir.ok()) {
    const Fd& dfd = **dir;
    // A leftover (or planted) temporary name is removed, then created afresh.
    const std::string tmp_at = tmp_name();
    ::unlinkat(dfd.get(), tmp_at.c_str(), 0);
    int fd = ::openat(dfd.get(), tmp_at.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      Fd tmp(fd);
      ok = write_all(tmp.get(), bytes).ok();
      tmp.reset();
      if (ok) ok = ::renameat(dfd.get(), tmp_at.c_str(), dfd.get(), map_name().c_str()) == 0;
      if (!ok) ::unlinkat(dfd.get(), tmp_at.c_str(), 0);
      if (ok) map_on_disk_ = true;
    }
  }
  if (!ok) dirty_.store(true);
}

Result<FinishOutcome> PartFile::finish(std::uint64_t mtime_ns) {
  if (finished_.exchange(true)) return FinishOutcome{true, false};
  // Wait for a map save that began before finishing did; none starts after.
  { std::lock_guard save(save_mu_); }

  // Writes under way (of chunks already present: the file is complete) end
  // before the file is taken; none begins any more.
  for (auto n = writers_.load(); n != 0; n = writers_.load()) writers_.wait(n);
  Fd fd;
  std::shared_ptr<const Fd> dir;
  std::unique_ptr<PrefixHasher> prefix;
  dev_t dev = 0;  // the data file's identity
  ino_t ino = 0;
  {
    std::lock_guard lock(file_mu_);
    fd = Fd(fd_.exchange(-1));
    dir = std::move(dir_);
    prefix = std::move(prefix_);
    dev = data_dev_;
    ino = data_ino_;
  }
  const std::string part = part_name();
  if (!dir) {
    auto opened = open_parent(!fd);
    if (!opened.ok()) return std::move(opened).error();
    dir = std::move(*opened);
  }
  const Fd& dfd = *dir;
  // What the file failed is not what the sender sent: it is not received.
  const auto not_verified = [&] {
    return make_error("{} 收完后校验不通过 (内容与发送端不一致), 已丢弃, 重试会从头收这个文件", target().string());
  };

  if (!fd) {
    struct stat st {};
    if (size_ > 0) {
      int err = 0;
      auto opened = open_regular_at(dfd.get(), part, O_RDWR, 0644, &st, &err);
      if (!opened.ok()) {
        return data_file_error(std::move(opened).error(), err)
            .context(format("续传文件不存在: {}", part_path().string()));
      }
      if (!own_single_link(st, dfd.get())) {
        return data_file_error(os_error(EPERM), EPERM).context(format("续传文件不存在: {}", part_path().string()));
      }
      if (!hold(dfd.get(), part, opened->get(), st)) return in_use_error();
      if (static_cast<std::uint64_t>(st.st_size) != size_) {
        return make_error("续传文件大小不对: {} (期望 {} 字节)", part_path().string(), size_);
      }
      fd = std::move(*opened);
    } else {
      auto opened = open_own_data_file(dfd.get(), part, st);
      if (!opened.ok()) {
        return std::move(opened).error().context(format("创建临时文件失败: {}", part_path().string()));
      }
      if (!hold(dfd.get(), part, opened->get(), st)) return in_use_error();
      if (::ftruncate(opened->get(), 0) != 0) return os_error(errno);
      fd = std::move(*opened);
    }
    dev = st.st_dev;
    ino = st.st_ino;
  }

  // The digest comes first (mostly hashed already while the chunks landed),
  // then the flush and the time stamp; the flush writes the very bytes that
  // were hashed, and the file is renamed only when they match.
  std::optional<Digest> digest;
  if (verified_.load()) {
  } else if (prefix) {
    const std::uint64_t hashed = prefix->drain();
    if (hashed > 0) {
      blake3_hasher& h = prefix->hasher();
      const std::uint64_t from = std::min(size_, hashed * kChunkSize);
      std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size_ - from, kHashBufferMax)));
      std::uint64_t at = from;
      while (at < size_) {
        const ssize_t n = ::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        blake3_hasher_update(&h, buf.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
      }
      if (at == size_) {
        digest.emplace();
        blake3_hasher_finalize(&h, digest->data(), digest->size());
      }
    }
  }
  prefix.reset();
  if (!verified_.load() && !digest) {
    // A resumed file, or one too small to hash on the way: all of it now.
    crypto::TreeHashOptions opt;
    if (size_ < crypto::kTreeHashMinParallel) opt.threads = 1;
    auto whole = crypto::tree_hash_fd(fd.get(), size_, opt);
    if (!whole.ok()) return std::move(whole).error().context(format("读取临时文件失败: {}", part_path().string()));
    digest = *whole;
  }
  // From here on the data file stays open, and so held, until its name has
  // gone: nobody else may take the name while it still leads to our bytes.
  if (digest && *digest != hash_) {
    ::unlinkat(dfd.get(), part.c_str(), 0);
    ::unlinkat(dfd.get(), map_name().c_str(), 0);
    return not_verified();
  }

  if (size_ >= kFlushToDiskMin) ::fsync(fd.get());
  if (mtime_ns != 0) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(mtime_ns / 1000000000ull);
    times[1].tv_nsec = static_cast<long>(mtime_ns % 1000000000ull);
    ::futimens(fd.get(), times);
  }
  at_point(PartPoint::before_rename, *this);

  // A rename goes by name: the name must still lead to the very file that
  // was verified (another file or a link put in its place is left alone),
  // and is looked at last, right before the rename.
  if (!names_file(dfd.get(), part.c_str(), dev, ino)) {
    return make_error("{} 在校验后被换成了别的文件或链接, 没有移到 {}", part_path().string(), target().string());
  }
  at_point(PartPoint::renaming, *this);
  // Usually nothing is at the target: one call. Otherwise note that it was.
  bool overwritten = false;
  const char* leaf = rel_.c_str() + leaf_at_;
  if (::renameat2(dfd.get(), part.c_str(), dfd.get(), leaf, RENAME_NOREPLACE) != 0) {
    struct stat st {};
    overwritten = ::fstatat(dfd.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (::renameat(dfd.get(), part.c_str(), dfd.get(), leaf) != 0) {
      const int err = errno;
      // A folder that takes no rename takes none of the other files either.
      if (err == EACCES || err == EROFS) {
        return Error(format("改名到 {} 失败: 所在的文件夹不可写 ({}), 接收已中止\n"
                            "已经收到的部分保留着, 文件夹可写后用同一个接收码重来会接着传",
                            target().string(), os_error(err).message()),
                     std::make_shared<FolderRefusesRename>());
      }
      return os_error(err).context(format("改名到 {} 失败 (目标文件可能被占用或只读)", target().string()));
    }
  }
  if (map_on_disk_.load()) ::unlinkat(dfd.get(), map_name().c_str(), 0);
  // The rename went by name: in a folder that others may write, the part
  // name may have been swapped for their file between the look above and
  // the rename. Whatever was moved is left alone (the folder is not ours
  // alone), but only the very file verified counts as received.
  if (!names_file(dfd.get(), leaf, dev, ino)) return not_verified();
  return FinishOutcome{false, overwritten};
}

Result<Digest> hash_path(const fs::path& path, std::uint64_t size_hint,
                         std::atomic<std::uint64_t>& counter) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  Fd f(fd);
  if (size_hint < crypto::kTreeHashMinParallel) return hash_fd(f.get(), size_hint, counter);
  // A large file on every core: exactly size_hint bytes, so a file that has
  // since grown must not pass for one that has not.
  auto digest = crypto::tree_hash_fd(f.get(), size_hint, {}, &counter);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return os_error(errno);
  if (static_cast<std::uint64_t>(st.st_size) != size_hint) return os_error(EAGAIN);
  return digest;
}

}  // namespace brimlock::recv
