#pragma once
// Two small services around a receive: the free-space check made before the
// first byte is downloaded, and the preview of a single short received text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brimlock/recv.hpp"

namespace brimlock::space {

inline constexpr std::uint64_t kSpaceMargin = 1024ull * 1024 * 1024;  // on top of 1% of what is pending
inline constexpr std::uint64_t kPreviewMaxBytes = 32768;

struct Shortage {
  std::uint64_t required = 0;
  std::uint64_t available = 0;
  bool operator==(const Shortage&) const = default;
};

// Bytes free on the folder's volume for the calling user (statvfs: blocks
// available to unprivileged users); none when the query fails.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

// The rule itself: required = pending + 1% of pending + 1 GiB, saturating.
std::optional<Shortage> space_shortage(std::uint64_t available, std::uint64_t pending);

// None when there is room or the volume cannot be queried (the check is skipped).
std::optional<Shortage> check_free_space(const std::filesystem::path& save_dir, std::uint64_t pending);

// A character the preview refuses: C0 controls other than tab, LF and CR; DEL; C1 controls.
bool has_control_char(std::string_view text);

// The whole text of the one received file when it is a small, clean ".txt".
std::optional<std::string> read_text_preview(const recv::RecvOutcome& outcome);

}  // namespace brimlock::space
