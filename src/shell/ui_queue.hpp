#pragma once
// Messages into the UI thread. Any thread posts; the UI thread drains them in
// the order they were posted and is the only one that touches the page.
//
// The queue does not know the window loop: it calls `wake` when a post finds
// it empty, and the loop then calls take_all() on the UI thread (with GLib,
// e.g. wake = g_main_context_invoke of a drain callback). Once close() has
// been called every post fails and nothing more is handed out.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace corvane::shell {

// One engine event, already JSON.
struct EngineEventJson {
  std::string json;
};
// One answer to the page. `data` is a sorted-key JSON value.
struct RpcResult {
  std::uint64_t id = 0;
  bool ok = false;
  nlohmann::json data;
  std::optional<std::string> error;
};
// Files are dragged over the window (true) or not any more (false).
struct DragState {
  bool dragging = false;
};
// Leave the loop: the loop shuts the engine down (if any) and ends.
struct Close {};

using UiMessage = std::variant<EngineEventJson, RpcResult, DragState, Close>;

class UiQueue {
 public:
  using Wake = std::function<void()>;
  explicit UiQueue(Wake wake = {});
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Any thread. False once the queue is closed (the message is dropped);
  // callers ignore that. `wake` runs outside the lock and must not block.
  bool post(UiMessage message);
  // UI thread: every message posted so far, oldest first.
  std::deque<UiMessage> take_all();
  // Ends the queue: pending messages are dropped, later posts fail.
  void close();
  bool closed() const;

 private:
  Wake wake_;
  mutable std::mutex mu_;
  std::deque<UiMessage> pending_;
  bool closed_ = false;
};

// The RpcResponse bytes: {"id":…,"ok":…,"data":…,"error":…} in this order,
// compact, data's objects with sorted keys, bytes that are not UTF-8 in the
// form of json_bytes.hpp.
std::string rpc_response_json(const RpcResult& result);

// The page function a message goes to ("__onEngineEvent", "__onRpcResult",
// "__onDragState") and its argument as JSON text; none for Close.
struct PageCall {
  std::string_view fn;
  std::string arg;
};
std::optional<PageCall> page_call(const UiMessage& message);

// The script that passes `arg` to the page function `fn` when the page has it.
std::string page_script(std::string_view fn, std::string_view arg);

}  // namespace corvane::shell
