/*
 * Fills buffers with libsodium random bytes, initialising libsodium once and aborting if that
 * fails. A ScopedRandomOverride sends this thread's calls to its own source while it lives, then
 * restores the previous one, so overrides nest.
 */
#include "brimlock/random.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace brimlock {

namespace {
thread_local ScopedRandomOverride::Source g_override;
}

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

void random_bytes(std::span<std::uint8_t> out) {
  if (g_override) {
    g_override(out);
    return;
  }
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

ScopedRandomOverride::ScopedRandomOverride(Source source) : previous_(std::move(g_override)) {
  g_override = std::move(source);
}

ScopedRandomOverride::~ScopedRandomOverride() { g_override = std::move(previous_); }

}  // namespace brimlock
