#pragma once
// Key schedule, chunk sealing, the long-code session handshake and request
// tokens. Every function here is pure apart from drawing random bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brimlock/error.hpp"
#include "brimlock/secret.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::crypto {

using Bytes = std::span<const std::uint8_t>;
using Id16 = std::array<std::uint8_t, 16>;
using Block32 = std::array<std::uint8_t, 32>;

inline Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---------------------------------------------------------------------------
// Protocol constants. Both peers must hold these exact texts; changing any of
// them breaks compatibility with every deployed peer.

enum class Label : std::uint8_t {
  Psk,
  ShareId,
  HandshakeAuth,
  HandshakeSession,
  RequestToken,
  FileKey,
  ManifestKey,
  MulticastKey,
  ReceiverId,
  CpaceGenerator,
  CpaceIntermediate,
  CpaceConfirm,
  CpaceSession,
  CpaceReconnect,
};

struct LabelEntry {
  Label label;
  std::string_view text;
  std::size_t length;  // the fixed byte length of this purpose's label
};

inline constexpr LabelEntry kLabels[] = {
    {Label::Psk, "brimlock 2025-01 share psk v1 seed", 34},
    {Label::ShareId, "brimlock 2025-01 share identifier v1 sd", 39},
    {Label::HandshakeAuth, "brimlock 2025-01 handshake auth key 1", 37},
    {Label::HandshakeSession, "brimlock 2025-01 session key 1", 30},
    {Label::RequestToken, "brimlock 2025-01 request token v1 hd", 36},
    {Label::FileKey, "brimlock 2025-01 chunk file key", 31},
    {Label::ManifestKey, "brimlock 2025-01 manifest chunk key", 35},
    {Label::MulticastKey, "brimlock 2025-01 lan multicast 1", 32},
    {Label::ReceiverId, "brimlock 2025-01 receiver identity", 34},
    {Label::CpaceGenerator, "brimlock 2025-01 cpace ristretto255 generator xof64", 51},
    {Label::CpaceIntermediate, "brimlock 2025-01 cpace isk rs255", 32},
    {Label::CpaceConfirm, "brimlock 2025-01 cpace confirm key 1", 36},
    {Label::CpaceSession, "brimlock 2025-01 cpace session key 1", 36},
    {Label::CpaceReconnect, "brimlock 2025-01 cpace reconnect key 1", 38},
};

// MAC direction and purpose tags (hashed as the first MAC part, never sent).
struct TagEntry {
  std::string_view text;
  std::size_t length;
};
inline constexpr TagEntry kReceiverTag{"r2s", 3};   // proofs from receiver to sender
inline constexpr TagEntry kSenderTag{"s2r", 3};     // proofs from sender to receiver
inline constexpr TagEntry kProbeTag{"probe", 5};    // LAN discovery probe
inline constexpr TagEntry kAnswerTag{"answer", 6};  // LAN discovery answer

namespace detail {
constexpr bool labels_well_formed() {
  constexpr std::size_t n = sizeof(kLabels) / sizeof(kLabels[0]);
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<std::size_t>(kLabels[i].label) != i) return false;  // table order = enum order
    if (kLabels[i].text.size() != kLabels[i].length) return false;
    for (char c : kLabels[i].text)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kLabels[i].text == kLabels[j].text) return false;
  }
  return n == static_cast<std::size_t>(Label::CpaceReconnect) + 1;
}
constexpr bool tags_well_formed() {
  const TagEntry tags[] = {kReceiverTag, kSenderTag, kProbeTag, kAnswerTag};
  for (std::size_t i = 0; i < 4; ++i) {
    if (tags[i].text.size() != tags[i].length) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (tags[i].text == tags[j].text) return false;
  }
  return true;
}
}  // namespace detail
static_assert(detail::labels_well_formed(), "labels: wrong length, non-ASCII, duplicate or out of order");
static_assert(detail::tags_well_formed(), "tags: wrong length or duplicate");

constexpr std::string_view label_text(Label l) { return kLabels[static_cast<std::size_t>(l)].text; }

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kAdSize = 45;
inline constexpr std::size_t kSealedChunkSize = wire::kChunkSize + kTagSize;
inline constexpr std::uint32_t kManifestFileIndex = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Key records.

struct ShareKeys {
  Secret<32> psk;
  Id16 share_id{};
  Secret<16> seed;
};

struct SessionKeys {
  Secret<32> key;
  Id16 share_id{};
  Id16 session_id{};
};

struct ChunkCipher {
  Secret<32> key;
  Id16 share_id{};
  Id16 session_id{};
  std::uint32_t file_index = 0;
};

// ---------------------------------------------------------------------------
// Primitives.

// BLAKE3 key derivation under the label; the parts are hashed back to back.
Secret<32> derive_key(Label label, std::initializer_list<Bytes> parts);
// The same hasher's extended output, out.size() bytes of it.
void derive_key_xof(Label label, std::initializer_list<Bytes> parts, std::span<std::uint8_t> out);
// BLAKE3 keyed hash; the parts are hashed back to back.
Block32 keyed_mac(const Secret<32>& key, std::initializer_list<Bytes> parts);

// Plain BLAKE3 of bytes in memory (content digests).
Block32 blake3_digest(Bytes data);

// Plain BLAKE3 of an open file read from its position to its end, in pieces
// of at most 1 MiB (smaller for a smaller size_hint); on_read, when given,
// sees the length of every piece. err is the errno of a failed read.
struct FileDigest {
  Block32 digest{};
  std::uint64_t bytes = 0;
  int err = 0;
};
FileDigest blake3_fd(int fd, std::uint64_t size_hint, const std::function<void(std::uint64_t)>& on_read = {});

ShareKeys derive_share_keys(const Secret<16>& seed);
ChunkCipher file_cipher(const SessionKeys& keys, std::uint32_t file_index, std::uint64_t size,
                        std::uint64_t mtime);
ChunkCipher manifest_cipher(const SessionKeys& keys);

// size + 16 per chunk.
std::uint64_t sealed_size(std::uint64_t size);

// Encrypts `data` in place and appends the 16-byte tag.
void seal_chunk(const ChunkCipher& c, std::uint64_t index, bool last, std::vector<std::uint8_t>& buf);
// Verifies and decrypts in place, cutting the tag. "密文块太短" (buffer
// unchanged) or "第 {} 块校验失败: 内容被篡改或密钥不匹配" (buffer wiped).
Status open_chunk(const ChunkCipher& c, std::uint64_t index, bool last, std::vector<std::uint8_t>& buf);

// The same on caller-owned memory: ciphertext over `data`, tag separate.
void seal_chunk_detached(const ChunkCipher& c, std::uint64_t index, bool last, std::span<std::uint8_t> data,
                         std::span<std::uint8_t, kTagSize> tag);
Status open_chunk_detached(const ChunkCipher& c, std::uint64_t index, bool last, std::span<std::uint8_t> data,
                           std::span<const std::uint8_t, kTagSize> tag);

// ---------------------------------------------------------------------------
// Long-code session handshake (ephemeral X25519, MAC-authenticated both ways).

inline constexpr std::size_t kHandshakeRequestSize = 64;
inline constexpr std::size_t kHandshakeReplySize = 80;

enum class HandshakeError : std::uint8_t {
  BadLength = 0,   // body of the wrong length
  BadProof = 1,    // the peer holds another secret
  ZeroShared = 2,  // X25519 shared secret all zeros
};

// "握手消息格式不对", "握手认证失败 (接收码不匹配, 或连接被篡改)", "握手公钥无效".
std::string handshake_error_text(HandshakeError e);

// Either a value or a one-byte protocol error code.
template <class T, class E>
class Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, error) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  E error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Receiver's state between request and reply; used once.
struct HandshakeStart {
  Secret<32> secret;
  Block32 client_pub{};
  std::array<std::uint8_t, kHandshakeRequestSize> body{};

  HandshakeStart() = default;
  HandshakeStart(HandshakeStart&&) = default;
  HandshakeStart& operator=(HandshakeStart&&) = default;
  HandshakeStart(const HandshakeStart&) = delete;
  HandshakeStart& operator=(const HandshakeStart&) = delete;
};

struct HandshakeReply {
  SessionKeys keys;
  std::array<std::uint8_t, kHandshakeReplySize> body{};
};

HandshakeStart handshake_client_start(const ShareKeys& keys);
Expected<HandshakeReply, HandshakeError> handshake_server(const ShareKeys& keys, Bytes request);
// Consumes the start; its secret is wiped whatever the outcome.
Expected<SessionKeys, HandshakeError> handshake_client_finish(HandshakeStart&& start, const ShareKeys& keys,
                                                             Bytes reply);

// ---------------------------------------------------------------------------
// Request tokens.

// derive_key(request-token label, session key): what the sender stores per session.
Secret<32> request_token(const SessionKeys& keys);
// "Brimlock <session id hex>.<token hex>".
std::string request_token_header(const SessionKeys& keys);

struct ParsedToken {
  Id16 session_id{};
  Secret<32> token;
};
std::optional<ParsedToken> parse_request_token(std::string_view header_value);

}  // namespace brimlock::crypto
