// What a send tells the page about its progress: sendIndexing while the
// selection is hashed, sendProgress on every tick of the running share.
#include "brimlock/net.hpp"
#include "engine/send_session.hpp"

namespace corvane::engine {

namespace upload = brimlock::upload;

// Reports the four counters at once and then every kSendTick until the task is aborted. The
// counters are read one by one, so one report may mix values taken at slightly different moments.
rt::Task<void> send_indexing_ticker(EngineRef engine, std::int64_t id,
                                    std::shared_ptr<brimlock::send::IndexProgress> progress) {
  auto clock = engine->shared->clock;
  auto next = clock->now();
  for (;;) {
    engine->events(SendIndexing{id, progress->done_files.load(), progress->total_files.load(),
                                progress->done_bytes.load(), progress->total_bytes.load()});
    // Stepping from the previous target rather than from now keeps the reports on a fixed schedule
    // without drift.
    next += kSendTick;
    co_await clock->sleep_until(next);
  }
}

upload::SharedUpload new_upload_progress(std::shared_ptr<rt::Clock> clock) {
  return std::make_shared<upload::UploadProgress>(std::move(clock));
}

void send_progress_report(SendSession& s, const upload::UploadSnapshot& snap, bool was_used) {
  const auto now = s.now();
  // If the session has no speed tracker yet, the first report starts one at this moment.
  if (!s.speed) s.speed.emplace(now);
  const double speed = send_speed_step(*s.speed, snap.file_bytes, now);
  auto files = s.upload->take_files();

  SendProgress p;
  p.session_id = s.id;
  p.sent_bytes = snap.progress;
  p.total_bytes = snap.expected;
  p.speed_bps = speed;
  p.eta_secs = send_eta_secs(speed, snap.expected, snap.progress);
  p.peer_count = snap.receivers;
  p.completed_count = snap.done_receivers;
  if (snap.current) p.active_peer_host = snap.current->host_name;
  p.route_kind = brimlock::net::route_kind_key(snap.latest_kind);
  p.route_label = brimlock::net::route_kind_label(snap.latest_kind);
  // The countdown is filled in only when the code was idle at the start of the tick. While it is
  // in use the field keeps its default.
  if (!was_used) p.refresh_in_secs = secs_until(s.code.deadline, now);
  p.was_used = was_used;
  p.files_done = files.completed_count;
  p.files_total = files.file_count;
  p.active_files.reserve(files.active.size());
  for (auto& f : files.active)
    p.active_files.push_back(ActiveFileItem{f.index, std::move(f.name), f.position, f.size});
  p.newly_done = std::move(files.completed);
  s.emit(p);
}

}  // namespace corvane::engine
