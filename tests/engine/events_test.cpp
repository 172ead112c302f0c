// The page's event text, byte for byte.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brimlock/json.hpp"
#include "engine/events.hpp"
#include "json_bytes.hpp"

namespace corvane::engine {
namespace {

// The largest 64-bit count; the rows expect it printed as 18446744073709551615 in full, which a
// writer that went through a double could not produce.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// NaN and infinity have no JSON form; every row that uses them expects speedBps to be written as
// null.
const double kNaN = std::nan("");
const double kInf = std::numeric_limits<double>::infinity();

// A text with every kind of character the writer treats specially, and its
// JSON form: quote, backslash, line feed, U+0001, slash, Chinese, a byte that
// is not UTF-8 (kept as the escape the page hands back).
const std::string kText = "a\"b\\c\nd\x01/中\xff";
const std::string kTextJson = "\"a\\\"b\\\\c\\nd\\u0001/中\\udcff\"";

// One expected case: a label for SCOPED_TRACE, the event to write, and the exact text it must
// produce.
struct Row {
  const char* what;
  EngineEvent event;
  std::string json;
};

// The rows also pin the field order of each event, std::nullopt written as null, and empty vectors
// written as [].
std::vector<Row> rows() {
  // T is spliced wherever a row puts kText into a string field, so every string field, nested ones
  // included, is checked against the same escaping.
  const std::string T = kTextJson;
  return {
      {"onlineState", OnlineState{true, false}, R"({"type":"onlineState","online":true,"checking":false})"},
      {"tunnelStatus, no host, largest count",
       TunnelStatus{"fetching", "首次使用，正在下载跨网组件…", std::nullopt, kMax, 0},
       R"({"type":"tunnelStatus","state":"fetching","label":"首次使用，正在下载跨网组件…","host":null,"fetchDone":18446744073709551615,"fetchTotal":0})"},
      {"tunnelStatus with host", TunnelStatus{"ready", "跨网通道就绪", "a-b.trycloudflare.com", 0, 0},
       R"({"type":"tunnelStatus","state":"ready","label":"跨网通道就绪","host":"a-b.trycloudflare.com","fetchDone":0,"fetchTotal":0})"},
      {"sendIndexing, session -1", SendIndexing{-1, 1, 2, 3, kMax},
       R"({"type":"sendIndexing","sessionId":-1,"doneFiles":1,"totalFiles":2,"doneBytes":3,"totalBytes":18446744073709551615})"},
      {"sendReady without a code", SendReady{3, 0, 0, std::nullopt, "unavailable", kText, 180, {}},
       R"({"type":"sendReady","sessionId":3,"fileCount":0,"totalBytes":0,"shortCode":null,"shortState":"unavailable","shortError":)" +
           T + R"(,"refreshInSecs":180,"files":[]})"},
      {"sendReady with files", SendReady{4, 2, 7, "12345678", "ready", std::nullopt, 179, {{0, kText, 5}, {1, "b", 2}}},
       R"({"type":"sendReady","sessionId":4,"fileCount":2,"totalBytes":7,"shortCode":"12345678","shortState":"ready","shortError":null,"refreshInSecs":179,"files":[{"index":0,"name":)" +
           T + R"(,"size":5},{"index":1,"name":"b","size":2}]})"},
      {"sendCodesUpdated", SendCodesUpdated{3, "12345678", "ready", std::nullopt, 175, "manual"},
       R"({"type":"sendCodesUpdated","sessionId":3,"shortCode":"12345678","shortState":"ready","shortError":null,"refreshInSecs":175,"reason":"manual"})"},
      {"sendProgress, NaN speed, nothing optional",
       SendProgress{3, 10, 20, kNaN, std::nullopt, 0, 0, std::nullopt, "waiting", "等待连接", std::nullopt, false, 0, 2,
                    {}, {}},
       R"({"type":"sendProgress","sessionId":3,"sentBytes":10,"totalBytes":20,"speedBps":null,"etaSecs":null,"peerCount":0,"completedCount":0,"activePeerHost":null,"routeKind":"waiting","routeLabel":"等待连接","refreshInSecs":null,"wasUsed":false,"filesDone":0,"filesTotal":2,"activeFiles":[],"newlyDone":[]})"},
      {"sendProgress, every value",
       SendProgress{3, 10, 20, 1.5, 7, 1, 1, kText, "lan", "局域网直连", 12, true, 1, 2, {{0, "a", 1, 2}}, {0, kMax}},
       R"({"type":"sendProgress","sessionId":3,"sentBytes":10,"totalBytes":20,"speedBps":1.5,"etaSecs":7,"peerCount":1,"completedCount":1,"activePeerHost":)" +
           T +
           R"(,"routeKind":"lan","routeLabel":"局域网直连","refreshInSecs":12,"wasUsed":true,"filesDone":1,"filesTotal":2,"activeFiles":[{"index":0,"name":"a","doneBytes":1,"totalBytes":2}],"newlyDone":[0,18446744073709551615]})"},
      {"sendBurned", SendBurned{3}, R"({"type":"sendBurned","sessionId":3})"},
      {"sendNotice", SendNotice{-1, kText}, R"({"type":"sendNotice","sessionId":-1,"text":)" + T + "}"},
      {"sendReleased", SendReleased{3}, R"({"type":"sendReleased","sessionId":3})"},
      {"sendStopped", SendStopped{3, "stopped"}, R"({"type":"sendStopped","sessionId":3,"reason":"stopped"})"},
      {"sendError", SendError{9223372036854775807, "路径不存在: /x"},
       R"({"type":"sendError","sessionId":9223372036854775807,"error":"路径不存在: /x"})"},
      {"recvFileList", RecvFileList{5, 2, kMax, {{0, "a.txt", 5}, {1, kText, kMax}}},
       R"({"type":"recvFileList","sessionId":5,"totalFiles":2,"totalBytes":18446744073709551615,"files":[{"index":0,"name":"a.txt","size":5},{"index":1,"name":)" +
           T + R"(,"size":18446744073709551615}]})"},
      {"recvProgress, infinite speed, empty lists",
       RecvProgress{5, "connecting", "正在连接发送方…", "waiting", "等待连接", 0, 0, kInf, std::nullopt, 0, 0, 0, {}, {}, {},
                    {}, std::nullopt},
       R"({"type":"recvProgress","sessionId":5,"stage":"connecting","stageLabel":"正在连接发送方…","routeKind":"waiting","routeLabel":"等待连接","doneBytes":0,"totalBytes":0,"speedBps":null,"etaSecs":null,"filesDone":0,"filesTotal":0,"filesFailed":0,"activeFiles":[],"newlyDone":[],"newlySkipped":[],"newlyFailed":[],"resumeNote":null})"},
      {"recvProgress, every value",
       RecvProgress{5, "transferring", "正在接收", "tunnel", "Cloudflare 隧道", 1, 3, 0.0, 2, 1, 3, 1,
                    {{2, "c", 1, 3}}, {0}, {1}, {{3, kText}}, "续传"},
       R"({"type":"recvProgress","sessionId":5,"stage":"transferring","stageLabel":"正在接收","routeKind":"tunnel","routeLabel":"Cloudflare 隧道","doneBytes":1,"totalBytes":3,"speedBps":0,"etaSecs":2,"filesDone":1,"filesTotal":3,"filesFailed":1,"activeFiles":[{"index":2,"name":"c","doneBytes":1,"totalBytes":3}],"newlyDone":[0],"newlySkipped":[1],"newlyFailed":[{"index":3,"reason":)" +
           T + R"(}],"resumeNote":"续传"})"},
      {"recvNotice, the other control characters", RecvNotice{5, std::string("\b\t\f\r\x1f\x7f", 6)},
       "{\"type\":\"recvNotice\",\"sessionId\":5,\"text\":\"\\b\\t\\f\\r\\u001f\x7f\"}"},
      {"recvNotice, NUL", RecvNotice{5, std::string("a\0b", 3)},
       R"({"type":"recvNotice","sessionId":5,"text":"a\u0000b"})"},
      {"recvDone",
       RecvDone{5, 10, "/tmp/下载", {{kText, "/tmp/下载/x", 1, true, false}}, {"坏.txt"}, std::nullopt},
       R"({"type":"recvDone","sessionId":5,"totalBytes":10,"saveDir":"/tmp/下载","files":[{"name":)" + T +
           R"(,"path":"/tmp/下载/x","size":1,"skipped":true,"overwritten":false}],"failed":["坏.txt"],"textPreview":null})"},
      {"recvDone, empty lists, preview", RecvDone{6, 0, "/d", {}, {}, "你好\n"},
       R"({"type":"recvDone","sessionId":6,"totalBytes":0,"saveDir":"/d","files":[],"failed":[],"textPreview":"你好\n"})"},
      {"recvError", RecvError{5, "已取消接收"}, R"({"type":"recvError","sessionId":5,"error":"已取消接收"})"},
      {"historyUpdated, empty", HistoryUpdated{{}}, R"({"type":"historyUpdated","items":[]})"},
      {"historyUpdated, field order",
       HistoryUpdated{{{1700000000000, "send", 1700000000000, 2, 30, "a 等 2 项", std::nullopt, "done"},
                       {1, "receive", 1, 1, 1, kText, "/d", "partial"}}},
       R"({"type":"historyUpdated","items":[{"id":1700000000000,"direction":"send","timestampMs":1700000000000,"fileCount":2,"totalBytes":30,"summary":"a 等 2 项","saveDir":null,"status":"done"},{"id":1,"direction":"receive","timestampMs":1,"fileCount":1,"totalBytes":1,"summary":)" +
           T + R"(,"saveDir":"/d","status":"partial"}]})"},
      {"filesDropped", FilesDropped{{{"/a b", "/a b", "a b", true, 2, 3, "folder"}}},
       R"({"type":"filesDropped","entries":[{"id":"/a b","path":"/a b","name":"a b","isDir":true,"fileCount":2,"size":3,"kind":"folder"}]})"},
      {"filesDropped, empty", FilesDropped{{}}, R"({"type":"filesDropped","entries":[]})"},
  };
}

// Beyond exact output, this checks coverage: adding an event type to the variant without a row
// here makes the final loop fail for its index.
TEST(EngineEvents, EveryVariantIsWrittenExactly) {
  // One flag per alternative of the variant, set through each row's variant index.
  std::vector<bool> seen(std::variant_size_v<EngineEventVariant>);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.what);
    seen[row.event.v.index()] = true;
    EXPECT_EQ(engine_event_json(row.event), row.json);
    // JSON with the same type, as the page (and the app's own reader) reads it.
    auto parsed = json_bytes::parse(row.json);
    ASSERT_TRUE(parsed.ok());
    // front() is the first member of the object, which every row writes as "type"; its value must
    // match the event's own type_name().
    EXPECT_EQ(*parsed->object()->front().second.string(), row.event.type_name());
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "variant " << i << " has no row";
}

// Each speed is written into an otherwise default SendProgress, and the search includes the
// trailing comma, so the number must end exactly there: 0.0 becomes 0 with no fraction, 0.1 stays
// 0.1 rather than its long binary expansion, 1e21 switches to exponent form, and negative infinity
// becomes null like NaN.
TEST(EngineEvents, SpeedsUseTheShortestRoundTripForm) {
  struct Case {
    double speed;
    const char* text;
  };
  const Case cases[] = {{0.0, "0"},       {1.5, "1.5"},           {0.1, "0.1"},
                        {123456.789, "123456.789"}, {1e21, "1e+21"}, {-kInf, "null"}};
  for (const Case& c : cases) {
    SendProgress p;
    p.speed_bps = c.speed;
    std::string json = engine_event_json(p);
    EXPECT_NE(json.find(std::string("\"speedBps\":") + c.text + ","), std::string::npos) << json;
  }
}

// serialize_engine_event appends to the buffer instead of replacing it, which the leading x shows.
TEST(EngineEvents, AppendsToTheBufferAndKnowsItsSession) {
  std::string out = "x";
  serialize_engine_event(out, SendBurned{7});
  EXPECT_EQ(out, R"(x{"type":"sendBurned","sessionId":7})");
  EXPECT_EQ(EngineEvent(SendBurned{7}).session_id(), 7);
  // Events not tied to a session, such as OnlineState and HistoryUpdated, report no session id.
  EXPECT_EQ(EngineEvent(OnlineState{}).session_id(), std::nullopt);
  EXPECT_EQ(EngineEvent(HistoryUpdated{}).session_id(), std::nullopt);
}

// The two history writers differ on purpose: write_history_record keeps the struct's field order,
// the same order as in historyUpdated events, while history_to_json builds a JSON value whose
// compact dump lists the keys alphabetically.
TEST(EngineEvents, HistoryRecordsKeepFieldOrderWhileRepliesSortKeys) {
  // Positional fields: id, direction, timestampMs, fileCount, totalBytes, summary, saveDir,
  // status.
  HistoryRecord r{5, "receive", 5, 1, 2, "s", std::nullopt, "done"};
  std::string event;
  write_history_record(event, r);
  EXPECT_EQ(event,
            R"({"id":5,"direction":"receive","timestampMs":5,"fileCount":1,"totalBytes":2,"summary":"s","saveDir":null,"status":"done"})");
  EXPECT_EQ(brimlock::json::dump_compact(history_to_json({r})),
            R"([{"direction":"receive","fileCount":1,"id":5,"saveDir":null,"status":"done","summary":"s","timestampMs":5,"totalBytes":2}])");
}

}  // namespace
}  // namespace corvane::engine
