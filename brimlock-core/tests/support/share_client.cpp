/*
 * Drives the share server as a receiver would: CPace pairing in start and finish steps, the
 * long-code handshake, and authenticated get and post, plus opening of sealed manifests and chunk
 * streams. A successful pairing or handshake stores session_. That session then supplies both the
 * path prefix and the Authorization token of later requests. The raw variants send bodies made by
 * the caller.
 */
#include "share_client.hpp"

#include "brimlock/wire.hpp"
#include "brimlock/hex.hpp"
#include "brimlock/serve.hpp"

namespace brimlock::testkit {

namespace {
std::string as_text(std::span<const std::uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
crypto::Bytes as_bytes(const std::string& s) { return crypto::as_bytes(s); }
}  // namespace

Result<std::vector<std::string>> open_stream(const crypto::SessionKeys& keys, const std::vector<StreamPart>& parts,
                                             std::string_view body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (auto& p : parts) {
    // Each part gets its own cipher from its file index, size and mtime. pos runs across all parts
    // because the stream is one concatenated body.
    auto cipher = crypto::file_cipher(keys, p.file_index, p.size, p.mtime);
    auto n = wire::chunk_count(p.size);
    // to is clipped to the file's chunk count, and the last flag follows the file's final chunk,
    // not the range: a part asking for chunks 1 to 3 of a five-chunk file opens chunks 1 and 2,
    // and neither is last.
    auto to = std::min(p.to, n);
    std::string plain;
    for (auto i = p.from; i < to; ++i) {
      auto len = wire::chunk_len(p.size, i) + crypto::kTagSize;
      // pos never passes body.size(), so this subtraction cannot wrap; a short remainder reports
      // the file and chunk where the stream ran out.
      if (body.size() - pos < len) return make_error("流在第 {} 个文件第 {} 块处截断", p.file_index, i);
      std::vector<std::uint8_t> buf(body.begin() + static_cast<std::ptrdiff_t>(pos),
                                    body.begin() + static_cast<std::ptrdiff_t>(pos + len));
      pos += len;
      BRIMLOCK_CHECK(crypto::open_chunk(cipher, i, i + 1 == n, buf));
      plain += as_text(buf);
    }
    out.push_back(std::move(plain));
  }
  if (pos != body.size()) return make_error("流末尾多出 {} 字节", body.size() - pos);
  return out;
}

Result<std::string> open_manifest(const crypto::SessionKeys& keys, std::string_view body, std::uint64_t len) {
  auto cipher = crypto::manifest_cipher(keys);
  // The chunk layout comes from the plaintext length len, taken from the x-brimlock-len header,
  // not from the body size.
  auto n = wire::chunk_count(len);
  std::size_t pos = 0;
  std::string plain;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto clen = wire::chunk_len(len, i) + crypto::kTagSize;
    if (body.size() - pos < clen) return make_error("清单截断");
    std::vector<std::uint8_t> buf(body.begin() + static_cast<std::ptrdiff_t>(pos),
                                  body.begin() + static_cast<std::ptrdiff_t>(pos + clen));
    pos += clen;
    BRIMLOCK_CHECK(crypto::open_chunk(cipher, i, i + 1 == n, buf));
    plain += as_text(buf);
  }
  if (pos != body.size()) return make_error("清单末尾多出字节");
  return plain;
}

ShareClient::ShareClient(std::string host, std::uint16_t port, Id16 receiver_id, std::string device_name)
    : http_(std::move(host), port), receiver_id_(receiver_id), device_name_(std::move(device_name)) {}

std::vector<std::pair<std::string, std::string>> ShareClient::identity() const {
  // Starts from extra_headers, so every identified request carries them too; ping sends
  // extra_headers only, without identity.
  std::vector<std::pair<std::string, std::string>> h = extra_headers;
  h.emplace_back("x-brimlock-receiver", hex::encode(receiver_id_));
  h.emplace_back("x-brimlock-host", wire::encode_host_header(device_name_));
  return h;
}

HttpReply ShareClient::ping(const Id16& pair_id) {
  return http_.request("GET", "/v1/pair/" + hex::encode(pair_id) + "/ping", extra_headers);
}

ShareClient::Started ShareClient::pake_start(const Id16& pair_id, const std::string& password) {
  auto [client, body] = pake::cpace_client_start(pair_id, password);
  Started s;
  s.reply = pake_start_raw(pair_id, as_text(body));
  // The client state is kept even when the start is refused; pake_finish checks the status before
  // using it.
  s.client.emplace(std::move(client));
  return s;
}

HttpReply ShareClient::pake_start_raw(const Id16& pair_id, const std::string& body) {
  return http_.request("POST", "/v1/pair/" + hex::encode(pair_id) + "/pake/start", identity(), body);
}

HttpReply ShareClient::pake_finish_raw(const Id16& pair_id, const std::string& body) {
  return http_.request("POST", "/v1/pair/" + hex::encode(pair_id) + "/pake/finish", identity(), body);
}

ShareClient::Finished ShareClient::pake_finish(const Id16& pair_id, Started& started) {
  Finished f;
  if (!started.client || started.reply.status != 200) return f;
  auto confirmed = pake::cpace_client_confirm(std::move(*started.client), as_bytes(started.reply.body));
  // The client state is consumed whatever the outcome, so a Started can be finished only once; a
  // second call returns an empty Finished.
  started.client.reset();
  if (!confirmed.ok()) return f;
  auto& [state, body] = confirmed.value();
  f.reply = pake_finish_raw(pair_id, as_text(body));
  if (f.reply.status == 200) {
    auto outcome = pake::cpace_client_finish(std::move(state), as_bytes(f.reply.body));
    if (outcome.ok()) {
      f.outcome.emplace(std::move(outcome.value()));
      // session_ changes only when the server's final message verifies, so a failed finish keeps
      // any earlier session.
      session_ = f.outcome->session;
    }
  }
  return f;
}

ShareClient::Finished ShareClient::pair(const Id16& pair_id, const std::string& password) {
  auto s = pake_start(pair_id, password);
  if (s.reply.status != 200) {
    Finished f;
    f.reply = s.reply;
    return f;
  }
  return pake_finish(pair_id, s);
}

HttpReply ShareClient::session(const crypto::ShareKeys& secret) {
  auto start = crypto::handshake_client_start(secret);
  auto prefix = "/v1/" + hex::encode(secret.share_id) + "/";
  auto reply = session_raw(prefix, as_text(start.body));
  if (reply.status == 200) {
    auto keys = crypto::handshake_client_finish(std::move(start), secret, as_bytes(reply.body));
    // A 200 whose body does not complete the handshake leaves session_ unchanged; the reply is
    // returned either way.
    if (keys.ok()) session_ = keys.value();
  }
  return reply;
}

HttpReply ShareClient::session_raw(const std::string& prefix, const std::string& body) {
  return http_.request("POST", prefix + "session", identity(), body);
}

std::string ShareClient::prefix() const {
  if (!session_) return "/v1/none/";
  return "/v1/" + hex::encode(session_->share_id) + "/";
}

HttpReply ShareClient::get(const std::string& rest, std::optional<std::string> authorization) {
  auto h = extra_headers;
  // An explicit authorization replaces the session token, so a test can send a forged or stale
  // one; with neither, no Authorization header is sent.
  if (authorization) {
    h.emplace_back("Authorization", *authorization);
  } else if (session_) {
    h.emplace_back("Authorization", crypto::request_token_header(*session_));
  }
  return http_.request("GET", prefix() + rest, h);
}

HttpReply ShareClient::post(const std::string& rest, const std::string& body, std::optional<std::string> authorization) {
  auto h = extra_headers;
  if (authorization) {
    h.emplace_back("Authorization", *authorization);
  } else if (session_) {
    h.emplace_back("Authorization", crypto::request_token_header(*session_));
  }
  return http_.request("POST", prefix() + rest, h, body);
}

Result<manifest::Manifest> ShareClient::fetch_manifest() {
  auto r = get("manifest");
  if (r.status != 200) return make_error("清单请求失败: {}", r.status);
  // The header gives the plaintext length that open_manifest needs to cut the sealed body into
  // chunks.
  auto len_text = r.header("x-brimlock-len");
  if (!len_text) return make_error("缺少 x-brimlock-len");
  auto len = std::stoull(*len_text);
  BRIMLOCK_TRY(auto json, open_manifest(*session_, r.body, len));
  return manifest::parse_manifest(json);
}

}  // namespace brimlock::testkit
