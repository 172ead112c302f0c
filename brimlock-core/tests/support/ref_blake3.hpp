/*
 * Computes BLAKE3 key derivation and keyed hashes directly through the C library, and concatenates
 * byte spans, so tests can check the core's transcript hashing against values built independently.
 */
#pragma once
// BLAKE3 straight from the C library with labels given as text: the
// independent side of transcript tests.
#include <blake3.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace brimlock::testkit {

inline std::vector<std::uint8_t> ref_derive(std::string_view label, std::span<const std::uint8_t> material,
                                            std::size_t out_len = 32) {
  blake3_hasher h;
  // The label's bytes, with no terminator, are the derivation context; out_len may be any length,
  // because BLAKE3 output is extendable.
  blake3_hasher_init_derive_key_raw(&h, label.data(), label.size());
  blake3_hasher_update(&h, material.data(), material.size());
  std::vector<std::uint8_t> out(out_len);
  blake3_hasher_finalize(&h, out.data(), out_len);
  return out;
}

inline std::vector<std::uint8_t> ref_mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg) {
  blake3_hasher h;
  // Keyed mode reads exactly 32 bytes from key.data(), so key must hold at least 32 bytes.
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, msg.data(), msg.size());
  std::vector<std::uint8_t> out(32);
  blake3_hasher_finalize(&h, out.data(), 32);
  return out;
}

inline std::vector<std::uint8_t> cat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace brimlock::testkit
