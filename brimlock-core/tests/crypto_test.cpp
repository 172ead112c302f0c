/*
 * Tests the crypto layer against outside references and pinned values. BLAKE3 hashing, labelled
 * key derivation and the keyed MAC are compared with the b3sum command-line tool, and labelled
 * derivations, share keys and chunk ciphers are checked against frozen hex. Chunk sealing is
 * checked against libsodium's ChaCha20-Poly1305 IETF AEAD, using a nonce and additional data built
 * by hand. Further tables cover chunk size arithmetic, rejection and zeroing when any bound input
 * changes, short and empty chunks, file keys that depend on size and mtime, and sealing from
 * several threads. Local helpers supply fixed session keys, run b3sum in a temporary directory and
 * seal a copy of a buffer.
 */
#include <blake3.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <thread>
#include <unistd.h>

#include "brimlock/crypto.hpp"
#include "brimlock/random.hpp"
#include "test_bytes.hpp"

using namespace brimlock;
using namespace brimlock::crypto;
using brimlock::testkit::pattern;
using brimlock::testkit::tohex;
using brimlock::testkit::unhex;

namespace {

// Fills each field with an ascending byte run: key from 0xa0, share id from 0x10, session id from
// 0x30. Every test and frozen hex value then sees the same inputs.
SessionKeys fixed_session() {
  SessionKeys k;
  for (int i = 0; i < 32; ++i) k.key[i] = static_cast<std::uint8_t>(0xa0 + i);
  for (int i = 0; i < 16; ++i) k.share_id[i] = static_cast<std::uint8_t>(0x10 + i);
  for (int i = 0; i < 16; ++i) k.session_id[i] = static_cast<std::uint8_t>(0x30 + i);
  return k;
}

// Takes the first 32 bytes of b, so the caller must pass at least 32 bytes; copy_n does no bounds
// check.
Secret<32> key_of(std::span<const std::uint8_t> b) {
  Secret<32> k;
  std::copy_n(b.begin(), 32, k.data());
  return k;
}

// Runs b3sum on a file holding `input`; `args` select the mode. Key material
// for --keyed goes to stdin from a second file.
std::string b3sum(const std::string& args, std::span<const std::uint8_t> input,
                  std::span<const std::uint8_t> stdin_bytes = {}) {
  // The directory name carries the process id, so test processes running side by side use separate
  // files; remove_all deletes it after the run.
  auto dir = std::filesystem::temp_directory_path() / ("brimlock-b3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto in = dir / "input", key = dir / "key";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
  // The key file is written even when stdin_bytes is empty, so the stdin redirect in the command
  // always finds a file.
  std::ofstream(key, std::ios::binary).write(reinterpret_cast<const char*>(stdin_bytes.data()), stdin_bytes.size());
  // --no-names makes b3sum print only the hex digest; both paths are wrapped in single quotes for
  // the shell.
  std::string cmd = "b3sum --no-names " + args + " '" + in.string() + "' < '" + key.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  // rc is -1 when popen failed, and the EXPECT below then reports the failing command.
  int rc = p ? pclose(p) : -1;
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << cmd;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// plain is taken by value, so seal_chunk works on the copy and the caller's buffer stays
// unchanged; the result is ciphertext followed by a 16-byte tag.
std::vector<std::uint8_t> seal_copy(const ChunkCipher& c, std::uint64_t index, bool last,
                                    std::vector<std::uint8_t> plain) {
  seal_chunk(c, index, last, plain);
  return plain;
}

}  // namespace

TEST(Labels, TableMatchesEnumAndLengths) {
  // Lengths and distinctness are compile-time checks; this pins the few
  // lengths other parts of the protocol quote.
  EXPECT_EQ(label_text(Label::MulticastKey).size(), 32u);
  EXPECT_EQ(label_text(Label::CpaceGenerator).size(), 51u);
  // Both direction tags are three bytes long but differ in text, so receiver and sender proofs
  // start from different MAC input.
  EXPECT_EQ(kReceiverTag.text.size(), 3u);
  EXPECT_EQ(kSenderTag.text.size(), 3u);
  EXPECT_NE(kReceiverTag.text, kSenderTag.text);
}

// The part lists are hashed as one continuous stream: pattern(7) followed by pattern(40, 9) gives
// the same key as the joined 47 bytes. Empty parts add nothing.
TEST(DeriveKey, PartsAreConcatenated) {
  auto a = pattern(7), b = pattern(40, 9);
  std::vector<std::uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  EXPECT_EQ(tohex(derive_key(Label::FileKey, {a, b})), tohex(derive_key(Label::FileKey, {ab})));
  EXPECT_EQ(tohex(derive_key(Label::FileKey, {ab})), tohex(derive_key(Label::FileKey, {Bytes{}, ab, Bytes{}})));
  Secret<32> k = key_of(pattern(32, 3));
  EXPECT_EQ(tohex(keyed_mac(k, {a, b})), tohex(keyed_mac(k, {ab})));
  // The XOF's first 32 bytes are the default output.
  std::array<std::uint8_t, 64> x{};
  derive_key_xof(Label::CpaceGenerator, {a}, x);
  EXPECT_EQ(tohex(std::span(x).first(32)), tohex(derive_key(Label::CpaceGenerator, {a})));
}

TEST(Blake3, AgreesWithB3sum) {
  // The sizes cover empty input, one byte, one byte past a 1024-byte BLAKE3 chunk, and a large
  // multi-chunk input with a partial last chunk.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1025}, std::size_t{(1 << 20) + 3}}) {
    auto input = pattern(n);
    std::uint8_t out[32];
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, input.data(), input.size());
    // The plain hasher is checked first, so a mismatch in the labelled modes below points at label
    // or part handling rather than at BLAKE3 itself.
    blake3_hasher_finalize(&h, out, 32);
    EXPECT_EQ(tohex(out), b3sum("", input)) << n;

    std::string label(label_text(Label::ManifestKey));
    // derive_key equals b3sum's derive-key mode with the label text as context string: the label
    // is the BLAKE3 context and the parts are the key material.
    EXPECT_EQ(tohex(derive_key(Label::ManifestKey, {input})), b3sum("--derive-key '" + label + "'", input)) << n;
    std::array<std::uint8_t, 64> x{};
    derive_key_xof(Label::CpaceGenerator, {input}, x);
    // --length 64 asks b3sum for 64 bytes of extended output, matching the whole XOF buffer.
    EXPECT_EQ(tohex(x), b3sum("--length 64 --derive-key '" + std::string(label_text(Label::CpaceGenerator)) + "'",
                              input))
        << n;
    auto key = pattern(32, 77);
    // The MAC key reaches b3sum on stdin as 32 raw bytes, which is what --keyed reads.
    EXPECT_EQ(tohex(keyed_mac(key_of(key), {input})), b3sum("--keyed", input, key)) << n;
  }
}

// Frozen outputs: a change of any label, input order or chunk format fails here.
TEST(KnownAnswers, Frozen) {
  // The same 48-byte input goes to every label, so each row pins that label's text and nothing
  // else.
  auto in = pattern(48, 5);
  struct Case { Label label; const char* hex; } cases[] = {
      {Label::Psk, "ddacdfec317e302cb8520d755590ae9494cdc1ba061f0f3c4cce5a5efeb0f4da"},
      {Label::ShareId, "1b0372dd67a58076089b0680ab9810f67e8a0434e41ec88a6f6caea811804821"},
      {Label::HandshakeAuth, "a2abb4a6a566cbbbc54e6f2d50d4f1b854b0a47df71f7f2caa22f7d7b9819eab"},
      {Label::HandshakeSession, "7dda549a8ef560e68f0e5c9633d5b4d1343de510889575e1b4eeaa93c8493bff"},
      {Label::RequestToken, "7cea1f2b767b5d80ca3c444d933a5625d1947038d72e9a33d4e9662267525364"},
      {Label::FileKey, "75f08f47dff3c8b24e653aba032dce43f62140c50e0f66a05d65b29d0f0265a7"},
      {Label::ManifestKey, "fe606ebaf6f86071dc66bdc4d57945c42e775acbb446f719101626884f974ea2"},
      {Label::MulticastKey, "728b7ad8b3ca682c3af56ac2825dab866d6c58f954cde49748a02d41406fa79e"},
      {Label::ReceiverId, "8bbc8c1d3f3eab3057291b7ebe207863baccb934a03b67b8e3ff10988f151756"},
      {Label::CpaceGenerator, "8d4952d3efc3e465fdcba4b1546dba51f37355f752b2ff24e577ed7e729b14c7"},
      {Label::CpaceIntermediate, "f298760cd3523cddcd729722c0c8ef83dd0a0a7ff81bb78ca8e97d8ea97b1232"},
      {Label::CpaceConfirm, "fb60d5bca00713dc23d534725dcecdfdfb589942068dbfaa0acf4ec6f49eaec5"},
      {Label::CpaceSession, "dfdc6e4f3729f695292e4ca3f6eaa1138d5ba5b3e6e84c732043e48b3f44b879"},
      {Label::CpaceReconnect, "fdd114e96e2dc1211cd0e34819ccc73e5c6fd231d62bc452122f58d104009f86"},
  };
  // Streaming label_text into the failure message names the row that broke.
  for (auto& c : cases)
    EXPECT_EQ(tohex(derive_key(c.label, {in})), c.hex) << label_text(c.label);

  Secret<16> seed;
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<std::uint8_t>(i);
  // The seed is the bytes 00 to 0f. The last check shows the seed is carried into the result
  // unchanged.
  ShareKeys sk = derive_share_keys(seed);
  EXPECT_EQ(tohex(sk.psk), "e097aab8f989290b56f78ad7a78db014f5a164d85e31b9dbbf343674ff367d13");
  EXPECT_EQ(tohex(sk.share_id), "f6593c0c4653ebea59f6fa5261d207e7");
  EXPECT_EQ(tohex(sk.seed), "000102030405060708090a0b0c0d0e0f");

  SessionKeys s = fixed_session();
  // File index 7, size 123456789 and an mtime in nanoseconds all feed the file key. The index and
  // the session's two ids are copied into the cipher unchanged.
  ChunkCipher f = file_cipher(s, 7, 123456789, 1700000000123456789ull);
  EXPECT_EQ(tohex(f.key), "645c22efd69a202bb9d1d998f67f21dfe819424a3500b36cbe31babfb29f4287");
  EXPECT_EQ(f.file_index, 7u);
  EXPECT_EQ(tohex(f.share_id), tohex(s.share_id));
  EXPECT_EQ(tohex(f.session_id), tohex(s.session_id));
  ChunkCipher m = manifest_cipher(s);
  EXPECT_EQ(tohex(m.key), "3615a6b5ecbcf95a3d6eaf8b1e7d1ebfae9a1ba875e77dc7e8d5d1b097909600");
  // The manifest cipher carries file index 0xFFFFFFFF in its additional data, and its key differs
  // from the file key for index 0 (see FileKeyBindsSizeAndMtime).
  EXPECT_EQ(m.file_index, 0xFFFFFFFFu);

  std::string text = "brimlock chunk";
  // 14 bytes of text sealed as chunk 3, marked last, give 30 bytes: 14 of ciphertext and a 16-byte
  // tag.
  EXPECT_EQ(tohex(seal_copy(f, 3, true, {text.begin(), text.end()})), "a4efe2bcc8b1385ecbc3b67902a6a92ff5f21877d676f5e367bb45bedad7");
}

// Nonce and additional data built by hand from the byte layout, sealed and
// opened with libsodium's RFC 8439 AEAD: a mistake made the same way on both
// our sides cannot hide here.
TEST(ChunkFormat, WireFormatMatchesLibsodium) {
  // sodium_init returns 1 when libsodium is already initialised, so any value of 0 or more means
  // ready.
  ASSERT_GE(sodium_init(), 0);
  SessionKeys s = fixed_session();
  // File index 0x01020304 makes byte order visible: it must appear as 04 03 02 01 in the
  // additional data.
  ChunkCipher c = file_cipher(s, 0x01020304, 5, 6);
  struct Case { std::uint64_t index; bool last; std::size_t len; } cases[] = {
      {0, true, 0}, {0, false, 65536}, {0x0102030405060708ull, true, 1000}, {9, false, 17}};
  for (auto& k : cases) {
    // The nonce is four zero bytes followed by the chunk index as 8 bytes, little-endian.
    std::uint8_t nonce[12] = {0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(k.index >> (8 * i));
    std::vector<std::uint8_t> ad;
    ad.insert(ad.end(), s.share_id.begin(), s.share_id.end());
    ad.insert(ad.end(), s.session_id.begin(), s.session_id.end());
    // The additional data is share id (16), session id (16), file index little-endian (4), chunk
    // index little-endian (8) and the last flag (1), for 16+16+4+8+1 = 45 bytes.
    for (std::uint8_t b : {0x04, 0x03, 0x02, 0x01}) ad.push_back(b);
    for (int i = 0; i < 8; ++i) ad.push_back(static_cast<std::uint8_t>(k.index >> (8 * i)));
    ad.push_back(k.last ? 1 : 0);
    ASSERT_EQ(ad.size(), 45u);

    auto plain = pattern(k.len, 11);
    // libsodium seals, we open.
    std::vector<std::uint8_t> sealed(k.len + 16);
    unsigned long long sealed_len = 0;
    // nsec is nullptr because the IETF construction takes none; the output is ciphertext followed
    // by a 16-byte tag.
    crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &sealed_len, plain.data(), plain.size(), ad.data(),
                                              ad.size(), nullptr, nonce, c.key.data());
    ASSERT_EQ(sealed_len, k.len + 16);
    auto buf = sealed;
    ASSERT_TRUE(open_chunk(c, k.index, k.last, buf).ok()) << k.index;
    EXPECT_EQ(buf, plain);
    // We seal, libsodium opens.
    auto ours = seal_copy(c, k.index, k.last, plain);
    // Sealing is deterministic for a given key, index and flag, so our bytes must equal
    // libsodium's exactly.
    EXPECT_EQ(ours, sealed);
    std::vector<std::uint8_t> back(k.len);
    unsigned long long back_len = 0;
    EXPECT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt(back.data(), &back_len, nullptr, ours.data(), ours.size(),
                                                        ad.data(), ad.size(), nonce, c.key.data()),
              0);
    EXPECT_EQ(back, plain);
  }
}

TEST(ChunkFormat, SizeTable) {
  ChunkCipher c = file_cipher(fixed_session(), 2, 0, 0);
  // Each row gives plaintext size, chunk count and plaintext length of the last chunk, with
  // 65536-byte chunks. Size 0 still makes one empty chunk. 65536 fills exactly one chunk, and
  // 65537 spills one byte into a second.
  struct Case { std::uint64_t size; std::uint64_t chunks; std::uint64_t last_plain; } cases[] = {
      {0, 1, 0}, {1, 1, 1}, {65535, 1, 65535}, {65536, 1, 65536},
      {65537, 2, 1}, {131072, 2, 65536}, {131073, 3, 1},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.size);
    EXPECT_EQ(wire::chunk_count(k.size), k.chunks);
    // Each chunk adds a 16-byte tag, so 131073 bytes in 3 chunks seal to 131073 + 48.
    EXPECT_EQ(sealed_size(k.size), k.size + 16 * k.chunks);
    EXPECT_EQ(wire::chunk_len(k.size, k.chunks - 1), k.last_plain);
    auto data = pattern(k.size, 1);
    // Sealed stream: chunks back to back, no framing.
    std::vector<std::uint8_t> stream;
    for (std::uint64_t i = 0; i < k.chunks; ++i) {
      // Plain offsets step by kChunkSize, and the last chunk is the one where i + 1 equals the
      // count.
      std::size_t from = i * wire::kChunkSize, n = wire::chunk_len(k.size, i);
      std::vector<std::uint8_t> chunk(data.begin() + from, data.begin() + from + n);
      seal_chunk(c, i, i + 1 == k.chunks, chunk);
      EXPECT_EQ(chunk.size(), n + 16);
      stream.insert(stream.end(), chunk.begin(), chunk.end());
    }
    ASSERT_EQ(stream.size(), sealed_size(k.size));
    // Cut it again by arithmetic and open each chunk on its own, last first.
    std::vector<std::uint8_t> out(k.size);
    // Counts i from chunks-1 down to 0; testing i-- > 0 stops before the unsigned value wraps.
    for (std::uint64_t i = k.chunks; i-- > 0;) {
      // Sealed offsets step by kSealedChunkSize, a full chunk plus its tag, so any chunk can be
      // located without reading the ones before it.
      std::size_t from = i * kSealedChunkSize, n = wire::chunk_len(k.size, i) + 16;
      std::vector<std::uint8_t> chunk(stream.begin() + from, stream.begin() + from + n);
      ASSERT_TRUE(open_chunk(c, i, i + 1 == k.chunks, chunk).ok());
      // After a successful open, chunk holds only plaintext, which goes back to its plain offset.
      std::copy(chunk.begin(), chunk.end(), out.begin() + i * wire::kChunkSize);
    }
    EXPECT_EQ(out, data);
  }
}

TEST(ChunkFormat, TamperTable) {
  SessionKeys s = fixed_session();
  ChunkCipher c = file_cipher(s, 4, 1000, 2000);
  auto plain = pattern(3000, 2);
  // The reference chunk is index 5, not last, with 3000 bytes of plaintext, so it is 3016 bytes
  // long with the tag at bytes 3000 to 3015.
  auto sealed = seal_copy(c, 5, false, plain);

  SessionKeys other_session = fixed_session();
  other_session.session_id[0] ^= 1;
  SessionKeys other_share = fixed_session();
  other_share.share_id[15] ^= 0x80;
  // Keeps the key but swaps in another session's ids, so only the additional data differs.
  auto with_key = [&](ChunkCipher k, const SessionKeys& from) {
    k.share_id = from.share_id;
    k.session_id = from.session_id;
    return k;
  };
  // Same key, other file index in the additional data only.
  auto with_index = [](ChunkCipher k, std::uint32_t i) {
    k.file_index = i;
    return k;
  };
  struct Case {
    const char* what;
    ChunkCipher cipher;
    std::uint64_t index;
    bool last;
    std::size_t flip;  // byte to flip, or npos
    const char* error;
  } cases[] = {
      {"last flag", c, 5, true, std::string::npos, "第 5 块校验失败: 内容被篡改或密钥不匹配"},
      {"index", c, 6, false, std::string::npos, "第 6 块校验失败: 内容被篡改或密钥不匹配"},
      {"file index", with_index(c, 3), 5, false, std::string::npos, "第 5 块校验失败: 内容被篡改或密钥不匹配"},
      {"session", with_key(c, other_session), 5, false, std::string::npos,
       "第 5 块校验失败: 内容被篡改或密钥不匹配"},
      {"share", with_key(c, other_share), 5, false, std::string::npos, "第 5 块校验失败: 内容被篡改或密钥不匹配"},
      {"size in key", file_cipher(s, 4, 1001, 2000), 5, false, std::string::npos,
       "第 5 块校验失败: 内容被篡改或密钥不匹配"},
      {"mtime in key", file_cipher(s, 4, 1000, 2001), 5, false, std::string::npos,
       "第 5 块校验失败: 内容被篡改或密钥不匹配"},
      {"ciphertext bit", c, 5, false, 1234, "第 5 块校验失败: 内容被篡改或密钥不匹配"},
      {"tag bit", c, 5, false, 3000 + 15, "第 5 块校验失败: 内容被篡改或密钥不匹配"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto buf = sealed;
    if (k.flip != std::string::npos) buf[k.flip] ^= 0x04;
    Status st = open_chunk(k.cipher, k.index, k.last, buf);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), k.error);
    // Unauthenticated plaintext is never left behind.
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 3000, [](auto b) { return b == 0; }));
  }
  // The unmodified copy still opens, so each failure above comes only from its one changed input.
  auto ok = sealed;
  EXPECT_TRUE(open_chunk(c, 5, false, ok).ok());
  EXPECT_EQ(ok, plain);
}

TEST(ChunkFormat, ShortAndEmpty) {
  ChunkCipher c = manifest_cipher(fixed_session());
  // 15 bytes is one short of a tag, so the buffer cannot hold even an empty chunk.
  std::vector<std::uint8_t> short_buf = pattern(15);
  auto before = short_buf;
  Status st = open_chunk(c, 0, true, short_buf);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "密文块太短");
  // A too-short buffer is rejected without being touched, unlike a failed tag check, which zeroes
  // the plaintext.
  EXPECT_EQ(short_buf, before);

  std::vector<std::uint8_t> empty;
  // An empty plaintext still seals to a bare 16-byte tag and opens back to nothing.
  seal_chunk(c, 0, true, empty);
  ASSERT_EQ(empty.size(), 16u);
  EXPECT_TRUE(open_chunk(c, 0, true, empty).ok());
  EXPECT_TRUE(empty.empty());
}

TEST(ChunkFormat, FileKeyBindsSizeAndMtime) {
  SessionKeys s = fixed_session();
  // Keys are compared as hex so failures print readable values.
  auto k = [&](std::uint32_t i, std::uint64_t size, std::uint64_t mtime) { return tohex(file_cipher(s, i, size, mtime).key); };
  EXPECT_NE(k(1, 10, 20), k(1, 11, 20));
  EXPECT_NE(k(1, 10, 20), k(1, 10, 21));
  EXPECT_NE(k(1, 10, 20), k(2, 10, 20));
  // The same inputs give the same key, so file_cipher draws no randomness.
  EXPECT_EQ(k(1, 10, 20), k(1, 10, 20));
  // The manifest key differs even from a file key whose index, size and mtime are all zero.
  EXPECT_NE(k(0, 0, 0), tohex(manifest_cipher(s).key));
}

TEST(ChunkFormat, ThreadsSealConcurrently) {
  ChunkCipher c = file_cipher(fixed_session(), 1, 2, 3);
  auto plain = pattern(65536, 3);
  // expect is computed once on the main thread before any worker starts.
  auto expect = seal_copy(c, 0, false, plain);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  // Each of four threads seals 50 times with the shared cipher c and with its own cipher for file
  // 10+t, then checks both results.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      ChunkCipher mine = file_cipher(fixed_session(), 10 + t, 2, 3);
      for (int i = 0; i < 50; ++i) {
        auto a = seal_copy(c, 0, false, plain);
        auto b = seal_copy(mine, i, false, plain);  // interleave other keys on the same context
        // Failures are counted in an atomic and read once, after all threads have joined.
        if (a != expect || !open_chunk(mine, i, false, b).ok() || b != plain) ++bad;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}
