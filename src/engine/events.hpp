#pragma once
// What the engine tells the page: one record per kind of event, and the
// writer of the page's JSON text. The text is exact: keys in field order, no
// white space, absent values and non-finite speeds as null, and never an
// exception (bytes that are not UTF-8 are written as \udc80-\udcff escapes,
// see json_bytes.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "history.hpp"
#include "rpc.hpp"

namespace corvane::engine {

// Items inside the events' lists.
struct ListedFile {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
};

struct ActiveFileItem {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct FailedFileItem {
  std::uint64_t index = 0;
  std::string reason;
};

struct ReceivedFileItem {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  bool skipped = false;
  bool overwritten = false;
};

// The events, in the order of their variant index.
struct OnlineState {
  bool online = false;
  bool checking = false;
};

struct TunnelStatus {
  std::string state;
  std::string label;
  std::optional<std::string> host;
  std::uint64_t fetch_done = 0;
  std::uint64_t fetch_total = 0;
};

struct SendIndexing {
  std::int64_t session_id = 0;
  std::uint64_t done_files = 0;
  std::uint64_t total_files = 0;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct SendReady {
  std::int64_t session_id = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> short_code;
  std::string short_state;
  std::optional<std::string> short_error;
  std::uint64_t refresh_in_secs = 0;
  std::vector<ListedFile> files;
};

struct SendCodesUpdated {
  std::int64_t session_id = 0;
  std::optional<std::string> short_code;
  std::string short_state;
  std::optional<std::string> short_error;
  std::uint64_t refresh_in_secs = 0;
  std::string reason;
};

struct SendProgress {
  std::int64_t session_id = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t total_bytes = 0;
  double speed_bps = 0;
  std::optional<std::uint64_t> eta_secs;
  std::uint64_t peer_count = 0;
  std::uint64_t completed_count = 0;
  std::optional<std::string> active_peer_host;
  std::string route_kind;
  std::string route_label;
  std::optional<std::uint64_t> refresh_in_secs;
  bool was_used = false;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::vector<ActiveFileItem> active_files;
  std::vector<std::uint64_t> newly_done;
};

struct SendBurned {
  std::int64_t session_id = 0;
};

struct SendNotice {
  std::int64_t session_id = 0;
  std::string text;
};

struct SendReleased {
  std::int64_t session_id = 0;
};

struct SendStopped {
  std::int64_t session_id = 0;
  std::string reason;
};

struct SendError {
  std::int64_t session_id = 0;
  std::string error;
};

struct RecvFileList {
  std::int64_t session_id = 0;
  std::uint64_t total_files = 0;
  std::uint64_t total_bytes = 0;
  std::vector<ListedFile> files;
};

struct RecvProgress {
  std::int64_t session_id = 0;
  std::string stage;
  std::string stage_label;
  std::string route_kind;
  std::string route_label;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  double speed_bps = 0;
  std::optional<std::uint64_t> eta_secs;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t files_failed = 0;
  std::vector<ActiveFileItem> active_files;
  std::vector<std::uint64_t> newly_done;
  std::vector<std::uint64_t> newly_skipped;
  std::vector<FailedFileItem> newly_failed;
  std::optional<std::string> resume_note;
};

struct RecvNotice {
  std::int64_t session_id = 0;
  std::string text;
};

struct RecvDone {
  std::int64_t session_id = 0;
  std::uint64_t total_bytes = 0;
  std::string save_dir;
  std::vector<ReceivedFileItem> files;
  std::vector<std::string> failed;
  std::optional<std::string> text_preview;
};

struct RecvError {
  std::int64_t session_id = 0;
  std::string error;
};

struct HistoryUpdated {
  std::vector<HistoryRecord> items;
};

struct FilesDropped {
  std::vector<SendEntry> entries;
};

using EngineEventVariant =
    std::variant<OnlineState, TunnelStatus, SendIndexing, SendReady, SendCodesUpdated, SendProgress, SendBurned,
                 SendNotice, SendReleased, SendStopped, SendError, RecvFileList, RecvProgress, RecvNotice, RecvDone,
                 RecvError, HistoryUpdated, FilesDropped>;

struct EngineEvent {
  EngineEventVariant v;

  template <class T>
    requires std::is_constructible_v<EngineEventVariant, T&&>
  EngineEvent(T&& record) : v(std::forward<T>(record)) {}  // NOLINT: implicit on purpose

  // The "type" key's value ("onlineState", "sendReady", ...).
  const char* type_name() const;
  // The session the event belongs to; none for the events without one.
  std::optional<std::int64_t> session_id() const;
};

// Appends the event's JSON text to out. Writing into a string cannot fail.
void serialize_engine_event(std::string& out, const EngineEvent& event);
// The event's JSON text on its own.
std::string engine_event_json(const EngineEvent& event);

// One history record as an object with its keys in field order (the events'
// form; the page's replies sort the keys instead).
void write_history_record(std::string& out, const HistoryRecord& record);

}  // namespace corvane::engine
