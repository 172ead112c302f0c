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
// it. Returns the new path.
brimlock::Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// mkdir -p, new folders with mode 0700; the system's text on failure.
brimlock::Status create_dirs(const std::filesystem::path& dir);

}  // namespace corvane::platform
