#pragma once
// Small file primitives shared by the core and the app: an owned descriptor,
// whole writes, and file times in nanoseconds since 1970.
#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "brimlock/error.hpp"

namespace brimlock::files {

// Owns one file descriptor; closes it when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for an errno value.
Error os_error(int err);

// Every byte written (at the file position, or from `offset` on), retrying
// interrupted and short writes. The error is the system's text.
Status write_all(int fd, std::span<const std::uint8_t> data);
Status write_all(int fd, std::string_view data);
Status write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// Nanoseconds since 1970 of a stat time: before 1970 gives 0, beyond the
// 64-bit range the largest value.
std::uint64_t unix_nanos(std::int64_t seconds, std::int64_t nanoseconds);
// The file's modification time the same way.
std::uint64_t mtime_nanos(const struct stat& st);

}  // namespace brimlock::files
