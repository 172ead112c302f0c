#pragma once
#include <cstdint>
#include <span>

namespace corvane {

// The program's PNG icon (ui/icon.png), embedded at build time; empty when
// the build had none.
std::span<const std::uint8_t> app_icon_png();

}  // namespace corvane
