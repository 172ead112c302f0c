/*
 * Turns typed text into a file the send queue can carry: stage_text_in makes the folder private,
 * takes a name from staged_text_name, claims a free file with create_exclusive, fills it with
 * write_all and returns a one-file entry whose id and path are the file's path.
 */
#include "engine/staged_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brimlock/utf8.hpp"
#include "config.hpp"
#include "platform/files.hpp"

namespace corvane::engine {

namespace fs = std::filesystem;
using brimlock::Error;
using brimlock::Result;

namespace {

constexpr int kMaxNameTries = 1000;

// Tries base.txt, then base-2.txt up to base-1000.txt; O_EXCL makes the test and the creation one
// step, and O_NOFOLLOW refuses a link at the name. Any error but EEXIST ends the search, and name
// keeps the last name tried.
Result<int> create_exclusive(const fs::path& dir, const std::string& base, std::string& name) {
  for (int i = 1; i <= kMaxNameTries; ++i) {
    name = i == 1 ? base + ".txt" : base + "-" + std::to_string(i) + ".txt";
    const fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return platform::os_error(errno);
  }
  return platform::os_error(EEXIST);
}

// A write may take fewer bytes than asked, so the loop resumes at off; EINTR just retries.
brimlock::Status write_all(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::os_error(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::string staged_text_name(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // For example, 1700000123456 ms gives 123456 and so "text_123456.txt".
  const std::uint64_t v = ms > 0 ? static_cast<std::uint64_t>(ms) % 1'000'000'000u : 0;
  return "text_" + std::to_string(v) + ".txt";
}

Result<SendEntry> stage_text_in(const fs::path& dir, const std::string& text,
                                std::chrono::system_clock::time_point now) {
  if (brimlock::utf8::trim_white_space(text).empty()) return Error("文本内容为空");
  if (auto st = platform::create_dirs(dir); !st.ok()) return std::move(st).error();
  // The folder holds what the user typed: keep it to the user alone.
  if (::chmod(dir.c_str(), 0700) != 0) return platform::os_error(errno);

  std::string base = staged_text_name(now);
  // The suffix goes before the extension, so it is cut here.
  base.resize(base.size() - 4);  // without ".txt"
  std::string name;
  auto fd = create_exclusive(dir, base, name);
  if (!fd.ok()) return std::move(fd).error().context("写入暂存文本失败");
  auto st = write_all(*fd, text);
  // The descriptor is closed on both paths; a close error counts only when the write succeeded, so
  // the first error is the one reported.
  if (::close(*fd) != 0 && st.ok()) st = platform::os_error(errno);
  if (!st.ok()) return std::move(st).error().context("写入暂存文本失败");

  const std::string path = (dir / name).string();
  SendEntry e;
  e.id = path;
  e.path = path;
  e.name = name;
  e.is_dir = false;
  e.file_count = 1;
  // Bytes of the text, not characters.
  e.size = text.size();
  e.kind = "text";
  return e;
}

Result<SendEntry> stage_text(const std::string& text) {
  return stage_text_in(data_dir() / "staged", text, std::chrono::system_clock::now());
}

}  // namespace corvane::engine
