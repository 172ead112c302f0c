/*
 * Wraps descriptor handling for the rest of the library. Fd::reset closes the descriptor it held
 * before taking a new one. The write helpers loop until the whole buffer is written or a real
 * error occurs. The time helpers turn a stat second-and-nanosecond pair into one unsigned
 * nanosecond count.
 */
#include "brimlock/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace brimlock::files {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error os_error(int err) { return Error(std::generic_category().message(err)); }

// Each pass writes at offset + done, so after a short pwrite the next pass starts right after the
// bytes already written, and the file position never moves. EINTR retries, and a zero-byte write
// ends with an error instead of looping forever.
Status write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error("写入了 0 字节");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Same loop as write_all_at, but it goes through the descriptor's current position and advances
// it.
Status write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return Error("写入了 0 字节");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_all(int fd, std::string_view data) {
  return write_all(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::uint64_t unix_nanos(std::int64_t seconds, std::int64_t nanoseconds) {
  // Normalise so that 0 <= nanoseconds < 1e9.
  seconds += nanoseconds / 1'000'000'000;
  nanoseconds %= 1'000'000'000;
  if (nanoseconds < 0) {
    nanoseconds += 1'000'000'000;
    seconds -= 1;
  }
  if (seconds < 0) return 0;
  // The 128-bit product cannot wrap. Results past the 64-bit range saturate to the maximum, and
  // times before the epoch give 0. Example: (5 s, -1 ns) normalises to (4 s, 999999999 ns) and
  // yields 4999999999.
  unsigned __int128 v = static_cast<unsigned __int128>(seconds) * 1'000'000'000u +
                        static_cast<unsigned __int128>(nanoseconds);
  if (v > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t mtime_nanos(const struct stat& st) {
  return unix_nanos(static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec));
}

}  // namespace brimlock::files
