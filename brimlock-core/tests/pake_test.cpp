/*
 * Tests the CPace password exchange in brimlock::pake on libsodium's ristretto255 group. The
 * client sends a 32-byte point, the server replies with a 16-byte nonce and its own point, and the
 * client confirms with the nonce and a MAC. The server checks that confirmation and finishes with
 * a share id, a session id and a MAC, which the client verifies to reach the same outcome.
 * start_and_confirm runs the first steps and keeps the states that later calls consume. The
 * transcript test fixes every random draw so each message can be recomputed from libsodium and a
 * reference BLAKE3.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "brimlock/pake.hpp"
#include "brimlock/random.hpp"
#include "ref_blake3.hpp"
#include "test_bytes.hpp"

using namespace brimlock;
using namespace brimlock::pake;
using brimlock::testkit::cat;
using brimlock::testkit::pattern;
using brimlock::testkit::ref_derive;
using brimlock::testkit::ref_mac;
using brimlock::testkit::scripted_random;
using brimlock::testkit::tohex;
using brimlock::testkit::unhex;

namespace {

// Fixed ids keep runs comparable; kShare is handed to the server's finish and must arrive
// unchanged in both outcomes.
const Id16 kPair = testkit::unhex_array<16>("a1a2a3a4a5a6a7a8b1b2b3b4b5b6b7b8");
const Id16 kShare = testkit::unhex_array<16>("5151515151515151525252525252525f");
const Id16 kReceiver = testkit::unhex_array<16>("0f0e0d0c0b0a09080706050403020100");

// Copies a fixed-size array into a vector so it can be cut, extended and compared with the byte
// helpers.
template <std::size_t N>
std::vector<std::uint8_t> vec(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

// Holds the server state after its start, the client state after its confirm, and the 48-byte
// confirmation the client sent. The states are optional so they can be filled in after
// construction and moved out by the finish calls.
struct Exchange {
  std::optional<PakeServer> server;
  std::optional<PakeConfirmed> confirmed;
  std::vector<std::uint8_t> finish_request;
};

// Start and confirm with the given passwords on each side.
Exchange start_and_confirm(std::string_view client_pw, std::string_view server_pw) {
  Exchange r;
  auto [client, start_body] = cpace_client_start(kPair, client_pw);
  auto s = cpace_server_start(kPair, server_pw, start_body, kReceiver, "host-a");
  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void.
  EXPECT_TRUE(s.ok());
  auto c = cpace_client_confirm(std::move(client), s->second);
  EXPECT_TRUE(c.ok());
  r.server.emplace(std::move(s->first));
  r.confirmed.emplace(std::move(c->first));
  r.finish_request = vec(c->second);
  return r;
}

// Concatenates all six outcome values in fixed order, so one string comparison checks that both
// sides derived every key and id.
std::string outcome_hex(const PakeOutcome& o) {
  return tohex(o.session.key) + tohex(o.session.share_id) + tohex(o.session.session_id) + tohex(o.reconnect.psk) +
         tohex(o.reconnect.share_id) + tohex(o.reconnect.seed);
}

// Each entry is 64 hex digits, the 32-byte size of a ristretto255 encoding. They serve both as
// server-start bodies and as the point half of a server reply.
const char* const kNonCanonical[] = {
    // Non-canonical field encodings and negative s, from the ristretto255 bad-encoding list.
    "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "f3ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
};

}  // namespace

// RFC 9496 element derivation (the one-way map from 64 uniform bytes), whose
// inputs are the SHA-512 digests of these lines: a guard on the library build.
TEST(Ristretto255, ElementDerivationVectors) {
  // sodium_init returns 1 when already initialised and -1 on failure, hence the check for >= 0.
  ASSERT_GE(sodium_init(), 0);
  struct Case { const char* label; const char* encoding; } cases[] = {
      {"Ristretto is traditionally a short shot of espresso coffee",
       "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46"},
      {"made with the normal amount of ground coffee but extracted with",
       "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b"},
      {"about half the amount of water in the same amount of time",
       "006ccd2a9e6867e6a2c5cea83d3302cc9de128dd2a9a57dd8ee7b9d7ffe02826"},
      {"by using a finer grind.", "f8f0c87cf237953c5890aec3998169005dae3eca1fbb04548c635953c817f92a"},
      {"This produces a concentrated shot of coffee per volume.",
       "ae81e7dedf20a497e10c304a765c1767a42d6e06029758d2d7e8ef7cc4c41179"},
      {"Just pulling a normal shot short will produce a weaker shot",
       "e2705652ff9f5e44d3e841bf1c251cf7dddb77d140870d1ab2ed64f1a9ce8628"},
      {"and is not a Ristretto as some believe.",
       "80bd07262511cdde4863f8a7434cef696750681cb9510eea557088f76d9e5065"},
  };
  for (auto& c : cases) {
    std::uint8_t digest[64], point[32];
    std::string_view l(c.label);
    crypto_hash_sha512(digest, reinterpret_cast<const unsigned char*>(l.data()), l.size());
    // from_hash maps 64 uniform bytes to a point, which is why the 64-byte SHA-512 digest is its
    // input.
    crypto_core_ristretto255_from_hash(point, digest);
    EXPECT_EQ(tohex(point), c.encoding) << c.label;
  }
  // The library takes the identity for a valid point, which is why it is checked apart.
  std::uint8_t zero[32] = {};
  EXPECT_EQ(crypto_core_ristretto255_is_valid_point(zero), 1);
  for (const char* bad : kNonCanonical) EXPECT_EQ(crypto_core_ristretto255_is_valid_point(unhex(bad).data()), 0) << bad;
}

// With equal passwords the server check returns RightCode and both finishes produce identical
// outcomes. The reconnect psk differs from the session key, and both share ids equal the kShare
// given to the server's finish.
TEST(Cpace, BothSidesAgree) {
  Exchange r = start_and_confirm("5678", "5678");
  EXPECT_EQ(r.server->host_name(), "host-a");
  EXPECT_EQ(r.server->receiver_id(), kReceiver);
  ASSERT_EQ(cpace_server_check(*r.server, r.finish_request), Verdict::RightCode);
  auto [server_out, reply] = cpace_server_finish(std::move(*r.server), kShare);
  auto client_out = cpace_client_finish(std::move(*r.confirmed), reply);
  ASSERT_TRUE(client_out.ok());
  EXPECT_EQ(outcome_hex(*client_out), outcome_hex(server_out));
  EXPECT_EQ(client_out->session.share_id, kShare);
  EXPECT_EQ(tohex(client_out->reconnect.seed), std::string(32, '0'));
  EXPECT_NE(tohex(client_out->reconnect.psk), tohex(client_out->session.key));
  EXPECT_EQ(client_out->reconnect.share_id, kShare);

  // A second run with the same password shares nothing.
  Exchange r2 = start_and_confirm("5678", "5678");
  auto [out2, reply2] = cpace_server_finish(std::move(*r2.server), kShare);
  // Fresh randomness on each run gives a new session id and new keys even though ids and password
  // match.
  EXPECT_NE(out2.session.session_id, server_out.session.session_id);
  EXPECT_NE(tohex(out2.session.key), tohex(server_out.session.key));
  EXPECT_NE(tohex(out2.reconnect.psk), tohex(server_out.reconnect.psk));
}

// A mismatched password still lets the client confirm; only the server's check reveals it, as
// WrongCode.
TEST(Cpace, ServerVerdicts) {
  Exchange wrong = start_and_confirm("5679", "5678");
  EXPECT_EQ(cpace_server_check(*wrong.server, wrong.finish_request), Verdict::WrongCode);

  Exchange r = start_and_confirm("0000", "0000");
  auto body = r.finish_request;
  auto bad_conf = body;
  // Byte 47 is the last byte of the 48-byte confirmation, inside the MAC that follows the 16-byte
  // nonce; byte 0 lies in the echoed nonce.
  bad_conf[47] ^= 1;
  auto bad_nonce = body;
  bad_nonce[0] ^= 1;
  // A wrong confirmation leaves the state usable; a nonce that is not ours
  // is malformed, never a wrong code (wrong codes count towards burning).
  struct Case { const char* what; std::vector<std::uint8_t> in; Verdict v; } cases[] = {
      {"flipped confirmation", bad_conf, Verdict::WrongCode},
      {"other nonce", bad_nonce, Verdict::Malformed},
      {"47 bytes", std::vector<std::uint8_t>(body.begin(), body.end() - 1), Verdict::Malformed},
      {"49 bytes", cat({body, std::vector<std::uint8_t>{0}}), Verdict::Malformed},
      {"empty", {}, Verdict::Malformed},
      {"right", body, Verdict::RightCode},
      {"right again", body, Verdict::RightCode},
  };
  // All rows use the same server state. After a WrongCode and several Malformed inputs, the right
  // body still passes twice, so a check does not use up the state.
  for (auto& c : cases) EXPECT_EQ(cpace_server_check(*r.server, c.in), c.v) << c.what;
}

// The start body must be exactly 32 bytes and a valid point other than the identity. The identity
// encoding passes the library's own check, so the server refuses it as BadPoint itself.
TEST(Cpace, StartErrors) {
  auto [client, good] = cpace_client_start(kPair, "1234");
  std::vector<std::uint8_t> g = vec(good);
  struct Case { const char* what; std::vector<std::uint8_t> in; PakeError err; } cases[] = {
      {"31 bytes", std::vector<std::uint8_t>(g.begin(), g.end() - 1), PakeError::BadLength},
      {"33 bytes", cat({g, std::vector<std::uint8_t>{0}}), PakeError::BadLength},
      {"identity", std::vector<std::uint8_t>(32, 0), PakeError::BadPoint},
  };
  for (auto& c : cases) {
    auto s = cpace_server_start(kPair, "1234", c.in, kReceiver, "h");
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error(), c.err) << c.what;
  }
  for (const char* bad : kNonCanonical) {
    auto s = cpace_server_start(kPair, "1234", unhex(bad), kReceiver, "h");
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error(), PakeError::BadPoint) << bad;
  }
}

TEST(Cpace, ClientErrors) {
  // Each case starts a fresh client, because confirm consumes the client state.
  auto confirm_with = [](const std::vector<std::uint8_t>& reply) {
    auto [client, body] = cpace_client_start(kPair, "1234");
    return cpace_client_confirm(std::move(client), reply);
  };
  // The nonce half is 16 arbitrary bytes; the cases differ only in the 32-byte point after it or
  // in total length around 48.
  std::vector<std::uint8_t> nonce = pattern(16, 1);
  struct Case { const char* what; std::vector<std::uint8_t> in; PakeError err; } cases[] = {
      {"47 bytes", pattern(47), PakeError::BadLength},
      {"49 bytes", pattern(49), PakeError::BadLength},
      {"identity Yb", cat({nonce, std::vector<std::uint8_t>(32, 0)}), PakeError::BadPoint},
      {"non-canonical Yb", cat({nonce, unhex(kNonCanonical[0])}), PakeError::BadPoint},
      {"negative Yb", cat({nonce, unhex(kNonCanonical[3])}), PakeError::BadPoint},
  };
  for (auto& c : cases) {
    auto r = confirm_with(c.in);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.err) << c.what;
  }

  // Finish reply: wrong lengths, then one flipped bit anywhere.
  for (std::size_t flip : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{31}, std::size_t{32},
                           std::size_t{63}, std::size_t{999}, std::size_t{1000}}) {
    Exchange r = start_and_confirm("4321", "4321");
    auto [out, reply] = cpace_server_finish(std::move(*r.server), kShare);
    std::vector<std::uint8_t> in = vec(reply);
    PakeError want = PakeError::BadConfirmation;
    if (flip == 999) {
      in.pop_back();
      want = PakeError::BadLength;
    } else if (flip == 1000) {
      in.push_back(0);
      want = PakeError::BadLength;
    } else {
      // Any flipped bit, even in the share id or the session id, gives BadConfirmation, because
      // the server's MAC covers both.
      in[flip] ^= 0x10;
    }
    auto res = cpace_client_finish(std::move(*r.confirmed), in);
    ASSERT_FALSE(res.ok()) << flip;
    EXPECT_EQ(res.error(), want) << flip;
  }
}

// One run with fixed randomness; every body, confirmation and key is
// recomputed here from libsodium, BLAKE3 and the input orders of the protocol.
TEST(Cpace, DeterministicTranscript) {
  ASSERT_GE(sodium_init(), 0);
  const std::string pw = "2468";
  // The random inputs, in the order the code draws them: 64 wide bytes for the client scalar, 64
  // for the server scalar, 16 nonce bytes at server start, and 16 session-id bytes at finish.
  auto ya_wide = pattern(64, 10), yb_wide = pattern(64, 90), nonce = pattern(16, 170), session_id = pattern(16, 220);

  // Each override is scoped to one call, so its scripted bytes are consumed by that step alone.
  auto [client, start_body] = [&] {
    ScopedRandomOverride r(scripted_random({ya_wide}));
    return cpace_client_start(kPair, pw);
  }();
  // The init-capture binds start_body by reference, a form that works for a structured binding
  // even before C++20.
  auto server = [&, &body = start_body] {
    ScopedRandomOverride r(scripted_random({yb_wide, nonce}));
    return cpace_server_start(kPair, pw, body, kReceiver, "h");
  }();
  ASSERT_TRUE(server.ok());
  auto confirmed = cpace_client_confirm(std::move(client), server->second);
  ASSERT_TRUE(confirmed.ok());
  ASSERT_EQ(cpace_server_check(server->first, confirmed->second), Verdict::RightCode);
  auto finished = [&] {
    ScopedRandomOverride r(scripted_random({session_id}));
    return cpace_server_finish(std::move(server->first), kShare);
  }();
  auto client_out = cpace_client_finish(std::move(confirmed->first), finished.second);
  ASSERT_TRUE(client_out.ok());

  // Independent recomputation.
  auto wide = ref_derive("brimlock 2025-01 cpace ristretto255 generator xof64", cat({kPair, testkit::bytes_of(pw)}), 64);
  std::uint8_t G[32], ya[32], yb[32], Ya[32], Yb[32], K[32];
  crypto_core_ristretto255_from_hash(G, wide.data());
  // Reduces the 64-byte wide draw modulo the group order to a 32-byte scalar, matching how the
  // code turns its random bytes into ya and yb.
  crypto_core_ristretto255_scalar_reduce(ya, ya_wide.data());
  crypto_core_ristretto255_scalar_reduce(yb, yb_wide.data());
  ASSERT_EQ(crypto_scalarmult_ristretto255(Ya, ya, G), 0);
  ASSERT_EQ(crypto_scalarmult_ristretto255(Yb, yb, G), 0);
  // K is yb times Ya, the server's view; the client reaches the same point as ya times Yb.
  ASSERT_EQ(crypto_scalarmult_ristretto255(K, yb, Ya), 0);
  // isk binds the pair id, K, Ya and Yb in that order, and the confirm key is derived from isk
  // alone.
  auto isk = ref_derive("brimlock 2025-01 cpace isk rs255", cat({kPair, K, Ya, Yb}));
  auto ck = ref_derive("brimlock 2025-01 cpace confirm key 1", isk);
  // Both MACs use the same key but different direction labels, and the server's also covers the
  // share id and session id.
  auto rconf = ref_mac(ck, cat({testkit::bytes_of("r2s"), kPair, nonce, Ya, Yb}));
  auto sconf = ref_mac(ck, cat({testkit::bytes_of("s2r"), kPair, nonce, Ya, Yb, kShare, session_id}));
  // The session and reconnect keys take the same input under different labels, which is why they
  // differ.
  auto skey = ref_derive("brimlock 2025-01 cpace session key 1", cat({isk, kShare, session_id}));
  auto rkey = ref_derive("brimlock 2025-01 cpace reconnect key 1", cat({isk, kShare, session_id}));

  EXPECT_EQ(tohex(cpace_generator(kPair, pw)), tohex(G));
  EXPECT_EQ(tohex(start_body), tohex(Ya));
  // Layouts: the server reply is nonce then Yb; the confirmation is nonce then rconf; the finish
  // is share id, session id, then sconf.
  EXPECT_EQ(tohex(server->second), tohex(cat({nonce, Yb})));
  EXPECT_EQ(tohex(confirmed->second), tohex(cat({nonce, rconf})));
  EXPECT_EQ(tohex(finished.second), tohex(cat({kShare, session_id, sconf})));
  EXPECT_EQ(tohex(cpace_isk(kPair, K, Ya, Yb)), tohex(isk));
  // Built in outcome_hex order: session key, share id, session id, reconnect psk, share id, seed.
  std::string want = tohex(skey) + tohex(kShare) + tohex(session_id) + tohex(rkey) + tohex(kShare) + std::string(32, '0');
  EXPECT_EQ(outcome_hex(finished.first), want);
  EXPECT_EQ(outcome_hex(*client_out), want);
}
