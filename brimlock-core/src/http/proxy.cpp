// Proxies from the environment: HTTP(S)_PROXY, ALL_PROXY and NO_PROXY, and
// the proxy URL with its credentials.
#include "http_internal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "brimlock/format.hpp"

namespace brimlock::http {

namespace {

// An unset variable and an empty one both count as absent.
std::optional<std::string> env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The upper-case name wins; the lower-case one is read only when the upper-case one is unset or
// empty.
std::optional<std::string> env_either(const char* upper, const char* lower_name) {
  if (auto v = env_nonempty(upper)) return v;
  return env_nonempty(lower_name);
}

// Standard padded base64. Full 3-byte groups give 4 characters. A leftover single byte gives 2
// characters plus "==", and two leftover bytes give 3 characters plus "=".
std::string base64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
    i += 3;
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += (i + 1 < in.size()) ? tbl[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only a '%' followed by two hex digits is decoded, so "%40" becomes '@'. A malformed sequence
// such as "%zz", or a trailing "%4", is copied unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool cidr_match(std::string_view entry, const asio::ip::address& ip) {
  auto slash = entry.find('/');
  std::string net_text(entry.substr(0, slash));
  error_code ec;
  auto net = asio::ip::make_address(net_text, ec);
  if (ec) return false;
  if (slash == std::string_view::npos) return net == ip;
  unsigned bits = 0;
  auto pfx = entry.substr(slash + 1);
  auto r = std::from_chars(pfx.data(), pfx.data() + pfx.size(), bits);
  if (r.ec != std::errc()) return false;
  if (net.is_v4() != ip.is_v4()) return false;
  auto cmp = [bits](const unsigned char* a, const unsigned char* b, unsigned total) {
    unsigned n = std::min(bits, total);
    for (unsigned i = 0; i < n; ++i) {
      unsigned byte = i / 8, bit = 7 - i % 8;
      if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
    }
    return true;
  };
  if (ip.is_v4()) {
    auto a = net.to_v4().to_bytes();
    auto b = ip.to_v4().to_bytes();
    return cmp(a.data(), b.data(), 32);
  }
  auto a = net.to_v6().to_bytes();
  auto b = ip.to_v6().to_bytes();
  return cmp(a.data(), b.data(), 128);
}

}  // namespace

// Read at call time, so later changes to the environment are seen only by later calls.
ProxyEnv read_proxy_env() {
  ProxyEnv p;
  p.http = env_either("HTTP_PROXY", "http_proxy");
  p.https = env_either("HTTPS_PROXY", "https_proxy");
  p.all = env_either("ALL_PROXY", "all_proxy");
  p.no_proxy = env_either("NO_PROXY", "no_proxy").value_or("");
  return p;
}

// NO_PROXY is checked first, then the scheme's own proxy, then ALL_PROXY. The result may be
// nullopt.
std::optional<std::string> proxy_for(const ProxyEnv& env, const Url& url) {
  if (no_proxy_matches(env.no_proxy, url.host)) return std::nullopt;
  if (url.scheme == "https" && env.https) return env.https;
  if (url.scheme == "http" && env.http) return env.http;
  return env.all;
}

Result<Proxy> parse_proxy(std::string text) {
  // Text without a scheme is treated as http; any other scheme is refused.
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto sep = text.find("://");
  std::string scheme = lower(text.substr(0, sep));
  if (scheme != "http") return builder_error(format("unsupported proxy scheme `{}`", scheme));
  std::string rest = text.substr(sep + 3);
  Proxy p;
  auto slash = rest.find('/');
  // Takes the last '@' before the first '/', so an '@' inside the password stays part of the
  // userinfo.
  auto at = rest.rfind('@', slash);
  if (at != std::string::npos) {
    std::string userinfo = percent_decode(rest.substr(0, at));
    // Userinfo is percent-decoded first, then sent as Basic credentials on the CONNECT request.
    p.authorization = "Basic " + base64(userinfo);
    rest = rest.substr(at + 1);
  }
  auto u = parse_url("http://" + rest);
  if (!u) return builder_error("invalid proxy URL");
  p.url = std::move(u).value();
  return p;
}

// The host is lowercased and unbracketed. An IP host matches only address or CIDR entries. A name
// host matches an entry equal to it or a parent domain on a dot boundary: ".example.com" matches
// "api.example.com" and "example.com" but not "badexample.com". Any port in an entry is ignored.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host_in) {
  std::string host = lower(host_in);
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  bool is_ip = !ec;
  std::size_t pos = 0;
  // Running to size() inclusive lets the piece after the last comma be read; setting pos past the
  // end stops the loop.
  while (pos <= no_proxy.size()) {
    auto comma = no_proxy.find(',', pos);
    std::string entry = lower(trim(no_proxy.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    pos = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (is_ip) {
      std::string e = entry;
      if (e.front() == '[') {
        auto close = e.find(']');
        e = e.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      }
      if (cidr_match(e, ip)) return true;
      continue;
    }
    // A domain, with an optional leading "*." or "." and an optional port.
    if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
    auto colon = entry.find(':');
    if (colon != std::string::npos) entry = entry.substr(0, colon);
    std::string bare = entry.front() == '.' ? entry.substr(1) : entry;
    // An entry of only "." or "*." leaves nothing to compare and is skipped.
    if (bare.empty()) continue;
    if (host == bare) return true;
    if (host.size() > bare.size() && host.compare(host.size() - bare.size(), bare.size(), bare) == 0 &&
        host[host.size() - bare.size() - 1] == '.')
      return true;
  }
  return false;
}

// Reads the environment afresh on every call.
std::optional<std::string> env_proxy_for(const Url& url) { return proxy_for(read_proxy_env(), url); }

}  // namespace brimlock::http
