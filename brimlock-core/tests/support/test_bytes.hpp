#pragma once
// Small byte helpers for tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/hex.hpp"

namespace brimlock::testkit {

inline std::vector<std::uint8_t> unhex(std::string_view s) {
  auto v = hex::decode(s);
  if (!v) throw std::invalid_argument("bad hex in test: " + std::string(s));
  return *v;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view s) {
  auto v = hex::decode_exact<N>(s);
  if (!v) throw std::invalid_argument("bad hex in test: " + std::string(s));
  return *v;
}

inline std::string tohex(std::span<const std::uint8_t> b) { return hex::encode(b); }

// 0, 1, 2, ... (mod 251), a pattern that does not repeat at power-of-two strides.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t salt = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i + salt) % 251);
  return v;
}

// n bytes from a seeded generator: file contents that differ per seed and
// never compress.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = g();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A random source for ScopedRandomOverride that serves the given draws in
// order; a draw of another size, or one too many, fails the test.
inline std::function<void(std::span<std::uint8_t>)> scripted_random(std::vector<std::vector<std::uint8_t>> draws) {
  auto queue = std::make_shared<std::deque<std::vector<std::uint8_t>>>(draws.begin(), draws.end());
  return [queue](std::span<std::uint8_t> out) {
    if (queue->empty()) {
      ADD_FAILURE() << "unexpected random draw of " << out.size() << " bytes";
      return;
    }
    auto next = std::move(queue->front());
    queue->pop_front();
    EXPECT_EQ(next.size(), out.size()) << "random draw of unexpected size";
    std::copy_n(next.begin(), std::min(next.size(), out.size()), out.begin());
  };
}

}  // namespace brimlock::testkit
