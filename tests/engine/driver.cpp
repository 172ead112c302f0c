// corvane-engine-driver: one engine without a window, for tests and
// benchmarks that run engines as separate processes (for instance one per
// network namespace). Configured by the environment like the application
// (HOME, XDG_*, BRIMLOCK_PAIR_URL, BRIMLOCK_CLOUDFLARED, ...).
//
// stdout: one JSON object per line, flushed at once:
//   - every engine event exactly as the page gets it: {"type":"sendReady",...}
//   - the answer to each command: {"reply":"<cmd>",...}
// A command's answer is always written before the first event of the session
// it started.
//
// stdin: one JSON object per line, {"cmd":"<name>", ...}:
//   {"cmd":"startSend","paths":["/a","/b"]}          -> {"reply":"startSend","sessionId":N}
//   {"cmd":"stopSend"} | {"cmd":"stopSend","sessionId":N}       -> {"reply":"stopSend","ok":true}
//   {"cmd":"refreshSendCode","sessionId":N}           -> {"reply":"refreshSendCode","ok":true}
//   {"cmd":"startRecv","code":"12345678","saveDir":"/d"} -> {"reply":"startRecv","sessionId":N}
//   {"cmd":"cancelRecv"} | {"cmd":"cancelRecv","sessionId":N}   -> {"reply":"cancelRecv","ok":true}
//   {"cmd":"warmupPair"}                              -> {"reply":"warmupPair","ok":true}
//   {"cmd":"retryTunnel"}                             -> {"reply":"retryTunnel","ok":true}
//   {"cmd":"checkOnline"}                             -> {"reply":"checkOnline","ok":true}
//   {"cmd":"bootstrap"}                               -> {"reply":"bootstrap","ok":true}
//   {"cmd":"stageText","text":"..."}                  -> {"reply":"stageText","entry":{...}}
//                                                        or {"reply":"stageText","error":"..."}
//   {"cmd":"shutdown"}   engine shutdown; the driver keeps reading -> {"reply":"shutdown","ok":true}
//   {"cmd":"exit"}       leaves at once, without a shutdown
//   {"cmd":"releaseRename"}                           -> {"reply":"releaseRename","ok":true}
// A line that is not a known command gets {"reply":"error","error":"..."}.
// At the end of stdin the driver shuts the engine down and leaves.
//
// With CORVANE_DRIVER_HOLD_RENAME=<suffix> set, the first received file whose
// path ends with the suffix stops right before it is renamed into place
// (verified, its part file still held and found under its name): the driver
// writes {"holdingRename":"<path>"} and that finish waits for releaseRename.
//
// The engine is never freed and its runtime threads still run when the
// command loop ends, so the driver leaves with _exit() and never runs static
// destructors.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "brimlock/recv/part.hpp"
#include "engine/engine.hpp"
#include "engine/events.hpp"

namespace {

using corvane::engine::Engine;
using corvane::engine::EngineEvent;
using Json = nlohmann::ordered_json;

std::mutex g_out_mu;

void write_line(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void reply(const std::string& cmd, Json fields) {
  Json j = Json::object();
  j["reply"] = cmd;
  for (auto& [k, v] : fields.items()) j[k] = v;
  write_line(j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// The hold before a rename (CORVANE_DRIVER_HOLD_RENAME).
struct RenameHold {
  std::string suffix;
  std::mutex mu;
  std::condition_variable cv;
  bool used = false;
  bool released = false;
};
RenameHold g_hold;

void hold_before_rename(brimlock::recv::PartPoint point, const brimlock::recv::PartFile& part) {
  if (point != brimlock::recv::PartPoint::renaming) return;
  const std::string target = part.target_string();
  std::unique_lock lock(g_hold.mu);
  if (g_hold.used || !target.ends_with(g_hold.suffix)) return;
  g_hold.used = true;
  write_line(Json{{"holdingRename", target}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  g_hold.cv.wait(lock, [] { return g_hold.released; });
}

void release_rename() {
  {
    std::lock_guard lock(g_hold.mu);
    g_hold.released = true;
  }
  g_hold.cv.notify_all();
}

std::optional<std::int64_t> opt_id(const Json& j) {
  auto it = j.find("sessionId");
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

[[noreturn]] void leave(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// One command; false when the driver must leave.
bool run_command(Engine& engine, const Json& j) {
  const std::string cmd = j.at("cmd").get<std::string>();
  const Json ok = Json{{"ok", true}};
  if (cmd == "startSend") {
    auto pending = engine.start_send(j.at("paths").get<std::vector<std::string>>());
    reply(cmd, Json{{"sessionId", pending.id()}});
    pending.launch();
  } else if (cmd == "stopSend") {
    engine.stop_send(opt_id(j));
    reply(cmd, ok);
  } else if (cmd == "refreshSendCode") {
    engine.refresh_send_code(j.at("sessionId").get<std::int64_t>());
    reply(cmd, ok);
  } else if (cmd == "startRecv") {
    auto pending = engine.start_recv(j.value("code", std::string()), j.at("saveDir").get<std::string>());
    reply(cmd, Json{{"sessionId", pending.id()}});
    pending.launch();
  } else if (cmd == "cancelRecv") {
    engine.cancel_recv(opt_id(j));
    reply(cmd, ok);
  } else if (cmd == "warmupPair") {
    engine.warm_pair(false);
    reply(cmd, ok);
  } else if (cmd == "retryTunnel") {
    engine.retry_tunnel();
    reply(cmd, ok);
  } else if (cmd == "checkOnline") {
    engine.check_online();
    reply(cmd, ok);
  } else if (cmd == "bootstrap") {
    engine.bootstrap_online();
    reply(cmd, ok);
  } else if (cmd == "stageText") {
    auto staged = corvane::engine::stage_text(j.at("text").get<std::string>());
    if (staged.ok())
      reply(cmd, Json{{"entry", corvane::send_entry_to_json(staged.value())}});
    else
      reply(cmd, Json{{"error", staged.error().message()}});
  } else if (cmd == "shutdown") {
    engine.shutdown();
    reply(cmd, ok);
  } else if (cmd == "releaseRename") {
    release_rename();
    reply(cmd, ok);
  } else if (cmd == "exit") {
    return false;
  } else {
    reply("error", Json{{"error", "unknown command " + cmd}});
  }
  return true;
}

}  // namespace

int main() {
  // A file past the file-size limit fails alone (EFBIG), as in the app.
  ::signal(SIGXFSZ, SIG_IGN);
  if (const char* v = std::getenv("CORVANE_DRIVER_HOLD_RENAME"); v && *v) {
    g_hold.suffix = v;
    brimlock::recv::set_part_test_hook(hold_before_rename);
  }
  auto engine = corvane::engine::engine_new(
      [](const EngineEvent& e) { write_line(corvane::engine::engine_event_json(e)); });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("cmd") || !j["cmd"].is_string()) {
      reply("error", Json{{"error", "not a command: " + line}});
      continue;
    }
    try {
      if (!run_command(*engine, j)) leave(0);
    } catch (const std::exception& e) {
      reply("error", Json{{"error", e.what()}});
    }
  }
  engine->shutdown();
  leave(0);
}
