#include "shell/assets.hpp"

#include <cstddef>

#include "app_icon.hpp"

namespace corvane::shell {

namespace page {
// Generated at build time from ui/ (page_files.cpp).
extern const std::uint8_t kIndexHtml[];
extern const std::size_t kIndexHtml_size;
extern const std::uint8_t kStylesCss[];
extern const std::size_t kStylesCss_size;
extern const std::uint8_t kAppJs[];
extern const std::size_t kAppJs_size;
}  // namespace page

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

AssetResponse found(std::string_view type, const std::uint8_t* data, std::size_t size) {
  return {200, type, true, std::span<const std::uint8_t>(data, size)};
}

}  // namespace

AssetResponse serve_asset(std::string_view uri) {
  const std::string_view path = path_of(uri);
  if (path == "/" || path == "/index.html")
    return found("text/html; charset=utf-8", page::kIndexHtml, page::kIndexHtml_size);
  if (path == "/styles.css") return found("text/css; charset=utf-8", page::kStylesCss, page::kStylesCss_size);
  if (path == "/app.js") return found("application/javascript; charset=utf-8", page::kAppJs, page::kAppJs_size);
  if (path == "/icon.png") {
    auto icon = app_icon_png();
    return found("image/png", icon.data(), icon.size());
  }
  return {404, "text/plain; charset=utf-8", false,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kNotFound.data()), kNotFound.size())};
}

}  // namespace corvane::shell
