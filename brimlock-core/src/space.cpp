/*
 * Checks for free space before a transfer and previews a received text file. free_space asks
 * statvfs for the bytes available. space_shortage requires the pending size plus 1% plus
 * kSpaceMargin, with saturating sums. check_free_space skips the check when statvfs fails.
 * read_text_preview returns the text of a single small .txt file only if it is valid UTF-8, has no
 * control characters and is not blank.
 */
#include "brimlock/space.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "brimlock/utf8.hpp"
#include "brimlock/host.hpp"
#include "brimlock/log.hpp"

namespace brimlock::space {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamps at the maximum: (kMax - 5) + 10 gives kMax instead of wrapping.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Lowercases ASCII only: "NOTE.TXT" matches, while a name shorter than four characters never does.
bool ends_with_txt(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  for (auto& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".txt";
}

}  // namespace

std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t blocks = st.f_bavail;
  // f_frsize is the fragment size that f_bavail counts in; f_bsize stands in when it is zero.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // Saturates instead of overflowing; a unit of zero yields zero.
  if (unit != 0 && blocks > kMax / unit) return kMax;
  return blocks * unit;
}

std::optional<Shortage> space_shortage(std::uint64_t available, std::uint64_t pending) {
  // With pending 1,000,000 the margin is 10,000, so required is 1,010,000 + kSpaceMargin.
  const double product = static_cast<double>(pending) * 0.01;
  // 2^64 as a double; anything at or above it saturates.
  const std::uint64_t margin =
      product >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(product);
  const std::uint64_t required = sat_add(sat_add(pending, margin), kSpaceMargin);
  if (available < required) return Shortage{required, available};
  return std::nullopt;
}

std::optional<Shortage> check_free_space(const std::filesystem::path& save_dir, std::uint64_t pending) {
  auto available = free_space(save_dir);
  // When free space is unknown, no shortage is reported and the transfer goes ahead.
  if (!available) {
    log::debug("brimlock_core::space", "问不出可用空间, 跳过预检", {{"目录", save_dir.string()}});
    return std::nullopt;
  }
  return space_shortage(*available, pending);
}

// Tab, LF and CR are allowed, while DEL and C1 controls are rejected. C1 controls are detected as
// their UTF-8 form, so the text is expected to be UTF-8.
bool has_control_char(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') return true;
    if (b == 0x7f) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

std::optional<std::string> read_text_preview(const recv::RecvOutcome& outcome) {
  // Previews only when exactly one file arrived and none failed.
  if (outcome.files.size() != 1 || !outcome.failed.empty()) return std::nullopt;
  const auto& file = outcome.files.front();
  if (file.size < 1 || file.size > kPreviewMaxBytes) return std::nullopt;
  if (!ends_with_txt(file.name)) return std::nullopt;

  // O_NONBLOCK keeps an open of a FIFO from blocking; fstat then rejects anything that is not a
  // regular file.
  int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Read one byte past the limit: a file that grew since it was received is
  // not previewed rather than read whole.
  char buf[4096];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kPreviewMaxBytes) ok = false;
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  if (!utf8::valid(text)) return std::nullopt;
  if (has_control_char(text)) return std::nullopt;
  // Whitespace-only text is not previewed.
  if (utf8::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

}  // namespace brimlock::space
