/*
 * Turns a URL into text for the model: the URL is normalised, fetched under time, redirect and
 * size limits, and the body is cleaned, converted by content type, measured and cut. The order
 * matters. Bytes are made valid UTF-8 first, because counting and cutting look only at lead bytes,
 * and conversion comes before measuring, so `contentLength` describes the converted text before
 * the cut. A stage that fails ends the coroutine with an error Result.
 */
#include "trading_tools/webfetch.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/json_nesting.hpp"
#include "base/utf8.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "trading_tools/html_to_text.hpp"

namespace trading_tools {
namespace {

// Bytes that cannot stand in a request line (control bytes, blanks, non-ASCII) or that a URL
// parser escapes in a path; a line break kept raw would end the request line early.
bool needsEscape(unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`'; }

}  // namespace

base::Result<std::string> normaliseWebUrl(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string text;
  text.reserve(url.size());
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0)
    return base::fail("Invalid URL: expected an absolute URL", base::Errc::InvalidParams);
  std::string scheme = base::ascii_lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https")
    return base::fail("Only http:// and https:// URLs can be fetched", base::Errc::InvalidParams);
  auto parsed = http::parse_url(text);
  if (!parsed.ok()) return base::fail("Invalid URL: " + parsed.error().message(), base::Errc::InvalidParams);

  size_t restAt = text.find_first_of("/?#", sep + 3);
  std::string out = scheme + "://" + parsed->authority();
  if (restAt == std::string::npos) return out;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : std::string_view(text).substr(restAt)) {
    // "%" is not escaped, so "%20" stays as it is instead of becoming "%2520". The byte 0xC3 gives
    // "%C3".
    if (needsEscape(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

// Needs valid UTF-8, where each character has one lead byte: "a", "é", an emoji and "b" give 1 + 1
// + 2 + 1 = 5.
size_t utf16Length(std::string_view text) {
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xc0) == 0x80) continue;  // continuation byte
    units += (c >= 0xf0) ? 2 : 1;      // four-byte sequences are surrogate pairs
  }
  return units;
}

// The result is a view into `text` and must not outlive it. With the same four characters and a
// limit of 3, "a" and "é" use 2 units, the emoji would make 4, so the first 3 bytes are returned.
std::string_view truncateUtf16(std::string_view text, size_t maxUnits) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    size_t width = len == 4 ? 2 : 1;
    if (units + width > maxUnits) return text.substr(0, i);
    units += width;
    i += len;
  }
  return text;
}

// The parameters are taken by value so that the coroutine owns them while suspended. A NaN
// `maxChars` fails the `>= 1` test and counts as 1; huge values skip the cast, which is undefined
// beyond the range of size_t.
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> fetchWebPage(std::string url, double maxChars,
                                                                          WebfetchLimits limits) {
  auto target = normaliseWebUrl(url);
  if (!target.ok()) co_return base::fail(std::move(target).error());

  http::Request req;
  req.url = *target;
  req.headers = {{"User-Agent", "Tavik-Agent/1.0"},
                 {"Accept", "text/html,application/json,text/plain,text/markdown,*/*"}};
  req.connect_timeout = limits.timeout;
  req.idle_timeout = limits.timeout;
  req.total_timeout = limits.timeout;
  req.max_redirects = limits.maxRedirects;
  auto reply = co_await http::fetch(std::move(req), limits.maxBodyBytes);
  if (!reply.ok()) co_return base::fail(std::move(reply).error());
  // A redirect still unanswered after the last permitted hop ends here too, as its 3xx status.
  if (reply->status < 200 || reply->status > 299)
    co_return base::fail(fmt::format("HTTP {}: {}", reply->status, reply->reason));

  std::string contentType = reply->header("content-type").value_or("");
  std::string body = base::utf8::sanitize(reply->body);
  if (contentType.find("application/json") != std::string::npos) {
    auto parsed = base::parse_outside_json<nlohmann::ordered_json>(body);
    if (parsed.is_discarded())
      co_return base::fail("The response is declared as JSON but does not parse as JSON", base::Errc::InvalidInput);
    // ordered_json keeps the keys in the order they were received; the `replace` handler makes
    // dump substitute invalid UTF-8 instead of throwing.
    body = parsed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  if (contentType.find("text/html") != std::string::npos) body = htmlToText(body);

  // Whole characters only; a limit beyond any text means no cut.
  size_t limit = !(maxChars >= 1)     ? 1
                 : maxChars >= 9.0e15 ? std::numeric_limits<size_t>::max()
                                      : static_cast<size_t>(std::floor(maxChars));
  size_t length = utf16Length(body);
  bool truncated = length > limit;
  // The marker comes on top of the limit, so cut content is longer than `limit`. `length` had to
  // be taken earlier, since an uncut body is moved away here.
  std::string content = truncated ? std::string(truncateUtf16(body, limit)) + kTruncationMarker : std::move(body);

  nlohmann::ordered_json data;
  // This is the normalised URL that was asked for, even when redirects led elsewhere.
  data["url"] = *target;
  data["status"] = reply->status;
  data["contentType"] = contentType;
  data["contentLength"] = length;
  data["truncated"] = truncated;
  data["content"] = std::move(content);
  co_return data;
}

}  // namespace trading_tools
