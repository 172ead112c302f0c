// URLs: parsing an absolute http(s) URL and resolving a redirect's Location.
#include "http_internal.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "brimlock/format.hpp"

namespace brimlock::http {

bool Url::default_port() const {
  return (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
}

std::string Url::authority() const {
  // A host holding ':' is an IPv6 literal, stored without brackets by parse_url, so the brackets
  // are put back.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The scheme's usual port is left out: http on 80 gives just the host, while http on 8080 gives
  // "host:8080".
  if (default_port()) return h;
  return h + ":" + std::to_string(port);
}

std::string Url::host_port() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string Url::to_string() const { return scheme + "://" + authority() + target; }

namespace {

// Drops everything from '#' on and rejects controls, space and DEL. Bytes from 0x80 up become
// percent escapes, e.g. 0xC3 gives "%C3". A missing leading slash is added, so "" gives "/" and
// "?q=1" gives "/?q=1".
Result<std::string> clean_target(std::string_view t) {
  std::string out;
  for (char ch : t) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '#') break;
    if (c <= 0x20 || c == 0x7f) return builder_error("invalid URL character");
    if (c >= 0x80) {
      out += format("%{}{}", "0123456789ABCDEF"[c >> 4], "0123456789ABCDEF"[c & 15]);
      continue;
    }
    out += ch;
  }
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

bool valid_reg_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return builder_error("relative URL without a base");
  Url u;
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") return builder_error("URL scheme is not allowed");
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#'. The rest, possibly empty, becomes the target.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auth.find('@') != std::string_view::npos) return builder_error("URL user info is not supported");
  std::string_view host;
  std::string_view port;
  // The bracketed form is the only way a host may contain ':'. What follows ']' must be empty or a
  // port.
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return builder_error("invalid IPv6 address");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return builder_error("invalid port number");
      port = after.substr(1);
    }
    error_code ec;
    auto a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return builder_error("invalid IPv6 address");
    // Stores the address's canonical text, so differently spelled forms of one address give the
    // same host.
    u.host = a.to_string();
    u.host_is_ip = true;
  } else {
    // The last colon splits off the port, e.g. "h:8080" gives host "h" and port "8080". Any
    // earlier colon stays in the host and fails valid_reg_name.
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
    } else {
      host = auth;
    }
    if (host.empty()) return builder_error("empty host");
    if (!valid_reg_name(host)) return builder_error("invalid domain character");
    u.host = lower(host);
    error_code ec;
    // Only a dotted IPv4 form counts as an IP here. A name keeps host_is_ip false.
    auto a = asio::ip::make_address_v4(u.host, ec);
    u.host_is_ip = !ec;
    if (!ec) u.host = a.to_string();
  }
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), v);
    // The whole text must be digits in 1..65535: "0", "65536", "80x" and "+80" are all rejected.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || v > 65535 || v == 0)
      return builder_error("invalid port number");
    u.port = static_cast<std::uint16_t>(v);
  }
  BRIMLOCK_TRY(u.target, clean_target(tail));
  return u;
}

Result<Url> resolve_url(const Url& base, std::string_view location) {
  location = trim(location);
  if (location.find("://") != std::string_view::npos) {
    auto colon = location.find("://");
    bool scheme_ok = colon > 0;
    for (std::size_t i = 0; i < colon && scheme_ok; ++i)
      scheme_ok = std::isalnum(static_cast<unsigned char>(location[i])) || location[i] == '+' ||
                  location[i] == '-' || location[i] == '.';
    if (scheme_ok) return parse_url(location);
  }
  // A scheme-relative "//host/p" keeps the base's scheme.
  if (location.substr(0, 2) == "//") return parse_url(base.scheme + ":" + std::string(location));
  Url u = base;
  if (!location.empty() && location[0] == '/') {
    BRIMLOCK_TRY(u.target, clean_target(location));
    return u;
  }
  // A query alone replaces the base's query and keeps its path: "/a/b?x" with "?y" gives "/a/b?y".
  if (!location.empty() && location[0] == '?') {
    std::string path = base.target.substr(0, base.target.find('?'));
    BRIMLOCK_TRY(u.target, clean_target(path + std::string(location)));
    return u;
  }
  // A relative path replaces the last segment of the base path: "/a/b?x" with "c" gives "/a/c".
  std::string path = base.target.substr(0, base.target.find('?'));
  path = path.substr(0, path.rfind('/') + 1);
  BRIMLOCK_TRY(u.target, clean_target(path + std::string(location)));
  return u;
}

}  // namespace brimlock::http
