#pragma once
// Recursive removal with a guard, and the removal of the program's own files
// after the process has ended.
#include <filesystem>
#include <vector>

#include "brimlock/error.hpp"

namespace corvane::platform {

// Whether `target` may be removed recursively: it must not be empty, "/",
// the home folder or a folder above it, and must be one of `roots` or lie
// inside one of them (compared after resolving links and "..").
bool removal_allowed(const std::filesystem::path& target,
                     const std::vector<std::filesystem::path>& roots);

// Removes `target` with everything in it when removal_allowed; a refused
// target fails with EPERM and nothing is touched.
brimlock::Status remove_tree_guarded(const std::filesystem::path& target,
                                     const std::vector<std::filesystem::path>& roots);

// Starts a detached /bin/sh that waits `delay_secs`, then deletes `file` and
// removes each folder of `folders` recursively. The paths travel as
// positional arguments, never inside the script's text. Every path is checked
// with removal_allowed against `folders` first (the file must lie inside one
// of them); refused paths are left out. Fails only when nothing was left to
// remove or the shell could not be started.
brimlock::Status schedule_removal_after_exit(const std::filesystem::path& file,
                                             const std::vector<std::filesystem::path>& folders,
                                             unsigned delay_secs);

}  // namespace corvane::platform
