/*
 * Carries messages from any thread to the UI thread and turns each one into script for the page.
 * post appends under the mutex and wakes the loop only when the queue goes from empty to
 * non-empty; take_all hands over everything at once; close drops whatever is pending. page_call
 * picks the page function and JSON argument, and page_script wraps them in a call guarded by the
 * function's presence.
 */
#include "shell/ui_queue.hpp"

#include <utility>

#include "json_bytes.hpp"

namespace corvane::shell {

UiQueue::UiQueue(Wake wake) : wake_(std::move(wake)) {}

bool UiQueue::post(UiMessage message) {
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    was_empty = pending_.empty();
    pending_.push_back(std::move(message));
  }
  // Only the post that makes the queue non-empty wakes the loop; the drain
  // then takes everything, so later posts find it empty again.
  if (was_empty && wake_) wake_();
  return true;
}

std::deque<UiMessage> UiQueue::take_all() {
  std::lock_guard lock(mu_);
  // Leaves pending_ empty, so the next post sees was_empty and wakes the loop again.
  return std::exchange(pending_, {});
}

void UiQueue::close() {
  std::deque<UiMessage> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The dropped messages are destroyed when the function returns, after the lock is released.
    dropped.swap(pending_);
  }
}

bool UiQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string rpc_response_json(const RpcResult& r) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  out += std::to_string(r.id);
  out += ",\"ok\":";
  out += r.ok ? "true" : "false";
  out += ",\"data\":";
  out += json_bytes::dump(r.data);
  out += ",\"error\":";
  if (r.error) {
    // Escaped as a JSON string; a missing error is written as null.
    json_bytes::write_string(out, *r.error);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

std::optional<PageCall> page_call(const UiMessage& message) {
  if (auto* e = std::get_if<EngineEventJson>(&message)) return PageCall{"__onEngineEvent", e->json};
  if (auto* r = std::get_if<RpcResult>(&message)) return PageCall{"__onRpcResult", rpc_response_json(*r)};
  if (auto* d = std::get_if<DragState>(&message)) return PageCall{"__onDragState", d->dragging ? "true" : "false"};
  // Close has no page call.
  return std::nullopt;
}

std::string page_script(std::string_view fn, std::string_view arg) {
  std::string s;
  // The fixed text is 21 characters, so 32 leaves room.
  s.reserve(2 * fn.size() + arg.size() + 32);
  s += "window.";
  s += fn;
  s += " && window.";
  s += fn;
  s += '(';
  // Inserted verbatim, so arg must already be valid JSON text.
  s += arg;
  s += ");";
  return s;
}

}  // namespace corvane::shell
