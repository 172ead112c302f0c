#pragma once
// The share server's internals: admission, sessions, streaming and the
// router. Only serve.cpp includes this; the engine and the tests use
// brimlock/serve.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brimlock/serve.hpp"

namespace brimlock::serve {

void touch_share(ShareState& state);
// ---------------------------------------------------------------------------
// Router and admission

rt::Task<httpd::Response> handle_request(SharedState state, httpd::Request& req);

enum class Admission { admitted, busy };
std::pair<Admission, ActiveReceiver> admit_receiver(ShareState& state, const ReceiverId& id, const std::string& host,
                                                    const IpAddr& ip);
httpd::Response busy_response(const ActiveReceiver& active);
void note_handshake_failure(ShareState& state, const IpAddr& ip);
bool peer_blocked(ShareState& state, const IpAddr& ip);

std::optional<std::vector<std::uint8_t>> decode_hex_header(std::optional<std::string_view> header);
// ---------------------------------------------------------------------------
// Content routes

// False when the table is full (the caller answers 503).
bool open_session(ShareState& state, const SessionKeys& keys, const ReceiverId& receiver_id);
std::optional<std::pair<SessionKeys, ReceiverId>> authenticate_request(ShareState& state,
                                                                      std::optional<std::string_view> authorization);

struct StreamJob {
  std::string name;
  ShareSource source;
  crypto::ChunkCipher cipher;
  std::uint64_t file_index = 0;
  std::uint64_t size = 0;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
};

std::uint64_t stream_body_len(const std::vector<StreamJob>& jobs);
bool source_unchanged(const ServedFile& f);
Result<int> open_source(const ShareSource& s);
std::string display_source_path(const ShareSource& s);

httpd::Response empty_response(unsigned status);
httpd::Response json_response(unsigned status, std::string json);
httpd::Response bytes_response(std::string bytes);

// Sealed manifest body for a session: chunks back to back.
std::string seal_manifest(const std::string& json, const SessionKeys& keys);

}  // namespace brimlock::serve
