#include "shell/bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

namespace corvane::shell {

namespace json = brimlock::json;

namespace {

// A repeated key inside the payload keeps its last value (at the first one's
// place), as a JSON map would; readers then never see a key twice.
json::Value collapse_duplicates(json::Value v) {
  if (auto* a = std::get_if<json::Array>(&v.v)) {
    for (auto& e : *a) e = collapse_duplicates(std::move(e));
  } else if (auto* o = std::get_if<json::Object>(&v.v)) {
    json::Object out;
    for (auto& member : *o) {
      json::Value c = collapse_duplicates(std::move(member.second));
      const std::string& key = member.first;
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == key; });
      if (same != out.end()) {
        same->second = std::move(c);
      } else {
        out.emplace_back(std::move(member.first), std::move(c));
      }
    }
    *o = std::move(out);
  }
  return v;
}

}  // namespace

std::optional<RpcRequest> parse_rpc_request(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  const json::Object* obj = parsed->object();
  if (!obj) return std::nullopt;
  const json::Value* id = nullptr;
  const json::Value* cmd = nullptr;
  const json::Value* payload = nullptr;
  for (const auto& [key, value] : *obj) {
    const json::Value** slot = key == "id" ? &id : key == "cmd" ? &cmd : key == "payload" ? &payload : nullptr;
    if (!slot) continue;
    if (*slot) return std::nullopt;  // a repeated field
    *slot = &value;
  }
  if (!id || !cmd) return std::nullopt;
  const auto* n = std::get_if<std::uint64_t>(&id->v);
  if (!n || !cmd->is_string()) return std::nullopt;
  RpcRequest req;
  req.id = *n;
  req.cmd = *cmd->string();
  if (payload) req.payload = collapse_duplicates(*payload);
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

bool on_ipc_message(std::string_view text, const RpcContext& ctx) {
  auto request = parse_rpc_request(text);
  if (!request) return false;
  try {
    std::thread(rpc_worker, std::move(*request), ctx).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to start an RPC thread: %s\n", e.what());
    std::abort();
  }
  return true;
}

}  // namespace corvane::shell
