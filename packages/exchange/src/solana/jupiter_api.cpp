/*
 * Builds the aggregator's URLs and bodies and sends them through requestJson. The GET calls share
 * one path, get, which adds the headers and the time limit, while execute posts JSON by itself.
 * Replies are passed on unjudged, so a caller must look at both the result and the HTTP status.
 */
#include "exchange/solana/jupiter_api.hpp"

#include "http/url.hpp"

namespace exchange::solana {

namespace {

// The host setting may end in "/"; paths are appended to it.
std::string at(const std::string& base, const char* path) {
  // Stripping the trailing slashes first keeps a host with or without one from changing the path,
  // since each path brings its own slash.
  std::string out = base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + path;
}

// URLs and bodies are built outside the coroutines: GCC 12 miscompiles braced lists in them.

std::string priceUrl(const std::string& base, const std::vector<std::string>& mints) {
  std::string ids;
  for (const auto& m : mints) {
    if (!ids.empty()) ids += ",";
    // Each mint is encoded by itself and the commas are added raw, so they remain separators in
    // the query.
    ids += http::percent_encode(m);
  }
  return at(base, "/price/v3") + "?ids=" + ids;
}

std::string historyUrl(const std::string& base, const std::string& mint, const std::string& interval) {
  return at(base, "/v2/history") + "?" + http::encode_query({{"mint", mint}, {"interval", interval}});
}

std::string orderUrl(const std::string& base, const OrderRequest& r) {
  http::QueryParams q = {{"inputMint", r.inputMint},
                         {"outputMint", r.outputMint},
                         {"amount", r.amount},
                         {"slippageBps", std::to_string(r.slippageBps)}};
  // The taker is left out altogether when there is none, as for a quote without a wallet, and not
  // sent as an empty value.
  if (r.taker) q.emplace_back("taker", *r.taker);
  return at(base, "/ultra/v1/order") + "?" + http::encode_query(q);
}

std::string executeBody(const std::string& requestId, const std::string& signedTransaction) {
  nlohmann::json body = {{"requestId", requestId}, {"signedTransaction", signedTransaction}};
  return body.dump();
}

}  // namespace

// An empty setting counts as unset, so it cannot blank out a default host. The key is copied even
// when empty, and headers then leaves it out.
JupiterEndpoints jupiterEndpoints(const SolanaConfig& solana) {
  JupiterEndpoints e;
  if (!solana.jupiterBaseUrl.empty()) e.baseUrl = solana.jupiterBaseUrl;
  if (!solana.jupiterTokensBaseUrl.empty()) e.tokensBaseUrl = solana.jupiterTokensBaseUrl;
  e.apiKey = solana.jupiterApiKey;
  return e;
}

http::Headers JupiterApi::headers() const {
  http::Headers h;
  if (!endpoints_.apiKey.empty()) h.emplace_back("x-api-key", endpoints_.apiKey);
  return h;
}

boost::asio::awaitable<base::Result<JsonReply>> JupiterApi::get(std::string url) {
  co_return co_await requestJson("GET", std::move(url), headers(), "", endpoints_.timeout);
}

boost::asio::awaitable<base::Result<JsonReply>> JupiterApi::price(std::vector<std::string> mints) {
  co_return co_await get(priceUrl(endpoints_.baseUrl, mints));
}

boost::asio::awaitable<base::Result<JsonReply>> JupiterApi::history(std::string mint, std::string interval) {
  co_return co_await get(historyUrl(endpoints_.baseUrl, mint, interval));
}

boost::asio::awaitable<base::Result<JsonReply>> JupiterApi::order(OrderRequest r) {
  co_return co_await get(orderUrl(endpoints_.baseUrl, r));
}

boost::asio::awaitable<base::Result<JsonReply>> JupiterApi::execute(std::string requestId,
                                                                    std::string signedTransaction) {
  http::Headers h = headers();
  // Only this call has a body, so the content type is added here and not in the shared headers.
  h.emplace_back("Content-Type", "application/json");
  co_return co_await requestJson("POST", at(endpoints_.baseUrl, "/ultra/v1/execute"), std::move(h),
                                 executeBody(requestId, signedTransaction), endpoints_.timeout);
}

boost::asio::awaitable<base::Result<JsonReply>> JupiterApi::tokenList() {
  co_return co_await get(at(endpoints_.tokensBaseUrl, "/strict"));
}

// A usdPrice that is present but not a number, such as null or text, does not end the search:
// price is still tried. Zero and negative numbers are returned as they are, and callers decide
// whether to accept them.
std::optional<double> entryUsdPrice(const nlohmann::json& entry) {
  if (const nlohmann::json* v = jsonAt(entry, {"usdPrice"}); v && v->is_number()) return v->get<double>();
  if (const nlohmann::json* v = jsonAt(entry, {"price"}); v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

}  // namespace exchange::solana
