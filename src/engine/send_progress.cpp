// Send progress reports.
#include "engine/engine_impl.hpp"

namespace corvane::engine {}  // namespace corvane::engine
