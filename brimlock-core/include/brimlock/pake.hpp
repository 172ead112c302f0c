#pragma once
// CPace over ristretto255 with the short code's secret as the password and
// the pair id as the session identifier. Two round trips: start, finish.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "brimlock/crypto.hpp"

namespace brimlock::pake {

using crypto::Block32;
using crypto::Bytes;
using crypto::Expected;
using crypto::Id16;

inline constexpr std::size_t kStartRequestSize = 32;  // Ya
inline constexpr std::size_t kStartReplySize = 48;    // nonce ‖ Yb
inline constexpr std::size_t kFinishRequestSize = 48; // nonce ‖ receiver confirmation
inline constexpr std::size_t kFinishReplySize = 64;   // share_id ‖ session_id ‖ sender confirmation

enum class PakeError : std::uint8_t {
  BadLength = 0,        // body of the wrong length
  BadPoint = 1,         // invalid encoding or identity element
  BadConfirmation = 2,  // the sender's confirmation does not match
};

// "消息长度不对", "无效的群元素", "确认值不匹配".
std::string pake_error_text(PakeError e);

// The sender's verdict on a finish request.
enum class Verdict : std::uint8_t { Malformed = 0, WrongCode = 2, RightCode = 3 };
// The verdict's name ("Malformed", "WrongCode", "RightCode"), for logs.
std::string_view verdict_name(Verdict v);

struct PakeOutcome {
  crypto::SessionKeys session;
  crypto::ShareKeys reconnect;  // reconnect key, share_id, 16 zero bytes
};

// Receiver after the start.
class PakeClient {
 public:
  PakeClient(PakeClient&&) = default;
  PakeClient& operator=(PakeClient&&) = default;
  PakeClient(const PakeClient&) = delete;
  PakeClient& operator=(const PakeClient&) = delete;

 private:
  PakeClient() = default;
  Secret<32> ya_;
  Block32 ya_point_{};
  Id16 pair_id_{};
  friend struct Access;
};

// Receiver after the start reply, waiting for the finish reply.
class PakeConfirmed {
 public:
  PakeConfirmed(PakeConfirmed&&) = default;
  PakeConfirmed& operator=(PakeConfirmed&&) = default;
  PakeConfirmed(const PakeConfirmed&) = delete;
  PakeConfirmed& operator=(const PakeConfirmed&) = delete;

 private:
  PakeConfirmed() = default;
  Block32 ya_point_{};
  Block32 yb_point_{};
  Secret<32> isk_;
  Id16 pair_id_{};
  Id16 nonce_{};
  friend struct Access;
};

// Sender's state for one pending receiver.
class PakeServer {
 public:
  PakeServer(PakeServer&&) = default;
  PakeServer& operator=(PakeServer&&) = default;
  PakeServer(const PakeServer&) = delete;
  PakeServer& operator=(const PakeServer&) = delete;

  // Handed in by the caller and kept for its use.
  const std::string& host_name() const { return host_name_; }
  const Id16& receiver_id() const { return receiver_id_; }

 private:
  PakeServer() = default;
  std::string host_name_;
  Id16 receiver_id_{};
  Id16 nonce_{};
  Id16 pair_id_{};
  Block32 ya_point_{};
  Block32 yb_point_{};
  Secret<32> isk_;
  friend struct Access;
};

template <std::size_t N>
using Body = std::array<std::uint8_t, N>;

// The password-derived generator G (its encoding).
Secret<32> cpace_generator(const Id16& pair_id, std::string_view password);

std::pair<PakeClient, Body<kStartRequestSize>> cpace_client_start(const Id16& pair_id, std::string_view password);

Expected<std::pair<PakeServer, Body<kStartReplySize>>, PakeError> cpace_server_start(
    const Id16& pair_id, std::string_view password, Bytes start_request, const Id16& receiver_id,
    std::string host_name);

Expected<std::pair<PakeConfirmed, Body<kFinishRequestSize>>, PakeError> cpace_client_confirm(PakeClient&& client,
                                                                                           Bytes start_reply);

// Leaves the state as it was; a wrong code may be retried by the caller's rules.
Verdict cpace_server_check(const PakeServer& server, Bytes finish_request);

// Only after RightCode; consumes the state.
std::pair<PakeOutcome, Body<kFinishReplySize>> cpace_server_finish(PakeServer&& server, const Id16& share_id);

Expected<PakeOutcome, PakeError> cpace_client_finish(PakeConfirmed&& confirmed, Bytes finish_reply);

// Steps, exposed for tests and for both sides.
Secret<32> cpace_isk(const Id16& pair_id, Bytes k, Bytes ya, Bytes yb);
Block32 cpace_confirm_receiver(const Secret<32>& isk, const Id16& pair_id, const Id16& nonce, Bytes ya, Bytes yb);
Block32 cpace_confirm_sender(const Secret<32>& isk, const Id16& pair_id, const Id16& nonce, Bytes ya, Bytes yb,
                             const Id16& share_id, const Id16& session_id);
PakeOutcome cpace_outcome(const Secret<32>& isk, const Id16& share_id, const Id16& session_id);

}  // namespace brimlock::pake
