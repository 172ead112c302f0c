#include "part_fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "brimlock/recv/part.hpp"

namespace brimlock::recv {

namespace part_fs {

using files::os_error;

Error name_error(int err, bool existing) {
  Error e = os_error(err);
  switch (err) {
    case ENOTDIR:
    case EEXIST:
    case EISDIR:
    case ELOOP:
    case EINVAL:  // a name the folder's file system does not take
    case ENXIO:   // a socket, or a device without its driver
    case ENAMETOOLONG:
      e.set_detail(std::make_shared<NameUnusable>());
      break;
    case EACCES:
    case EPERM:
      if (existing) e.set_detail(std::make_shared<NameUnusable>());
      break;
    default:
      break;
  }
  return e;
}

namespace {

// What is at a name that should be a plain file, in words.
Error not_a_file(mode_t mode) {
  const char* what = S_ISFIFO(mode)  ? "命名管道 (FIFO)"
                     : S_ISSOCK(mode) ? "套接字 (socket)"
                     : S_ISCHR(mode)  ? "字符设备"
                     : S_ISBLK(mode)  ? "块设备"
                     : S_ISDIR(mode)  ? "文件夹"
                                      : "特殊文件";
  return Error(format("那里是一个{}, 不是普通文件", what), std::make_shared<NameUnusable>());
}

}  // namespace

Result<Fd> open_regular_at(int dir, const std::string& name, int flags, mode_t mode, struct stat* status,
                           int* open_errno) {
  if (open_errno) *open_errno = 0;
  // O_NONBLOCK keeps the open itself from waiting on a FIFO.
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) {
    const int err = errno;
    if (open_errno) *open_errno = err;
    // A socket cannot be opened at all: say what is there.
    struct stat st {};
    if (err == ENXIO && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
      return not_a_file(st.st_mode);
    return name_error(err, true);
  }
  Fd out(fd);
  struct stat own {};
  struct stat& st = status ? *status : own;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return not_a_file(st.st_mode);
  // Of the flags F_SETFL can change only O_NONBLOCK was given: clear it.
  ::fcntl(fd, F_SETFL, 0);
  return out;
}

// A hard link planted at a data file's name would carry the bytes into a
// file outside the save folder. The folder's owner counts as ours, as on
// file systems that give every file the owner of the mount.
bool own_single_link(const struct stat& st, int dir) {
  static const uid_t euid = ::geteuid();
  if (st.st_nlink != 1) return false;
  if (st.st_uid == euid) return true;
  struct stat ds {};
  return ::fstat(dir, &ds) == 0 && ds.st_uid == st.st_uid;
}

Error data_file_error(Error e, int err) {
  if (err == EACCES || err == EPERM) e.set_detail(std::make_shared<DataFileInUse>());
  return e;
}

Result<Fd> open_own_data_file(int dir, const std::string& name, struct stat& st) {
  // Usually there is nothing at the name yet: a file created here and now is
  // a plain file of ours with one link (no FIFO or device can be opened
  // this way), and only its identity is looked at.
  if (int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644); fd >= 0) {
    Fd out(fd);
    if (::fstat(fd, &st) != 0) return os_error(errno);
    return out;
  }
  // A folder that takes no new file refuses every file alike.
  if (errno != EEXIST) return name_error(errno, false);
  int err = 0;
  auto fd = open_regular_at(dir, name, O_RDWR | O_CREAT, 0644, &st, &err);
  if (!fd.ok()) return data_file_error(std::move(fd).error(), err);
  if (own_single_link(st, dir)) return fd;
  // Only the name goes; a new file is created exclusively in its place.
  fd->reset();
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    err = errno;
    return data_file_error(name_error(err, true), err);
  }
  return open_regular_at(dir, name, O_RDWR | O_CREAT | O_EXCL, 0644, &st);
}

bool names_file(int dir, const char* name, dev_t dev, ino_t ino) {
  struct stat now {};
  return ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) && now.st_dev == dev &&
         now.st_ino == ino;
}

// An exclusive lock on the open file, which no other open of it, in this
// process or another, gets while we hold it; closing (or a killed process)
// gives it up. The name must still lead to the file locked: a file locked
// just after its holder renamed it into place is that receive's finished
// file, not a part file. A file system without locks is written as before,
// unlocked.
bool hold_data_file(int dir, const std::string& name, int fd, const struct stat& st) {
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) return errno != EWOULDBLOCK;
  return names_file(dir, name.c_str(), st.st_dev, st.st_ino);
}

}  // namespace part_fs

// ---------------------------------------------------------------------------
// The folder cache

std::shared_ptr<const files::Fd> FolderCache::find(std::string_view rel) {
  auto it = index_.find(rel);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void FolderCache::keep(std::string_view rel, std::shared_ptr<const files::Fd> dir) {
  if (auto it = index_.find(rel); it != index_.end()) {
    it->second->second = std::move(dir);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(std::string(rel), std::move(dir));
  index_.emplace(order_.front().first, order_.begin());
  if (order_.size() > kKept) {
    // Part files still writing there keep their own folder open.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

Result<std::shared_ptr<const files::Fd>> FolderCache::open(std::string_view rel, bool create) {
  std::lock_guard lock(mu_);
  if (auto dir = find(rel)) return dir;
  // The deepest folder on the way that is already open; rel[0, at) names it.
  std::size_t at = rel.size();
  std::shared_ptr<const files::Fd> dir;
  while (!dir && at > 0) {
    const auto slash = rel.rfind('/', at - 1);
    at = slash == std::string_view::npos ? 0 : slash;
    dir = find(rel.substr(0, at));
  }
  if (!dir) dir = root_dir_;
  if (!dir) {
    // The save folder itself is the user's choice and may be reached through
    // links. Once open it is never looked up by its path again: a folder
    // renamed meanwhile must not split the receive into two trees.
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      std::error_code ec;
      std::filesystem::create_directories(root_, ec);
      fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return files::os_error(errno);
    dir = std::make_shared<const files::Fd>(fd);
    root_dir_ = dir;
  }
  // Then each folder below it, never through a link, each opened from its
  // parent: however deep the path, only the cache's folders stay open.
  for (std::size_t from = at == 0 ? 0 : at + 1; from < rel.size();) {
    std::size_t end = rel.find('/', from);
    if (end == std::string_view::npos) end = rel.size();
    const std::string name(rel.substr(from, end - from));
    int next = ::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir->get(), name.c_str(), 0777) != 0 && errno != EEXIST) return part_fs::name_error(errno, false);
      next = ::openat(dir->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return part_fs::name_error(errno, true);
    dir = std::make_shared<const files::Fd>(next);
    keep(rel.substr(0, end), dir);
    from = end + 1;
  }
  return dir;
}

}  // namespace brimlock::recv
