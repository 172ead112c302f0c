// Seal/open throughput per core for 64 KiB chunks and BLAKE3 throughput, each
// next to the raw library call on the same buffer; one CPace run and one
// session handshake next to their scalar multiplications.
//
// Usage: crypto_bench [seconds per measurement, default 1]
#include <blake3.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/wire.hpp"
#include "brimlock/pake.hpp"
#include "brimlock/random.hpp"

using namespace brimlock;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds each measurement runs for; main sets it from argv[1].
double g_seconds = 1.0;

// Runs `op` repeatedly for about g_seconds; returns seconds per call.
double time_per_call(const std::function<void()>& op) {
  // The three warm-up calls are counted in neither n nor elapsed, so first-call costs such as cold
  // caches stay out of the figure.
  for (int i = 0; i < 3; ++i) op();  // warm up
  std::size_t n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  std::size_t batch = 1;
  // Batches double (1, 2, 4, ...) and the clock is read only after a whole batch, so a run can
  // overshoot g_seconds by its last batch. With g_seconds 1 and a 1 ms op, batches 1 through 512
  // give n = 1023 calls in about 1.023 s, and the result is elapsed / n.
  while (elapsed < g_seconds) {
    for (std::size_t i = 0; i < batch; ++i) op();
    n += batch;
    batch *= 2;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return elapsed / static_cast<double>(n);
}

// Converts seconds per call on `bytes` bytes into MiB/s: 65,536 bytes at 20 µs per call give
// 0.0625 MiB / 20e-6 s = 3125 MiB/s.
double mib_per_s(std::size_t bytes, double per_call) { return bytes / per_call / (1024.0 * 1024.0); }

// Timed lambdas store one output byte here. Because the store is volatile it cannot be dropped, so
// the work that feeds it is not optimised away.
volatile std::uint8_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_seconds = std::atof(argv[1]);
  // Called before the libsodium calls further down.
  ensure_sodium();
  constexpr std::size_t kChunk = wire::kChunkSize;

  crypto::SessionKeys sk;
  random_bytes(sk.key.span());
  random_bytes(sk.share_id);
  random_bytes(sk.session_id);
  // One cipher serves seal_chunk and open_chunk. Its key is also handed to the raw EVP and
  // libsodium runs, so every AEAD figure uses the same key.
  crypto::ChunkCipher cipher = crypto::file_cipher(sk, 3, 1 << 30, 12345);

  std::vector<std::uint8_t> buf(kChunk);
  // Room for the chunk plus its tag, so any growth of buf inside the timed seal stays within the
  // allocation made here.
  buf.reserve(kChunk + crypto::kTagSize);
  random_bytes(buf);

  // --- ours ---------------------------------------------------------------
  double seal_ours = time_per_call([&] {
    // Each seal starts from a kChunk-byte buffer, whatever length the previous call left behind,
    // so every call seals the same amount.
    buf.resize(kChunk);
    crypto::seal_chunk(cipher, 7, false, buf);
  });
  std::vector<std::uint8_t> sealed(kChunk);
  random_bytes(sealed);
  // sealed is prepared once, outside the timing; the open loop only decrypts copies of it.
  crypto::seal_chunk(cipher, 7, false, sealed);
  std::vector<std::uint8_t> work;
  work.reserve(kChunk + crypto::kTagSize);
  double open_ours = time_per_call([&] {
    // open_chunk works on work in place, so each call first restores the sealed bytes. This copy
    // is inside the timing, which is why the copy alone is timed separately below.
    work.assign(sealed.begin(), sealed.end());
    // Aborting on a failed open makes sure the timed path is a successful authentication and not
    // an early rejection.
    if (!crypto::open_chunk(cipher, 7, false, work).ok()) std::abort();
  });
  double copy_only = time_per_call([&] { work.assign(sealed.begin(), sealed.end()); g_sink = work[5]; });

  // --- raw EVP on the same buffer, one prepared context --------------------
  EVP_CIPHER* evp = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  // The context is created and bound to the cipher once, here. Each raw call below only resets key
  // and nonce, which keeps lookup and setup costs out of the raw figures.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, evp, nullptr, nullptr, 1, nullptr);
  std::uint8_t nonce[12] = {0, 0, 0, 0, 7}, ad[45] = {1, 2, 3}, tag[16];
  auto raw = [&](int enc, std::uint8_t* data, bool set_tag) {
    int outl = 0;
    // Given a null cipher, the prepared context keeps ChaCha20-Poly1305 and only takes the key and
    // nonce; enc chooses encrypt (1) or decrypt (0).
    EVP_CipherInit_ex2(ctx, nullptr, cipher.key.data(), nonce, enc, nullptr);
    // An update with a null output buffer feeds the additional data; only then is the chunk
    // processed in place.
    EVP_CipherUpdate(ctx, nullptr, &outl, ad, sizeof ad);
    EVP_CipherUpdate(ctx, data, &outl, data, kChunk);
    // For decryption the expected tag must be set before EVP_CipherFinal_ex, which then returns 1
    // only if the tag matches. For encryption the tag is read after final.
    if (set_tag) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    int ok = EVP_CipherFinal_ex(ctx, nullptr, &outl);
    if (enc) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    return ok;
  };
  // Seals buf in place over and over. The content keeps changing, which does not affect timing,
  // and each call leaves its tag in tag.
  double seal_raw = time_per_call([&] { raw(1, buf.data(), false); });
  std::vector<std::uint8_t> raw_plain(kChunk), raw_sealed(kChunk);
  random_bytes(raw_plain);
  raw_sealed = raw_plain;
  // This single seal must come after the seal_raw timing, because every raw seal overwrites tag.
  // open_raw then checks raw_sealed against the tag left here.
  raw(1, raw_sealed.data(), false);
  double open_raw = time_per_call([&] {
    std::memcpy(work.data(), raw_sealed.data(), kChunk);
    if (raw(0, work.data(), true) != 1) std::abort();
  });
  // libsodium's AEAD for scale.
  std::vector<std::uint8_t> sodium_buf(kChunk);
  // Uses the same key, nonce, additional data and length as the raw calls, encrypting sodium_buf
  // in place with a detached tag.
  double seal_sodium = time_per_call([&] {
    unsigned long long maclen;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sodium_buf.data(), tag, &maclen, sodium_buf.data(), kChunk,
                                                       ad, sizeof ad, nullptr, nonce, cipher.key.data());
  });

  std::printf("ChaCha20-Poly1305, 64 KiB chunks, one core\n");
  std::printf("  seal_chunk            %8.0f MiB/s\n", mib_per_s(kChunk, seal_ours));
  // The ratio divides raw seconds by ours, which equals our MiB/s over raw MiB/s. For example, 25
  // µs ours and 20 µs raw give 0.800: ours reaches 80% of the raw speed.
  std::printf("  raw EVP seal          %8.0f MiB/s   ratio ours/raw %.3f\n", mib_per_s(kChunk, seal_raw),
              seal_raw / seal_ours);
  std::printf("  open_chunk (+copy in) %8.0f MiB/s\n", mib_per_s(kChunk, open_ours));
  std::printf("  raw EVP open (+copy)  %8.0f MiB/s   ratio ours/raw %.3f\n", mib_per_s(kChunk, open_raw),
              open_raw / open_ours);
  std::printf("  (64 KiB copy alone    %8.0f MiB/s)\n", mib_per_s(kChunk, copy_only));
  std::printf("  libsodium seal        %8.0f MiB/s\n", mib_per_s(kChunk, seal_sodium));

  // --- BLAKE3 -------------------------------------------------------------
  std::vector<std::uint8_t> big(1 << 20);
  random_bytes(big);
  Secret<32> mac_key;
  random_bytes(mac_key.span());
  // Hashes the whole 1 MiB buffer. The raw version below builds a fresh keyed hasher on each call,
  // so both figures include setup.
  double b3_ours = time_per_call([&] { g_sink = crypto::keyed_mac(mac_key, {big})[0]; });
  double b3_raw = time_per_call([&] {
    blake3_hasher h;
    blake3_hasher_init_keyed(&h, mac_key.data());
    blake3_hasher_update(&h, big.data(), big.size());
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, 32);
    g_sink = out[0];
  });
  // Same key, but only the first kChunk bytes, which shows the per-call overhead on a chunk-sized
  // input.
  double b3_chunk_ours = time_per_call([&] { g_sink = crypto::keyed_mac(mac_key, {std::span(big).first(kChunk)})[0]; });
  double b3_chunk_raw = time_per_call([&] {
    blake3_hasher h;
    blake3_hasher_init_keyed(&h, mac_key.data());
    blake3_hasher_update(&h, big.data(), kChunk);
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, 32);
    g_sink = out[0];
  });
  // Timed per call and printed in microseconds, since a 32-byte input gives no useful throughput.
  double derive_small = time_per_call([&] { g_sink = crypto::derive_key(crypto::Label::FileKey, {sk.key})[0]; });
  std::printf("BLAKE3 keyed, one core\n");
  std::printf("  keyed_mac 1 MiB       %8.0f MiB/s\n", mib_per_s(big.size(), b3_ours));
  std::printf("  raw 1 MiB             %8.0f MiB/s   ratio ours/raw %.3f\n", mib_per_s(big.size(), b3_raw),
              b3_raw / b3_ours);
  std::printf("  keyed_mac 64 KiB      %8.0f MiB/s\n", mib_per_s(kChunk, b3_chunk_ours));
  std::printf("  raw 64 KiB            %8.0f MiB/s   ratio ours/raw %.3f\n", mib_per_s(kChunk, b3_chunk_raw),
              b3_chunk_raw / b3_chunk_ours);
  std::printf("  derive_key (32 B in)  %8.2f us\n", derive_small * 1e6);

  // --- CPace --------------------------------------------------------------
  crypto::Id16 pair_id{}, share_id{}, receiver{};
  random_bytes(pair_id);
  random_bytes(share_id);
  // One whole exchange, with both sides in this thread. s and c are dereferenced directly. Any
  // verdict other than RightCode, or a client finish that is not ok, aborts, so only successful
  // runs are timed.
  double cpace = time_per_call([&] {
    auto [client, start] = pake::cpace_client_start(pair_id, "1234");
    auto s = pake::cpace_server_start(pair_id, "1234", start, receiver, "bench");
    auto c = pake::cpace_client_confirm(std::move(client), s->second);
    if (pake::cpace_server_check(s->first, c->second) != pake::Verdict::RightCode) std::abort();
    auto fin = pake::cpace_server_finish(std::move(s->first), share_id);
    if (!pake::cpace_client_finish(std::move(c->first), fin.second).ok()) std::abort();
  });
  // Reference costs: p is a valid point made by hashing wide, and scalar is wide reduced mod the
  // group order. The printed sums add up the counts named in the labels, to set beside the full
  // run.
  std::uint8_t p[32], q[32], scalar[32], wide[64];
  random_bytes(wide);
  crypto_core_ristretto255_scalar_reduce(scalar, wide);
  crypto_core_ristretto255_from_hash(p, wide);
  // libsodium returns nonzero when the product is the identity; aborting keeps that case out of
  // the timing.
  double r_mult = time_per_call([&] { if (crypto_scalarmult_ristretto255(q, scalar, p) != 0) std::abort(); });
  double r_map = time_per_call([&] { crypto_core_ristretto255_from_hash(q, wide); });
  std::printf("CPace, both sides, one core\n");
  std::printf("  full run              %8.1f us\n", cpace * 1e6);
  std::printf("  4 scalar mults        %8.1f us   (one: %.1f us)\n", 4 * r_mult * 1e6, r_mult * 1e6);
  std::printf("  + 2 element maps      %8.1f us   (one: %.1f us)\n", (4 * r_mult + 2 * r_map) * 1e6, r_map * 1e6);

  // --- Session handshake --------------------------------------------------
  Secret<16> seed;
  random_bytes(seed.span());
  crypto::ShareKeys keys = crypto::derive_share_keys(seed);
  // Both sides of one handshake run in this thread; a finish that is not ok aborts.
  double hs = time_per_call([&] {
    auto start = crypto::handshake_client_start(keys);
    auto srv = crypto::handshake_server(keys, start.body);
    if (!crypto::handshake_client_finish(std::move(start), keys, srv->body).ok()) std::abort();
  });
  std::uint8_t xs[32], xp[32], xq[32];
  random_bytes(xs);
  // xp is xs times the base point, which gives a valid public point for the timed X25519 below.
  crypto_scalarmult_curve25519_base(xp, xs);
  double x_base = time_per_call([&] { crypto_scalarmult_curve25519_base(xq, xs); });
  double x_mult = time_per_call([&] { if (crypto_scalarmult_curve25519(xq, xs, xp) != 0) std::abort(); });
  std::printf("Session handshake, both sides, one core\n");
  std::printf("  full run              %8.1f us\n", hs * 1e6);
  std::printf("  2 base + 2 X25519     %8.1f us   (base %.1f us, X25519 %.1f us)\n",
              (2 * x_base + 2 * x_mult) * 1e6, x_base * 1e6, x_mult * 1e6);

  // The context and the fetched cipher live until here, since every raw measurement shares them.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(evp);
  return 0;
}
