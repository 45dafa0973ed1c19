/*
 * Sends requests to the web3 market-data API and sorts each outcome into a transport error, an
 * HTTP failure, a service failure or usable data. web3Call does the exchange and keeps the last
 * three as values in a Web3Answer, so that answerData can turn the failures into each caller's own
 * wording. The remaining helpers read loosely typed JSON without throwing on missing keys or odd
 * types, and make request ids.
 */
#include "trading_tools/web3_client.hpp"

#include <cstdlib>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "base/json_nesting.hpp"
#include "http/client.hpp"

namespace trading_tools::web3 {

Web3Options web3OptionsFromEnv() {
  Web3Options o;
  // An unset or empty variable leaves the built-in base URL. Trailing slashes are then removed,
  // since request paths begin with one: "host//" becomes "host".
  if (const char* v = std::getenv("TAVIK_BINANCE_WEB3_BASE_URL"); v && *v) o.baseUrl = v;
  while (!o.baseUrl.empty() && o.baseUrl.back() == '/') o.baseUrl.pop_back();
  return o;
}

namespace {

// The API's notion of "no data": absent, null, false, 0 or the empty text.
bool isEmptyData(const nlohmann::ordered_json& d) {
  if (d.is_null() || d.is_discarded()) return true;
  if (d.is_boolean()) return !d.get<bool>();
  // Compared as double, so 0 and 0.0 are both empty.
  if (d.is_number()) return d.get<double>() == 0;
  if (d.is_string()) return d.get_ref<const std::string&>().empty();
  // Arrays and objects count as data even when they have no elements, so a search with no matches
  // is a success rather than a service failure.
  return false;
}

}  // namespace

// Returns an error only when the exchange itself fails or a 2xx body is not JSON; other failures
// come back as an answer with its kind set.
boost::asio::awaitable<base::Result<Web3Answer>> web3Call(Web3Options options, Web3Request request) {
  http::Request req;
  req.method = request.method;
  req.url = options.baseUrl + request.path;
  if (!request.query.empty()) req.url += "?" + http::encode_query(request.query);
  req.headers = {{"Accept-Encoding", "identity"}, {"User-Agent", request.userAgent}};
  for (auto& h : request.headers) req.headers.push_back(std::move(h));
  if (request.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = request.body->dump();
  }
  // The same limit applies to connecting, to idle time and to the whole exchange.
  req.connect_timeout = options.timeout;
  req.idle_timeout = options.timeout;
  req.total_timeout = options.timeout;

  auto reply = co_await http::fetch(std::move(req));
  if (!reply.ok()) co_return base::fail(std::move(reply).error());

  Web3Answer a;
  a.status = reply->status;
  a.statusText = reply->reason;
  // Checked before parsing, because an error page is often not JSON and the caller should see the
  // status instead.
  if (a.status < 200 || a.status > 299) {
    a.kind = Web3Answer::Kind::HttpFailure;
    co_return a;
  }
  auto body = base::parse_outside_json<nlohmann::ordered_json>(reply->body);
  if (body.is_discarded())
    co_return base::fail("The web3 market-data service answered with a body that is not JSON",
                         base::Errc::InvalidInput);

  // Gives a pointer into body, or null if the key is missing or the body is not an object, so the
  // checks below need no separate shape test.
  auto field = [&](const char* key) -> const nlohmann::ordered_json* {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? nullptr : &*it;
  };
  const auto* success = field("success");
  const auto* data = field("data");
  // Success must be the JSON value true; 1 or "true" does not pass. Even then, empty data is a
  // failure.
  if (!success || *success != true || !data || isEmptyData(*data)) {
    a.kind = Web3Answer::Kind::ServiceFailure;
    if (const auto* m = field("message"); m && m->is_string()) a.message = m->get<std::string>();
    co_return a;
  }
  a.data = *data;
  co_return a;
}

// Unwraps the answer to its data. A transport error keeps its own text; the two callbacks word
// only the HTTP and service failures.
base::Result<nlohmann::ordered_json> answerData(base::Result<Web3Answer> answer, FailureText httpFailure,
                                                FailureText serviceFailure) {
  if (!answer.ok()) return base::fail(std::move(answer).error());
  switch (answer->kind) {
    case Web3Answer::Kind::Ok:
      return std::move(answer->data);
    case Web3Answer::Kind::HttpFailure:
      return base::fail(httpFailure(*answer));
    case Web3Answer::Kind::ServiceFailure:
      break;
  }
  return base::fail(serviceFailure(*answer));
}

base::Result<nlohmann::ordered_json> answerData(base::Result<Web3Answer> answer) {
  return answerData(
      std::move(answer), [](const Web3Answer& a) { return fmt::format("HTTP {}: {}", a.status, a.statusText); },
      [](const Web3Answer& a) { return a.message.empty() ? std::string("Unknown API error") : a.message; });
}

// Reads a JSON number or the leading number of a text, ignoring what follows it: " -1.5e2abc"
// gives -150 and "abc" gives no value.
std::optional<double> decimalValue(const nlohmann::ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view s = value.get_ref<const std::string&>();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // The longest prefix of the form digits[.digits][e[+-]digits].
  auto digits = [&](size_t k) {
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    return k;
  };
  size_t start = i, end = digits(i);
  // Digits on either side of the point are enough: "5." and ".5" are read, but "." alone is not.
  bool any = end > start;
  if (end < s.size() && s[end] == '.') {
    size_t frac = digits(end + 1);
    any = any || frac > end + 1;
    end = frac;
  }
  if (!any) return std::nullopt;
  // The exponent is taken only if a digit follows it, so "2e3" is 2000 while "2e" and "2e+" are 2.
  if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
    size_t k = end + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (size_t e = digits(k); e > k) end = e;
  }
  // Only digits, "." and an exponent reach strtod, so no locale word ("inf", "nan") or hex form
  // is read; an exponent beyond range gives infinity or 0 as it should.
  double v = std::strtod(std::string(s.substr(start, end - start)).c_str(), nullptr);
  return negative ? -v : v;
}

// Returns a reference into record, or to one shared null, so lookups can be chained without
// checks. The record must outlive the reference.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& record, const char* key) {
  static const nlohmann::ordered_json kNull;
  if (!record.is_object()) return kNull;
  auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

std::string generateUUID() {
  // One generator per thread, seeded on first use, so concurrent callers share no state and need
  // no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out = "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx";
  for (char& c : out) {
    // The dashes and the version digit 4 stay as they are. For y, the low two bits of a digit are
    // added to 8, giving 8, 9, a or b: a digit of 6 leaves 2 and gives a.
    if (c == 'x')
      c = kHex[digit(rng)];
    else if (c == 'y')
      c = kHex[8 + (digit(rng) & 3)];
  }
  return out;
}

}  // namespace trading_tools::web3
