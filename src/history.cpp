#include "history.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "config.hpp"
#include "json_bytes.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "brimlock/utf8.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace json = brimlock::json;
using brimlock::Result;
using brimlock::Status;

namespace {

std::mutex g_mutex;

Result<HistoryRecord> read_record(const json::Value& v) {
  BRIMLOCK_TRY(auto rec, json::Record::open(v, "HistoryRecord",
                                            {"id", "direction", "timestampMs", "fileCount",
                                             "totalBytes", "summary", "saveDir", "status"}));
  HistoryRecord r;
  BRIMLOCK_TRY(r.id, rec.u64("id"));
  BRIMLOCK_TRY(r.direction, rec.str("direction"));
  BRIMLOCK_TRY(r.timestamp_ms, rec.u64("timestampMs"));
  BRIMLOCK_TRY(r.file_count, rec.u64("fileCount"));
  BRIMLOCK_TRY(r.total_bytes, rec.u64("totalBytes"));
  BRIMLOCK_TRY(r.summary, rec.str("summary"));
  BRIMLOCK_TRY(r.save_dir, rec.opt_str("saveDir"));
  BRIMLOCK_TRY(r.status, rec.str("status"));
  return r;
}

Result<std::vector<HistoryRecord>> parse_history(const std::string& text) {
  if (!brimlock::utf8::valid(text)) return platform::os_error(EILSEQ);
  BRIMLOCK_TRY(json::Value v, json_bytes::parse(text));
  const json::Array* a = v.array();
  if (!a) return brimlock::make_error("invalid type: {}, expected a sequence", json::describe(v));
  std::vector<HistoryRecord> out;
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    BRIMLOCK_TRY(HistoryRecord r, read_record(e));
    out.push_back(std::move(r));
  }
  return out;
}

json::Ordered save_dir_json(const std::optional<std::string>& s) {
  return s ? json::Ordered(*s) : json::Ordered(nullptr);
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

fs::path history_path() { return data_dir() / "history.json"; }

std::vector<HistoryRecord> load_history() {
  auto file = platform::read_small_file(history_path(), kMaxHistoryFileBytes);
  if (file.found != platform::SmallFile::Found::file) return {};
  auto list = parse_history(file.bytes);
  if (!list) return {};
  return std::move(list).value();
}

std::vector<HistoryRecord> append_history(const std::string& direction, std::uint64_t file_count,
                                          std::uint64_t total_bytes, const std::string& summary,
                                          const std::optional<std::string>& save_dir,
                                          const std::string& status) {
  std::lock_guard lock(g_mutex);
  const fs::path file = history_path();
  std::vector<HistoryRecord> list;
  // Read without blocking: a FIFO or device put there must not hold this
  // lock, and with it the end of every later transfer.
  using Found = platform::SmallFile::Found;
  // A passing fault (EIO, EMFILE, ...) says nothing of the file: once more.
  auto old = platform::read_small_file_retried(file, kMaxHistoryFileBytes);
  bool unreadable = old.found == Found::refused || old.found == Found::denied;
  if (old.found == Found::file) {
    if (auto parsed = parse_history(old.bytes)) {
      list = std::move(parsed).value();
    } else {
      unreadable = true;
    }
  }
  // Not a history we can read (not a regular file, too large, not readable
  // by this user, or not a list of records): keep it for the user rather
  // than replace it with a one-record file. If it cannot be moved, it is
  // not replaced. One that still fails to read is left as it is, without
  // this record.
  Status saved;
  if (old.found == Found::failed) saved = platform::os_error(old.error);
  if (saved && unreadable) {
    if (auto kept = platform::keep_aside(file); !kept) saved = std::move(kept).error();
  }
  std::uint64_t now = now_ms();
  list.insert(list.begin(), HistoryRecord{now, direction, now, file_count, total_bytes, summary,
                                          save_dir, status});
  if (list.size() > kMaxHistory) list.resize(kMaxHistory);
  if (saved) {
    (void)platform::create_dirs(data_dir());
    saved = platform::write_file_atomic(file, history_file_text(list), 0600);
  }
  // The list is still shown; only the file misses the record.
  if (!saved) {
    const std::string why = std::move(saved).context(file.string()).error().message();
    std::fprintf(stderr, "history not saved: %s\n", why.c_str());
  }
  return list;
}

void clear_history() {
  std::lock_guard lock(g_mutex);
  ::unlink(history_path().c_str());
}

json::Ordered history_to_json(const std::vector<HistoryRecord>& records) {
  json::Ordered a = json::Ordered::array();
  for (const HistoryRecord& r : records) {
    json::Ordered j = json::Ordered::object();
    j["direction"] = r.direction;
    j["fileCount"] = r.file_count;
    j["id"] = r.id;
    j["saveDir"] = save_dir_json(r.save_dir);
    j["status"] = r.status;
    j["summary"] = r.summary;
    j["timestampMs"] = r.timestamp_ms;
    j["totalBytes"] = r.total_bytes;
    a.push_back(std::move(j));
  }
  return a;
}

std::string history_file_text(const std::vector<HistoryRecord>& records) {
  json::Ordered a = json::Ordered::array();
  for (const HistoryRecord& r : records) {
    json::Ordered j = json::Ordered::object();
    j["id"] = r.id;
    j["direction"] = r.direction;
    j["timestampMs"] = r.timestamp_ms;
    j["fileCount"] = r.file_count;
    j["totalBytes"] = r.total_bytes;
    j["summary"] = r.summary;
    j["saveDir"] = save_dir_json(r.save_dir);
    j["status"] = r.status;
    a.push_back(std::move(j));
  }
  return json_bytes::dump(a, 2);
}

}  // namespace corvane
