#pragma once
// A small, real pairing service: it assigns 4-digit channels, keeps the
// record of how a sender can be reached under each, and answers lookups.
// It never sees the code's secret digits. Used by tests and by anyone who
// wants a pairing service of their own (point BRIMLOCK_PAIR_URL at it).
//
//   HEAD /health                 200
//   POST /pair                   201 {"channel","manage_token","ttl_secs"}; 503 when all channels are taken
//   GET /pair/{channel}          200 the record; 404 unknown, expired or released
//   PUT /pair/{channel}          204; the bearer token of the channel required (constant-time check)
//   DELETE /pair/{channel}       204; same token
//
// A channel lives ttl seconds after its create or its last update. A client
// address that asks too often gets 429; creates beyond the service-wide rate
// get 503. An answer other than 2xx closes its connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "brimlock/error.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::standin {

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8787;  // 0 picks a free port
  std::chrono::seconds ttl{300};
  std::size_t max_channels = 10000;  // at most this many held at once
  unsigned rate_per_minute = 240;    // per client address, after the burst
  unsigned burst = 60;
  // New channels per minute from all clients together (also the burst): many
  // addresses, each within its own rate, must not take every channel at once.
  unsigned creates_per_minute = 600;
  std::size_t max_connections = 512;
  // One client address holds at most this many connections, so a few
  // addresses can't take every slot.
  std::size_t max_connections_per_address = 16;
  std::chrono::seconds idle_timeout{30};  // a connection waiting this long for a request is closed
  std::shared_ptr<rt::Clock> clock = rt::Clock::real();
  // Faults for tests: creations (POST) and updates (PUT) answered only after
  // this long (real time); /health accepted but never answered.
  rt::Duration post_delay{};
  rt::Duration put_delay{};
  bool hang_health = false;
  // When set, every request is appended to this file as one line
  // "METHOD TARGET BODY" (tests that run the service as a program read it).
  std::string request_log;
};

// One request as the service saw it (the bearer token is not kept).
struct LoggedRequest {
  std::string method;
  std::string target;
  std::string body;
};

class PairStandin {
 public:
  static Result<std::unique_ptr<PairStandin>> start(rt::Executor ex, Options options);
  ~PairStandin();  // stops accepting and closes every connection
  PairStandin(const PairStandin&) = delete;
  PairStandin& operator=(const PairStandin&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:8787"
  std::size_t channels_held() const;
  // The port a live channel's record publishes; none when it is not held.
  std::optional<std::uint16_t> published_port(const std::string& channel) const;
  // Every request so far, in arrival order.
  std::vector<LoggedRequest> requests() const;

  struct State;

 private:
  PairStandin() = default;
  std::shared_ptr<State> st_;
};

// Parses "127.0.0.1:8787" or "[::1]:8787" into options.address/port.
Status parse_listen(const std::string& text, Options& options);

}  // namespace brimlock::standin
