#pragma once
// Request signing of the exchange's private endpoints: HMAC-SHA256 of the exact query or body
// text that is sent, as lower-case hex, and the percent-encoding of that text.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace exchange::binance {

using Params = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x%2Fy": names and values percent-encoded (RFC 3986 unreserved characters kept), in order.
std::string encodeParams(const Params& params);

// Lower-case hex HMAC-SHA256 of `payload` under `secret`.
std::string hmacSha256Hex(std::string_view secret, std::string_view payload);

}  // namespace exchange::binance
