#pragma once
// Strict lowercase hexadecimal: decoding accepts only 0-9 and a-f.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimlock::hex {

std::string encode(std::span<const std::uint8_t> bytes);
// The same appended to `out`, for writers that build one text piece by piece.
void append(std::string& out, std::span<const std::uint8_t> bytes);

// None for an odd length or any character outside 0-9a-f.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Decodes exactly N bytes (2N characters); anything else gives none.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  auto v = decode(text);
  if (!v) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = (*v)[i];
  return out;
}

}  // namespace brimlock::hex
