#pragma once
// Process-wide host settings that the application hands to the core, the
// core's own data folder, and a plain DNS host name check.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brimlock/error.hpp"

namespace brimlock::host {

// Stores the trimmed name; a blank name clears it.
void set_device_name(std::string name);
// The name the application set, if any.
std::optional<std::string> device_name_override();
// The name this device goes by towards peers: the override, else
// BRIMLOCK_NAME (valid UTF-8, not blank), else the host name (lossy UTF-8).
std::string device_name();

// BRIMLOCK_DATA_DIR when set (valid UTF-8, taken as is); otherwise
// "brimlock" under the user's data home ($XDG_DATA_HOME when absolute, else
// ~/.local/share). Not created here.
Result<std::filesystem::path> core_data_dir();

// 1..253 bytes of a-z, 0-9, '-' and '.', every dot-separated label 1..63 bytes.
bool is_dns_name(std::string_view text);

}  // namespace brimlock::host
