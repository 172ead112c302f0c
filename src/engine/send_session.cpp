// Send sessions: startSend / stopSend / refreshSendCode and the driver that
// runs one session from the picked paths to its end.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "engine/send_session.hpp"
#include "history.hpp"

namespace corvane::engine {

namespace fs = std::filesystem;
namespace send = brimlock::send;
namespace upload = brimlock::upload;
namespace manifest = brimlock::manifest;
namespace asio = boost::asio;
using brimlock::Error;
using brimlock::Result;

// ---------------------------------------------------------------------------
// Inbox

void SessionInbox::set_stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Rings after the lock is released. The ring carries no data: the waiter reads the state through
  // take() or stopped().
  ring();
}

void SessionInbox::add_refresh() {
  {
    std::lock_guard lock(mu_);
    // Requests are counted, so two refreshes that arrive before a pass lead to two replacements.
    ++pending_.refreshes;
  }
  ring();
}

void SessionInbox::push_notice(serve::ShareNotice notice) {
  {
    std::lock_guard lock(mu_);
    pending_.notices.push_back(std::move(notice));
  }
  ring();
}

void SessionInbox::set_publish_result(bool ok) {
  {
    std::lock_guard lock(mu_);
    // Only the latest publish outcome is kept.
    pending_.publish = ok;
  }
  ring();
}

bool SessionInbox::stopped() const {
  std::lock_guard lock(mu_);
  return stop_;
}

SessionInbox::Taken SessionInbox::take() {
  std::lock_guard lock(mu_);
  // Hands over all pending items and leaves an empty set, so each item reaches exactly one pass.
  // The stop flag is not part of it and stays set.
  return std::exchange(pending_, Taken{});
}

// A ring that cannot be queued is dropped. A wake that is already pending is enough, because
// take() collects everything.
void SessionInbox::ring() { bell_.try_send(boost::system::error_code{}); }

rt::Task<void> SessionInbox::wait(rt::Clock& clock, rt::TimePoint deadline) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ec;
  auto sleep = clock.sleep_until(deadline);
  auto bell = bell_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // Resumes on whichever comes first, the deadline or a ring, and cancels the other. ec absorbs
  // the receive's error, so a cancelled bell does not throw.
  auto either = std::move(sleep) || std::move(bell);
  co_await std::move(either);
}

// ---------------------------------------------------------------------------
// Commands

namespace {

// Error text sent when a send is started with no paths.
constexpr std::string_view kEmptySelection = "待发送列表为空";

// The receiving ends and the paths, handed to the task at its launch.
struct SendLaunch {
  std::vector<std::string> paths;
  rt::Receiver<Signal> stop;
  rt::Receiver<Signal> refresh;
};

// Signals and closes stop, which ends pump_stop either way, and closes refresh, which ends
// pump_refresh.
void stop_entry(SendSessionHandle& h) {
  h.stop.try_send(Signal{});
  h.stop.close();
  h.refresh.close();
}

}  // namespace

// Falls back to a fixed label when there is no name.
std::string default_entry_name(const std::optional<std::string>& name) { return name ? *name : "文件"; }

// At most one send session exists at a time. Every existing one is stopped and dropped before the
// new id is registered, all under send_mu.
PendingSession EngineImpl::start_send(std::vector<std::string> paths) {
  const std::int64_t id = next_id();
  auto ex = runtime->executor();
  auto [stop_tx, stop_rx] = rt::unbounded_channel<Signal>(ex);
  auto [refresh_tx, refresh_rx] = rt::unbounded_channel<Signal>(ex);
  {
    std::lock_guard lock(send_mu);
    for (auto& [old_id, h] : send_sessions) stop_entry(h);
    send_sessions.clear();
    send_sessions.emplace(id, SendSessionHandle{std::move(stop_tx), std::move(refresh_tx)});
  }
  auto launch = std::make_shared<SendLaunch>(SendLaunch{std::move(paths), std::move(stop_rx), std::move(refresh_rx)});
  auto self = shared_from_this();
  // Nothing runs until the closure is invoked; it then spawns the task under a pending-work count
  // taken at that moment.
  return PendingSession(id, [self, id, launch] {
    rt::spawn(self->runtime->executor(),
              counted(self->shared->pending_work->begin(),
                      send_task(self, id, std::move(launch->paths), std::move(launch->stop), std::move(launch->refresh))));
  });
}

void EngineImpl::stop_send(std::optional<std::int64_t> id) {
  std::lock_guard lock(send_mu);
  if (id) {
    auto it = send_sessions.find(*id);
    // An unknown id is ignored.
    if (it == send_sessions.end()) return;
    stop_entry(it->second);
    send_sessions.erase(it);
    return;
  }
  for (auto& [sid, h] : send_sessions) stop_entry(h);
  send_sessions.clear();
}

void EngineImpl::refresh_send_code(std::int64_t id) {
  std::lock_guard lock(send_mu);
  auto it = send_sessions.find(id);
  // Refresh requests for ids that are not registered are ignored.
  if (it != send_sessions.end()) it->second.refresh.try_send(Signal{});
}

rt::Task<void> send_task(EngineRef engine, std::int64_t id, std::vector<std::string> paths, rt::Receiver<Signal> stop,
                         rt::Receiver<Signal> refresh) {
  co_await run_send_session(engine, id, std::move(paths), std::move(stop), std::move(refresh));
  {
    std::lock_guard lock(engine->send_mu);
    // If start_send has already replaced this session, its entry is gone and this erase removes
    // nothing.
    engine->send_sessions.erase(id);
  }
  // What the session held is freed by now.
  give_back_memory_soon(*engine->shared);
}

// ---------------------------------------------------------------------------
// The driver

namespace {

struct Indexed {
  std::vector<manifest::FileEntry> files;
  std::vector<serve::ShareSource> sources;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps instead of wrapping. For example, a = UINT64_MAX - 1 and b = 5 gives UINT64_MAX.
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

rt::Task<Result<Indexed>> index_selection(rt::BlockingPool* pool, std::vector<fs::path> paths,
                                          std::shared_ptr<send::IndexProgress> progress) {
  // Preset to an error, so any exception from the walk other than cancellation ends up as this
  // error.
  Result<std::vector<send::IndexedEntry>> walked = Error("目录遍历任务 panic");
  try {
    walked = co_await send::index_entries_blocking(*pool, std::move(paths));
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown so that aborting the task still unwinds it.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  if (!walked.ok()) co_return std::move(walked).error();

  std::uint64_t total = 0;
  for (const auto& e : *walked) total = saturating_add(total, e.size);
  // Totals are set before hashing starts, so the indexing ticker shows them from its next report
  // on.
  progress->total_files = walked->size();
  progress->total_bytes = total;

  // The walk's names and paths move into the manifest as each file's hash
  // comes back (its run has ended, so no job reads that entry any more):
  // the list is never held twice.
  auto owned = std::make_shared<std::vector<send::IndexedEntry>>(std::move(walked).value());
  const send::SharedEntries entries = owned;
  auto ex = co_await asio::this_coro::executor;
  send::OrderedHashes hashes(ex, *pool, entries, progress, send::index_conns());
  Indexed out;
  out.files.reserve(entries->size());
  out.sources.reserve(entries->size());
  for (;;) {
    auto next = co_await hashes.next();
    // An empty result means every file has been hashed.
    if (!next) break;
    // The first file that fails ends the whole indexing with its error.
    if (!next->entry.ok()) co_return std::move(next->entry).error();
    send::IndexedEntry& e = (*owned)[next->index];
    manifest::FileEntry f = std::move(next->entry).value();
    f.name = std::move(e.name);
    out.files.push_back(std::move(f));
    // sources stays aligned by position with files, entry for entry.
    out.sources.emplace_back(std::move(e.path));
  }
  co_return out;
}

// Runs the indexing in a task of its own and hands its result over through a
// slot, so the driver can leave on a stop without waiting for it.
struct IndexSlot {
  std::mutex mu;
  std::optional<Result<Indexed>> result;
};

rt::Task<void> index_into(rt::BlockingPool* pool, std::vector<fs::path> paths,
                          std::shared_ptr<send::IndexProgress> progress, std::shared_ptr<IndexSlot> slot,
                          std::shared_ptr<SessionInbox> inbox) {
  auto r = co_await index_selection(pool, std::move(paths), std::move(progress));
  {
    std::lock_guard lock(slot->mu);
    slot->result.emplace(std::move(r));
  }
  // Wakes the driver after the result is stored, so its next look at the slot finds it.
  inbox->ring();
}

rt::Task<void> pump_stop(rt::Receiver<Signal> rx, std::shared_ptr<SessionInbox> inbox) {
  // A message or the channel's end: either is a stop.
  auto m = co_await rx.recv();
  (void)m;
  inbox->set_stop();
}

rt::Task<void> pump_refresh(rt::Receiver<Signal> rx, std::shared_ptr<SessionInbox> inbox) {
  for (;;) {
    auto m = co_await rx.recv();
    // A closed channel ends the pump.
    if (!m) co_return;
    inbox->add_refresh();
  }
}

rt::Task<void> pump_notices(rt::Receiver<serve::ShareNotice> rx, std::shared_ptr<SessionInbox> inbox) {
  for (;;) {
    auto n = co_await rx.recv();
    if (!n) co_return;
    inbox->push_notice(std::move(*n));
  }
}

std::string history_summary(const SendSession& s) {
  // A single file shows its own name; more files show the first name followed by the count.
  if (s.file_count == 1) return s.display_name;
  return s.display_name + " 等 " + std::to_string(s.file_count) + " 项";
}

// Waits up to 350 ms for the tunnel's public host; false when stopped first.
rt::Task<bool> wait_host(SendSession& s) {
  auto& clock = *s.engine->shared->clock;
  const auto limit = clock.now() + kHostWait;
  for (;;) {
    if (s.inbox->stopped()) co_return false;
    const auto state = s.cell->get();
    if (auto host = tunnel_host_of(state)) {
      s.code.published_host = std::move(host);
      co_return true;
    }
    using K = tunnel::TunnelState::Kind;
    // An off or failed tunnel will not produce a host, so the session goes on without one.
    if (state.kind == K::off || state.kind == K::failed) co_return true;
    const auto now = clock.now();
    if (now >= limit) co_return true;
    // Wakes after at most 100 ms, or earlier on any ring, to look at the cell again.
    co_await s.inbox->wait(clock, std::min(limit, now + std::chrono::milliseconds(100)));
  }
}

enum class Pass { go_on, leave };

rt::Task<Pass> handle_notice(SendSession& s, serve::ShareNotice notice) {
  // A burned code is released but the session continues; only a release of the share ends it.
  if (std::holds_alternative<serve::Burned>(notice)) {
    co_await on_burned(s);
  } else if (auto* busy = std::get_if<serve::Busy>(&notice)) {
    s.emit(SendNotice{s.id, "设备 " + busy->hostname + " (" + busy->ip.to_string() + ") 尝试连接，但当前正在传输中"});
  } else if (std::holds_alternative<serve::Released>(notice)) {
    co_await on_released(s);
    // The share marks the receiver done and releases in one step: the last
    // snapshot is where the completion shows.
    write_completion_record(s, s.upload->snapshot());
    s.end_reason = "released";
    co_return Pass::leave;
  }
  co_return Pass::go_on;
}

rt::Task<Pass> tick(SendSession& s) {
  co_await tunnel_host_change(s);
  // Taken before the automatic replacement, so the report reflects whether the code was in use at
  // the start of the tick.
  const bool was_used = s.in_use();
  co_await auto_replace_when_due(s);
  const auto snap = s.upload->snapshot();
  // A receiver that finished just before the share expired still completed the send.
  write_completion_record(s, snap);
  // On expiry no progress report is sent.
  if (snap.expired) {
    s.end_reason = "expired";
    co_return Pass::leave;
  }
  send_progress_report(s, snap, was_used);
  co_return Pass::go_on;
}

// The main loop; returns when the session ends, with s.end_reason set.
rt::Task<void> main_loop(SendSession& s) {
  auto& clock = *s.engine->shared->clock;
  // The first tick is due at once.
  auto next_tick = clock.now();
  auto next_keep_alive = next_tick + kKeepAlivePeriod;
  // Seeded separately for each session.
  std::minstd_rand pick(std::random_device{}());
  // Sources that have something for this pass, taken in a rotating order
  // with a random start so that none is always first.
  constexpr int kSources = 6;
  for (;;) {
    // Taken once per pass. Items that arrive during the pass wait for the next one.
    auto taken = s.inbox->take();
    const auto now = clock.now();
    const int first = static_cast<int>(pick() % kSources);
    for (int k = 0; k < kSources; ++k) {
      switch ((first + k) % kSources) {
        case 0:
          // When stopped, the session leaves at this point in the rotation, and items not yet
          // handled in this pass are dropped.
          if (s.inbox->stopped()) co_return;
          break;
        case 1:
          if (taken.publish) {
            const bool ok = *taken.publish;
            taken.publish.reset();
            co_await on_publish_result(s, ok);
          }
          break;
        case 2:
          // Each pending refresh replaces the code once.
          for (; taken.refreshes > 0; --taken.refreshes) co_await replace_on_request(s);
          break;
        case 3:
          while (!taken.notices.empty()) {
            auto n = std::move(taken.notices.front());
            taken.notices.pop_front();
            auto pass = co_await handle_notice(s, std::move(n));
            // Leaving on a release drops the notices that remain in this pass.
            if (pass == Pass::leave) co_return;
          }
          break;
        case 4:
          if (now >= next_keep_alive) {
            // Advances by one period without clamping to now, so after a long stall keep_alive
            // runs on consecutive passes until the schedule catches up.
            next_keep_alive += kKeepAlivePeriod;
            co_await keep_alive(s);
          }
          break;
        case 5:
          if (now >= next_tick) {
            next_tick += kSendTick;
            // After a stall longer than one tick the schedule restarts from now. For example, with
            // now at three ticks past next_tick, the next tick is at now + kSendTick instead of
            // three quick ticks in a row.
            if (next_tick < now) next_tick = now + kSendTick;
            auto pass = co_await tick(s);
            if (pass == Pass::leave) co_return;
          }
          break;
      }
    }
    // Sleeps until the earlier of the two schedule points or until any ring.
    co_await s.inbox->wait(clock, std::min(next_tick, next_keep_alive));
  }
}

}  // namespace

void write_completion_record(SendSession& s, const upload::UploadSnapshot& snap) {
  // Written at most once per session, and only after at least one receiver has finished.
  if (s.history_written || snap.done_receivers == 0) return;
  s.history_written = true;
  auto items = append_history("send", s.file_count, s.total_bytes, history_summary(s), std::nullopt, "done");
  s.emit(HistoryUpdated{std::move(items)});
}

rt::Task<void> run_send_session(EngineRef engine, std::int64_t id, std::vector<std::string> paths,
                                rt::Receiver<Signal> stop, rt::Receiver<Signal> refresh) {
  auto emit = [&](const EngineEvent& e) { engine->events(e); };
  // An empty selection fails before anything is started.
  if (paths.empty()) {
    emit(SendError{id, std::string(kEmptySelection)});
    co_return;
  }
  const SharedState& shared = engine->shared;
  auto ex = engine->runtime->executor();
  auto inbox = std::make_shared<SessionInbox>(ex);
  // The pumps are scoped and end together with this coroutine.
  rt::ScopedTask<void> stop_pump(rt::spawn(ex, pump_stop(std::move(stop), inbox)));
  rt::ScopedTask<void> refresh_pump(rt::spawn(ex, pump_refresh(std::move(refresh), inbox)));

  bool fresh = false;
  {
    std::lock_guard lock(shared->warm_mu);
    // A warm code younger than 110 seconds counts as fresh. Otherwise warming is started before
    // indexing begins.
    fresh = shared->warm_code && age_secs(*shared, shared->warm_code->acquired_at) < 110;
  }
  if (!fresh) warm_pair(shared, true);

  // Indexing, while the stop is watched.
  auto progress = std::make_shared<send::IndexProgress>();
  rt::ScopedTask<void> indexing_ticker(rt::spawn(ex, send_indexing_ticker(engine, id, progress)));
  auto slot = std::make_shared<IndexSlot>();
  std::vector<fs::path> fs_paths(paths.begin(), paths.end());
  rt::ScopedTask<void> indexing(
      rt::spawn(ex, index_into(&engine->runtime->blocking(), std::move(fs_paths), progress, slot, inbox)));
  std::optional<Result<Indexed>> indexed;
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->result) indexed = std::move(slot->result);
    }
    if (indexed || inbox->stopped()) break;
    // The hour is only an upper bound. Completion and stop both ring the inbox and end the wait.
    co_await inbox->wait(*shared->clock, shared->clock->now() + std::chrono::hours(1));
  }
  // An abort reaches the ticker at its next wait; a report it is about to
  // make must not come after the session's next event.
  indexing_ticker.abort();
  co_await indexing_ticker.join();
  if (!indexed) {
    emit(SendStopped{id, "cancelled"});
    co_return;  // the blocking work already started ends unobserved
  }
  if (!indexed->ok()) {
    emit(SendError{id, indexed->error().message()});
    co_return;
  }
  Indexed files = std::move(*indexed).value();

  SendSession s;
  s.engine = engine;
  s.id = id;
  s.inbox = inbox;
  s.file_count = files.files.size();
  manifest::Manifest m;
  for (const auto& f : files.files) m.total = saturating_add(m.total, f.size);
  s.total_bytes = m.total;
  // The display name comes from the first file, or the fixed label when there are no files.
  s.display_name = default_entry_name(files.files.empty() ? std::nullopt : std::optional(files.files.front().name));
  std::vector<ListedFile> listed;
  listed.reserve(std::min(files.files.size(), kListedFilesMax));
  // Only the first kListedFilesMax files go to the page.
  for (std::size_t i = 0; i < files.files.size() && i < kListedFilesMax; ++i)
    listed.push_back(ListedFile{i, files.files[i].name, files.files[i].size});
  m.files = std::move(files.files);

  s.tunnel_use = tunnel_use_begin(shared);
  if (auto keep = ensure_tunnel(*shared, false)) {
    s.server = std::move(keep->server);
    s.cell = std::move(keep->cell);
  } else {
    // Without a tunnel, an empty cell gives no host until tunnel_host_change finds a newer cell.
    s.cell = std::make_shared<tunnel::TunnelStateCell>();
  }
  s.upload = new_upload_progress(shared->clock);
  auto started = serve::start_share(shared->share_runtime(), s.server ? s.server->slot : nullptr, std::move(m),
                                    std::move(files.sources), s.upload,
                                    std::chrono::seconds(serve::idle_secs()));
  if (!started.ok()) {
    emit(SendError{id, started.error().message()});
    co_return;
  }
  s.share.emplace(std::move(started).value());
  // This port is used for every publish and acquisition of the session.
  s.lan_port = s.share->lan_port();
  rt::ScopedTask<void> notice_pump(rt::spawn(ex, pump_notices(std::move(s.share->notices()), inbox)));

  const bool host_waited = co_await wait_host(s);
  if (!host_waited) {
    // The share is dropped before the stop is reported.
    s.share.reset();
    emit(SendStopped{id, "stopped"});
    co_return;
  }
  co_await initial_code(s);
  // The speed tracker starts again here, so time spent indexing does not count towards the speed.
  s.speed.emplace(s.now());
  emit(SendReady{id, s.file_count, s.total_bytes, short_code_text(s.code.lease), s.code.short_state,
                 s.code.short_error, static_cast<std::uint64_t>(kCodeLifetime.count()), std::move(listed)});

  co_await main_loop(s);
  // A receiver's completion that came in the pass that ended the loop (with
  // a stop, say) is not lost: the record is written at most once anyway.
  write_completion_record(s, s.upload->snapshot());

  s.share.reset();
  if (s.code.lease) {
    // The release runs detached on the shared state because the session is about to go away.
    spawn_release_code(*shared, *s.code.lease);
    s.code.lease.reset();
  }
  emit(SendStopped{id, s.end_reason});
  // The use ends first: warm_pair does nothing while a use is alive. A
  // session ended by the engine's shutdown prepares nothing new.
  s.tunnel_use.end();
  if (!shared->shutting_down.load()) warm_pair(shared, false);
}

}  // namespace corvane::engine
