#pragma once
// The page's calls. So far: the send-queue entries built from paths on disk.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/json.hpp"

namespace corvane {

struct SendEntry {
  std::string id;  // the same as path
  std::string path;
  std::string name;
  bool is_dir = false;
  std::uint64_t file_count = 0;
  std::uint64_t size = 0;
  std::string kind;  // "folder", "image", "text" or "file"

  bool operator==(const SendEntry&) const = default;
};

// "image", "text" or "file" from the name's extension.
std::string kind_for_name(std::string_view name);

// One entry per path that can be read, in order; a folder without any file
// in it, a broken link or a missing path gives none. Never fails.
std::vector<SendEntry> build_entries(const std::vector<std::filesystem::path>& paths);

// Keys in field order (id, path, name, isDir, fileCount, size, kind).
brimlock::json::Ordered send_entry_to_json(const SendEntry& entry);

}  // namespace corvane
