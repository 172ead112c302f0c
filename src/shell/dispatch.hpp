#pragma once
// The page's 23 commands. Runs on the request's own thread; holds no state.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brimlock/error.hpp"
#include "brimlock/json.hpp"
#include "engine/engine.hpp"
#include "shell/desktop.hpp"
#include "shell/modes.hpp"
#include "shell/ui_queue.hpp"

namespace corvane::shell {

// The files that stageText and stageClipboard gave the page. Once that page
// is gone nothing refers to them: the page that follows starts with an empty
// queue, and the sends of the old one are stopped as it starts (a stopped send
// that still reads one keeps its open file). Files staged by another process,
// or before this one started, are never among them.
class StagedFiles {
 public:
  void add(std::string path);
  // Removes every file added so far and forgets them; one already gone is
  // skipped. Any thread.
  void remove_all() noexcept;

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Whether the settings the page was last given are defaults standing in for
// a settings file that could not be read (the errno of that read), or 0. The
// page saves what it was given: those defaults must not replace the file.
class PageSettings {
 public:
  void given(int unread) { unread_.store(unread); }
  int unread() const { return unread_.load(); }

 private:
  std::atomic<int> unread_{0};
};

// What a request thread holds. Copied into every thread.
struct RpcContext {
  AppMode mode = AppMode::Run;
  std::shared_ptr<engine::Engine> engine;  // Run mode only
  std::shared_ptr<UiQueue> ui;             // closeWindow, launchPortable and the answers
  std::shared_ptr<Desktop> desktop;         // required
  std::shared_ptr<StagedFiles> staged;      // the page's staged files, when they are kept
  std::shared_ptr<PageSettings> settings;   // what the page's settings came from, when it is followed
};

struct RpcOutcome {
  // The answer's data (objects with sorted keys), or the error whose message
  // chain becomes the answer's error text.
  brimlock::Result<nlohmann::json> data = nlohmann::json();
  // A send or receive to launch once the answer has been posted, so the page
  // knows the session id before the session's first event.
  std::optional<engine::PendingSession> pending;
};

// Command names are compared exactly; the payload is null when the page sent
// none. Unknown names fail with "未知命令: <name>".
RpcOutcome handle_rpc(std::string_view cmd, const brimlock::json::Value& payload, const RpcContext& ctx);

}  // namespace corvane::shell
