/*
 * Maps a request address to embedded bytes. path_of strips any scheme and authority and cuts off
 * the query and fragment, and serve_asset then compares the remaining path exactly against the
 * icon and the page's file table. content_type picks the type from the path's ending. Every
 * response body is a view of data that is already held, not a copy.
 */
#include "shell/assets.hpp"

#include <cstddef>

#include "app_icon.hpp"
#include "shell/page_files.hpp"

namespace corvane::shell {

namespace {

constexpr std::string_view kNotFound = "Not Found";

std::string_view path_of(std::string_view uri) {
  // Scheme and authority are not looked at.
  if (auto scheme = uri.find("://"); scheme != std::string_view::npos && uri.find('/') > scheme) {
    uri.remove_prefix(scheme + 3);
    auto slash = uri.find_first_of("/?#");
    uri = slash == std::string_view::npos ? std::string_view() : uri.substr(slash);
  }
  uri = uri.substr(0, uri.find_first_of("?#"));
  return uri.empty() ? std::string_view("/") : uri;
}

AssetResponse found(std::string_view type, std::span<const std::uint8_t> bytes) {
  return {200, type, true, bytes};
}

// By the name's ending; only these kinds are embedded.
std::string_view content_type(std::string_view name) {
  auto ends = [&](std::string_view tail) {
    return name.size() >= tail.size() && name.substr(name.size() - tail.size()) == tail;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  // Module scripts are refused under any type that is not JavaScript's.
  if (ends(".js") || ends(".mjs")) return "application/javascript; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

AssetResponse serve_asset(std::string_view uri) {
  std::string_view path = path_of(uri);
  if (path == "/") path = "/index.html";
  if (path == "/icon.png") return found("image/png", app_icon_png());
  // The match is exact and case-sensitive, so "/index.html/" and "/App.js" both give 404.
  for (std::size_t i = 0; i < page::kFileCount; ++i)
    if (page::kFiles[i].name == path) return found(content_type(path), page::kFiles[i].bytes);
  return {404, "text/plain; charset=utf-8", false,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kNotFound.data()), kNotFound.size())};
}

}  // namespace corvane::shell
