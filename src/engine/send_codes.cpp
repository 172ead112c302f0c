// Send codes.
#include "engine/engine_impl.hpp"

namespace corvane::engine {}  // namespace corvane::engine
