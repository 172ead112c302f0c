/*
 * Keeps the table of sessions, keyed by session id, and checks request tokens against it.
 * open_session adds or replaces an entry and evicts idle ones only when the table is full.
 * authenticate_request finds the token's session, compares the token and refreshes its last use.
 * Both work under sessions_mu.
 */
#include "serve_internal.hpp"

namespace brimlock::serve {

using httpd::Response;

// ---------------------------------------------------------------------------
// Sessions and tokens

bool open_session(ShareState& st, const SessionKeys& keys, const ReceiverId& receiver_id) {
  auto t = now(st);
  std::lock_guard lock(st.sessions_mu);
  if (st.sessions.size() >= kMaxSessions) {
    // Eviction happens only at capacity: with 32 entries, those unused for 600 s or more are
    // dropped; if none are, the open fails.
    std::erase_if(st.sessions, [&](const auto& kv) { return t - kv.second.last_use >= kSessionIdle; });
    if (st.sessions.size() >= kMaxSessions) return false;
  }
  // The same session id replaces its earlier entry rather than taking a second slot.
  st.sessions.insert_or_assign(keys.session_id, Session{keys, crypto::request_token(keys), receiver_id, t});
  return true;
}

std::optional<std::pair<SessionKeys, ReceiverId>> authenticate_request(
    ShareState& st, std::optional<std::string_view> authorization) {
  if (!authorization || !wire::header_text_ok(*authorization)) return std::nullopt;
  auto parsed = crypto::parse_request_token(*authorization);
  if (!parsed) return std::nullopt;
  auto t = now(st);
  std::lock_guard lock(st.sessions_mu);
  auto it = st.sessions.find(parsed->session_id);
  if (it == st.sessions.end()) return std::nullopt;
  std::uint8_t diff = 0;
  // All 32 bytes are folded with OR of XOR and there is no early exit, so the time taken does not
  // depend on where the first mismatch lies.
  for (std::size_t i = 0; i < 32; ++i) diff |= it->second.token[i] ^ parsed->token[i];
  if (diff != 0) return std::nullopt;
  // A successful request refreshes last_use, which keeps the session out of idle eviction.
  it->second.last_use = t;
  return std::pair<SessionKeys, ReceiverId>{it->second.keys, it->second.receiver_id};
}

}  // namespace brimlock::serve
