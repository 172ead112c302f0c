#pragma once
// Whole-file reads and writes that never leave a half-written target.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "brimlock/error.hpp"

namespace corvane::platform {

// An error holding only the system's text for errno.
brimlock::Error os_error(int errnum);
brimlock::Error os_error(const std::error_code& ec);

// The file's bytes; ENOENT and friends as the system's text.
brimlock::Result<std::string> read_file(const std::filesystem::path& path);

// A small file of the program's own (settings, history), read so that
// nothing put in its place can hang or flood the reader: only a regular file
// (a link to one is followed) of at most `limit` bytes is read. A FIFO is
// never waited on and a device, socket or folder is never opened for reading.
struct SmallFile {
  enum class Found {
    file,     // read: `bytes` holds it
    missing,  // nothing there
    refused,  // something there that is not a regular file, or is larger than the limit
    denied,   // there, but this user may not read it (EACCES, EPERM)
    failed,   // not read for a passing reason (EIO, EMFILE, ENOMEM, ...): another try may work
  };
  Found found = Found::failed;
  std::string bytes;
  int error = 0;  // errno, when denied or failed
};
SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit);
// The same, read once more after a passing fault: whether a file is kept
// aside or replaced must not rest on one EIO.
SmallFile read_small_file_retried(const std::filesystem::path& path, std::size_t limit);

// Writes a temporary sibling, flushes it and renames it over `path`, so a
// reader sees the old or the new content, never a mix.
brimlock::Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode = 0644);

// Copies `from` to `to` the same way (the copy is executable when `from` is).
brimlock::Status copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a program like copy_file_atomic, without its debug information: an
// ELF file goes through `objcopy --strip-debug`. Where objcopy is missing,
// fails or gives no ELF file, the copy is byte for byte.
brimlock::Status copy_program_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames a file that could not be read as what it should hold to
// "<name>.broken-<milliseconds>" beside it, so the next write does not destroy
// it. Any kind of entry is moved as it is (a folder with its content, a FIFO,
// a link but not what it points to); nothing is opened. The move is one
// rename that never replaces, so a file another instance writes at `path`
// meanwhile stays; where the file system cannot do that, a link and an
// unlink. Returns the new path.
brimlock::Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// mkdir -p, new folders with mode 0700; the system's text on failure.
brimlock::Status create_dirs(const std::filesystem::path& dir);

// For tests: the points where read_small_file and keep_aside call the hook
// set with set_file_test_hook, on the calling thread. Unset, nothing is
// called.
enum class FilePoint {
  small_read,  // a small file is open and its bytes are read next: an answer
               // other than 0 fails that read with that errno
  kept_aside,  // the entry at `path` has its new name: another instance may
               // write a fresh file at `path` from here on
};
using FileTestHook = int (*)(FilePoint point, const std::filesystem::path& path);
void set_file_test_hook(FileTestHook hook);

}  // namespace corvane::platform
