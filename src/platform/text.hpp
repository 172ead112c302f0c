#pragma once
// Text helpers for paths and names that reach the page or a file as UTF-8.
#include <string>
#include <string_view>

namespace corvane::platform {

// A-Z lowered; every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace corvane::platform
