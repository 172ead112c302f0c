// Receive tasks: startRecv / cancelRecv and the task that runs one receive
// session and reports it to the page.
//
// Every event of a receive is emitted under recv_mu and only while the
// receive is still registered, and the task takes its own entry out before
// its final events. So a receive ends with exactly one terminal event
// (recvDone or recvError, the latter possibly from a cancel), and nothing
// follows it.
#include <atomic>
#include <system_error>

#include "brimlock/event.hpp"
#include "brimlock/log.hpp"
#include "brimlock/recv.hpp"
#include "brimlock/space.hpp"
#include "engine/engine_impl.hpp"
#include "engine/progress_rules.hpp"
#include "history.hpp"
#include "platform/files.hpp"

namespace corvane::engine {

namespace fs = std::filesystem;
namespace ev = brimlock::event;
namespace recv = brimlock::recv;
using namespace std::chrono_literals;

namespace {

constexpr auto kRecvTick = 150ms;
// How long the end of a receive waits for its last queued events.
constexpr auto kForwarderDrain = 5s;
constexpr std::string_view kCancelled = "已取消接收";

std::atomic<std::uint64_t> g_recv_seq{1};

// Emits ev for the receive id while it is registered; false once it is not.
bool emit_registered(EngineImpl& engine, std::int64_t id, const EngineEvent& event) {
  std::lock_guard lock(engine.recv_mu);
  if (!engine.recv_tasks.count(id)) return false;
  engine.events(event);
  return true;
}

// Takes the receive's entry out; false when a cancel already did (and
// reported it).
bool take_own_entry(EngineImpl& engine, std::int64_t id) {
  std::lock_guard lock(engine.recv_mu);
  return engine.recv_tasks.erase(id) > 0;
}

std::vector<ListedFile> listed_files(const std::vector<recv::FileListEntry>& entries) {
  std::vector<ListedFile> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(ListedFile{e.index, e.name, e.size});
  return out;
}

rt::Task<void> recv_event_forwarder(EngineRef engine, std::int64_t id, recv::EventReceiver rx) {
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) co_return;
    if (auto* list = std::get_if<recv::recv_event::FileList>(&*event)) {
      emit_registered(*engine, id,
                      RecvFileList{id, list->file_count, list->total_bytes, listed_files(list->entries)});
    } else if (auto* notice = std::get_if<recv::recv_event::Notice>(&*event)) {
      emit_registered(*engine, id, RecvNotice{id, notice->text});
    }
  }
}

RecvProgress progress_report(std::int64_t id, ev::ProgressState& p, ev::SpeedWindow& window, rt::TimePoint now) {
  const std::uint64_t done = p.done_bytes.load();
  const std::uint64_t total = p.total_bytes.load();
  const std::uint64_t baseline = p.baseline_bytes.load();
  const auto stage = p.stage();
  const auto route = p.route_info();
  const auto resume = p.resume_summary();
  auto snap = p.take_progress_snapshot();

  window.push(done > baseline ? done - baseline : 0, now);
  RecvProgress r;
  r.session_id = id;
  r.stage = recv_stage_key(stage);
  r.stage_label = recv_stage_label(stage);
  r.route_kind = brimlock::net::route_kind_key(route.kind);
  r.route_label = brimlock::net::route_kind_label(route.kind);
  r.done_bytes = done;
  r.total_bytes = total;
  r.speed_bps = window.rate();
  r.eta_secs = recv_eta_secs(r.speed_bps, done, total);
  r.files_done = snap.files_done;
  r.files_total = snap.files_total;
  r.files_failed = snap.files_failed;
  r.active_files.reserve(snap.active.size());
  for (auto& a : snap.active) r.active_files.push_back(ActiveFileItem{a.index, std::move(a.name), a.done, a.size});
  r.newly_done = std::move(snap.newly_done);
  r.newly_skipped = std::move(snap.newly_skipped);
  r.newly_failed.reserve(snap.newly_failed.size());
  for (auto& f : snap.newly_failed) r.newly_failed.push_back(FailedFileItem{f.index, std::move(f.error)});
  if (resume) {
    auto note = ev::resume_note(*resume);
    if (!note.empty()) r.resume_note = std::move(note);
  }
  return r;
}

rt::Task<void> recv_progress_ticker(EngineRef engine, std::int64_t id, std::shared_ptr<ev::ProgressState> progress) {
  auto clock = engine->shared->clock;
  ev::SpeedWindow window(kRecvSpeedWindow);
  auto next = clock->now();
  for (;;) {
    emit_registered(*engine, id, progress_report(id, *progress, window, clock->now()));
    next += kRecvTick;
    co_await clock->sleep_until(next);
  }
}

std::string history_summary(const std::vector<recv::ReceivedFile>& files) {
  std::string name = files.empty() ? std::string("文件") : files.front().name;
  if (files.size() > 1) return name + " 等 " + std::to_string(files.size()) + " 项";
  return name;
}

// However a receive ends (done, failed or cancelled), what it held goes
// back to the system once its task's state is gone.
struct GiveBackMemoryAtEnd {
  explicit GiveBackMemoryAtEnd(EngineShared& shared) : shared(shared) {}
  GiveBackMemoryAtEnd(const GiveBackMemoryAtEnd&) = delete;
  GiveBackMemoryAtEnd& operator=(const GiveBackMemoryAtEnd&) = delete;
  ~GiveBackMemoryAtEnd() { give_back_memory_soon(shared); }
  EngineShared& shared;
};

void finish_with_error(EngineImpl& engine, std::int64_t id, std::string error) {
  if (take_own_entry(engine, id)) engine.events(RecvError{id, std::move(error)});
}

}  // namespace

PendingSession EngineImpl::start_recv(std::string code, fs::path save_dir) {
  const std::int64_t id = next_id();
  {
    // Registered before the answer: a cancel that comes before the launch
    // still finds it (and the launch then starts nothing).
    std::lock_guard lock(recv_mu);
    recv_tasks.emplace(id, rt::TaskHandle<void>());
  }
  auto self = shared_from_this();
  return PendingSession(id, [self, id, code = std::move(code), dir = std::move(save_dir)]() mutable {
    std::lock_guard lock(self->recv_mu);
    auto it = self->recv_tasks.find(id);
    if (it == self->recv_tasks.end()) return;
    // The task's own removal takes the same lock, so it finds its entry.
    it->second = rt::spawn(self->runtime->executor(), recv_task(self, id, std::move(code), std::move(dir)));
  });
}

void EngineImpl::cancel_recv(std::optional<std::int64_t> id) {
  std::lock_guard lock(recv_mu);
  if (id) {
    auto it = recv_tasks.find(*id);
    if (it == recv_tasks.end()) return;
    it->second.abort();
    recv_tasks.erase(it);
    events(RecvError{*id, std::string(kCancelled)});
    return;
  }
  for (auto& [rid, task] : recv_tasks) {
    task.abort();
    events(RecvError{rid, std::string(kCancelled)});
  }
  recv_tasks.clear();
}

rt::Task<void> recv_task(EngineRef engine, std::int64_t id, std::string code, fs::path save_dir) {
  const GiveBackMemoryAtEnd give_back(*engine->shared);  // first, so it runs last
  auto parsed = pair::parse_short_code(code);
  if (!parsed.ok()) {
    finish_with_error(*engine, id, parsed.error().message());
    co_return;
  }
  {
    std::error_code ec;
    fs::create_directories(save_dir, ec);
    if (ec) {
      finish_with_error(*engine, id,
                        "无法创建保存目录 " + save_dir.string() + ": " + platform::os_error(ec).message());
      co_return;
    }
  }

  auto progress = ev::ProgressState::create();
  auto [tx, rx] = recv::event_channel(engine->runtime->executor());
  rt::ScopedTask<void> forwarder(rt::spawn(engine->runtime->executor(), recv_event_forwarder(engine, id, std::move(rx))));
  rt::ScopedTask<void> ticker(rt::spawn(engine->runtime->executor(), recv_progress_ticker(engine, id, progress)));

  recv::ReceiveEnv env;
  env.pool = &engine->runtime->blocking();
  env.clock = engine->shared->clock;
  auto session = recv::receive(std::move(parsed).value(), save_dir, progress, tx, g_recv_seq.fetch_add(1), false, env);
  brimlock::Result<recv::RecvOutcome> outcome = brimlock::Error("接收任务 panic");
  try {
    outcome = co_await std::move(session);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    outcome = brimlock::Error("接收任务 panic: " + std::string(e.what()));
  } catch (const std::exception& e) {
    outcome = brimlock::Error("接收任务 panic: " + std::string(e.what()));
  }

  // The session's senders are gone with it; once ours is, the forwarder
  // drains what is queued (file list, notices) and ends.
  tx.close();
  ticker.abort();
  auto drained = co_await rt::with_timeout(kForwarderDrain, forwarder.join());
  if (!drained) forwarder.abort();

  if (!outcome.ok()) {
    finish_with_error(*engine, id, outcome.error().message());
    co_return;
  }
  if (!take_own_entry(*engine, id)) co_return;  // cancelled at the last moment: reported by the cancel

  const auto& out = *outcome;
  auto preview = brimlock::space::read_text_preview(out);
  const std::string dir_text = save_dir.string();  // its own bytes (json_bytes.hpp)
  auto items = append_history("receive", out.files.size(), out.total_bytes, history_summary(out.files), dir_text,
                              out.failed.empty() ? "done" : "partial");
  engine->events(HistoryUpdated{std::move(items)});

  RecvDone done;
  done.session_id = id;
  done.total_bytes = out.total_bytes;
  done.save_dir = dir_text;
  done.files.reserve(out.files.size());
  for (const auto& f : out.files)
    done.files.push_back(ReceivedFileItem{f.name, f.path, f.size, f.skipped, f.overwritten});
  done.failed = out.failed;
  done.text_preview = std::move(preview);
  engine->events(done);
}

}  // namespace corvane::engine
