/*
 * Turns network errors into short user-facing phrases and builds the two HTTP clients used for
 * receiving. network_error_text prefers the structured http::ClientError attached to an error and
 * falls back to the error's cause chain. cause_phrase maps the innermost cause onto a fixed phrase
 * by matching lowercase substrings.
 */
#include "brimlock/net/http.hpp"

#include <initializer_list>

#include "brimlock/format.hpp"

namespace brimlock::net {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

// The phrase for the innermost cause's text.
std::string cause_phrase(const std::string& cause) {
  // Matching runs on an ASCII-lowercased copy in a fixed order, so a message containing both
  // "timeout" and "tls" yields the timeout phrase.
  const std::string low = ascii_lower(cause);
  if (contains_any(low, {"timed out", "timeout"})) return "超时";
  if (contains_any(low, {"dns error", "failed to lookup", "name or service not known",
                         "temporary failure in name resolution", "no such host", "nodename nor servname"}))
    return "域名解析失败";
  if (contains_any(low, {"certificate", "invalid peer", "handshake", "tls"})) return "TLS 握手失败";
  // Text that names a URL or one of the service domains is replaced by the generic phrase instead
  // of being shown.
  if (contains_any(low, {"http://", "https://", "for url (", kPairServiceDomain, kWorkersDomain, kQuickTunnelDomain}))
    return "网络异常";
  // Any other cause is shown as its own text, with surrounding whitespace trimmed.
  return std::string(trim_space(cause));
}

}  // namespace

std::string network_error_text(const Error& e) {
  const http::ClientError* d = http::client_error(e);
  const bool timeout = d && d->timeout;
  const bool connect = d && d->connect;
  const http::ErrorKind kind = d ? d->kind : http::ErrorKind::request;
  // Without client details, every chain entry after the first serves as a cause.
  std::vector<std::string> causes;
  if (d)
    causes = d->causes;
  else
    causes.assign(e.chain().begin() + 1, e.chain().end());

  // Precedence is timeout, then HTTP status, then the innermost cause (prefixed when connecting
  // failed), then the bare connect phrase, then the error kind.
  if (timeout) return "超时";
  if (d && kind == http::ErrorKind::status) return format("HTTP {}", d->status);
  if (!causes.empty()) {
    std::string phrase = cause_phrase(causes.back());
    return connect ? format("连不上 ({})", phrase) : phrase;
  }
  if (connect) return "连不上";
  switch (kind) {
    case http::ErrorKind::redirect: return "重定向异常";
    case http::ErrorKind::body: return "读取响应中断";
    case http::ErrorKind::decode: return "响应解码失败";
    default: return "网络请求失败";
  }
}

Result<RecvHttpClients> recv_http_clients() {
  using namespace std::chrono_literals;
  // The LAN client ignores proxy environment variables and gives up connecting after 3 s. The
  // internet client keeps the default proxy setting and uses longer timeouts.
  http::ClientOptions lan;
  lan.proxy_from_env = false;
  lan.connect_timeout = 3s;
  lan.read_timeout = 30s;
  lan.pool_max_idle_per_host = 16;
  BRIMLOCK_TRY(auto lan_client, http::Client::build(lan));
  http::ClientOptions internet;
  internet.connect_timeout = 15s;
  internet.read_timeout = 60s;
  internet.pool_max_idle_per_host = 16;
  BRIMLOCK_TRY(auto internet_client, http::Client::build(internet));
  return RecvHttpClients{std::move(lan_client), std::move(internet_client)};
}

}  // namespace brimlock::net
