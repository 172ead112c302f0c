#pragma once
// Fetching and opening the share's sealed manifest on the current route.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brimlock/crypto.hpp"
#include "brimlock/event.hpp"
#include "brimlock/manifest.hpp"
#include "brimlock/recv.hpp"
#include "brimlock/runtime.hpp"

namespace brimlock::recv {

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

// Opens a sealed manifest body of exactly sealed_size(len) bytes in place:
// afterwards `body` holds the len bytes of plaintext JSON (the tags are
// squeezed out, so the text never needs a second buffer). A chunk that fails
// to open is the error.
Status open_manifest_body(const crypto::SessionKeys& keys, std::uint64_t len, std::vector<std::uint8_t>& body);

}  // namespace brimlock::recv
