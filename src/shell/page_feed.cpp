#include "shell/page_feed.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "brimlock/utf8.hpp"
#include "json_bytes.hpp"
#include "shell/bridge.hpp"

namespace corvane::shell {

namespace {

// Rendered on the UI thread up to this many values or text bytes.
constexpr std::size_t kInlineValues = 10000;
constexpr std::size_t kInlineBytes = std::size_t(256) << 10;

// Counts the values and text bytes of `v` into the budgets; false once
// either is used up (the walk stops there).
bool within(const nlohmann::json& v, std::size_t& values, std::size_t& bytes) {
  if (values == 0) return false;
  --values;
  if (v.is_string()) {
    const std::size_t n = v.get_ref<const std::string&>().size();
    if (n >= bytes) return false;
    bytes -= n;
    return true;
  }
  if (v.is_object()) {
    for (const auto& [key, item] : v.items()) {
      if (key.size() >= bytes) return false;
      bytes -= key.size();
      if (!within(item, values, bytes)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& item : v)
      if (!within(item, values, bytes)) return false;
  }
  return true;
}

// What the page gets for a message whose scripts could not be made (memory
// ran out): for an answer, that its request failed, so that the call still
// settles; nothing for the others.
std::vector<std::string> unrendered(const UiMessage& message) noexcept {
  try {
    if (auto* r = std::get_if<RpcResult>(&message)) {
      RpcResult failed;
      failed.id = r->id;
      failed.error = kOutOfMemoryText;
      return page_scripts(failed);
    }
  } catch (...) {
  }
  return {};
}

}  // namespace

std::vector<std::string> page_scripts(const UiMessage& message) {
  auto c = page_call(message);
  if (!c) return {};
  const std::string_view arg = c->arg;
  if (arg.size() <= kPagePart) return {page_script(c->fn, arg)};
  // The page gathers the parts as strings and parses them once whole. The
  // last script clears the gathered parts before anything else, so parts
  // left by a page that went away never reach the next message.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < arg.size()) {
    std::size_t end = at + brimlock::utf8::char_start(arg.substr(at), std::min(kPagePart, arg.size() - at));
    if (end == at) end = std::min(at + kPagePart, arg.size());
    std::string s;
    if (end < arg.size()) {
      s = "(window.__corvaneParts = window.__corvaneParts || []).push(";
      json_bytes::write_string(s, arg.substr(at, end - at));
      s += ");";
    } else {
      s = "(function (parts) { window.__corvaneParts = undefined; parts.push(";
      json_bytes::write_string(s, arg.substr(at, end - at));
      s += "); if (window.";
      s += c->fn;
      s += ") window.";
      s += c->fn;
      s += "(JSON.parse(parts.join(''))); })(window.__corvaneParts || []);";
    }
    out.push_back(std::move(s));
    at = end;
  }
  return out;
}

bool long_to_render(const UiMessage& message) {
  if (auto* e = std::get_if<EngineEventJson>(&message)) return e->json.size() > kPagePart;
  if (auto* r = std::get_if<RpcResult>(&message)) {
    std::size_t values = kInlineValues, bytes = kInlineBytes;
    return !within(r->data, values, bytes) || (r->error && r->error->size() > kInlineBytes);
  }
  return false;
}

void PageFeed::add(std::deque<UiMessage> messages) noexcept {
  for (UiMessage& m : messages) {
    try {
      add_one(m);
    } catch (const std::bad_alloc&) {
      // An answer already moved to its render thread still holds its id here.
      try {
        Entry e;
        e.scripts = unrendered(m);
        entries_.push_back(std::move(e));
      } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "a message to the page was lost (out of memory)\n");
      }
    }
  }
}

void PageFeed::add_one(UiMessage& m) {
  Entry e;
  if (std::holds_alternative<Close>(m)) {
    e.close = true;
  } else if (long_to_render(m)) {
    auto message = std::make_shared<UiMessage>(std::move(m));
    auto done = std::make_shared<std::promise<std::vector<std::string>>>();
    e.rendering = done->get_future();
    try {
      std::thread([message, done, ready = ready_]() mutable {
        std::vector<std::string> scripts;
        try {
          scripts = page_scripts(*message);
        } catch (...) {
          scripts = unrendered(*message);
        }
        message.reset();  // the message's text goes here, not on the UI thread
        done->set_value(std::move(scripts));
        if (ready) ready();
      }).detach();
    } catch (const std::system_error&) {
      e.rendering = {};
      e.scripts = page_scripts(*message);
    }
  } else {
    e.scripts = page_scripts(m);
  }
  entries_.push_back(std::move(e));
}

PageFeed::Step PageFeed::step(std::size_t budget) {
  Step out;
  std::size_t used = 0;
  while (!entries_.empty()) {
    Entry& e = entries_.front();
    if (e.close) {
      out.close = true;
      entries_.clear();
      return out;
    }
    if (e.rendering.valid()) {
      if (e.rendering.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return out;
      e.scripts = e.rendering.get();
    }
    while (e.next < e.scripts.size()) {
      const std::size_t n = e.scripts[e.next].size();
      if (used > 0 && used + n > budget) {
        out.more = true;
        return out;
      }
      out.scripts.push_back(std::move(e.scripts[e.next]));
      ++e.next;
      used += n;
    }
    entries_.pop_front();
  }
  return out;
}

}  // namespace corvane::shell
