#include "shell/bridge.hpp"

#include <cstdio>
#include <new>
#include <cstdlib>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

#include "json_bytes.hpp"

namespace corvane::shell {

namespace json = brimlock::json;

namespace {

// A repeated key inside the payload keeps its last value (at the first one's
// place), as a JSON map would; readers then never see a key twice. Linear in
// the members: a page may send hundreds of thousands of keys.
json::Value collapse_duplicates(json::Value v) {
  if (auto* a = std::get_if<json::Array>(&v.v)) {
    for (auto& e : *a) e = collapse_duplicates(std::move(e));
  } else if (auto* o = std::get_if<json::Object>(&v.v)) {
    json::Object out;
    out.reserve(o->size());  // never reallocates: the views below stay valid
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(o->size());
    for (auto& member : *o) {
      json::Value c = collapse_duplicates(std::move(member.second));
      if (auto same = at.find(member.first); same != at.end()) {
        out[same->second].second = std::move(c);
      } else {
        out.emplace_back(std::move(member.first), std::move(c));
        at.emplace(out.back().first, out.size() - 1);
      }
    }
    *o = std::move(out);
  }
  return v;
}

// Answers the request of a message that could not be read, when its id is
// known and the answer can be queued.
void answer_unread(const RpcContext& ctx, std::optional<std::uint64_t> id, const char* error) noexcept {
  if (!id || !ctx.ui) return;
  try {
    RpcResult result;
    result.id = *id;
    result.error = error;
    (void)ctx.ui->post(std::move(result));
  } catch (...) {
  }
}

// The body of a message's thread: the parts joined and read as a request,
// then run. Text that is no request ends here without an answer.
void message_worker(std::vector<std::string> parts, std::optional<std::uint64_t> id, RpcContext ctx) {
  std::optional<RpcRequest> request;
  try {
    // The text goes with this scope: a large message is not held while the
    // command runs.
    std::string text;
    if (parts.size() == 1) {
      text = std::move(parts.front());
    } else {
      std::size_t size = 0;
      for (const auto& p : parts) size += p.size();
      text.reserve(size);
      for (const auto& p : parts) text += p;
    }
    std::vector<std::string>().swap(parts);
    request = parse_rpc_request(text);
  } catch (const std::bad_alloc&) {
    std::vector<std::string>().swap(parts);
    std::fprintf(stderr, "page message dropped (out of memory while reading it)\n");
    answer_unread(ctx, id, kOutOfMemoryText);
    return;
  }
  if (request) rpc_worker(std::move(*request), std::move(ctx));
}

}  // namespace

std::optional<std::uint64_t> leading_request_id(std::string_view text) {
  std::size_t at = 0;
  const auto space = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  const auto token = [&](std::string_view t) {
    space();
    if (text.substr(at, t.size()) != t) return false;
    at += t.size();
    return true;
  };
  if (!token("{") || !token("\"id\"") || !token(":")) return std::nullopt;
  space();
  const std::size_t first = at;
  std::uint64_t id = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    if (id > (UINT64_MAX - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  if (at == first || (text[first] == '0' && at - first > 1)) return std::nullopt;
  space();
  if (at == text.size() || (text[at] != ',' && text[at] != '}')) return std::nullopt;
  return id;
}

std::optional<RpcRequest> parse_rpc_request(std::string_view text) {
  auto parsed = json_bytes::parse(text);
  if (!parsed) return std::nullopt;
  auto* obj = std::get_if<json::Object>(&parsed->v);
  if (!obj) return std::nullopt;
  json::Value* id = nullptr;
  json::Value* cmd = nullptr;
  json::Value* payload = nullptr;
  for (auto& [key, value] : *obj) {
    json::Value** slot = key == "id" ? &id : key == "cmd" ? &cmd : key == "payload" ? &payload : nullptr;
    if (!slot) continue;
    if (*slot) return std::nullopt;  // a repeated field
    *slot = &value;
  }
  if (!id || !cmd) return std::nullopt;
  const auto* n = std::get_if<std::uint64_t>(&id->v);
  if (!n || !cmd->is_string()) return std::nullopt;
  RpcRequest req;
  req.id = *n;
  req.cmd = std::move(std::get<std::string>(cmd->v));
  if (payload) req.payload = collapse_duplicates(std::move(*payload));
  return req;
}

void rpc_worker(RpcRequest request, RpcContext ctx) {
  RpcResult result;
  result.id = request.id;
  std::optional<engine::PendingSession> pending;
  try {
    RpcOutcome outcome = handle_rpc(request.cmd, request.payload, ctx);
    pending = std::move(outcome.pending);
    if (outcome.data) {
      result.ok = true;
      result.data = std::move(*outcome.data);
    } else {
      result.error = outcome.data.error().message();
    }
  } catch (const std::bad_alloc&) {
    result.error = kOutOfMemoryText;
  } catch (const std::exception& e) {
    result.error = std::string("命令执行 panic: ") + e.what();
  } catch (...) {
    result.error = "命令执行 panic";
  }
  try {
    if (ctx.ui) (void)ctx.ui->post(std::move(result));
  } catch (...) {
    // Out of memory while queuing: the page gets no answer, the session
    // below still starts.
  }
  try {
    if (pending) pending->launch();
  } catch (...) {
  }
}

void IpcMessages::take(std::string_view text) noexcept {
  const bool more = !text.empty() && text.front() == kMorePart;
  if (more) text.remove_prefix(1);
  if (skipping_) {
    skipping_ = more;
    return;
  }
  if (parts_.empty()) id_ = leading_request_id(text);
  if (text.size() > kMaxMessageBytes - gathered_) {
    drop(more, "longer than the limit", kMessageTooLongText);
    return;
  }
  try {
    parts_.emplace_back(text);
  } catch (const std::bad_alloc&) {
    drop(more, "out of memory", kOutOfMemoryText);
    return;
  }
  gathered_ += text.size();
  if (more) return;
  gathered_ = 0;
  try {
    std::thread(message_worker, std::exchange(parts_, {}), id_, ctx_).detach();
    id_.reset();
  } catch (const std::bad_alloc&) {
    drop(false, "out of memory", kOutOfMemoryText);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to start an RPC thread: %s\n", e.what());
    std::abort();
  }
}

void IpcMessages::drop_unfinished() noexcept {
  std::vector<std::string>().swap(parts_);
  gathered_ = 0;
  id_.reset();
  skipping_ = false;
}

void IpcMessages::drop(bool more, const char* why, const char* answer) noexcept {
  std::fprintf(stderr, "page message dropped (%s, %zu bytes gathered)\n", why, gathered_);
  const auto id = id_;
  drop_unfinished();
  skipping_ = more;
  answer_unread(ctx_, id, answer);
}

}  // namespace corvane::shell
