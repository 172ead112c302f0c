#include "brimlock/recv/mod.hpp"

#include <algorithm>

namespace brimlock::recv {

// ---------------------------------------------------------------------------
// Events

std::pair<EventSender, EventReceiver> event_channel(rt::Executor ex) {
  return rt::channel<RecvEvent>(ex, kEventChannelCapacity);
}

rt::Task<void> send_event(EventSender events, RecvEvent event) {
  // False means the engine stopped listening; the receive goes on regardless.
  bool delivered = co_await events.send(std::move(event));
  (void)delivered;
}

recv_event::FileList file_list_event(const manifest::Manifest& m, std::uint64_t recv_seq) {
  recv_event::FileList ev;
  const std::size_t n = std::min(m.files.size(), kFileListMaxEntries);
  ev.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ev.entries.push_back(FileListEntry{i, m.files[i].name, m.files[i].size});
  }
  ev.recv_seq = recv_seq;
  ev.file_count = m.files.size();
  ev.total_bytes = m.total;
  return ev;
}

}  // namespace brimlock::recv
