/*
 * Derives keys with BLAKE3 in derive-key and keyed modes, seals and opens content chunks with
 * ChaCha20-Poly1305 through OpenSSL, runs an X25519 handshake authenticated by MACs keyed from the
 * share's pre-shared key, and builds and parses request tokens. A 16-byte seed yields the
 * ShareKeys; the handshake (handshake_client_start, then handshake_server, then
 * handshake_client_finish) turns those into SessionKeys. From the SessionKeys come the per-file
 * and manifest ChunkCiphers and the request token. Every chunk's nonce and associated data carry
 * the share, session, file index, chunk index and last flag, so opening it under any other value
 * fails its tag check. Each thread reuses one cipher context of its own.
 */
#include "brimlock/crypto.hpp"

#include <blake3.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "brimlock/hex.hpp"
#include "brimlock/random.hpp"

namespace brimlock::crypto {

namespace {

// Writes the low n bytes of v, least significant first; v = 0x0102 with n = 4 gives 02 01 00 00.
void put_le(std::uint8_t* out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Wipes the hasher state (it holds key material) when done.
struct Hasher {
  blake3_hasher h;
  ~Hasher() { sodium_memzero(&h, sizeof h); }
  // Empty parts are skipped; the hash covers the plain concatenation of the parts.
  void feed(std::initializer_list<Bytes> parts) {
    for (Bytes p : parts)
      if (!p.empty()) blake3_hasher_update(&h, p.data(), p.size());
  }
};

// ---- ChaCha20-Poly1305 through OpenSSL, one context per thread ----------

const EVP_CIPHER* aead_cipher() {
  // Fetched once and shared by all threads; if the fetch throws, initialisation did not complete,
  // so the next call tries again.
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!c) throw std::runtime_error("OpenSSL has no ChaCha20-Poly1305");
    return c;
  }();
  return cipher;
}

class ThreadAead {
 public:
  // Sets up encryption with the cipher but no key or nonce, so each aead_run only has to supply
  // key, nonce and direction.
  ThreadAead() : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_CipherInit_ex2(ctx_, aead_cipher(), nullptr, nullptr, 1, nullptr) != 1)
      throw std::runtime_error("ChaCha20-Poly1305 context setup failed");
  }
  ~ThreadAead() { EVP_CIPHER_CTX_free(ctx_); }  // frees with the key state cleared
  ThreadAead(const ThreadAead&) = delete;
  ThreadAead& operator=(const ThreadAead&) = delete;
  EVP_CIPHER_CTX* get() { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Each thread builds its own context on first use and frees it when the thread exits, so
// concurrent seal and open calls never share cipher state.
EVP_CIPHER_CTX* thread_ctx() {
  thread_local ThreadAead aead;
  return aead.get();
}

struct ChunkParams {
  std::uint8_t nonce[kNonceSize];
  std::uint8_t ad[kAdSize];
};

// Nonce: four zero bytes, then the chunk index as 8 bytes LE. AD (45 bytes): share id, session id,
// file index (4 bytes LE), chunk index (8 bytes LE), last flag. Chunk 3 of file 2, not last, gives
// nonce bytes 4..11 = 03 00 … and ad[32..35] = 02 00 00 00, ad[36] = 03, ad[44] = 0. Under one key
// only the index varies the nonce.
ChunkParams chunk_params(const ChunkCipher& c, std::uint64_t index, bool last) {
  ChunkParams p;
  std::memset(p.nonce, 0, 4);
  put_le(p.nonce + 4, index, 8);
  std::memcpy(p.ad, c.share_id.data(), 16);
  std::memcpy(p.ad + 16, c.session_id.data(), 16);
  put_le(p.ad + 32, c.file_index, 4);
  put_le(p.ad + 36, index, 8);
  p.ad[44] = last ? 1 : 0;
  return p;
}

// Rekeys the shared context with enc 1 (seal) or 0 (open), feeds the AD with a null output, then
// transforms data in place in slices of at most 2^30 bytes, because EVP lengths are int. The
// caller runs the final step and the tag handling.
bool aead_run(EVP_CIPHER_CTX* ctx, const ChunkCipher& c, std::uint64_t index, bool last, int enc,
              std::span<std::uint8_t> data) {
  ChunkParams p = chunk_params(c, index, last);
  int outl = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, c.key.data(), p.nonce, enc, nullptr) != 1) return false;
  if (EVP_CipherUpdate(ctx, nullptr, &outl, p.ad, kAdSize) != 1) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    int n = static_cast<int>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (EVP_CipherUpdate(ctx, data.data() + done, &outl, data.data() + done, n) != 1) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Error tag_error(std::uint64_t index) { return make_error("第 {} 块校验失败: 内容被篡改或密钥不匹配", index); }

// ---- Handshake helpers ----------------------------------------------------

Secret<32> handshake_auth_key(const ShareKeys& keys) { return derive_key(Label::HandshakeAuth, {keys.psk}); }

// Proves knowledge of the pre-shared key, bound to the share id and the client's ephemeral key.
Block32 receiver_proof(const Secret<32>& auth, const ShareKeys& keys, Bytes client_pub) {
  return keyed_mac(auth, {as_bytes(kReceiverTag.text), keys.share_id, client_pub});
}

// Also binds the server's key and the session id, so the client can check the whole reply.
Block32 sender_proof(const Secret<32>& auth, const ShareKeys& keys, Bytes client_pub, Bytes server_pub,
                     Bytes session_id) {
  return keyed_mac(auth, {as_bytes(kSenderTag.text), keys.share_id, client_pub, server_pub, session_id});
}

// Mixes the pre-shared key with the X25519 secret and both public keys; the key depends on both
// the code and the exchange.
Secret<32> handshake_session_key(const ShareKeys& keys, const Secret<32>& shared, Bytes client_pub,
                                 Bytes server_pub) {
  return derive_key(Label::HandshakeSession, {keys.psk, shared, keys.share_id, client_pub, server_pub});
}

// Constant-time comparison of 32 bytes.
bool equal32(const std::uint8_t* a, const std::uint8_t* b) { return crypto_verify_32(a, b) == 0; }

// X25519(secret, peer); false when the result is all zeros (small-order peer).
bool x25519(Secret<32>& shared, const Secret<32>& secret, const std::uint8_t* peer) {
  // On a failed multiplication the output is wiped before returning false.
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer) != 0) {
    shared.wipe();
    return false;
  }
  return !sodium_is_zero(shared.data(), 32);
}

}  // namespace

// ---------------------------------------------------------------------------

Secret<32> derive_key(Label label, std::initializer_list<Bytes> parts) {
  // A 32-byte output of derive_key_xof under the same label.
  Secret<32> out;
  derive_key_xof(label, parts, out.span());
  return out;
}

// The label text is the BLAKE3 derive-key context; out may be any length.
void derive_key_xof(Label label, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out) {
  Hasher h;
  std::string_view ctx = label_text(label);
  blake3_hasher_init_derive_key_raw(&h.h, ctx.data(), ctx.size());
  h.feed(parts);
  blake3_hasher_finalize(&h.h, out.data(), out.size());
}

// BLAKE3 keyed mode, with the 32-byte secret as the key.
Block32 keyed_mac(const Secret<32>& key, std::initializer_list<Bytes> parts) {
  Hasher h;
  blake3_hasher_init_keyed(&h.h, key.data());
  h.feed(parts);
  Block32 out;
  blake3_hasher_finalize(&h.h, out.data(), out.size());
  return out;
}

// The psk and the share id come from the same seed under different labels. The share id (the first
// 16 of 32 derived bytes) appears in URL paths and cannot be turned back into the psk.
ShareKeys derive_share_keys(const Secret<16>& seed) {
  ShareKeys k;
  k.psk = derive_key(Label::Psk, {seed});
  Secret<32> id = derive_key(Label::ShareId, {seed});
  std::copy_n(id.data(), 16, k.share_id.begin());
  k.seed = seed;
  return k;
}

// The key binds the file index, size and mtime (LE). If the file's size or mtime changes, the key
// is new and chunks sealed earlier no longer open.
ChunkCipher file_cipher(const SessionKeys& keys, std::uint32_t file_index, std::uint64_t size,
                        std::uint64_t mtime) {
  std::uint8_t idx[4], sz[8], mt[8];
  put_le(idx, file_index, 4);
  put_le(sz, size, 8);
  put_le(mt, mtime, 8);
  ChunkCipher c;
  c.key = derive_key(Label::FileKey, {keys.key, Bytes(idx), Bytes(sz), Bytes(mt)});
  c.share_id = keys.share_id;
  c.session_id = keys.session_id;
  c.file_index = file_index;
  return c;
}

// kManifestFileIndex in the AD keeps manifest chunks apart from any file's chunks.
ChunkCipher manifest_cipher(const SessionKeys& keys) {
  ChunkCipher c;
  c.key = derive_key(Label::ManifestKey, {keys.key});
  c.share_id = keys.share_id;
  c.session_id = keys.session_id;
  c.file_index = kManifestFileIndex;
  return c;
}

// One tag per chunk: size 0 is one empty chunk, giving kTagSize; size 65537 is two chunks, giving
// 65537 + 2·kTagSize.
std::uint64_t sealed_size(std::uint64_t size) { return size + kTagSize * wire::chunk_count(size); }

// Encrypts data in place and writes the tag apart; any OpenSSL failure throws instead of
// returning.
void seal_chunk_detached(const ChunkCipher& c, std::uint64_t index, bool last, std::span<std::uint8_t> data,
                         std::span<std::uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = thread_ctx();
  int outl = 0;
  if (!aead_run(ctx, c, index, last, 1, data) || EVP_CipherFinal_ex(ctx, nullptr, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
}

Status open_chunk_detached(const ChunkCipher& c, std::uint64_t index, bool last, std::span<std::uint8_t> data,
                           std::span<const std::uint8_t, kTagSize> tag) {
  EVP_CIPHER_CTX* ctx = thread_ctx();
  int outl = 0;
  std::uint8_t t[kTagSize];
  // A local copy, because setting the tag takes a non-const pointer.
  std::memcpy(t, tag.data(), kTagSize);
  // The tag must be set after the data and before the final step, which checks it.
  bool ok = aead_run(ctx, c, index, last, 0, data) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, t) == 1 &&
            EVP_CipherFinal_ex(ctx, nullptr, &outl) == 1;
  if (!ok) {
    // Never hand out unauthenticated plaintext.
    if (!data.empty()) sodium_memzero(data.data(), data.size());
    return tag_error(index);
  }
  return {};
}

// Appends the tag after the ciphertext. Resize comes before the spans are taken because it may
// reallocate.
void seal_chunk(const ChunkCipher& c, std::uint64_t index, bool last, std::vector<std::uint8_t>& buf) {
  std::size_t n = buf.size();
  buf.resize(n + kTagSize);
  std::span<std::uint8_t> all(buf);
  seal_chunk_detached(c, index, last, all.first(n), all.subspan(n).first<kTagSize>());
}

// Expects ciphertext followed by its tag; a buffer of exactly kTagSize is an empty chunk. On
// success it shrinks to the plaintext; on failure the data part is zeroed and the tag stays.
Status open_chunk(const ChunkCipher& c, std::uint64_t index, bool last, std::vector<std::uint8_t>& buf) {
  if (buf.size() < kTagSize) return Error("密文块太短");
  std::size_t n = buf.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, buf.data() + n, kTagSize);
  BRIMLOCK_CHECK(open_chunk_detached(c, index, last, std::span<std::uint8_t>(buf.data(), n),
                                     std::span<const std::uint8_t, kTagSize>(tag)));
  buf.resize(n);
  return {};
}

// ---------------------------------------------------------------------------

HandshakeStart handshake_client_start(const ShareKeys& keys) {
  ensure_sodium();
  HandshakeStart s;
  random_bytes(s.secret.span());
  crypto_scalarmult_curve25519_base(s.client_pub.data(), s.secret.data());
  Secret<32> auth = handshake_auth_key(keys);
  Block32 proof = receiver_proof(auth, keys, s.client_pub);
  // Request body: client public key (32 bytes), then receiver proof (32 bytes).
  std::copy(s.client_pub.begin(), s.client_pub.end(), s.body.begin());
  std::copy(proof.begin(), proof.end(), s.body.begin() + 32);
  return s;
}

// The proof is checked before any key exchange is done. The reply is server key (32), random
// session id (16) and sender proof (32). The ephemeral secret is wiped as soon as the shared value
// exists.
Expected<HandshakeReply, HandshakeError> handshake_server(const ShareKeys& keys, Bytes request) {
  if (request.size() != kHandshakeRequestSize) return HandshakeError::BadLength;
  ensure_sodium();
  Bytes client_pub = request.first(32);
  Secret<32> auth = handshake_auth_key(keys);
  Block32 expect = receiver_proof(auth, keys, client_pub);
  if (!equal32(expect.data(), request.data() + 32)) return HandshakeError::BadProof;

  Secret<32> secret;
  random_bytes(secret.span());
  Block32 server_pub;
  crypto_scalarmult_curve25519_base(server_pub.data(), secret.data());
  Secret<32> shared;
  bool ok = x25519(shared, secret, client_pub.data());
  secret.wipe();
  if (!ok) return HandshakeError::ZeroShared;

  HandshakeReply r;
  random_bytes(r.keys.session_id);
  Block32 proof = sender_proof(auth, keys, client_pub, server_pub, r.keys.session_id);
  r.keys.key = handshake_session_key(keys, shared, client_pub, server_pub);
  r.keys.share_id = keys.share_id;
  auto out = r.body.begin();
  out = std::copy(server_pub.begin(), server_pub.end(), out);
  out = std::copy(r.keys.session_id.begin(), r.keys.session_id.end(), out);
  std::copy(proof.begin(), proof.end(), out);
  return r;
}

Expected<SessionKeys, HandshakeError> handshake_client_finish(HandshakeStart&& start, const ShareKeys& keys,
                                                             Bytes reply) {
  HandshakeStart s = std::move(start);
  // Also wipes the caller's object, whatever the move left in it.
  start.secret.wipe();
  if (reply.size() != kHandshakeReplySize) return HandshakeError::BadLength;
  ensure_sodium();
  // Reply layout as built by handshake_server, with the proof at offset 48.
  Bytes server_pub = reply.first(32);
  Bytes session_id = reply.subspan(32, 16);
  Secret<32> auth = handshake_auth_key(keys);
  Block32 expect = sender_proof(auth, keys, s.client_pub, server_pub, session_id);
  if (!equal32(expect.data(), reply.data() + 48)) return HandshakeError::BadProof;

  Secret<32> shared;
  bool ok = x25519(shared, s.secret, server_pub.data());
  s.secret.wipe();
  if (!ok) return HandshakeError::ZeroShared;
  SessionKeys k;
  k.key = handshake_session_key(keys, shared, s.client_pub, server_pub);
  k.share_id = keys.share_id;
  std::copy(session_id.begin(), session_id.end(), k.session_id.begin());
  return k;
}

// Tied to the session key, so a token is valid only for the session that derived it.
Secret<32> request_token(const SessionKeys& keys) { return derive_key(Label::RequestToken, {keys.key}); }

std::string request_token_header(const SessionKeys& keys) {
  return format("Brimlock {}.{}", hex::encode(keys.session_id), hex::encode(request_token(keys)));
}

// Only checks the form "Brimlock <32 hex>.<64 hex>" and returns none otherwise; comparing the
// token is the caller's job. The decoded temporary is wiped once it is held in a Secret.
std::optional<ParsedToken> parse_request_token(std::string_view value) {
  constexpr std::string_view scheme = "Brimlock ";
  if (value.size() <= 8 || value.substr(0, scheme.size()) != scheme) return std::nullopt;
  std::string_view rest = value.substr(scheme.size());
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto id = hex::decode_exact<16>(rest.substr(0, dot));
  if (!id) return std::nullopt;
  auto token = hex::decode_exact<32>(rest.substr(dot + 1));
  if (!token) return std::nullopt;
  ParsedToken p;
  p.session_id = *id;
  p.token = Secret<32>(*token);
  sodium_memzero(token->data(), token->size());
  return p;
}

std::string handshake_error_text(HandshakeError e) {
  switch (e) {
    case HandshakeError::BadLength: return "握手消息格式不对";
    case HandshakeError::BadProof: return "握手认证失败 (接收码不匹配, 或连接被篡改)";
    case HandshakeError::ZeroShared: return "握手公钥无效";
  }
  // Reached only for values outside the enumerators.
  return "握手消息格式不对";
}

// Plain unkeyed BLAKE3 of the buffer.
Block32 blake3_digest(Bytes data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Block32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Reads from the fd's current offset until EOF, retrying EINTR. The buffer is size_hint clamped to
// 1 byte…1 MiB, so a hint of 0 reads one byte at a time. On a read error, err holds errno and
// bytes holds the count so far; on_read gets each read's count.
FileDigest blake3_fd(int fd, std::uint64_t size_hint, const std::function<void(std::uint64_t)>& on_read) {
  constexpr std::uint64_t kBufferMax = 1 << 20;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(std::max<std::uint64_t>(size_hint, 1), kBufferMax)));
  blake3_hasher h;
  blake3_hasher_init(&h);
  FileDigest out;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = errno;
      return out;
    }
    if (n == 0) break;
    blake3_hasher_update(&h, buf.data(), static_cast<std::size_t>(n));
    out.bytes += static_cast<std::uint64_t>(n);
    if (on_read) on_read(static_cast<std::uint64_t>(n));
  }
  blake3_hasher_finalize(&h, out.digest.data(), out.digest.size());
  return out;
}

}  // namespace brimlock::crypto
