#pragma once
// Splits an absolute http:// or https:// URL into the parts a connection needs.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace http {

struct Url {
  bool tls = false;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // always set: the explicit port or 80 / 443
  std::string target;  // path and query, "/" when the URL has none
  bool default_port = true;

  // "host" or "host:port" as the Host header wants it.
  std::string authority() const;
};

// Fails (InvalidParams) on another scheme, an empty host, user info or a bad port. The message
// names the scheme or part at fault but never repeats the URL, which may carry a query secret.
base::Result<Url> parse_url(std::string_view url);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// RFC 3986 unreserved characters (letters, digits, "-", ".", "_", "~") as they are, every other
// byte as %XX in upper-case hex.
std::string percent_encode(std::string_view s);
// "a=1&b=x%2Fy": names and values percent-encoded, in the given order.
std::string encode_query(const QueryParams& params);

// Resolves a Location header against the URL it came from (absolute, scheme-relative,
// absolute-path or relative forms).
base::Result<Url> resolve_location(const Url& base, std::string_view location);

}  // namespace http
