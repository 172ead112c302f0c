#pragma once
// The page's files as the custom scheme "corvane" serves them. A pure
// function of the request's address: no state, no file access.
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane::shell {

struct AssetResponse {
  int status = 404;
  std::string_view content_type;  // always set
  bool no_store = false;          // add "Cache-Control: no-store" (only on 200)
  std::span<const std::uint8_t> body;
};

// `uri` is the request's address ("corvane://app/index.html?x") or just its
// path ("/index.html?x"). Only the path before any query or fragment counts,
// compared exactly: "/" (or nothing) and "/index.html" give the page,
// "/styles.css", "/app.js", "/icon.png" and the page's modules
// ("/lib/bridge.js", "/views/send.js", …: every script under ui/ by its path
// there) their files; everything else is 404 "Not Found" as
// "text/plain; charset=utf-8".
AssetResponse serve_asset(std::string_view uri);

}  // namespace corvane::shell
