#pragma once
// Client of the exchange's public web3 market-data API (smart money, wallets, token audits, meme
// and topic rankings). The API needs no key. Every answer is {success, data, message}; a call counts
// as failed on a non-2xx status, on success other than true, or on data that is absent, null,
// false, 0 or "" (an empty list or object is a valid answer). Every request sends
// Accept-Encoding "identity" and its User-Agent, and is bounded by a 20 s limit over the whole
// exchange so a stalled service never holds a tool call.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "http/url.hpp"

namespace trading_tools::web3 {

inline constexpr const char* kDefaultBaseUrl = "https://web3.binance.com";
inline constexpr const char* DEFAULT_USER_AGENT = "binance-web3/1.0 (Agent)";
// The token audit speaks a newer revision of the API.
inline constexpr const char* AUDIT_USER_AGENT = "binance-web3/1.4 (Agent)";

struct Web3Options {
  std::string baseUrl = kDefaultBaseUrl;  // without a trailing "/"
  std::chrono::milliseconds timeout{20000};
};

// The host from TAVIK_BINANCE_WEB3_BASE_URL when set and not empty, else the public host.
Web3Options web3OptionsFromEnv();

struct Web3Request {
  std::string method = "GET";
  std::string path;
  http::QueryParams query;                                   // sent in this order, percent-encoded
  std::optional<nlohmann::ordered_json> body;                // sent compact with Content-Type application/json
  std::vector<std::pair<std::string, std::string>> headers;  // besides the common ones
  std::string userAgent = DEFAULT_USER_AGENT;
};

// What came back, already judged by the API's rules.
struct Web3Answer {
  enum class Kind { Ok, HttpFailure, ServiceFailure };
  Kind kind = Kind::Ok;
  int status = 0;
  std::string statusText;       // the status line's reason phrase
  std::string message;          // the answer's message on a service failure; empty when it had none
  nlohmann::ordered_json data;  // on Ok

  bool ok() const { return kind == Kind::Ok; }
};

// Fails only when the request could not be made or answered (network, time-out) or when a 2xx
// answer is not JSON; an HTTP or service failure is an answer of that kind.
boost::asio::awaitable<base::Result<Web3Answer>> web3Call(Web3Options options, Web3Request request);

// The data of an Ok answer, else a failure with the message `httpFailure` or `serviceFailure`
// makes of the answer; a call that failed keeps its own error.
using FailureText = std::string (*)(const Web3Answer&);
base::Result<nlohmann::ordered_json> answerData(base::Result<Web3Answer> answer, FailureText httpFailure,
                                                FailureText serviceFailure);
// With the messages the signal and ranking tools share: "HTTP <status>: <status text>", and the
// answer's message or "Unknown API error".
base::Result<nlohmann::ordered_json> answerData(base::Result<Web3Answer> answer);

// A number the service sends as a JSON number or as a decimal text ("12.5", "-3", "1e3"), read the
// way a lenient parser reads the text's leading number; none when it holds no number.
std::optional<double> decimalValue(const nlohmann::ordered_json& value);
// A member of an object record, or null when the record is not an object or lacks it.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& record, const char* key);

// A random version-4 UUID text (lower-case hex) for the audit's request id. Not a secret: an
// ordinary random source will do.
std::string generateUUID();

}  // namespace trading_tools::web3
