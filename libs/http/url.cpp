/*
 * Splits http and https URLs into the parts a client needs to connect and to write a request, and
 * builds them up again. parse_url does the checking and reports bad input as InvalidParams;
 * resolve_location turns a redirect target into a full Url, going back through parse_url when the
 * location names a host. The encoding functions prepare query strings and do not depend on the
 * parser.
 */
#include "http/url.hpp"

#include <algorithm>
#include <cctype>

namespace http {

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Puts back the brackets that parse_url removed from an IPv6 host, and leaves out a default port:
// "::1" with port 8080 gives "[::1]:8080".
std::string Url::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return default_port ? h : h + ":" + port;
}

base::Result<Url> parse_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::fail("URL has no scheme", base::Errc::InvalidParams);
  std::string scheme = lower(url.substr(0, sep));
  Url out;
  if (scheme == "https") {
    out.tls = true;
  } else if (scheme != "http") {
    return base::fail("unsupported URL scheme: " + scheme, base::Errc::InvalidParams);
  }
  std::string_view rest = url.substr(sep + 3);
  auto path_at = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // The fragment is for the client alone and is not sent to the server.
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (auth.find('@') != std::string_view::npos)
    return base::fail("URL with user info is not supported", base::Errc::InvalidParams);
  std::string_view host = auth, port;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return base::fail("URL has a bad IPv6 host", base::Errc::InvalidParams);
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::fail("URL has a bad IPv6 host", base::Errc::InvalidParams);
      port = after.substr(1);
      if (port.empty()) return base::fail("URL has an empty port", base::Errc::InvalidParams);
    }
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
    if (port.empty()) return base::fail("URL has an empty port", base::Errc::InvalidParams);
  }
  if (host.empty()) return base::fail("URL has no host", base::Errc::InvalidParams);
  if (!port.empty()) {
    // The length and digit checks run first, so stoi can neither throw nor overflow.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0)
      return base::fail("URL has a bad port", base::Errc::InvalidParams);
  }
  out.host = lower(host);
  std::string def = out.tls ? "443" : "80";
  out.port = port.empty() ? def : std::string(port);
  out.default_port = out.port == def;
  out.target = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  return out;
}

base::Result<Url> resolve_location(const Url& base, std::string_view location) {
  auto scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos && scheme_end < location.find_first_of("/?#")) return parse_url(location);
  if (location.substr(0, 2) == "//") return parse_url((base.tls ? "https:" : "http:") + std::string(location));
  Url out = base;
  if (location.empty()) return out;
  if (location.front() == '/') {
    out.target = std::string(location);
  } else {
    // The query is cut first, as it may contain slashes. With base "/v1/things?x=1", the location
    // "other" becomes "/v1/other".
    std::string dir = base.target.substr(0, base.target.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    out.target = dir + std::string(location);
  }
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  return out;
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += char(c);
    } else {
      out += '%';
      // High four bits first, then the low four: a space (0x20) becomes "%20".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string encode_query(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // After the first pair the text holds at least "=", so an empty key does not lose the
    // separator. The pairs a="1 2" and b="x&y" give "a=1%202&b=x%26y".
    if (!out.empty()) out += '&';
    out += percent_encode(k);
    out += '=';
    out += percent_encode(v);
  }
  return out;
}

}  // namespace http
