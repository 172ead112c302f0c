/*
 * Tests the pre-shared-key handshake that produces session keys. Client and server must reach the
 * same key and session id. Each side must reject wrong lengths, bad proofs, and public keys whose
 * X25519 result is all zeros, with a specific error. A run with scripted randomness is recomputed
 * byte by byte from libsodium X25519 and a reference BLAKE3 derive and MAC. The client sends its
 * public key and a proof; the server answers with its public key, a session id and a proof over
 * both sides. A final table checks the parser for the request-token header.
 */
#include <blake3.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "brimlock/crypto.hpp"
#include "brimlock/random.hpp"
#include "ref_blake3.hpp"
#include "test_bytes.hpp"

using namespace brimlock;
using namespace brimlock::crypto;
using brimlock::testkit::pattern;
using brimlock::testkit::scripted_random;
using brimlock::testkit::tohex;
using brimlock::testkit::unhex;
using brimlock::testkit::cat;
using brimlock::testkit::ref_derive;
using brimlock::testkit::ref_mac;

namespace {

// The seed is salt, salt+1 and so on up to salt+15, so keys_from(1) called twice returns equal
// keys that tests then change one byte at a time.
ShareKeys keys_from(std::uint8_t salt) {
  Secret<16> seed;
  for (int i = 0; i < 16; ++i) seed[i] = static_cast<std::uint8_t>(salt + i);
  return derive_share_keys(seed);
}

// Gives the tag's text as bytes, used as the first MAC part.
std::span<const std::uint8_t> tag(const TagEntry& t) { return testkit::bytes_of(t.text); }

// A request whose proof is valid for the given client_pub.
std::vector<std::uint8_t> forged_request(const ShareKeys& k, std::span<const std::uint8_t> client_pub) {
  // Builds a 64-byte request, public key then proof, using the psk the server holds, so only the
  // key itself can make the request fail.
  Secret<32> auth = derive_key(Label::HandshakeAuth, {k.psk});
  Block32 proof = keyed_mac(auth, {tag(kReceiverTag), k.share_id, client_pub});
  return cat({client_pub, proof});
}

}  // namespace

TEST(Handshake, BothSidesAgree) {
  ShareKeys k = keys_from(1);
  HandshakeStart start = handshake_client_start(k);
  auto server = handshake_server(k, start.body);
  ASSERT_TRUE(server.ok());
  // start is moved into finish, and the check below shows the consumed start's secret is zeroed.
  auto client = handshake_client_finish(std::move(start), k, server->body);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(tohex(client->key), tohex(server->keys.key));
  EXPECT_EQ(client->share_id, k.share_id);
  EXPECT_EQ(client->session_id, server->keys.session_id);
  EXPECT_TRUE(sodium_is_zero(start.secret.data(), 32)) << "consumed start keeps its secret";
  // Both sides build the same token header from their own session keys.
  EXPECT_EQ(request_token_header(*client), request_token_header(server->keys));

  // Same secret again: a new session.
  HandshakeStart again = handshake_client_start(k);
  auto server2 = handshake_server(k, again.body);
  ASSERT_TRUE(server2.ok());
  // A fresh key pair and session id make a different session each time.
  EXPECT_NE(server2->keys.session_id, server->keys.session_id);
  EXPECT_NE(tohex(server2->keys.key), tohex(server->keys.key));
}

TEST(Handshake, ServerErrors) {
  ShareKeys k = keys_from(1);
  // Each copy differs from k in one byte, so requests built from it fail only on the proof.
  ShareKeys other_psk = keys_from(1);
  other_psk.psk[0] ^= 1;
  ShareKeys other_share = keys_from(1);
  other_share.share_id[3] ^= 1;
  auto body = [](const ShareKeys& from) {
    auto s = handshake_client_start(from);
    return std::vector<std::uint8_t>(s.body.begin(), s.body.end());
  };
  std::vector<std::uint8_t> good = body(k);
  std::uint8_t zero[32] = {};
  // An order-8 point of Curve25519: X25519 with it is all zeros.
  auto small_order = unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  std::vector<std::uint8_t> flipped = good;
  // Byte 40 lies in the proof, which spans bytes 32 to 63 of the request.
  flipped[40] ^= 0x01;
  struct Case { const char* what; std::vector<std::uint8_t> req; HandshakeError err; } cases[] = {
      {"63 bytes", std::vector<std::uint8_t>(good.begin(), good.end() - 1), HandshakeError::BadLength},
      {"65 bytes", cat({good, std::vector<std::uint8_t>{0}}), HandshakeError::BadLength},
      {"empty", {}, HandshakeError::BadLength},
      {"other psk", body(other_psk), HandshakeError::BadProof},
      {"other share id", body(other_share), HandshakeError::BadProof},
      {"flipped proof bit", flipped, HandshakeError::BadProof},
      {"zero public key", forged_request(k, zero), HandshakeError::ZeroShared},
      {"small-order public key", forged_request(k, small_order), HandshakeError::ZeroShared},
  };
  for (auto& c : cases) {
    auto r = handshake_server(k, c.req);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(static_cast<int>(r.error()), static_cast<int>(c.err)) << c.what;
  }
}

TEST(Handshake, ClientErrors) {
  ShareKeys k = keys_from(1);
  // Starts a client and takes the server's honest reply when the server accepts. mutate may change
  // that reply, and the client then finishes on the result.
  auto run = [&](const ShareKeys& server_keys, auto mutate) {
    HandshakeStart start = handshake_client_start(k);
    std::vector<std::uint8_t> reply;
    if (auto s = handshake_server(server_keys, start.body); s.ok()) reply.assign(s->body.begin(), s->body.end());
    mutate(reply, start);
    return handshake_client_finish(std::move(start), k, reply);
  };
  ShareKeys other_psk = keys_from(1);
  other_psk.psk[31] ^= 0x80;
  // The sender's check runs first, so a reply from another psk is forged here.
  auto from_other = [&](std::vector<std::uint8_t>& reply, HandshakeStart& start) {
    Secret<32> auth = derive_key(Label::HandshakeAuth, {other_psk.psk});
    auto pub = testkit::pattern(32, 9);
    auto sid = testkit::pattern(16, 3);
    Block32 proof = keyed_mac(auth, {tag(kSenderTag), k.share_id, start.client_pub, pub, sid});
    reply = cat({pub, sid, proof});
  };
  auto zero_server_pub = [&](std::vector<std::uint8_t>& reply, HandshakeStart& start) {
    Secret<32> auth = derive_key(Label::HandshakeAuth, {k.psk});
    std::vector<std::uint8_t> pub(32, 0), sid = testkit::pattern(16, 3);
    Block32 proof = keyed_mac(auth, {tag(kSenderTag), k.share_id, start.client_pub, pub, sid});
    reply = cat({pub, sid, proof});
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&, HandshakeStart&)> mutate;
    HandshakeError err;
  } cases[] = {
      {"79 bytes", [](auto& r, auto&) { r.pop_back(); }, HandshakeError::BadLength},
      {"81 bytes", [](auto& r, auto&) { r.push_back(0); }, HandshakeError::BadLength},
      {"other psk", from_other, HandshakeError::BadProof},
      {"flipped server_pub bit", [](auto& r, auto&) { r[5] ^= 1; }, HandshakeError::BadProof},
      {"flipped session id bit", [](auto& r, auto&) { r[40] ^= 1; }, HandshakeError::BadProof},
      {"flipped proof bit", [](auto& r, auto&) { r[79] ^= 0x80; }, HandshakeError::BadProof},
      {"zero server key", zero_server_pub, HandshakeError::ZeroShared},
  };
  for (auto& c : cases) {
    auto r = run(k, c.mutate);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(static_cast<int>(r.error()), static_cast<int>(c.err)) << c.what;
  }
}

// One run with fixed randomness, every byte recomputed from the primitives
// and the input orders of the protocol.
TEST(Handshake, DeterministicTranscript) {
  ASSERT_GE(sodium_init(), 0);
  ShareKeys k = keys_from(0x40);
  // Fixed secrets and session id are handed to the code through scripted_random, so the whole
  // transcript can be recomputed.
  auto client_secret = pattern(32, 100), server_secret = pattern(32, 150), session_id = pattern(16, 200);

  HandshakeStart start = [&] {
    // Each override lasts only inside its lambda. The client draws one 32-byte secret; the server
    // draws its secret and then the session id, in that order.
    ScopedRandomOverride r(scripted_random({client_secret}));
    return handshake_client_start(k);
  }();
  auto server = [&] {
    ScopedRandomOverride r(scripted_random({server_secret, session_id}));
    return handshake_server(k, start.body);
  }();
  ASSERT_TRUE(server.ok());
  std::vector<std::uint8_t> reply(server->body.begin(), server->body.end());
  auto client = handshake_client_finish(std::move(start), k, reply);
  ASSERT_TRUE(client.ok());

  std::uint8_t cpub[32], spub[32], shared[32];
  crypto_scalarmult_curve25519_base(cpub, client_secret.data());
  crypto_scalarmult_curve25519_base(spub, server_secret.data());
  // The shared secret is computed on the server's side only; the client must have reached the same
  // value to match skey.
  ASSERT_EQ(crypto_scalarmult_curve25519(shared, server_secret.data(), cpub), 0);
  // Expected values follow the protocol's input order. The request proof covers the receiver tag,
  // share id and client public key. The reply proof adds the server public key and session id. The
  // session key covers psk, shared secret, share id and both public keys, and the token is derived
  // from the session key.
  auto auth = ref_derive("brimlock 2025-01 handshake auth key 1", k.psk);
  auto rproof = ref_mac(auth, cat({testkit::bytes_of("r2s"), k.share_id, cpub}));
  auto sproof = ref_mac(auth, cat({testkit::bytes_of("s2r"), k.share_id, cpub, spub, session_id}));
  auto skey = ref_derive("brimlock 2025-01 session key 1", cat({k.psk, shared, k.share_id, cpub, spub}));
  auto token = ref_derive("brimlock 2025-01 request token v1 hd", skey);

  // The first start was consumed by finish, so it is rebuilt from the same scripted secret to
  // compare its body.
  HandshakeStart replay = [&] {
    ScopedRandomOverride r(scripted_random({client_secret}));
    return handshake_client_start(k);
  }();
  EXPECT_EQ(tohex(replay.body), tohex(cat({cpub, rproof})));
  EXPECT_EQ(tohex(reply), tohex(cat({spub, session_id, sproof})));
  EXPECT_EQ(tohex(server->keys.key), tohex(skey));
  EXPECT_EQ(tohex(client->key), tohex(skey));
  EXPECT_EQ(tohex(client->session_id), tohex(session_id));
  EXPECT_EQ(tohex(request_token(*client)), tohex(token));
  // The header is the scheme, one space, 32 hex digits of session id, a dot and 64 hex digits of
  // token.
  EXPECT_EQ(request_token_header(*client), "Brimlock " + tohex(session_id) + "." + tohex(token));
}

TEST(RequestToken, ParserTable) {
  const std::string id(32, 'a'), tok = std::string(62, '0') + "9f";
  struct Case { std::string in; bool ok; } cases[] = {
      {"Brimlock " + id + "." + tok, true},
      {"Brimlock " + std::string(32, 'A') + "." + tok, false},          // upper-case hex
      {"Brimlock " + id + "." + std::string(64, 'F'), false},
      {"brimlock " + id + "." + tok, false},                            // scheme case
      {"BRIMLOCK " + id + "." + tok, false},
      {"Brimlock  " + id + "." + tok, false},                           // two spaces
      {"Brimlock\t" + id + "." + tok, false},
      {"Brimlock " + id + tok, false},                                  // no dot
      {"Brimlock " + std::string(30, 'a') + "." + tok, false},          // 30-character id
      {"Brimlock " + std::string(34, 'a') + "." + tok, false},
      {"Brimlock " + id + "." + tok.substr(2), false},                  // 31-byte token
      {"Brimlock " + id + "." + tok + "00", false},
      {"Brimlock " + id + "." + tok + ".", false},                      // second dot
      {"Brimlock " + id + "." + tok.substr(0, 32) + "." + tok.substr(32), false},
      {"Brimlock " + id + "." + tok + " ", false},                      // trailing space
      {"Bearer " + id + "." + tok, false},
      {"Brimlock ", false},
      {"Brimlock", false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(parse_request_token(c.in).has_value(), c.ok) << c.in;

  auto p = parse_request_token("Brimlock " + id + "." + tok);
  ASSERT_TRUE(p);
  EXPECT_EQ(tohex(p->session_id), id);
  EXPECT_EQ(tohex(p->token), tok);

  SessionKeys s;
  s.session_id = testkit::unhex_array<16>("00112233445566778899aabbccddeeff");
  s.key[0] = 7;
  // A header built from session keys and parsed again gives back the same session id and token.
  auto round = parse_request_token(request_token_header(s));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->session_id, s.session_id);
  EXPECT_TRUE(equal_ct(round->token, request_token(s)));
}
