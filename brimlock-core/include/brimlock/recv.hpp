#pragma once
// The receiver: a typed code in, saved files out.
//
// This header is what the engine needs: the codes a receive starts from, the
// events it reports through, the outcome it ends with, and receive() itself.
// The machinery behind it: recv/route.hpp (finding the sender, short-code
// lookup, PAKE), recv/manifest.hpp (manifest fetch), recv/download.hpp (jobs,
// workers, reconciling, finishing), recv/part.hpp (part files).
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
#include "brimlock/pair/code.hpp"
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
  std::string path;            // where the file now is (native path)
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
// The receive session

// What the session runs on besides its arguments.
struct ReceiveEnv {
  rt::BlockingPool* pool = nullptr;  // required
  std::shared_ptr<rt::Clock> clock = rt::Clock::real();
};

// A typed code in, saved files out. Dropping the operation cancels the
// receive; part files and their maps stay for a later receive.
rt::Task<Result<RecvOutcome>> receive(RecvCode code, std::filesystem::path save_dir,
                                      std::shared_ptr<event::ProgressState> progress, EventSender events,
                                      std::uint64_t recv_seq, bool force, ReceiveEnv env);

}  // namespace brimlock::recv
