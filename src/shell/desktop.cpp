/*
 * Gives Desktop's default launch_portable, which calls corvane::launch_portable.
 */
#include "shell/desktop.hpp"

#include "install.hpp"

namespace corvane::shell {

brimlock::Status Desktop::launch_portable() { return corvane::launch_portable(); }

}  // namespace corvane::shell
