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

// ---------------------------------------------------------------------------
// Manifest fetch

std::optional<std::uint64_t> parse_manifest_len(std::optional<std::string_view> header) {
  if (!header || header->empty()) return std::nullopt;
  for (char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b < 0x7f) || b == '\t')) return std::nullopt;
  }
  std::string_view digits = *header;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  if (value > kManifestMaxLen) return std::nullopt;
  return value;
}

Result<std::string> open_manifest_body(const crypto::SessionKeys& keys, std::uint64_t len,
                                       std::vector<std::uint8_t>& body) {
  const std::uint64_t chunks = crypto::chunk_count(len);
  if (body.size() != crypto::sealed_size(len)) return Error("取清单时连接中断");
  const auto cipher = crypto::manifest_cipher(keys);
  std::string plain;
  plain.reserve(static_cast<std::size_t>(len));
  std::size_t offset = 0;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const std::size_t n = crypto::chunk_plain_size(len, i);
    std::span<std::uint8_t> data(body.data() + offset, n);
    std::span<const std::uint8_t, crypto::kTagSize> tag(body.data() + offset + n, crypto::kTagSize);
    BRIMLOCK_CHECK(crypto::open_chunk_detached(cipher, i, i + 1 == chunks, data, tag));
    plain.append(reinterpret_cast<const char*>(data.data()), data.size());
    offset += n + crypto::kTagSize;
  }
  return plain;
}

}  // namespace brimlock::recv
