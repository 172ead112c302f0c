#pragma once
// BLAKE3 of a large input on several threads. The input is cut into pieces
// of a power-of-two number of chunks; each piece is a complete subtree of the
// BLAKE3 tree, so the pieces hash independently and their chaining values
// merge into exactly the digest a single-threaded hasher gives.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "brimlock/error.hpp"

namespace brimlock::crypto {

using TreeDigest = std::array<std::uint8_t, 32>;

struct TreeHashOptions {
  unsigned threads = 0;                    // 0: one per logical processor
  std::size_t piece_bytes = 1u << 20;      // a power of two, at least one chunk (1 KiB)
};

// Inputs below this size are hashed on the calling thread alone.
inline constexpr std::uint64_t kTreeHashMinParallel = 8u << 20;

TreeDigest tree_hash(std::span<const std::uint8_t> data, TreeHashOptions opt = {});

// Hashes bytes [0, size) of `fd` with pread (the file offset is untouched).
// A file shorter than `size` is an error. `progress`, when given, counts the
// bytes read.
Result<TreeDigest> tree_hash_fd(int fd, std::uint64_t size, TreeHashOptions opt = {},
                                std::atomic<std::uint64_t>* progress = nullptr);

}  // namespace brimlock::crypto
