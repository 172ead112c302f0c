/*
 * Turns each engine event record into one compact JSON object whose first key is "type" and whose
 * other keys follow a fixed order. serialize_engine_event visits the variant with Writer. Each of
 * Writer's overloads opens the object through typed(), chains ObjectWriter field and list calls,
 * and closes it with end(). ObjectWriter appends straight into the caller's string and places the
 * commas itself, so each object needs exactly one end(). kTypeNames mirrors the variant's
 * alternative order so that type_name can index it without visiting.
 */
#include "engine/events.hpp"

#include <charconv>
#include <cmath>

#include "json_bytes.hpp"

namespace corvane::engine {

namespace {

// Writes "{" "type":"name" and then, per field, "," "key":value; the object is
// closed by end(). Keys are ASCII literals and never need escaping.
class ObjectWriter {
 public:
  // Holds a reference to the caller's string, so that string must outlive the writer.
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  ObjectWriter& key(const char* k) {
    // Every key passes through here, so a comma precedes each key but the first and the object
    // never gets a leading or trailing comma.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += k;
    out_ += "\":";
    return *this;
  }

  ObjectWriter& field(const char* k, std::string_view v) {
    key(k);
    // Escaping the value is left entirely to json_bytes::write_string.
    json_bytes::write_string(out_, v);
    return *this;
  }
  ObjectWriter& field(const char* k, const std::string& v) { return field(k, std::string_view(v)); }
  // Without this overload a string literal would pick the bool overload, because the
  // pointer-to-bool conversion is a standard conversion and beats the user-defined conversion to
  // string_view.
  ObjectWriter& field(const char* k, const char* v) { return field(k, std::string_view(v)); }
  ObjectWriter& field(const char* k, bool v) {
    key(k);
    out_ += v ? "true" : "false";
    return *this;
  }
  ObjectWriter& field(const char* k, std::uint64_t v) {
    key(k);
    write_number(v);
    return *this;
  }
  ObjectWriter& field(const char* k, std::int64_t v) {
    key(k);
    write_number(v);
    return *this;
  }
  ObjectWriter& field(const char* k, double v) {
    key(k);
    write_double(v);
    return *this;
  }
  template <class T>
  ObjectWriter& field(const char* k, const std::optional<T>& v) {
    // An empty optional writes null under its key. A filled one is handed to the plain overload,
    // which writes the key itself, so key is called here only in the empty branch.
    if (!v) {
      key(k);
      out_ += "null";
      return *this;
    }
    return field(k, *v);
  }
  template <class T, class F>
  ObjectWriter& list(const char* k, const std::vector<T>& items, F write_item) {
    key(k);
    out_ += '[';
    bool first = true;
    for (const T& item : items) {
      if (!first) out_ += ',';
      first = false;
      write_item(out_, item);
    }
    out_ += ']';
    return *this;
  }
  ObjectWriter& list(const char* k, const std::vector<std::uint64_t>& items) {
    return list(k, items, [](std::string& o, std::uint64_t n) {
      // 24 bytes hold the 20 digits of the largest 64-bit unsigned value, so to_chars cannot run
      // out of room and its result is used without checking the error code.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, n);
      o.append(buf, r.ptr);
    });
  }
  ObjectWriter& list(const char* k, const std::vector<std::string>& items) {
    return list(k, items, [](std::string& o, const std::string& s) { json_bytes::write_string(o, s); });
  }

  // Called once per writer after its last field; nothing else closes the object.
  void end() { out_ += '}'; }

 private:
  template <class N>
  void write_number(N n) {
    // 24 bytes also fit the sign and 19 digits of the most negative int64.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }
  void write_double(double v) {
    // JSON has no NaN or infinity, so a speed computed as 0.0/0.0, for example, is written as
    // null.
    if (!std::isfinite(v)) {
      out_ += "null";
      return;
    }
    // Shortest form that reads back as the same double.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  std::string& out_;
  // Stays true until the first key is written. It travels with the writer when typed() returns it
  // by value.
  bool first_ = true;
};

// Writes "type" first and returns the writer by value. The returned writer keeps first_ false and
// the same output string, so the caller's next field is preceded by a comma.
ObjectWriter typed(std::string& out, const char* type) {
  ObjectWriter w(out);
  w.field("type", type);
  return w;
}

void write_listed(std::string& o, const ListedFile& f) {
  // Each of these helpers builds a temporary writer for one list element; list passes them the
  // shared output string.
  ObjectWriter(o).field("index", f.index).field("name", f.name).field("size", f.size).end();
}

void write_active(std::string& o, const ActiveFileItem& f) {
  ObjectWriter(o)
      .field("index", f.index)
      .field("name", f.name)
      .field("doneBytes", f.done_bytes)
      .field("totalBytes", f.total_bytes)
      .end();
}

void write_failed(std::string& o, const FailedFileItem& f) {
  ObjectWriter(o).field("index", f.index).field("reason", f.reason).end();
}

void write_received(std::string& o, const ReceivedFileItem& f) {
  ObjectWriter(o)
      .field("name", f.name)
      .field("path", f.path)
      .field("size", f.size)
      .field("skipped", f.skipped)
      .field("overwritten", f.overwritten)
      .end();
}

void write_send_entry(std::string& o, const SendEntry& e) {
  ObjectWriter(o)
      .field("id", e.id)
      .field("path", e.path)
      .field("name", e.name)
      .field("isDir", e.is_dir)
      .field("fileCount", e.file_count)
      .field("size", e.size)
      .field("kind", e.kind)
      .end();
}

// std::visit needs an overload for every alternative, so adding an event type without one here
// fails to compile. Each overload writes its keys in the order the page reads them.
struct Writer {
  std::string& out;

  void operator()(const OnlineState& e) const {
    typed(out, "onlineState").field("online", e.online).field("checking", e.checking).end();
  }
  void operator()(const TunnelStatus& e) const {
    typed(out, "tunnelStatus")
        .field("state", e.state)
        .field("label", e.label)
        .field("host", e.host)
        .field("fetchDone", e.fetch_done)
        .field("fetchTotal", e.fetch_total)
        .end();
  }
  void operator()(const SendIndexing& e) const {
    typed(out, "sendIndexing")
        .field("sessionId", e.session_id)
        .field("doneFiles", e.done_files)
        .field("totalFiles", e.total_files)
        .field("doneBytes", e.done_bytes)
        .field("totalBytes", e.total_bytes)
        .end();
  }
  void operator()(const SendReady& e) const {
    // For example, a ready session 3 without a short code gives
    // {"type":"sendReady","sessionId":3,...,"shortCode":null,...,"files":[...]}.
    typed(out, "sendReady")
        .field("sessionId", e.session_id)
        .field("fileCount", e.file_count)
        .field("totalBytes", e.total_bytes)
        .field("shortCode", e.short_code)
        .field("shortState", e.short_state)
        .field("shortError", e.short_error)
        .field("refreshInSecs", e.refresh_in_secs)
        .list("files", e.files, write_listed)
        .end();
  }
  void operator()(const SendCodesUpdated& e) const {
    typed(out, "sendCodesUpdated")
        .field("sessionId", e.session_id)
        .field("shortCode", e.short_code)
        .field("shortState", e.short_state)
        .field("shortError", e.short_error)
        .field("refreshInSecs", e.refresh_in_secs)
        .field("reason", e.reason)
        .end();
  }
  // speedBps is a double and goes through write_double. etaSecs and refreshInSecs are optional and
  // are written as null when empty.
  void operator()(const SendProgress& e) const {
    typed(out, "sendProgress")
        .field("sessionId", e.session_id)
        .field("sentBytes", e.sent_bytes)
        .field("totalBytes", e.total_bytes)
        .field("speedBps", e.speed_bps)
        .field("etaSecs", e.eta_secs)
        .field("peerCount", e.peer_count)
        .field("completedCount", e.completed_count)
        .field("activePeerHost", e.active_peer_host)
        .field("routeKind", e.route_kind)
        .field("routeLabel", e.route_label)
        .field("refreshInSecs", e.refresh_in_secs)
        .field("wasUsed", e.was_used)
        .field("filesDone", e.files_done)
        .field("filesTotal", e.files_total)
        .list("activeFiles", e.active_files, write_active)
        .list("newlyDone", e.newly_done)
        .end();
  }
  void operator()(const SendBurned& e) const { typed(out, "sendBurned").field("sessionId", e.session_id).end(); }
  void operator()(const SendNotice& e) const {
    typed(out, "sendNotice").field("sessionId", e.session_id).field("text", e.text).end();
  }
  void operator()(const SendReleased& e) const {
    typed(out, "sendReleased").field("sessionId", e.session_id).end();
  }
  void operator()(const SendStopped& e) const {
    typed(out, "sendStopped").field("sessionId", e.session_id).field("reason", e.reason).end();
  }
  void operator()(const SendError& e) const {
    typed(out, "sendError").field("sessionId", e.session_id).field("error", e.error).end();
  }
  void operator()(const RecvFileList& e) const {
    typed(out, "recvFileList")
        .field("sessionId", e.session_id)
        .field("totalFiles", e.total_files)
        .field("totalBytes", e.total_bytes)
        .list("files", e.files, write_listed)
        .end();
  }
  void operator()(const RecvProgress& e) const {
    typed(out, "recvProgress")
        .field("sessionId", e.session_id)
        .field("stage", e.stage)
        .field("stageLabel", e.stage_label)
        .field("routeKind", e.route_kind)
        .field("routeLabel", e.route_label)
        .field("doneBytes", e.done_bytes)
        .field("totalBytes", e.total_bytes)
        .field("speedBps", e.speed_bps)
        .field("etaSecs", e.eta_secs)
        .field("filesDone", e.files_done)
        .field("filesTotal", e.files_total)
        .field("filesFailed", e.files_failed)
        .list("activeFiles", e.active_files, write_active)
        .list("newlyDone", e.newly_done)
        .list("newlySkipped", e.newly_skipped)
        .list("newlyFailed", e.newly_failed, write_failed)
        .field("resumeNote", e.resume_note)
        .end();
  }
  void operator()(const RecvNotice& e) const {
    typed(out, "recvNotice").field("sessionId", e.session_id).field("text", e.text).end();
  }
  // failed is written as a list of escaped strings, not as objects.
  void operator()(const RecvDone& e) const {
    typed(out, "recvDone")
        .field("sessionId", e.session_id)
        .field("totalBytes", e.total_bytes)
        .field("saveDir", e.save_dir)
        .list("files", e.files, write_received)
        .list("failed", e.failed)
        .field("textPreview", e.text_preview)
        .end();
  }
  void operator()(const RecvError& e) const {
    typed(out, "recvError").field("sessionId", e.session_id).field("error", e.error).end();
  }
  void operator()(const HistoryUpdated& e) const {
    // Uses the non-anonymous write_history_record declared in the header, so history records have
    // the same object form here as elsewhere.
    typed(out, "historyUpdated").list("items", e.items, write_history_record).end();
  }
  void operator()(const FilesDropped& e) const {
    typed(out, "filesDropped").list("entries", e.entries, write_send_entry).end();
  }
};

// The names must follow the variant's alternative order, because type_name indexes this array by
// v.index(). The static_assert checks only the count, not the order.
constexpr const char* kTypeNames[] = {
    "onlineState",  "tunnelStatus", "sendIndexing", "sendReady",    "sendCodesUpdated", "sendProgress",
    "sendBurned",   "sendNotice",   "sendReleased", "sendStopped",  "sendError",        "recvFileList",
    "recvProgress", "recvNotice",   "recvDone",     "recvError",    "historyUpdated",   "filesDropped"};
static_assert(std::size(kTypeNames) == std::variant_size_v<EngineEventVariant>);

}  // namespace

void write_history_record(std::string& out, const HistoryRecord& r) {
  ObjectWriter(out)
      .field("id", r.id)
      .field("direction", r.direction)
      .field("timestampMs", r.timestamp_ms)
      .field("fileCount", r.file_count)
      .field("totalBytes", r.total_bytes)
      .field("summary", r.summary)
      .field("saveDir", r.save_dir)
      .field("status", r.status)
      .end();
}

// Reads the array rather than visiting the variant. It matches the name Writer passes to typed()
// only as long as the two lists agree.
const char* EngineEvent::type_name() const { return kTypeNames[v.index()]; }

std::optional<std::int64_t> EngineEvent::session_id() const {
  return std::visit(
      [](const auto& e) -> std::optional<std::int64_t> {
        // The requires-expression selects the alternatives that have a session_id member.
        // OnlineState, TunnelStatus, HistoryUpdated and FilesDropped have none, so they give
        // nullopt.
        if constexpr (requires { e.session_id; })
          return e.session_id;
        else
          return std::nullopt;
      },
      v);
}

// Appends without clearing out, so several events can be written into one string back to back.
void serialize_engine_event(std::string& out, const EngineEvent& event) { std::visit(Writer{out}, event.v); }

std::string engine_event_json(const EngineEvent& event) {
  std::string out;
  // 128 bytes covers the short events in one allocation; larger ones grow the string as usual.
  out.reserve(128);
  serialize_engine_event(out, event);
  return out;
}

}  // namespace corvane::engine
