/*
 * Holds N secret bytes in a fixed array that copies duplicate and that the destructor zeroes with
 * sodium_memzero, a wipe the compiler may not drop. equal_ct compares two spans without stopping
 * at the first differing byte.
 */
#pragma once
// Fixed-size secret bytes that are wiped when they go away.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>

namespace brimlock {

template <std::size_t N>
class Secret {
 public:
  Secret() { bytes_.fill(0); }
  explicit Secret(const std::array<std::uint8_t, N>& b) : bytes_(b) {}
  // With no move members declared, a move also copies; the source still wipes its own bytes when
  // it is destroyed.
  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret& operator=(const Secret& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Secret() { wipe(); }

  void wipe() { sodium_memzero(bytes_.data(), N); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::array<std::uint8_t, N>& array() { return bytes_; }
  const std::array<std::uint8_t, N>& array() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return {bytes_.data(), N}; }
  std::span<std::uint8_t> span() { return {bytes_.data(), N}; }
  std::span<const std::uint8_t> span() const { return {bytes_.data(), N}; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// Constant-time equality over all bytes (no early exit).
inline bool equal_ct(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the contents are compared in constant time; a length mismatch returns at once.
  if (a.size() != b.size()) return false;
  // Two empty spans are equal without calling sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace brimlock
