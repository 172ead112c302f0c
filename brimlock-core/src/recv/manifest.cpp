/*
 * Fetches the sender's encrypted file manifest and turns it into a manifest::Manifest.
 * manifest_attempt makes one GET over the current route, checks the declared length, reads exactly
 * the sealed size, opens the chunks in place and parses the text, reporting its end as an Attempt.
 * fetch_manifest returns at once on success, a bad length, bad data or a parse error; network and
 * status failures are retried after an event and a route reselection, up to kManifestRetries
 * times.
 */
#include "brimlock/recv/manifest.hpp"

#include <algorithm>
#include <cstring>

#include "brimlock/log.hpp"
#include "brimlock/net/http.hpp"
#include "brimlock/recv/route.hpp"
#include "brimlock/wire.hpp"

namespace brimlock::recv {

// ---------------------------------------------------------------------------
// Manifest fetch

std::optional<std::uint64_t> parse_manifest_len(std::optional<std::string_view> header) {
  // Rejects a missing or ill-formed header, and any length above kManifestMaxLen, before a buffer
  // is sized from it.
  if (!header || !wire::header_text_ok(*header)) return std::nullopt;
  auto value = wire::parse_u64(*header);
  if (!value || *value > kManifestMaxLen) return std::nullopt;
  return value;
}

Status open_manifest_body(const crypto::SessionKeys& keys, std::uint64_t len, std::vector<std::uint8_t>& body) {
  // The body is each chunk's ciphertext followed by its kTagSize tag; any size other than the
  // sealed size for len means a cut or padded body.
  const std::uint64_t chunks = wire::chunk_count(len);
  if (body.size() != crypto::sealed_size(len)) return Error("取清单时连接中断");
  const auto cipher = crypto::manifest_cipher(keys);
  std::size_t offset = 0;
  std::size_t plain_end = 0;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    const auto n = static_cast<std::size_t>(wire::chunk_len(len, i));
    std::span<std::uint8_t> data(body.data() + offset, n);
    std::span<const std::uint8_t, crypto::kTagSize> tag(body.data() + offset + n, crypto::kTagSize);
    BRIMLOCK_CHECK(crypto::open_chunk_detached(cipher, i, i + 1 == chunks, data, tag));
    // Plaintext is moved left over the tags before it: chunk 0 stays at 0, chunk 1's bytes move
    // from n0 + kTagSize to n0, and so on. The ranges can overlap, hence memmove.
    std::memmove(body.data() + plain_end, data.data(), n);
    plain_end += n;
    offset += n + crypto::kTagSize;
  }
  // Drops the bytes left over at the end; body now holds just the len plaintext bytes.
  body.resize(plain_end);
  return {};
}

namespace {

constexpr std::string_view kLogTarget = "brimlock_core::recv";

// One attempt's result: the manifest, or a failure that may be retried, or
// one that ends the fetch (with a text, or with parse_manifest's own error).
struct Attempt {
  // ok carries manifest, retryable and final_text carry text, invalid carries error.
  enum Kind { ok, retryable, final_text, invalid } kind = ok;
  manifest::Manifest manifest;
  std::string text;
  std::optional<Error> error;
};

Attempt retryable(std::string text) { return {Attempt::retryable, {}, std::move(text), std::nullopt}; }
Attempt final_text(std::string text) { return {Attempt::final_text, {}, std::move(text), std::nullopt}; }

rt::Task<Attempt> manifest_attempt(std::shared_ptr<const ActiveRoute> route, event::ProgressState* progress) {
  if (progress) progress->set_stage(event::stage::Listing{0});
  auto req = route_get(*route, wire::kManifest);
  http::Client client = route->client;
  auto sent = co_await client.send(std::move(req));
  if (!sent.ok()) co_return retryable(net::network_error_text(sent.error()));
  http::Response resp = std::move(sent).value();
  // Any non-2xx status is retried.
  if (resp.status() < 200 || resp.status() > 299) {
    co_return retryable(format("发送端返回 {}", status_with_reason(resp.status())));
  }
  auto header = resp.header(wire::kLenHeader);
  std::optional<std::string_view> header_view;
  if (header) header_view = *header;
  auto len = parse_manifest_len(header_view);
  // A bad length header ends the fetch without a retry.
  if (!len) co_return final_text("清单长度不合法");

  const std::uint64_t expected = crypto::sealed_size(*len);
  std::vector<std::uint8_t> body;
  body.reserve(static_cast<std::size_t>(expected));
  std::vector<std::uint8_t> piece(64 * 1024);
  for (;;) {
    auto n = co_await resp.read_some(piece);
    if (!n.ok()) co_return retryable(net::network_error_text(n.error()));
    if (*n == 0) break;
    // Checked before appending, so the buffer never grows past the declared sealed size.
    if (body.size() + *n > expected) co_return final_text("清单比声明的长");
    body.insert(body.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
    if (progress) progress->set_stage(event::stage::Listing{body.size()});
  }
  // A body shorter than declared, as when the connection ends early, is retried.
  if (body.size() != expected) co_return retryable("取清单时连接中断");

  if (auto opened = open_manifest_body(route->keys, *len, body); !opened.ok())
    co_return final_text(opened.error().message());
  auto parsed = manifest::parse_manifest(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // Swapping with an empty vector frees the buffer's capacity, which clear would keep.
  std::vector<std::uint8_t>().swap(body);  // the text is not needed any more
  if (!parsed.ok()) co_return Attempt{Attempt::invalid, {}, {}, std::move(parsed).error()};
  co_return Attempt{Attempt::ok, std::move(parsed).value(), {}, std::nullopt};
}

}  // namespace

rt::Task<Result<manifest::Manifest>> fetch_manifest(std::shared_ptr<RouteCell> cell,
                                                    std::shared_ptr<event::ProgressState> progress,
                                                    EventSender events, std::uint64_t recv_seq) {
  // Counts retries only: if kManifestRetries were 2, there would be at most three attempts, the
  // third failure returning its text.
  int retries = 0;
  for (;;) {
    auto [route, generation] = cell->current();
    auto attempt = co_await manifest_attempt(route, progress.get());
    switch (attempt.kind) {
      case Attempt::ok:
        co_return std::move(attempt.manifest);
      case Attempt::invalid:
        co_return std::move(*attempt.error);
      case Attempt::final_text:
        co_return Error(std::move(attempt.text)).context("取文件清单失败");
      case Attempt::retryable:
        break;
    }
    if (retries >= kManifestRetries) co_return Error(std::move(attempt.text)).context("取文件清单失败");
    ++retries;
    log::info(kLogTarget, "取清单失败, 换路重试", {{"e", attempt.text}});
    RecvEvent ev = recv_event::Retrying{format("取文件清单失败 ({}), 正在重试...", attempt.text), recv_seq};
    co_await send_event(events, std::move(ev));
    // The generation read before the attempt goes to reselect_route with the cell.
    auto next = co_await reselect_route(cell, generation, progress);
    if (!next.ok()) co_return std::move(next).error();
  }
}

}  // namespace brimlock::recv
