#pragma once
// Start at login: the XDG autostart entry $XDG_CONFIG_HOME/autostart/Corvane.desktop
// plays the part of the "Corvane" value under the current user's Run key.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brimlock/error.hpp"

namespace corvane::platform::autostart {

std::optional<std::filesystem::path> entry_path();
// Makes sure the autostart folder exists (opening the Run key for writing).
brimlock::Status open_run_key();
// The entry starting `exe` with `args`.
brimlock::Status write_run_value(const std::filesystem::path& exe, const std::vector<std::string>& args = {});
// Removes the entry; a missing one is an error the callers may ignore.
brimlock::Status delete_run_value();
// The entry's Exec text; none when there is no usable entry.
std::optional<std::string> read_run_value();

}  // namespace corvane::platform::autostart
