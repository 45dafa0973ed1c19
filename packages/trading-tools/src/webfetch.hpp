#pragma once
// The work of the `webfetch` tool: GET a web page or HTTP resource and give the model its text.
// JSON comes back pretty-printed, HTML as `htmlToText`, anything else as text; invalid UTF-8
// reads as U+FFFD; the text is cut at `maxChars` UTF-16 code units (never inside a character)
// with a marker. Only http and https URLs are fetched; redirects are followed up to 10 hops; the
// whole request, body included, must finish within 15 s; a body over 5 MB is refused rather than
// held in memory.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace trading_tools {

inline constexpr double kDefaultMaxChars = 10000;
inline constexpr const char* kTruncationMarker = "\n...[truncated]";

struct WebfetchLimits {
  std::chrono::milliseconds timeout{15000};
  int maxRedirects = 10;
  size_t maxBodyBytes = 5u << 20;
};

// The URL as it is fetched and reported: scheme and host in lower case, a default port dropped,
// tabs and line breaks removed and bytes a request line cannot carry percent-encoded; no "/" is
// added to a URL without a path. Fails on a text that is not an absolute http or https URL.
base::Result<std::string> normaliseWebUrl(std::string_view url);

// {url, status, contentType, contentLength, truncated, content}; an HTTP status outside 2xx fails
// with "HTTP <status>: <status text>". `maxChars` below 1 counts as 1.
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> fetchWebPage(std::string url, double maxChars,
                                                                          WebfetchLimits limits = {});

// The first `maxUnits` UTF-16 code units of valid UTF-8 text, ending on a character boundary.
std::string_view truncateUtf16(std::string_view text, size_t maxUnits);
size_t utf16Length(std::string_view text);

}  // namespace trading_tools
