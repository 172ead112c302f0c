#include "brimlock/crypto/tree_hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
// The compression and many-input primitives of the BLAKE3 sources the build
// compiles; the public API has no way to hash a subtree on its own.
#include "blake3_impl.h"
}

namespace brimlock::crypto {
namespace {

constexpr std::size_t kChunk = BLAKE3_CHUNK_LEN;
constexpr std::size_t kBlock = BLAKE3_BLOCK_LEN;
using Cv = std::array<std::uint8_t, BLAKE3_OUT_LEN>;

Cv cv_bytes(const std::uint32_t words[8]) {
  Cv out;
  for (int i = 0; i < 8; ++i)
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  return out;
}

// Any length from 1 to one chunk; never the root (the root is a parent here).
Cv chunk_cv(const std::uint8_t* p, std::size_t len, std::uint64_t counter) {
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  const std::size_t blocks = (len + kBlock - 1) / kBlock;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t block[kBlock] = {};
    const std::size_t n = std::min(kBlock, len - b * kBlock);
    std::memcpy(block, p + b * kBlock, n);
    const std::uint8_t flags = static_cast<std::uint8_t>((b == 0 ? CHUNK_START : 0) |
                                                         (b + 1 == blocks ? CHUNK_END : 0));
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(n), counter, flags);
  }
  return cv_bytes(cv);
}

// A parent node's input: the two children's chaining values as one block.
std::array<std::uint8_t, kBlock> parent_block(const Cv& left, const Cv& right) {
  std::array<std::uint8_t, kBlock> block;
  std::memcpy(block.data(), left.data(), 32);
  std::memcpy(block.data() + 32, right.data(), 32);
  return block;
}

Cv parent_cv(const Cv& left, const Cv& right) {
  const auto block = parent_block(left, right);
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block.data(), kBlock, 0, PARENT);
  return cv_bytes(cv);
}

// The root is the parent compressed with the root flag; the first 32 bytes
// of its output are the digest.
TreeDigest root_of(const Cv& left, const Cv& right) {
  const auto block = parent_block(left, right);
  std::uint8_t out[64];
  blake3_compress_xof(IV, block.data(), kBlock, 0, PARENT | ROOT, out);
  TreeDigest d;
  std::memcpy(d.data(), out, d.size());
  return d;
}

// A complete subtree of 2^k chunks: leaves with the SIMD many-input routine,
// then one level of parents at a time.
Cv full_subtree_cv(const std::uint8_t* p, std::size_t chunks, std::uint64_t counter) {
  std::vector<const std::uint8_t*> inputs(chunks);
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = p + i * kChunk;
  std::vector<std::uint8_t> a(chunks * 32), b(chunks / 2 * 32 + 32);
  blake3_hash_many(inputs.data(), chunks, kChunk / kBlock, IV, counter, true, 0, CHUNK_START,
                   CHUNK_END, a.data());
  for (std::size_t n = chunks; n > 1; n /= 2) {
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = a.data() + i * 64;
    blake3_hash_many(inputs.data(), n / 2, 1, IV, 0, false, PARENT, 0, 0, b.data());
    std::swap(a, b);
  }
  Cv cv;
  std::memcpy(cv.data(), a.data(), cv.size());
  return cv;
}

// Bytes in the left subtree of a node over `len` bytes (len > one chunk):
// the largest power-of-two number of whole chunks that leaves the right
// side non-empty.
std::uint64_t left_len(std::uint64_t len) {
  return std::bit_floor((len - 1) / kChunk) * kChunk;
}

// Any non-empty, non-root node starting at chunk `counter`.
Cv node_cv(const std::uint8_t* p, std::size_t len, std::uint64_t counter) {
  if (len <= kChunk) return chunk_cv(p, len, counter);
  if (len % kChunk == 0 && std::has_single_bit(len / kChunk))
    return full_subtree_cv(p, len / kChunk, counter);
  const std::size_t left = static_cast<std::size_t>(left_len(len));
  return parent_cv(node_cv(p, left, counter), node_cv(p + left, len - left, counter + left / kChunk));
}

// Merges piece chaining values over [off, off+len) the way BLAKE3 builds its
// tree; pieces are aligned subtrees, so every split falls between pieces.
Cv merge(const std::vector<Cv>& pieces, std::uint64_t piece, std::uint64_t off, std::uint64_t len) {
  if (len <= piece) return pieces[off / piece];
  const std::uint64_t left = left_len(len);
  return parent_cv(merge(pieces, piece, off, left), merge(pieces, piece, off + left, len - left));
}

TreeDigest merge_root(const std::vector<Cv>& pieces, std::uint64_t piece, std::uint64_t len) {
  const std::uint64_t left = left_len(len);
  return root_of(merge(pieces, piece, 0, left), merge(pieces, piece, left, len - left));
}

TreeDigest single(std::span<const std::uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  TreeDigest d;
  blake3_hasher_finalize(&h, d.data(), d.size());
  return d;
}

unsigned thread_count(const TreeHashOptions& opt, std::uint64_t pieces) {
  unsigned t = opt.threads ? opt.threads : std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::uint64_t>(t, pieces));
}

std::size_t piece_size(const TreeHashOptions& opt) {
  return std::has_single_bit(opt.piece_bytes) && opt.piece_bytes >= kChunk ? opt.piece_bytes
                                                                            : std::size_t{1} << 20;
}

// Runs `work(piece index, scratch)` for every piece on `threads` threads (the
// caller being one of them), each with its own scratch buffer; a worker stops
// taking pieces once `work` returns false.
template <class Work>
void for_each_piece(std::uint64_t pieces, unsigned threads, const Work& work) {
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stop{false};
  auto loop = [&] {
    std::unique_ptr<std::uint8_t[]> scratch;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= pieces) return;
      if (!work(i, scratch)) stop.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::jthread> helpers;
  helpers.reserve(threads > 0 ? threads - 1 : 0);
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(loop);
  loop();
}

}  // namespace

TreeDigest tree_hash(std::span<const std::uint8_t> data, TreeHashOptions opt) {
  const std::size_t piece = piece_size(opt);
  const std::uint64_t pieces = (data.size() + piece - 1) / piece;
  if (pieces < 2 || thread_count(opt, pieces) < 2) return single(data);
  std::vector<Cv> cvs(pieces);
  for_each_piece(pieces, thread_count(opt, pieces), [&](std::uint64_t i, auto&) {
    const std::size_t off = static_cast<std::size_t>(i * piece);
    cvs[i] = node_cv(data.data() + off, std::min(piece, data.size() - off), off / kChunk);
    return true;
  });
  return merge_root(cvs, piece, data.size());
}

Result<TreeDigest> tree_hash_fd(int fd, std::uint64_t size, TreeHashOptions opt,
                                std::atomic<std::uint64_t>* progress) {
  const std::size_t piece = piece_size(opt);
  const std::uint64_t pieces = std::max<std::uint64_t>(1, (size + piece - 1) / piece);
  const unsigned threads = pieces < 2 ? 1 : thread_count(opt, pieces);
  std::vector<Cv> cvs(pieces);
  std::optional<TreeDigest> whole;  // set when the input is a single piece
  std::mutex failed_mu;
  std::optional<Error> failed;

  for_each_piece(pieces, threads, [&](std::uint64_t i, std::unique_ptr<std::uint8_t[]>& buf) {
    const std::uint64_t off = i * piece;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - off));
    if (!buf) buf.reset(new std::uint8_t[std::max<std::size_t>(1, std::min<std::uint64_t>(piece, size))]);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd, buf.get() + got, want - got, static_cast<off_t>(off + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::lock_guard lk(failed_mu);
        if (!failed)
          failed = n < 0 ? Error(std::generic_category().message(errno)) : Error("文件比预期的短");
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    if (progress) progress->fetch_add(want, std::memory_order_relaxed);
    if (pieces == 1)
      whole = single({buf.get(), want});
    else
      cvs[i] = node_cv(buf.get(), want, off / kChunk);
    return true;
  });
  if (failed) return std::move(*failed);
  if (whole) return *whole;
  return merge_root(cvs, piece, size);
}

}  // namespace brimlock::crypto
