#pragma once
// Inside a send session: its state, its inbox and the code and progress
// operations its driver runs (send_session.cpp, send_codes.cpp,
// send_progress.cpp).
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "brimlock/pair.hpp"
#include "brimlock/send.hpp"
#include "brimlock/serve.hpp"
#include "brimlock/upload.hpp"
#include "engine/engine_impl.hpp"
#include "engine/progress_rules.hpp"

namespace corvane::engine {

inline constexpr auto kCodeLifetime = std::chrono::seconds(180);
inline constexpr auto kKeepAlivePeriod = std::chrono::seconds(120);
inline constexpr auto kSendTick = std::chrono::milliseconds(150);
inline constexpr auto kHostWait = std::chrono::milliseconds(350);
inline constexpr std::size_t kListedFilesMax = 20000;

// What reaches a session from outside its task: the stop as a level, code
// requests as a count, share notices and the warm code's publication result
// in order. The driver takes them at each pass, so a wait that is cut short
// never loses one; the bell only shortens the wait.
class SessionInbox {
 public:
  explicit SessionInbox(rt::Executor ex) : bell_(ex, 1) {}

  void set_stop();
  void add_refresh();
  void push_notice(serve::ShareNotice notice);
  void set_publish_result(bool ok);

  bool stopped() const;

  struct Taken {
    std::uint64_t refreshes = 0;
    std::deque<serve::ShareNotice> notices;
    std::optional<bool> publish;
  };
  // Everything but the stop, which stays set.
  Taken take();

  // Until the deadline on clock, or until something arrives.
  rt::Task<void> wait(rt::Clock& clock, rt::TimePoint deadline);
  // Ends a wait (one bell is kept when nobody waits).
  void ring();

 private:

  mutable std::mutex mu_;
  bool stop_ = false;
  Taken pending_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

// The code a session holds.
struct SessionCode {
  std::optional<pair::PairLease> lease;
  std::string short_state = "unavailable";
  std::optional<std::string> short_error;
  rt::TimePoint deadline{};
  bool burned = false;
  std::optional<std::string> published_host;
};

struct AcquiredCode {
  std::string short_state;
  std::optional<pair::PairLease> lease;
  std::optional<std::string> short_error;
};

// A running session after its share has started.
struct SendSession {
  EngineRef engine;
  std::int64_t id = 0;
  std::shared_ptr<SessionInbox> inbox;

  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::string display_name;

  TunnelUse tunnel_use;
  std::shared_ptr<serve::LocalServer> server;
  tunnel::StateCell cell;
  brimlock::upload::SharedUpload upload;
  std::optional<serve::ShareHandle> share;
  std::uint16_t lan_port = 0;

  SessionCode code;
  std::optional<SendSpeedState> speed;
  bool history_written = false;
  std::string end_reason = "stopped";

  bool in_use() const { return share && share->receiver_admitted(); }
  rt::TimePoint now() const { return engine->shared->clock->now(); }
  void emit(const EngineEvent& event) const { engine->events(event); }
};

// ---------------------------------------------------------------------------
// Codes (send_codes.cpp)

// The 8 digits shown for a lease; none without one.
std::optional<std::string> short_code_text(const std::optional<pair::PairLease>& lease);

rt::Task<AcquiredCode> acquire_send_code(serve::ShareHandle& share, std::optional<std::string> tunnel_host,
                                         std::uint16_t port);
// Publishes the share's addresses under a taken warm code and reports the
// outcome to the inbox (nothing when the task fails).
rt::Task<void> publish_send_code_task(std::string channel, std::string manage_token,
                                      std::optional<std::string> tunnel_host, std::uint16_t port,
                                      std::weak_ptr<SessionInbox> inbox);
rt::Task<void> release_session_code(SessionCode& code);

rt::Task<void> initial_code(SendSession& s);
rt::Task<void> on_publish_result(SendSession& s, bool ok);
rt::Task<void> tunnel_host_change(SendSession& s);
rt::Task<void> auto_replace_when_due(SendSession& s);
rt::Task<void> replace_on_request(SendSession& s);
rt::Task<void> keep_alive(SendSession& s);
rt::Task<void> on_burned(SendSession& s);
rt::Task<void> on_released(SendSession& s);

// ---------------------------------------------------------------------------
// Progress (send_progress.cpp)

rt::Task<void> send_indexing_ticker(EngineRef engine, std::int64_t id,
                                    std::shared_ptr<brimlock::send::IndexProgress> progress);
brimlock::upload::SharedUpload new_upload_progress(std::shared_ptr<rt::Clock> clock);
void send_progress_report(SendSession& s, const brimlock::upload::UploadSnapshot& snap, bool was_used);

// The completion record, once per session, when the snapshot counts a done
// receiver.
void write_completion_record(SendSession& s, const brimlock::upload::UploadSnapshot& snap);

}  // namespace corvane::engine
