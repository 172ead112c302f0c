#include "shell/page_feed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "brimlock/utf8.hpp"

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;

// The text of the one string literal a part script hands to the page, and
// whether the script is the last one (it calls `fn`).
struct Part {
  std::string text;
  bool last = false;
};
Part part_of(const std::string& script, const std::string& fn) {
  const std::size_t open = script.find("push(\"");
  if (open == std::string::npos) return {};
  std::size_t end = open + 5;
  for (++end; end < script.size() && script[end] != '"'; ++end)
    if (script[end] == '\\') ++end;
  return {nlohmann::json::parse(script.substr(open + 5, end - open - 4)).get<std::string>(),
          script.find("window." + fn + "(JSON.parse(parts.join('')))") != std::string::npos};
}

// An answer whose JSON is about `mib` MiB, with multibyte characters and
// escapes spread so that the part boundaries fall inside some of them.
RpcResult long_answer(std::uint64_t id, std::size_t mib) {
  std::string text;
  while (text.size() < mib << 20) text += "abc中文\xF0\x9F\x98\x80\"\\\n" + std::string(text.size() % 7, 'x');
  return RpcResult{id, true, nlohmann::json{{"text", text}}, std::nullopt};
}

TEST(PageScripts, ShortMessagesAreTheirOneScript) {
  const UiMessage messages[] = {
      EngineEventJson{R"({"type":"x","n":1})"},
      RpcResult{7, true, nlohmann::json{{"text", "中文 \"q\""}}, std::nullopt},
      RpcResult{8, false, nullptr, std::string("失败")},
      DragState{true},
  };
  for (const UiMessage& m : messages) {
    const auto call = page_call(m);
    ASSERT_TRUE(call);
    EXPECT_EQ(page_scripts(m), std::vector<std::string>{page_script(call->fn, call->arg)});
    EXPECT_FALSE(long_to_render(m));
  }
  EXPECT_TRUE(page_scripts(Close{}).empty());
  EXPECT_FALSE(long_to_render(Close{}));
}

// A long message reaches the page function in parts of at most kPagePart
// bytes of its JSON, cut between characters, that join to the whole JSON.
TEST(PageScripts, LongMessagesGoInPartsThatJoinToTheirJson) {
  const RpcResult answer = long_answer(9, 5);
  std::string event_json = "{\"type\":\"recvFileList\",\"files\":[";
  while (event_json.size() < (3 << 20)) event_json += "{\"name\":\"报告 " + std::to_string(event_json.size()) + "\"},";
  event_json += "{}]}";
  struct Case {
    UiMessage message;
    std::string fn;
    std::string json;
  } cases[] = {
      {answer, "__onRpcResult", rpc_response_json(answer)},
      {EngineEventJson{event_json}, "__onEngineEvent", event_json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fn);
    EXPECT_TRUE(long_to_render(c.message));
    const auto scripts = page_scripts(c.message);
    ASSERT_GE(scripts.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      const Part p = part_of(scripts[i], c.fn);
      EXPECT_LE(p.text.size(), kPagePart);
      EXPECT_FALSE(p.text.empty());
      EXPECT_TRUE(brimlock::utf8::valid(p.text)) << i;
      EXPECT_EQ(p.last, i + 1 == scripts.size()) << i;
      joined += p.text;
    }
    EXPECT_TRUE(joined == c.json);
  }
}

TEST(PageScripts, ManyValuesOrALongTextTakeLongToRender) {
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) entries.push_back(i);
  EXPECT_TRUE(long_to_render(RpcResult{1, true, nlohmann::json{{"entries", entries}}, std::nullopt}));
  EXPECT_TRUE(long_to_render(RpcResult{1, true, nlohmann::json{{"text", std::string(300 << 10, 'x')}}, std::nullopt}));
  EXPECT_FALSE(long_to_render(RpcResult{1, true, nlohmann::json{{"text", std::string(100 << 10, 'x')}}, std::nullopt}));
}

// Messages come out in the order they went in, a long one rendered on a
// thread of its own and handed out a part per step, and nothing after a
// Close.
TEST(PageFeed, KeepsTheOrderAndHandsALongMessageOutInSteps) {
  std::atomic<int> ready_calls{0};
  std::atomic<bool> ready_elsewhere{false};
  const auto ui = std::this_thread::get_id();
  PageFeed feed([&] {
    if (std::this_thread::get_id() != ui) ready_elsewhere = true;
    ready_calls.fetch_add(1);
  });
  const RpcResult big = long_answer(2, 4);
  const std::size_t big_parts = page_scripts(big).size();
  std::deque<UiMessage> in;
  in.push_back(EngineEventJson{R"({"type":"a"})"});
  in.push_back(big);
  in.push_back(EngineEventJson{R"({"type":"c"})"});
  in.push_back(Close{});
  in.push_back(EngineEventJson{R"({"type":"d"})"});
  feed.add(std::move(in));

  std::vector<std::string> out;
  std::vector<std::size_t> per_step;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!closed && std::chrono::steady_clock::now() < end) {
    PageFeed::Step s = feed.step();
    if (s.scripts.empty() && !s.close) {
      std::this_thread::sleep_for(5ms);  // the long one is still rendering
      continue;
    }
    std::size_t bytes = 0;
    for (auto& script : s.scripts) bytes += script.size();
    per_step.push_back(bytes);
    for (auto& script : s.scripts) out.push_back(std::move(script));
    closed = s.close;
  }
  ASSERT_TRUE(closed);
  ASSERT_EQ(out.size(), big_parts + 2);
  EXPECT_EQ(out.front(), page_script("__onEngineEvent", R"({"type":"a"})"));
  EXPECT_EQ(out.back(), page_script("__onEngineEvent", R"({"type":"c"})"));
  EXPECT_TRUE(part_of(out[big_parts], "__onRpcResult").last);
  // No step hands out much more than a part.
  for (std::size_t bytes : per_step) EXPECT_LE(bytes, 2 * kPagePart + 4096);
  EXPECT_GE(per_step.size(), big_parts);
  EXPECT_TRUE(ready_elsewhere);
  EXPECT_EQ(ready_calls.load(), 1);
  EXPECT_TRUE(feed.step().scripts.empty());
}

}  // namespace
}  // namespace corvane::shell
