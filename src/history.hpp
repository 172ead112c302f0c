#pragma once
// Transfer history: history.json in the app data folder, newest first, at most 100.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brimlock/json.hpp"

namespace corvane {

inline constexpr std::size_t kMaxHistory = 100;
// The history file is read only up to this size: 100 records, each some 250
// bytes of fields around a summary (a file name, at most a path of 4096
// bytes) and a folder path (the same), stay under 5 MiB even with every byte
// of both escaped. Anything larger is not a history.
inline constexpr std::size_t kMaxHistoryFileBytes = 16 << 20;

struct HistoryRecord {
  std::uint64_t id = 0;            // equal to timestamp_ms
  std::string direction;           // "send" or "receive"
  std::uint64_t timestamp_ms = 0;  // milliseconds since 1970
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::string summary;
  std::optional<std::string> save_dir;
  std::string status;  // "done" or "partial"

  bool operator==(const HistoryRecord&) const = default;
};

std::filesystem::path history_path();
// The records in file order; empty when the file is missing or not a valid history.
std::vector<HistoryRecord> load_history();
// Adds a record at the front, keeps the newest 100 and rewrites the file.
// Appends (and clear_history) are serialised within the process, so records
// finishing together are all kept. Returns the new list even when writing failed.
std::vector<HistoryRecord> append_history(const std::string& direction, std::uint64_t file_count,
                                          std::uint64_t total_bytes, const std::string& summary,
                                          const std::optional<std::string>& save_dir,
                                          const std::string& status);
// Deletes the history file; failures (a missing file too) are ignored.
void clear_history();

// For replies: each record's keys in byte order of their names.
brimlock::json::Ordered history_to_json(const std::vector<HistoryRecord>& records);
// The history file's text: keys in field order, two-space indent, no final newline.
std::string history_file_text(const std::vector<HistoryRecord>& records);

}  // namespace corvane
