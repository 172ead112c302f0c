#pragma once
// A scriptable sender for receiver tests: it speaks the sender's routes
// (ping, CPace start and finish, the session handshake, a sealed manifest,
// plan and done) with the real protocol code, and lets a test replace any
// answer to inject faults (a status, a broken body, a hang, a close).
// Blocking sockets, one thread per connection; bind to any address and port
// (a test in its own network namespace may take 127.0.0.1:443 for a tunnel).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/pake.hpp"
#include "loopback_server.hpp"

namespace testsupport {

struct StandinOptions {
  std::string bind_ip = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<TlsIdentity> tls;
};

// What a hook may answer instead of the normal reply.
struct HookReply {
  enum Kind { raw, hang, close } kind = raw;
  std::string bytes;  // for raw: the whole HTTP response
  static HookReply status(int code, std::string body = {}, std::string headers = {});
  static HookReply hang_up() { return {hang, {}}; }
  static HookReply close_now() { return {close, {}}; }
};

class StandinSender {
 public:
  // The route names a hook sees: "ping", "pake/start", "pake/finish",
  // "session", "manifest", "plan", "done", "other".
  using Hook = std::function<std::optional<HookReply>(const std::string& route, int nth,
                                                      const HttpRequestSeen& req)>;

  StandinSender(brimlock::crypto::ShareKeys keys, std::string manifest_json, StandinOptions options = {});
  ~StandinSender();
  StandinSender(const StandinSender&) = delete;
  StandinSender& operator=(const StandinSender&) = delete;

  // Accepts CPace for this pair id and secret, 3 attempts.
  void arm_short_code(const brimlock::crypto::Id16& pair_id, std::string secret);
  void set_hook(Hook hook);

  std::uint16_t port() const { return server_->port(); }
  std::string host_port() const;  // "127.0.0.1:1234"
  // Requests seen per route.
  int count(const std::string& route) const;
  // When a route was first requested (steady clock), if it was.
  std::optional<std::chrono::steady_clock::time_point> first_seen(const std::string& route) const;
  std::vector<HttpRequestSeen> requests(const std::string& route) const;
  const brimlock::crypto::ShareKeys& keys() const { return keys_; }

 private:
  void serve(ServerConn& c);
  std::string answer(const std::string& route, const HttpRequestSeen& req);

  brimlock::crypto::ShareKeys keys_;
  std::string manifest_json_;

  mutable std::mutex mu_;
  Hook hook_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::chrono::steady_clock::time_point> first_seen_;
  std::map<std::string, std::vector<HttpRequestSeen>> seen_;
  std::map<std::string, brimlock::crypto::SessionKeys> sessions_;  // by session id hex
  std::vector<brimlock::crypto::ShareKeys> reconnect_;

  bool armed_ = false;
  bool burned_ = false;
  int attempts_left_ = 3;
  brimlock::crypto::Id16 pair_id_{};
  std::string secret_;
  std::map<std::string, brimlock::pake::PakeServer> pending_;  // by nonce hex

  std::string bind_ip_;
  // Declared last so it stops (joining its threads) before the state above goes.
  std::unique_ptr<ScriptedServer> server_;
};

}  // namespace testsupport
