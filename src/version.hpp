#pragma once
#include <string_view>

namespace corvane {

// The program's version, shown to the page and written to the uninstall entry.
inline constexpr std::string_view kVersion = "0.2.7";

}  // namespace corvane
