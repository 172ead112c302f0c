#pragma once
// The page's calls on their way in and out: the posted text becomes an
// RpcRequest, each request runs on a thread of its own, and its answer goes
// to the UI thread through the UiQueue. Answers arrive in the order the
// requests finish, not the order they came in.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/json.hpp"
#include "shell/dispatch.hpp"

namespace corvane::shell {

struct RpcRequest {
  std::uint64_t id = 0;
  std::string cmd;
  brimlock::json::Value payload;  // null when absent
};

// One JSON object with an unsigned 64-bit integer `id` and a string `cmd`
// (white space around it allowed, other keys ignored). Anything else (not
// JSON, -1, 1.5, 1.0, "1", 2^64, a missing or repeated id or cmd) gives none:
// such a message is never answered. Repeated keys inside the payload keep the
// last value. Strings keep bytes that are not UTF-8 (json_bytes.hpp).
std::optional<RpcRequest> parse_rpc_request(std::string_view text);

// The id of the request whose text begins as the page's bridge writes one,
// {"id":<digits>, before anything else; none otherwise. Reads only that far:
// a message too long to read whole still gets its answer.
std::optional<std::uint64_t> leading_request_id(std::string_view text);

// The answers of requests that could not be read: the message passed
// kMaxMessageBytes, or memory ran out on the way.
inline constexpr const char* kMessageTooLongText = "内容过大（超过 256 MB），无法处理";
inline constexpr const char* kOutOfMemoryText = "内存不足，无法处理";

// The body of a request's thread: runs handle_rpc, posts the RpcResult
// (ignoring a closed queue), then launches a pending session. An exception
// never leaves it; one from a command is answered as an error
// (kOutOfMemoryText when memory ran out).
void rpc_worker(RpcRequest request, RpcContext ctx);

// The web view's messages, on the UI thread. The bridge script posts a long
// message in parts, so the window converts it in small steps between its other
// events: every part but the last starts with kMorePart, the last (or a whole
// short message) does not. take() returns at once; a detached thread of its
// own joins the parts, parses the text and, when it is a request, runs
// rpc_worker. A thread that cannot be started ends the process.
inline constexpr char kMorePart = '\x01';

// The most text one message may gather (UTF-8 bytes, markers not counted).
// The largest real message is a text to copy or stage: a 64 MB text is
// 128 MB as JSON even when every character is a quote, a backslash or a
// line end. A message that passes this is dropped, and so is the rest of it
// up to its last part; its request (leading_request_id) is answered with
// kMessageTooLongText at once.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{256} << 20;

class IpcMessages {
 public:
  explicit IpcMessages(RpcContext ctx) : ctx_(std::move(ctx)) {}
  // Never throws: it runs inside a GLib signal handler. A message that runs
  // out of memory, here or on its thread, is dropped as a too long one is
  // and answered with kOutOfMemoryText.
  void take(std::string_view text) noexcept;
  // Forgets an unfinished message: a page that (re)loads starts afresh, and
  // the parts of one that died must not prefix its first request.
  void drop_unfinished() noexcept;

 private:
  void drop(bool more, const char* why, const char* answer) noexcept;

  RpcContext ctx_;
  std::vector<std::string> parts_;
  std::size_t gathered_ = 0;       // bytes in parts_
  std::optional<std::uint64_t> id_;  // the request of the message being gathered
  bool skipping_ = false;          // the rest of a dropped message is still to come
};

}  // namespace corvane::shell
