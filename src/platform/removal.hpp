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

// The user's own folders, which the program never removes even when empty:
// the home folder, the XDG base folders, the desktop, Downloads and the
// runtime folder (compared after resolving links and "..").
bool users_own_folder(const std::filesystem::path& dir);

// Removes each of `dirs` that is an empty folder, in order, with rmdir: one
// that holds anything stays, and so does a link. The user's own folders are
// left out.
void remove_empty_folders(const std::vector<std::filesystem::path>& dirs);

// Starts a detached /bin/sh that waits `delay_secs`, then deletes `file`,
// removes each folder of `folders` recursively, then each of `empty_after`
// that is then an empty folder (rmdir). The paths travel as positional
// arguments, never inside the script's text. Every path of the first two is
// checked with removal_allowed against `folders` first (the file must lie
// inside one of them); refused paths are left out, and so are the user's own
// folders from `empty_after`. Fails only when nothing was left to remove or
// the shell could not be started.
brimlock::Status schedule_removal_after_exit(const std::filesystem::path& file,
                                             const std::vector<std::filesystem::path>& folders,
                                             unsigned delay_secs,
                                             const std::vector<std::filesystem::path>& empty_after = {});

}  // namespace corvane::platform
