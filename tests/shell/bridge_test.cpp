#include "shell/bridge.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app_icon.hpp"
#include "shell/assets.hpp"
#include "shell/page_feed.hpp"
#include "shell/ui_queue.hpp"

// Allocations of this size or more fail on the thread that sets it: a page
// message that meets an exhausted heap. g_fail_from does so on every thread.
thread_local std::size_t t_fail_from = SIZE_MAX;
std::atomic<std::size_t> g_fail_from{SIZE_MAX};

void* operator new(std::size_t n) {
  if (n >= t_fail_from || n >= g_fail_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::shell {
namespace {

namespace json = brimlock::json;
using namespace std::chrono_literals;

std::string dump(const json::Value& v) {
  // Back to text through the writer the answers use, to compare payloads.
  std::function<nlohmann::json(const json::Value&)> conv = [&](const json::Value& x) -> nlohmann::json {
    switch (x.v.index()) {
      case 0: return nullptr;
      case 1: return std::get<bool>(x.v);
      case 2: return std::get<std::int64_t>(x.v);
      case 3: return std::get<std::uint64_t>(x.v);
      case 4: return std::get<double>(x.v);
      case 5: return std::get<std::string>(x.v);
      case 6: {
        auto a = nlohmann::json::array();
        for (auto& e : std::get<json::Array>(x.v)) a.push_back(conv(e));
        return a;
      }
      default: {
        auto o = nlohmann::ordered_json::object();
        for (auto& [k, e] : std::get<json::Object>(x.v)) o[k] = conv(e);
        return nlohmann::json::parse(o.dump());
      }
    }
  };
  return conv(v).dump();
}

struct ParseCase {
  std::string text;
  bool ok;
  std::uint64_t id = 0;
  std::string cmd;
  std::string payload = "null";
};

TEST(RpcRequestParsing, Table) {
  const ParseCase cases[] = {
      {R"({"id":1,"cmd":"bootstrap"})", true, 1, "bootstrap"},
      {" \n\t{\"id\":7,\"cmd\":\"x\",\"payload\":{\"a\":1}} \r\n", true, 7, "x", R"({"a":1})"},
      {R"({"cmd":"x","payload":[1,"a"],"id":18446744073709551615,"extra":true})", true, 18446744073709551615ull,
       "x", R"([1,"a"])"},
      {R"({"id":0,"cmd":"","payload":null})", true, 0, ""},
      {R"({"id":3,"cmd":"s","payload":{"k":1,"k":2,"j":{"z":1,"z":[3]}}})", true, 3, "s", R"({"j":{"z":[3]},"k":2})"},
      {R"({"id":-1,"cmd":"x"})", false},
      {R"({"id":1.5,"cmd":"x"})", false},
      {R"({"id":1.0,"cmd":"x"})", false},
      {R"({"id":1e2,"cmd":"x"})", false},
      {R"({"id":"1","cmd":"x"})", false},
      {R"({"id":18446744073709551616,"cmd":"x"})", false},
      {R"({"cmd":"x"})", false},
      {R"({"id":1})", false},
      {R"({"id":1,"cmd":5})", false},
      {R"({"id":1,"cmd":null})", false},
      {R"({"id":1,"id":2,"cmd":"x"})", false},
      {R"({"id":1,"cmd":"x","cmd":"y"})", false},
      {R"({"id":1,"cmd":"x","payload":1,"payload":2})", false},
      {R"({"id":1,"cmd":"x"} x)", false},
      {R"({"id":1,"cmd":"x"}{})", false},
      {R"([1,"x",null])", false},
      {R"("bootstrap")", false},
      {"", false},
      {"{", false},
      {R"({"id":1,"cmd":"\ud800"})", false},
  };
  for (const auto& c : cases) {
    auto r = parse_rpc_request(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->cmd, c.cmd) << c.text;
    EXPECT_EQ(dump(r->payload), c.payload) << c.text;
  }
}

// A long message arrives in parts (all but the last marked) and is read as
// one; a stray text between parts ends what came before it unanswered.
TEST(IpcMessages, PartsAreJoinedIntoOneRequest) {
  std::mutex mu;
  std::condition_variable cv;
  auto ui = std::make_shared<UiQueue>([&] {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  });
  std::vector<RpcResult> answers;
  auto wait_answers = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& m : ui->take_all()) answers.push_back(std::get<RpcResult>(m));
      return answers.size() >= n;
    });
  };
  IpcMessages messages(RpcContext{AppMode::Install, nullptr, ui, nullptr});

  // The command's name comes back in the error: 600,000 characters, 中 included.
  std::string name;
  for (int i = 0; i < 100000; ++i) name += "ab中";
  const std::string text = R"({"id":7,"cmd":")" + name + R"("})";
  const std::size_t cuts[] = {0, 1, 262144, 262147, 500000, text.size()};
  for (std::size_t i = 0; i + 2 < std::size(cuts); ++i)
    messages.take(kMorePart + text.substr(cuts[i], cuts[i + 1] - cuts[i]));
  messages.take(text.substr(cuts[std::size(cuts) - 2]));
  ASSERT_TRUE(wait_answers(1));
  EXPECT_EQ(answers[0].id, 7u);
  EXPECT_EQ(answers[0].error, "未知命令: " + name);

  // A part, then a text that is no request: nothing is answered, and the next
  // message starts afresh.
  messages.take(std::string(1, kMorePart) + R"({"id":8,"cmd":"a)");
  messages.take("not JSON");
  messages.take(R"({"id":9,"cmd":"b"})");
  ASSERT_TRUE(wait_answers(2));
  EXPECT_EQ(answers[1].id, 9u);
  EXPECT_EQ(answers[1].error, "未知命令: b");
}

// The answers a UiQueue gets, as the page would.
class Answers {
 public:
  Answers()
      : ui(std::make_shared<UiQueue>([this] {
          { std::lock_guard lock(mu_); }
          cv_.notify_all();
        })) {}
  // The ids answered so far, once there are n of them or the limit passed.
  std::vector<std::uint64_t> wait(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] {
      for (auto& m : ui->take_all()) {
        auto& r = std::get<RpcResult>(m);
        ids_.push_back(r.id);
        errors_[r.id] = r.error.value_or("");
      }
      return ids_.size() >= n;
    });
    return ids_;
  }
  // The error text of an answer taken by wait.
  std::string error(std::uint64_t id) {
    std::lock_guard lock(mu_);
    return errors_[id];
  }

  std::shared_ptr<UiQueue> ui;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint64_t> ids_;
  std::map<std::uint64_t, std::string> errors_;
};

// Posts `text` with `bytes` of white space after it, in parts of at most
// 1 MiB; the last part is not posted when `last` is false.
void post_padded(IpcMessages& messages, const std::string& text, std::size_t bytes, bool last = true) {
  static const std::string spaces = kMorePart + std::string(1 << 20, ' ');
  messages.take(kMorePart + text);
  for (; bytes > spaces.size() - 1; bytes -= spaces.size() - 1) messages.take(spaces);
  if (last) messages.take(std::string(bytes, ' '));
  else messages.take(kMorePart + std::string(bytes, ' '));
}

// A message may gather kMaxMessageBytes and no more. One that passes it is
// dropped and its request answered with an error at once, and the rest of its
// parts up to its last is not read as a new message; a page that loads
// afresh ends that skipping too.
TEST(IpcMessages, AMessagePastTheLimitIsDroppedWithTheRestOfItsParts) {
  Answers answers;
  IpcMessages messages(RpcContext{AppMode::Install, nullptr, answers.ui, nullptr});
  const std::string head = R"({"id":1,"cmd":"x"})";
  testing::internal::CaptureStderr();
  post_padded(messages, head, kMaxMessageBytes - head.size());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Reading 256 MiB takes a while in a sanitizer build on a busy machine.
  ASSERT_EQ(answers.wait(1, 180s), std::vector<std::uint64_t>{1});

  const auto drops = [](const std::string& log) {
    const std::string line = "page message dropped";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  testing::internal::CaptureStderr();
  // One byte more.
  post_padded(messages, R"({"id":2,"cmd":"x"})", kMaxMessageBytes - head.size() + 1);
  // Past the limit; its remaining parts would read as a request of their own.
  post_padded(messages, R"({"id":3,"cmd":"x"})", kMaxMessageBytes, false);
  messages.take(std::string(1, kMorePart) + R"({"id":4,"cmd":")");
  messages.take(R"(tail"})");
  messages.take(R"({"id":5,"cmd":"next"})");
  EXPECT_EQ(drops(testing::internal::GetCapturedStderr()), 2u);
  EXPECT_EQ(answers.wait(4), (std::vector<std::uint64_t>{1, 2, 3, 5}));
  for (std::uint64_t id : {2, 3}) EXPECT_EQ(answers.error(id), kMessageTooLongText) << id;
  EXPECT_EQ(answers.error(5), "未知命令: next");

  post_padded(messages, R"({"id":6,"cmd":"x"})", kMaxMessageBytes, false);
  messages.drop_unfinished();
  messages.take(R"({"id":7,"cmd":"fresh"})");
  EXPECT_EQ(answers.wait(6), (std::vector<std::uint64_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(answers.wait(7, 300ms).size(), 6u);
}

// A dropped message is answered when its text begins as the page's bridge
// writes a request; any other beginning gets no answer.
TEST(IpcMessages, ADroppedMessageIsAnsweredWhenItsIdLeadsIt) {
  const struct {
    const char* head;
    std::optional<std::uint64_t> id;
  } cases[] = {
      {R"({"id":41,"cmd":"stageText","payload":{"text":")", 41},
      {" {\n\"id\" : 18446744073709551615 ,\"cmd\":\"x\"", 18446744073709551615ull},
      {R"({"id":0})", 0},
      {R"({"cmd":"x","id":42,"payload":")", std::nullopt},
      {R"({"id":18446744073709551616,"cmd":"x")", std::nullopt},
      {R"({"id":-1,"cmd":"x")", std::nullopt},
      {R"({"id":1.5,"cmd":"x")", std::nullopt},
      {R"({"id":07,"cmd":"x")", std::nullopt},
      {R"({"id":"7","cmd":"x")", std::nullopt},
      {R"({"id":7)", std::nullopt},
      {R"(["id",7])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(leading_request_id(c.head), c.id);
  }
  Answers answers;
  IpcMessages messages(RpcContext{AppMode::Install, nullptr, answers.ui, nullptr});
  // Each head, then a part that takes it past the limit.
  const std::string past = kMorePart + std::string(kMaxMessageBytes, ' ');
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    messages.take(kMorePart + std::string(c.head));
    messages.take(past);
    messages.take("");
  }
  messages.take(R"({"id":43,"cmd":"next"})");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answers.wait(4), (std::vector<std::uint64_t>{41, 18446744073709551615ull, 0, 43}));
  EXPECT_EQ(answers.wait(5, 300ms).size(), 4u);
  EXPECT_EQ(answers.error(41), kMessageTooLongText);
}

// The parts of a page that died never prefix the next page's first request.
TEST(IpcMessages, AFreshPageStartsWithoutTheOldPagesParts) {
  Answers answers;
  IpcMessages messages(RpcContext{AppMode::Install, nullptr, answers.ui, nullptr});
  messages.take(std::string(1, kMorePart) + R"({"id":1,"cmd":"old)");
  messages.drop_unfinished();
  messages.take(R"({"id":2,"cmd":"bootstrap-like"})");
  EXPECT_EQ(answers.wait(1), std::vector<std::uint64_t>{2});
}

// Out of memory inside the window's signal handler: nothing is thrown, that
// message is dropped up to its last part and its request answered with an
// error, and the next one is read.
TEST(IpcMessages, OutOfMemoryDropsTheMessageAndThrowsNothing) {
  Answers answers;
  IpcMessages messages(RpcContext{AppMode::Install, nullptr, answers.ui, nullptr});
  const std::string big = kMorePart + std::string(4 << 20, 'a');
  messages.take(std::string(1, kMorePart) + R"({"id":1,"cmd":")");
  t_fail_from = 1 << 20;
  EXPECT_NO_THROW(messages.take(big));
  t_fail_from = SIZE_MAX;
  messages.take(std::string(1, kMorePart) + R"({"id":2,"cmd":")");
  messages.take(R"(tail"})");
  messages.take(R"({"id":3,"cmd":"next"})");
  EXPECT_EQ(answers.wait(2), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(answers.wait(3, 300ms).size(), 2u);
  EXPECT_EQ(answers.error(1), kOutOfMemoryText);
}

// Memory that runs out on the message's own thread, while its parts are
// joined, fails that request alone: the process goes on and answers it.
TEST(IpcMessages, OutOfMemoryWhileJoiningAnswersTheRequest) {
  Answers answers;
  IpcMessages messages(RpcContext{AppMode::Install, nullptr, answers.ui, nullptr});
  g_fail_from = 16 << 20;
  post_padded(messages, R"({"id":1,"cmd":"x"})", 20 << 20);
  EXPECT_EQ(answers.wait(1), std::vector<std::uint64_t>{1});
  g_fail_from = SIZE_MAX;
  EXPECT_EQ(answers.error(1), kOutOfMemoryText);
  messages.take(R"({"id":2,"cmd":"next"})");
  EXPECT_EQ(answers.wait(2), (std::vector<std::uint64_t>{1, 2}));
}

// An answer that cannot be rendered for want of memory still settles its
// call: the page is told that it failed, in its place among the others; an
// event that cannot be rendered is left out. Nothing is thrown at the drain.
TEST(PageFeed, AnAnswerThatDoesNotFitInMemoryFailsItsCall) {
  PageFeed feed([] {});
  std::deque<UiMessage> in;
  in.push_back(EngineEventJson{R"({"type":"a"})"});
  in.push_back(RpcResult{7, true, nlohmann::json{{"text", std::string(8 << 20, 'x')}}, std::nullopt});
  in.push_back(EngineEventJson{"{\"type\":\"b\",\"pad\":\"" + std::string(4 << 20, 'y') + "\"}"});
  in.push_back(EngineEventJson{R"({"type":"c"})"});
  g_fail_from = 1 << 20;
  EXPECT_NO_THROW(feed.add(std::move(in)));
  std::vector<std::string> out;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (out.size() < 3 && std::chrono::steady_clock::now() < end) {
    PageFeed::Step step = feed.step();
    if (step.scripts.empty()) std::this_thread::sleep_for(5ms);
    for (auto& script : step.scripts) out.push_back(std::move(script));
  }
  g_fail_from = SIZE_MAX;
  EXPECT_EQ(out, (std::vector<std::string>{
                     page_script("__onEngineEvent", R"({"type":"a"})"),
                     page_script("__onRpcResult", rpc_response_json(RpcResult{7, false, nullptr, kOutOfMemoryText})),
                     page_script("__onEngineEvent", R"({"type":"c"})"),
                 }));
}

TEST(RpcResponse, ExactBytes) {
  RpcResult ok{5, true, nlohmann::json{{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"Mid", "中文"}},
               std::nullopt};
  EXPECT_EQ(rpc_response_json(ok), R"({"id":5,"ok":true,"data":{"Mid":"中文","alpha":{"a":null,"b":true},"zeta":1},"error":null})");

  // A three-level chain on one line, outermost first; quotes and control
  // characters escaped, nothing else.
  brimlock::Error e = brimlock::Error("无法读取 \"a\"\n").context("中层").context("保存剪贴板图片失败");
  RpcResult bad{18446744073709551615ull, false, nullptr, e.message()};
  EXPECT_EQ(rpc_response_json(bad),
            "{\"id\":18446744073709551615,\"ok\":false,\"data\":null,\"error\":"
            "\"保存剪贴板图片失败: 中层: 无法读取 \\\"a\\\"\\n\"}");

  // A file name that is not UTF-8 keeps its bytes, as escapes the page
  // hands back unchanged; the answer stays valid UTF-8.
  RpcResult odd{1, true, nlohmann::json{{"name", std::string("a\xff/b\x01")}}, std::nullopt};
  EXPECT_EQ(rpc_response_json(odd), "{\"id\":1,\"ok\":true,\"data\":{\"name\":\"a\\udcff/b\\u0001\"},\"error\":null}");

  using Scripts = std::vector<std::string>;
  EXPECT_EQ(page_scripts(UiMessage{ok}),
            Scripts{"window.__onRpcResult && window.__onRpcResult(" + rpc_response_json(ok) + ");"});
  EXPECT_EQ(page_scripts(UiMessage{EngineEventJson{R"({"type":"x"})"}}),
            Scripts{R"(window.__onEngineEvent && window.__onEngineEvent({"type":"x"});)"});
  EXPECT_EQ(page_scripts(UiMessage{DragState{true}}), Scripts{"window.__onDragState && window.__onDragState(true);"});
  EXPECT_EQ(page_scripts(UiMessage{DragState{false}}),
            Scripts{"window.__onDragState && window.__onDragState(false);"});
  EXPECT_TRUE(page_scripts(UiMessage{Close{}}).empty());
}

std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServeAsset, Table) {
  struct Case {
    std::string uri;
    int status;
    std::string type;
    std::string file;  // under the source tree; empty for the 404 body
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"corvane://app/index.html", 200, html, "ui/index.html"},
      {"corvane://app/index.html?x=1&y", 200, html, "ui/index.html"},
      {"corvane://app/", 200, html, "ui/index.html"},
      {"corvane://app", 200, html, "ui/index.html"},
      {"corvane://app?x", 200, html, "ui/index.html"},
      {"/", 200, html, "ui/index.html"},
      {"", 200, html, "ui/index.html"},
      {"/index.html#top", 200, html, "ui/index.html"},
      {"http://corvane.localhost/styles.css", 200, "text/css; charset=utf-8", "ui/styles.css"},
      {"/app.js", 200, "application/javascript; charset=utf-8", "ui/app.js"},
      {"corvane://app/views/send.js?v", 200, "application/javascript; charset=utf-8", "ui/views/send.js"},
      {"corvane://app/icon.png", 200, "image/png", "ui/icon.png"},
      {"/index.htm", 404, plain, ""},
      {"/index.html/", 404, plain, ""},
      {"/Index.html", 404, plain, ""},
      {"/APP.JS", 404, plain, ""},
      {"/views/", 404, plain, ""},
      {"/views/../app.js", 404, plain, ""},
      {"/views/send", 404, plain, ""},
      {"//index.html", 404, plain, ""},
      {"/index%2Ehtml", 404, plain, ""},
      {"/../ui/index.html", 404, plain, ""},
      {"corvane://app/config.json", 404, plain, ""},
  };
  for (const auto& c : cases) {
    auto r = serve_asset(c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.content_type, c.type) << c.uri;
    EXPECT_EQ(r.no_store, c.status == 200) << c.uri;
    std::string body(reinterpret_cast<const char*>(r.body.data()), r.body.size());
    if (c.file.empty()) {
      EXPECT_EQ(body, "Not Found") << c.uri;
    } else {
      EXPECT_EQ(body, read_source(c.file)) << c.uri;
    }
  }
  // Every script and style below ui/ is served, scripts as JavaScript: a
  // module left out of the build, or served as anything else, stops the page.
  const std::string root = std::string(CORVANE_SOURCE_DIR) + "/ui";
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".js" && ext != ".mjs" && ext != ".css" && ext != ".html") continue;
    const std::string rel = "/" + std::filesystem::relative(e.path(), root).generic_string();
    auto r = serve_asset(rel);
    ASSERT_EQ(r.status, 200) << rel;
    EXPECT_EQ(r.content_type, ext == ".css"    ? "text/css; charset=utf-8"
                              : ext == ".html" ? "text/html; charset=utf-8"
                                               : "application/javascript; charset=utf-8")
        << rel;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data()), r.body.size()), read_source("ui" + rel)) << rel;
    ++files;
  }
  EXPECT_GT(files, 3);
  // The page's icon is the window's icon.
  auto icon = serve_asset("/icon.png").body;
  EXPECT_EQ(icon.data(), app_icon_png().data());
}

TEST(UiQueue, ManyPostersKeepTheirOrderAndLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10000;
  std::atomic<int> wakes{0};
  UiQueue q([&] { wakes.fetch_add(1); });
  std::atomic<bool> done{false};
  std::vector<int> next(kThreads, 0);
  int received = 0;
  bool in_order = true;
  std::thread ui([&] {
    auto drain = [&] {
      for (auto& m : q.take_all()) {
        auto& r = std::get<RpcResult>(m);
        int t = static_cast<int>(r.id >> 32);
        int n = static_cast<int>(r.id & 0xffffffff);
        if (n != next[t]) in_order = false;
        next[t] = n + 1;
        ++received;
      }
    };
    while (!done.load()) {
      drain();
      std::this_thread::yield();
    }
    drain();
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&q, t] {
      for (int n = 0; n < kPerThread; ++n) {
        RpcResult r;
        r.id = (std::uint64_t(t) << 32) | std::uint64_t(n);
        r.ok = true;
        ASSERT_TRUE(q.post(std::move(r)));
      }
    });
  }
  for (auto& p : posters) p.join();
  done = true;
  ui.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
  EXPECT_GE(wakes.load(), 1);
  EXPECT_LE(wakes.load(), kThreads * kPerThread);
}

TEST(UiQueue, WakesOnlyWhenItWasEmpty) {
  int wakes = 0;
  UiQueue q([&] { ++wakes; });
  EXPECT_TRUE(q.post(DragState{true}));
  EXPECT_TRUE(q.post(DragState{false}));
  EXPECT_EQ(wakes, 1);
  auto got = q.take_all();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::get<DragState>(got[0]).dragging);
  EXPECT_FALSE(std::get<DragState>(got[1]).dragging);
  EXPECT_TRUE(q.post(Close{}));
  EXPECT_EQ(wakes, 2);
}

TEST(UiQueue, AfterCloseEveryPostFailsAndNothingIsDelivered) {
  std::atomic<int> wakes{0};
  UiQueue q([&] { wakes.fetch_add(1); });
  ASSERT_TRUE(q.post(EngineEventJson{"{}"}));
  q.close();
  EXPECT_TRUE(q.closed());
  std::atomic<int> accepted{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t)
    posters.emplace_back([&] {
      for (int n = 0; n < 1000; ++n)
        if (q.post(RpcResult{std::uint64_t(n), true, nullptr, std::nullopt})) accepted.fetch_add(1);
    });
  for (auto& p : posters) p.join();
  EXPECT_EQ(accepted.load(), 0);
  EXPECT_TRUE(q.take_all().empty());
  EXPECT_EQ(wakes.load(), 1);
}

}  // namespace
}  // namespace corvane::shell
