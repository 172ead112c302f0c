/*
 * Runs a CPace-style password-authenticated key exchange over ristretto255 between a client and a
 * server that share a password. The calls run in order: cpace_client_start, cpace_server_start,
 * cpace_client_confirm, cpace_server_check, cpace_server_finish, cpace_client_finish. Each step
 * consumes the record from the step before and yields the next message body. Both sides hash
 * pair_id and the password to a shared generator, exchange ephemeral points, derive an
 * intermediate key from the shared product, and confirm it with MACs under distinct receiver and
 * sender tags.
 */
#include "brimlock/pake.hpp"

#include <sodium.h>

#include <algorithm>

#include "brimlock/random.hpp"

namespace brimlock::pake {

using crypto::Label;

namespace {

// The ristretto255 identity encodes as 32 zero bytes, so a zero check detects it.
bool is_identity(const std::uint8_t* p) { return sodium_is_zero(p, 32) != 0; }

// A canonical encoding of a group element other than the identity.
bool usable_point(const std::uint8_t* p) {
  return crypto_core_ristretto255_is_valid_point(p) == 1 && !is_identity(p);
}

// 64 random bytes reduced modulo the group order.
Secret<32> random_scalar() {
  Secret<64> wide;
  random_bytes(wide.span());
  Secret<32> s;
  // Reducing 64 bytes instead of 32 keeps the scalar close to uniform modulo the order.
  crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
  return s;
}

// out = s·p; false when the product is the identity (or p is unusable).
bool mult(std::uint8_t* out, const Secret<32>& s, const std::uint8_t* p) {
  if (crypto_scalarmult_ristretto255(out, s.data(), p) != 0 || is_identity(out)) {
    // On failure out is zeroed, so a caller that ignores the result is left holding the identity.
    sodium_memzero(out, 32);
    return false;
  }
  return true;
}

// Confirmation MACs use a key derived from isk under its own label, not isk itself.
Secret<32> confirm_key(const Secret<32>& isk) { return crypto::derive_key(Label::CpaceConfirm, {isk}); }

}  // namespace

// Reaches the private state of the move-only protocol records.
struct Access {
  static std::pair<PakeClient, Body<kStartRequestSize>> client_start(const Id16& pair_id,
                                                                    std::string_view password) {
    ensure_sodium();
    PakeClient c;
    c.pair_id_ = pair_id;
    Secret<32> g = cpace_generator(pair_id, password);
    c.ya_ = random_scalar();
    // A failed product leaves Ya all zeros (the identity), which the sender refuses.
    mult(c.ya_point_.data(), c.ya_, g.data());
    // The start request body is just the 32-byte point Ya.
    Body<kStartRequestSize> body = c.ya_point_;
    return {std::move(c), body};
  }

  static Expected<std::pair<PakeServer, Body<kStartReplySize>>, PakeError> server_start(
      const Id16& pair_id, std::string_view password, Bytes request, const Id16& receiver_id, std::string host) {
    // Length is checked first, then the client's point must be a valid non-identity encoding
    // before any secret is used.
    if (request.size() != kStartRequestSize) return PakeError::BadLength;
    ensure_sodium();
    if (!usable_point(request.data())) return PakeError::BadPoint;
    Secret<32> g = cpace_generator(pair_id, password);
    if (is_identity(g.data())) return PakeError::BadPoint;
    Secret<32> yb = random_scalar();
    PakeServer s;
    Secret<32> k;
    // Yb = yb·g is sent back, and k = yb·Ya is the shared product, equal to the client's ya·Yb.
    if (!mult(s.yb_point_.data(), yb, g.data())) return PakeError::BadPoint;
    if (!mult(k.data(), yb, request.data())) return PakeError::BadPoint;
    // The ephemeral scalar is wiped once both products exist; afterwards the server keeps only
    // isk.
    yb.wipe();
    std::copy_n(request.data(), 32, s.ya_point_.begin());
    s.isk_ = cpace_isk(pair_id, k, s.ya_point_, s.yb_point_);
    // A fresh 16-byte nonce leads the reply and must be echoed back in the finish request.
    random_bytes(s.nonce_);
    s.pair_id_ = pair_id;
    s.receiver_id_ = receiver_id;
    s.host_name_ = std::move(host);
    // Reply layout: the nonce in bytes 0 to 15 and Yb in bytes 16 to 47.
    Body<kStartReplySize> reply;
    std::copy(s.nonce_.begin(), s.nonce_.end(), reply.begin());
    std::copy(s.yb_point_.begin(), s.yb_point_.end(), reply.begin() + 16);
    return std::pair<PakeServer, Body<kStartReplySize>>{std::move(s), reply};
  }

  static Expected<std::pair<PakeConfirmed, Body<kFinishRequestSize>>, PakeError> client_confirm(PakeClient&& in,
                                                                                             Bytes reply) {
    PakeClient c = std::move(in);
    // The moved-from record's scalar is wiped as well.
    in.ya_.wipe();
    if (reply.size() != kStartReplySize) return PakeError::BadLength;
    ensure_sodium();
    // Yb starts after the 16-byte nonce.
    const std::uint8_t* yb = reply.data() + 16;
    if (!usable_point(yb)) return PakeError::BadPoint;
    Secret<32> k;
    bool ok = mult(k.data(), c.ya_, yb);
    c.ya_.wipe();
    if (!ok) return PakeError::BadPoint;
    PakeConfirmed f;
    f.pair_id_ = c.pair_id_;
    f.ya_point_ = c.ya_point_;
    std::copy_n(yb, 32, f.yb_point_.begin());
    std::copy_n(reply.data(), 16, f.nonce_.begin());
    f.isk_ = cpace_isk(f.pair_id_, k, f.ya_point_, f.yb_point_);
    // The receiver MAC binds pair_id, the server's nonce and both points.
    Block32 confirmation = cpace_confirm_receiver(f.isk_, f.pair_id_, f.nonce_, f.ya_point_, f.yb_point_);
    // Finish request layout: the nonce in bytes 0 to 15 and the receiver MAC in bytes 16 to 47.
    Body<kFinishRequestSize> body;
    std::copy(f.nonce_.begin(), f.nonce_.end(), body.begin());
    std::copy(confirmation.begin(), confirmation.end(), body.begin() + 16);
    return std::pair<PakeConfirmed, Body<kFinishRequestSize>>{std::move(f), body};
  }

  static Verdict server_check(const PakeServer& s, Bytes request) {
    // Comparisons are constant-time. A wrong length or a nonce other than this server's gives
    // Malformed. A well-formed request whose MAC differs gives WrongCode, meaning the two sides
    // did not use the same password.
    if (request.size() != kFinishRequestSize || crypto_verify_16(request.data(), s.nonce_.data()) != 0)
      return Verdict::Malformed;
    Block32 expect = cpace_confirm_receiver(s.isk_, s.pair_id_, s.nonce_, s.ya_point_, s.yb_point_);
    return crypto_verify_32(expect.data(), request.data() + 16) == 0 ? Verdict::RightCode : Verdict::WrongCode;
  }

  // The finish request is not read here; its verdict comes from cpace_server_check.
  static std::pair<PakeOutcome, Body<kFinishReplySize>> server_finish(PakeServer&& in, const Id16& share_id) {
    PakeServer s = std::move(in);
    in.isk_.wipe();
    Id16 session_id;
    // A fresh session_id is drawn for each finish; the sender MAC also binds share_id and
    // session_id.
    random_bytes(session_id);
    Block32 confirmation =
        cpace_confirm_sender(s.isk_, s.pair_id_, s.nonce_, s.ya_point_, s.yb_point_, share_id, session_id);
    PakeOutcome outcome = cpace_outcome(s.isk_, share_id, session_id);
    s.isk_.wipe();
    // Reply layout: share_id in bytes 0 to 15, session_id in 16 to 31, and the sender MAC in 32 to
    // 63.
    Body<kFinishReplySize> reply;
    auto out = std::copy(share_id.begin(), share_id.end(), reply.begin());
    out = std::copy(session_id.begin(), session_id.end(), out);
    std::copy(confirmation.begin(), confirmation.end(), out);
    return {std::move(outcome), reply};
  }

  static Expected<PakeOutcome, PakeError> client_finish(PakeConfirmed&& in, Bytes reply) {
    PakeConfirmed f = std::move(in);
    in.isk_.wipe();
    if (reply.size() != kFinishReplySize) return PakeError::BadLength;
    Id16 share_id, session_id;
    std::copy_n(reply.data(), 16, share_id.begin());
    std::copy_n(reply.data() + 16, 16, session_id.begin());
    Block32 expect =
        cpace_confirm_sender(f.isk_, f.pair_id_, f.nonce_, f.ya_point_, f.yb_point_, share_id, session_id);
    // A sender MAC mismatch rejects the reply; the outcome is derived only after the MAC verifies.
    if (crypto_verify_32(expect.data(), reply.data() + 32) != 0) return PakeError::BadConfirmation;
    return cpace_outcome(f.isk_, share_id, session_id);
  }
};

Secret<32> cpace_generator(const Id16& pair_id, std::string_view password) {
  ensure_sodium();
  Secret<64> wide;
  // 64 bytes of XOF output from the label, pair_id and password are mapped onto the group, so both
  // sides reach the same generator only with the same pair_id and password.
  crypto::derive_key_xof(Label::CpaceGenerator, {pair_id, crypto::as_bytes(password)}, wide.span());
  Secret<32> g;
  crypto_core_ristretto255_from_hash(g.data(), wide.data());
  return g;
}

std::pair<PakeClient, Body<kStartRequestSize>> cpace_client_start(const Id16& pair_id, std::string_view password) {
  return Access::client_start(pair_id, password);
}

Expected<std::pair<PakeServer, Body<kStartReplySize>>, PakeError> cpace_server_start(
    const Id16& pair_id, std::string_view password, Bytes start_request, const Id16& receiver_id,
    std::string host_name) {
  return Access::server_start(pair_id, password, start_request, receiver_id, std::move(host_name));
}

Expected<std::pair<PakeConfirmed, Body<kFinishRequestSize>>, PakeError> cpace_client_confirm(PakeClient&& client,
                                                                                           Bytes start_reply) {
  return Access::client_confirm(std::move(client), start_reply);
}

Verdict cpace_server_check(const PakeServer& server, Bytes finish_request) {
  return Access::server_check(server, finish_request);
}

std::pair<PakeOutcome, Body<kFinishReplySize>> cpace_server_finish(PakeServer&& server, const Id16& share_id) {
  return Access::server_finish(std::move(server), share_id);
}

Expected<PakeOutcome, PakeError> cpace_client_finish(PakeConfirmed&& confirmed, Bytes finish_reply) {
  return Access::client_finish(std::move(confirmed), finish_reply);
}

Secret<32> cpace_isk(const Id16& pair_id, Bytes k, Bytes ya, Bytes yb) {
  // Binds the shared product to pair_id and to both transcript points.
  return crypto::derive_key(Label::CpaceIntermediate, {pair_id, k, ya, yb});
}

Block32 cpace_confirm_receiver(const Secret<32>& isk, const Id16& pair_id, const Id16& nonce, Bytes ya, Bytes yb) {
  // Receiver and sender MACs begin with different tags, so one side's confirmation cannot be
  // passed off as the other's.
  return crypto::keyed_mac(confirm_key(isk), {crypto::as_bytes(crypto::kReceiverTag.text), pair_id, nonce, ya, yb});
}

Block32 cpace_confirm_sender(const Secret<32>& isk, const Id16& pair_id, const Id16& nonce, Bytes ya, Bytes yb,
                             const Id16& share_id, const Id16& session_id) {
  return crypto::keyed_mac(confirm_key(isk), {crypto::as_bytes(crypto::kSenderTag.text), pair_id, nonce, ya, yb,
                                              share_id, session_id});
}

PakeOutcome cpace_outcome(const Secret<32>& isk, const Id16& share_id, const Id16& session_id) {
  PakeOutcome o;
  // The session key and the reconnect PSK come from the same inputs under different labels, so the
  // two keys differ.
  o.session.key = crypto::derive_key(Label::CpaceSession, {isk, share_id, session_id});
  o.session.share_id = share_id;
  o.session.session_id = session_id;
  o.reconnect.psk = crypto::derive_key(Label::CpaceReconnect, {isk, share_id, session_id});
  o.reconnect.share_id = share_id;
  // o.reconnect.seed stays 16 zero bytes.
  return o;
}

std::string pake_error_text(PakeError e) {
  switch (e) {
    case PakeError::BadLength: return "消息长度不对";
    case PakeError::BadPoint: return "无效的群元素";
    case PakeError::BadConfirmation: return "确认值不匹配";
  }
  // Reached only for a value outside the enum's listed cases.
  return "消息长度不对";
}

std::string_view verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Malformed: return "Malformed";
    case Verdict::WrongCode: return "WrongCode";
    case Verdict::RightCode: return "RightCode";
  }
  // Reached only for a value outside the enum's listed cases.
  return "Malformed";
}

}  // namespace brimlock::pake
