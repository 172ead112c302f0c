#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>  // renameat2
#include <cstring>

#include "brimlock/files.hpp"
#include "platform/process.hpp"
#include "brimlock/random.hpp"
#include "brimlock/hex.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;
using brimlock::Error;
using brimlock::Result;
using brimlock::Status;

Error os_error(int errnum) { return brimlock::files::os_error(errnum); }

Error os_error(const std::error_code& ec) { return os_error(ec.value()); }

namespace {

using brimlock::files::Fd;
using brimlock::files::write_all;

fs::path temp_sibling(const fs::path& target) {
  auto r = brimlock::random_array<6>();
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "x" + s here.
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-";
  name += brimlock::hex::encode(std::span<const std::uint8_t>(r.data(), r.size()));
  return target.parent_path() / name;
}

// Creates a fresh temporary sibling, lets `fill` write it, then renames it.
template <class Fill>
Status replace_via_temp(const fs::path& target, mode_t mode, Fill fill) {
  fs::path tmp = temp_sibling(target);
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out) return os_error(errno);
  Status st = fill(out.get());
  if (st.ok() && ::fchmod(out.get(), mode) != 0) st = os_error(errno);
  if (st.ok() && ::fsync(out.get()) != 0) st = os_error(errno);
  if (::close(out.release()) != 0 && st.ok()) st = os_error(errno);
  if (st.ok() && ::rename(tmp.c_str(), target.c_str()) != 0) st = os_error(errno);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return os_error(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

std::atomic<FileTestHook> g_test_hook{nullptr};

int at_point(FilePoint point, const fs::path& path) {
  auto hook = g_test_hook.load();
  return hook ? hook(point, path) : 0;
}

// Why a small file was not read, from errno: only a refusal by the system
// (or a link loop, which is no regular file) lasts.
SmallFile not_read(int errnum) {
  using Found = SmallFile::Found;
  if (errnum == EACCES || errnum == EPERM) return {Found::denied, {}, errnum};
  if (errnum == ELOOP) return {Found::refused, {}, errnum};
  return {Found::failed, {}, errnum};
}

}  // namespace

void set_file_test_hook(FileTestHook hook) { g_test_hook.store(hook); }

SmallFile read_small_file(const fs::path& path, std::size_t limit) {
  using Found = SmallFile::Found;
  // O_PATH resolves the entry without opening what it names: no FIFO open
  // that waits for a writer, no device driver called.
  Fd entry(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!entry) return errno == ENOENT ? SmallFile{Found::missing, {}} : not_read(errno);
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return not_read(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > limit) return {Found::refused, {}};
  // Opened for reading through the descriptor, so it is the inode just
  // checked. Without /proc, by the path again, and it must still be that inode.
  constexpr int kRead = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const std::string self = "/proc/self/fd/" + std::to_string(entry.get());
  Fd in(::open(self.c_str(), kRead));
  if (!in && errno == ENOENT) {
    in = Fd(::open(path.c_str(), kRead));
    struct stat again {};
    if (in && (::fstat(in.get(), &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino))
      return {Found::refused, {}};
  }
  if (!in) return not_read(errno);
  if (const int fault = at_point(FilePoint::small_read, path)) return not_read(fault);
  SmallFile out{Found::file, {}};
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return not_read(errno);
    }
    if (n == 0) return out;
    out.bytes.append(buf, static_cast<std::size_t>(n));
    // Grown since the check.
    if (out.bytes.size() > limit) return {Found::refused, {}};
  }
}

SmallFile read_small_file_retried(const fs::path& path, std::size_t limit) {
  SmallFile out = read_small_file(path, limit);
  if (out.found == SmallFile::Found::failed) out = read_small_file(path, limit);
  return out;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  // A target that is a link (a settings file kept elsewhere) is written where
  // it points, so the link survives.
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path real = fs::weakly_canonical(path, ec);
    if (!ec) target = real;
  }
  return replace_via_temp(target, mode, [&](int fd) { return write_all(fd, bytes); });
}

Status copy_file_atomic(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return os_error(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  mode_t mode = (st.st_mode & 0111) ? 0755 : 0644;
  return replace_via_temp(to, mode, [&](int fd) -> Status {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) return {};
      BRIMLOCK_CHECK(write_all(fd, std::string_view(buf, static_cast<std::size_t>(n))));
    }
  });
}

namespace {

bool is_elf(const fs::path& p) {
  Fd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  char magic[4] = {};
  return in && ::read(in.get(), magic, sizeof magic) == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// objcopy on a program of a few hundred MB takes seconds; a hung one must not
// hold the install for ever.
constexpr auto kStripLimit = std::chrono::seconds(120);

}  // namespace

Status copy_program_atomic(const fs::path& from, const fs::path& to) {
  if (is_elf(from)) {
    const fs::path tmp = temp_sibling(to);
    auto ran = run_and_wait("objcopy", {"--strip-debug", "--", from.string(), tmp.string()}, kStripLimit);
    Status st = ran && *ran == 0 && is_elf(tmp) ? Status{} : os_error(EINVAL);
    if (st) {
      Fd out(::open(tmp.c_str(), O_WRONLY | O_CLOEXEC));
      if (!out || ::fchmod(out.get(), 0755) != 0 || ::fsync(out.get()) != 0) st = os_error(errno);
      if (st && ::rename(tmp.c_str(), to.c_str()) != 0) st = os_error(errno);
    }
    if (st) return st;
    ::unlink(tmp.c_str());
  }
  return copy_file_atomic(from, to);
}

Result<fs::path> keep_aside(const fs::path& path) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  bool one_step = true;
  for (int i = 0; i < 100; ++i) {
    std::string name = path.filename().string() + ".broken-" + std::to_string(ms);
    if (i) {
      name += '-';
      name += std::to_string(i);
    }
    fs::path dest = path.parent_path() / name;
    // One step that never replaces an earlier kept copy: a file another
    // instance writes at `path` meanwhile is not touched.
    if (one_step) {
      if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
        at_point(FilePoint::kept_aside, path);
        return dest;
      }
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return os_error(errno);
      one_step = false;  // not on this file system or kernel
    }
    if (::link(path.c_str(), dest.c_str()) == 0) {
      at_point(FilePoint::kept_aside, path);
      ::unlink(path.c_str());
      return dest;
    }
    if (errno == EEXIST) continue;
    // Hard links may be unsupported; fall back to a rename onto a free name.
    std::error_code ec;
    if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) return os_error(errno);
    if (fs::exists(dest, ec)) continue;
    if (::rename(path.c_str(), dest.c_str()) != 0) return os_error(errno);
    return dest;
  }
  return os_error(EEXIST);
}

Status create_dirs(const fs::path& dir) {
  // Folders this program creates are private to the user, as the XDG base
  // directory rules ask; existing ones are left as they are.
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (part == prefix.root_path() || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return os_error(prefix == dir ? EEXIST : ENOTDIR);
    }
    return os_error(e);
  }
  return {};
}

}  // namespace corvane::platform
