#pragma once
// The user's folders, read from the environment on every call (tests and the
// desktop may change them while the process runs; nothing is cached).
#include <filesystem>
#include <optional>

namespace corvane::platform {

// $HOME when absolute, else the account's home from the password database.
std::optional<std::filesystem::path> home_dir();
// Local application data: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> local_app_data();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> config_home();
// $XDG_CACHE_HOME when absolute, else ~/.cache.
std::optional<std::filesystem::path> cache_home();
// The user profile (the home folder).
std::optional<std::filesystem::path> profile_dir();
// XDG_DOWNLOAD_DIR of $XDG_CONFIG_HOME/user-dirs.dirs; none when not
// configured or set to the home folder itself (which means "disabled").
std::optional<std::filesystem::path> downloads_dir();
// XDG_DESKTOP_DIR the same way, but $HOME/Desktop when not configured (the
// XDG default, also without a user-dirs.dirs).
std::optional<std::filesystem::path> desktop_dir();
// Where launchers of the start menu live: local application data/"applications".
std::optional<std::filesystem::path> start_menu_dir();
// Per-user temporary files: $XDG_RUNTIME_DIR when absolute, else the cache home.
std::optional<std::filesystem::path> temp_dir();
// Stands in where no per-user folder can be found. It does not exist, so that
// every write below it fails with a clear error instead of landing in a folder
// that other users can write to.
std::filesystem::path public_fallback();

}  // namespace corvane::platform
