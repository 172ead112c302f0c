#pragma once
// The system's cryptographic random source (libsodium), with a per-thread
// override so tests can replay a protocol run with fixed randomness.
#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace brimlock {

// Calls sodium_init once; safe from any thread. Aborts if libsodium cannot start.
void ensure_sodium();

void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> a{};
  random_bytes(a);
  return a;
}

// Test hook: while alive, random_bytes on this thread is served by `source`.
class ScopedRandomOverride {
 public:
  using Source = std::function<void(std::span<std::uint8_t>)>;
  explicit ScopedRandomOverride(Source source);
  ~ScopedRandomOverride();
  ScopedRandomOverride(const ScopedRandomOverride&) = delete;
  ScopedRandomOverride& operator=(const ScopedRandomOverride&) = delete;

 private:
  Source previous_;
};

}  // namespace brimlock
