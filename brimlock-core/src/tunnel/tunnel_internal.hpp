#pragma once
// What the tunnel's sources share: the log target and the operating system's
// text for an error. Only the sources beside this header include it; the
// engine and the tests use brimlock/tunnel.hpp.
#include <string_view>

#include "brimlock/error.hpp"
#include "brimlock/tunnel.hpp"

namespace brimlock::tunnel {

inline constexpr std::string_view kTarget = "brimlock_core::tunnel";

// The operating system's text for an errno.
Error os_error(int err);

}  // namespace brimlock::tunnel
