#pragma once
// Text helpers for paths and names that reach the page or a file as UTF-8.
#include <string>
#include <string_view>

namespace corvane::platform {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Removes Unicode white space from both ends.
std::string_view trim_ws(std::string_view text);
// A-Z lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace corvane::platform
