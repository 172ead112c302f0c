#pragma once
// The network module's HTTP side: one short phrase for an HTTP-client
// failure, and the receiver's two clients. Kept apart from net.hpp so that
// address handling does not pull in the HTTP client.
#include <string>
#include <string_view>

#include "brimlock/error.hpp"
#include "brimlock/http.hpp"

namespace brimlock::net {

// Host of the built-in pairing-service base URL; errors naming it are worded
// without it.
inline constexpr std::string_view kPairServiceDomain = "pair.invalid";
// Where Cloudflare Workers are served, and Cloudflare's quick tunnels.
inline constexpr std::string_view kWorkersDomain = "workers.dev";
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";

// One short Chinese phrase for an HTTP-client failure ("超时", "HTTP 503",
// "连不上 (域名解析失败)", …), never the client's raw text with URLs in it.
// Errors without a client detail are read as request errors.
std::string network_error_text(const Error& e);

// The receiver's two clients: LAN (no proxy, connect 3 s, read 30 s) and
// internet (environment proxies, connect 15 s, read 60 s), 16 idle
// connections per host each.
struct RecvHttpClients {
  http::Client lan;
  http::Client internet;
};
Result<RecvHttpClients> recv_http_clients();

}  // namespace brimlock::net
