// Staged text.
#include "engine/engine.hpp"

namespace corvane::engine {

brimlock::Result<SendEntry> stage_text(const std::string&) { return brimlock::Error("not available"); }

}  // namespace corvane::engine
