#pragma once
// The receiver: a typed code in, saved files out.
//
// This header holds the records a receive starts from, reports through and
// ends with, and the manifest fetch. Route candidates, the short-code lookup
// and the PAKE client live in recv/route.hpp; part files in recv/part.hpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/event.hpp"
#include "brimlock/manifest.hpp"
#include "brimlock/net.hpp"
#include "brimlock/pair.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::recv {

// ---------------------------------------------------------------------------
// Codes

// Everything needed to find and authenticate a sender without the pairing
// service. After a short-code pairing the keys are the reconnect secret.
struct LongCode {
  std::vector<net::SocketAddrV4> lan;
  std::vector<net::SocketAddrV6> v6;
  std::optional<std::string> tunnel;
  crypto::ShareKeys keys;
};

using RecvCode = std::variant<pair::ShortCode, LongCode>;

// ---------------------------------------------------------------------------
// Events

inline constexpr std::size_t kEventChannelCapacity = 32;
inline constexpr std::size_t kFileListMaxEntries = 20000;

struct FileListEntry {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const FileListEntry&) const = default;
};

namespace recv_event {
// Once, right after the manifest is opened: at most 20,000 entries, the
// counts cover every file.
struct FileList {
  std::vector<FileListEntry> entries;
  std::uint64_t recv_seq = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
};
// Before a retry.
struct Retrying {
  std::string text;
  std::uint64_t recv_seq = 0;
};
// The resume note and the stall note.
struct Notice {
  std::string text;
  std::uint64_t recv_seq = 0;
};
// Once, after the whole receive succeeded.
struct Finished {
  std::uint64_t recv_seq = 0;
  std::chrono::steady_clock::duration elapsed{};
};
// Sent by the engine's receive task, never by the session.
struct Failed {
  std::string text;
  std::uint64_t recv_seq = 0;
};
}  // namespace recv_event

using RecvEvent = std::variant<recv_event::FileList, recv_event::Retrying, recv_event::Notice,
                               recv_event::Finished, recv_event::Failed>;

using EventSender = rt::Sender<RecvEvent>;
using EventReceiver = rt::Receiver<RecvEvent>;

// The bounded channel of 32 events a receive reports through.
std::pair<EventSender, EventReceiver> event_channel(rt::Executor ex);

// Waits while the channel is full; a closed channel drops the event.
rt::Task<void> send_event(EventSender events, RecvEvent event);

// The FileList event of a manifest.
recv_event::FileList file_list_event(const manifest::Manifest& m, std::uint64_t recv_seq);

// ---------------------------------------------------------------------------
// Outcome

struct ReceivedFile {
  std::uint64_t index = 0;  // manifest index
  std::string name;         // manifest name
  std::uint64_t size = 0;
  std::filesystem::path path;  // where the file now is
  bool skipped = false;        // already present, nothing fetched
  bool overwritten = false;    // a file of that name was replaced
  bool operator==(const ReceivedFile&) const = default;
};

struct RecvOutcome {
  std::vector<ReceivedFile> files;  // in manifest index order
  std::vector<std::string> failed;  // "name: reason", in the order failures happened
  std::uint64_t recv_seq = 0;
  std::uint64_t total_bytes = 0;
  event::ResumeSummary resume;
};

// ---------------------------------------------------------------------------
// Manifest fetch

inline constexpr std::uint64_t kManifestMaxLen = 1073741824;  // 1 GiB of JSON
inline constexpr int kManifestRetries = 3;

// The x-brimlock-len header as the manifest's plaintext length: present,
// visible ASCII, an unsigned decimal (optional leading "+"), at most 1 GiB.
std::optional<std::uint64_t> parse_manifest_len(std::optional<std::string_view> header);

class RouteCell;

// Fetches and opens the share's manifest on the cell's route. A broken
// connection is retried up to 3 times, each time on a newly selected route
// and announced by a Retrying event.
rt::Task<Result<manifest::Manifest>> fetch_manifest(std::shared_ptr<RouteCell> cell,
                                                    std::shared_ptr<event::ProgressState> progress,
                                                    EventSender events, std::uint64_t recv_seq);

// Opens a sealed manifest body of exactly sealed_size(len) bytes in place and
// returns the plaintext JSON; a chunk that fails to open is the error.
Result<std::string> open_manifest_body(const crypto::SessionKeys& keys, std::uint64_t len,
                                       std::vector<std::uint8_t>& body);

}  // namespace brimlock::recv
