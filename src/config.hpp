#pragma once
// User settings: config.json in the app data folder.
#include <cstddef>
#include <filesystem>
#include <string>

#include "brimlock/error.hpp"
#include "brimlock/json.hpp"

namespace corvane {

struct AppConfig {
  std::string device_name;  // "deviceName"
  std::string save_dir;     // "saveDir"
  std::string language;     // "language"
  bool auto_start = false;  // "autoStart"

  bool operator==(const AppConfig&) const = default;
};

// The settings file is read only up to this size. Its four fields (a device
// name, a folder path of at most 4096 bytes, six times that with every byte
// escaped, a language tag and a flag) fit many times over; anything larger is
// not settings.
inline constexpr std::size_t kMaxConfigFileBytes = 1 << 20;

// Local application data/"Corvane" (not created here).
std::filesystem::path data_dir();
std::filesystem::path config_path();

AppConfig default_app_config();
// Defaults when the file is missing or cannot be read as settings; never fails.
// A passing read fault (EIO, EMFILE, ...) is given a second read first.
AppConfig load_config();

// What load_config gave, and whether its defaults stand in for a file that is
// there but could not be read: a passing fault the second read did not clear.
// Saving those defaults would replace the user's settings.
struct LoadedConfig {
  AppConfig config;
  int unread = 0;  // errno of that fault; 0 when the file was read, missing or no settings
};
LoadedConfig load_config_checked();
// Why a save was refused after such a read: names the file and the fault.
brimlock::Error unread_config_error(int errnum);
// Writes the file, then applies the start-at-login flag and the device name.
brimlock::Status save_config(const AppConfig& config);

// The payload of saveConfig: an object with the four keys, or an array of the
// four values in order.
brimlock::Result<AppConfig> app_config_from_json(const brimlock::json::Value& value);
// For replies: the four keys in sorted order (autoStart, deviceName, language, saveDir).
brimlock::json::Ordered app_config_to_json(const AppConfig& config);
// The settings file's text: keys in field order, two-space indent, no final newline.
std::string app_config_file_text(const AppConfig& config);

}  // namespace corvane
