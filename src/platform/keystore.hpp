#pragma once
// A small per-user key store in the manner of the registry's current-user
// hive: keys named by backslash paths, each holding named text or 32-bit
// number values in the order they were first written. One JSON file in the
// config home, replaced whole through a temporary file on every change, and
// removed once no key is left.
// Key and value names compare ignoring ASCII letter case, as the registry does.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimlock/error.hpp"

namespace corvane::platform::keystore {

struct KeyValue {
  std::string name;
  std::variant<std::string, std::uint32_t> data;  // text (REG_SZ) or number (REG_DWORD)
};

// $XDG_CONFIG_HOME/corvane-registry.json; none without a config home.
std::optional<std::filesystem::path> store_path();

// The key's values in order; none when the store or the key cannot be read.
std::optional<std::vector<KeyValue>> read_key(std::string_view key);
// A text value; none when missing, unreadable or not text.
std::optional<std::string> read_string(std::string_view key, std::string_view name);

// Opens a key for writing, creating it (and the store) when missing.
brimlock::Status create_key(std::string_view key);
brimlock::Status set_string(std::string_view key, std::string_view name, std::string_view text);
brimlock::Status set_dword(std::string_view key, std::string_view name, std::uint32_t value);
brimlock::Status delete_value(std::string_view key, std::string_view name);
// Deletes the key and every key below it.
brimlock::Status delete_key_tree(std::string_view key);

}  // namespace corvane::platform::keystore
