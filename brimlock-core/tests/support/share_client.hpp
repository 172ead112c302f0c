#pragma once
// A protocol-level client of the share server for tests, built from the
// core's own crypto: CPace and the session handshake, request tokens, and
// opening of sealed manifests and chunk streams. One keep-alive connection.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/error.hpp"
#include "brimlock/manifest.hpp"
#include "brimlock/pake.hpp"
#include "http_test_client.hpp"

namespace brimlock::testkit {

using Id16 = std::array<std::uint8_t, 16>;

// The expected chunks of one file in a stream: its manifest entry, its index
// and the chunk range asked for (to is cut to the chunk count).
struct StreamPart {
  std::uint32_t file_index = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  std::uint64_t from = 0;
  std::uint64_t to = UINT64_MAX;
};

// Cuts a sealed stream by the chunk arithmetic and opens every chunk with its
// own index and last flag; the plaintexts of the parts, in order. Any
// leftover or missing byte, or a chunk that does not open, is an error.
Result<std::vector<std::string>> open_stream(const crypto::SessionKeys& keys, const std::vector<StreamPart>& parts,
                                             std::string_view body);

// Opens a sealed manifest body of plaintext length len.
Result<std::string> open_manifest(const crypto::SessionKeys& keys, std::string_view body, std::uint64_t len);

class ShareClient {
 public:
  ShareClient(std::string host, std::uint16_t port, Id16 receiver_id, std::string device_name = "测试机");

  HttpTestClient& http() { return http_; }
  const Id16& receiver_id() const { return receiver_id_; }
  // Extra headers sent with every request (cf-connecting-ip in tests).
  std::vector<std::pair<std::string, std::string>> extra_headers;

  // The identity headers (x-brimlock-receiver, x-brimlock-host).
  std::vector<std::pair<std::string, std::string>> identity() const;

  HttpReply ping(const Id16& pair_id);

  struct Started {
    HttpReply reply;
    std::optional<pake::PakeClient> client;  // kept for the finish
  };
  Started pake_start(const Id16& pair_id, const std::string& password);
  HttpReply pake_start_raw(const Id16& pair_id, const std::string& body);

  struct Finished {
    HttpReply reply;
    std::optional<pake::PakeOutcome> outcome;
  };
  // Confirms with the state of a start (its password decides right or wrong).
  Finished pake_finish(const Id16& pair_id, Started& started);
  HttpReply pake_finish_raw(const Id16& pair_id, const std::string& body);
  // start + finish; on success the session is kept for later requests.
  Finished pair(const Id16& pair_id, const std::string& password);

  // The long-code handshake with a secret in the ShareKeys layout; the
  // session is kept on success.
  HttpReply session(const crypto::ShareKeys& secret);
  HttpReply session_raw(const std::string& prefix, const std::string& body);

  void use_session(const crypto::SessionKeys& keys) { session_ = keys; }
  const std::optional<crypto::SessionKeys>& current_session() const { return session_; }
  std::string prefix() const;  // "/v1/<share id>/" of the current session

  // Authenticated requests under the current session's prefix.
  HttpReply get(const std::string& rest, std::optional<std::string> authorization = std::nullopt);
  HttpReply post(const std::string& rest, const std::string& body,
                 std::optional<std::string> authorization = std::nullopt);

  Result<manifest::Manifest> fetch_manifest();

 private:
  HttpTestClient http_;
  Id16 receiver_id_;
  std::string device_name_;
  std::optional<crypto::SessionKeys> session_;
};

}  // namespace brimlock::testkit
