/*
 * Reads the screener's two JSON list endpoints over HTTP and turns their entries into plain
 * records. A reply is checked in a set order: transport error, then status, then whether the body
 * is a list. A reply that fails a check fails the whole fetch, while a flawed entry is only
 * skipped or filled with defaults. The trending list chains both fetches: boosted tokens first,
 * then one pair request per token at the same time, then merge, sort and cut. The coroutines read
 * the host and timeout from the client, so it must outlive them.
 */
#include "exchange/screener/dex_screener_client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "base/when_all.hpp"
#include "exchange/solana/http_json.hpp"
#include "http/url.hpp"

namespace exchange {
namespace {

using nlohmann::json;

// Numbers come as JSON numbers or as numeric texts ("priceUsd": "0.0123"); what is neither, or
// not finite, counts 0 so no record ever holds a NaN.
double lenientNumber(const json* v) {
  if (!v) return 0;
  if (v->is_number()) {
    double d = v->get<double>();
    return std::isfinite(d) ? d : 0;
  }
  if (!v->is_string()) return 0;
  auto text = base::utf8::trim(v->get_ref<const std::string&>());
  if (text.empty()) return 0;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The whole text must be used up: "12abc" parses as 12 but stops at the "a", so it counts 0.
  // "1e999" fails with a range error, and the finite check catches "inf" and "nan", which
  // from_chars accepts.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return 0;
  return d;
}

// An empty text counts as missing and also gets the fallback.
std::string textOr(const json& j, const char* key, std::string fallback) {
  auto t = solana::jsonText(j, key);
  return t.empty() ? fallback : t;
}

DexPair pairOf(const json& p, const std::string& requestedChain) {
  DexPair out;
  const json* base = solana::jsonAt(p, {"baseToken", "symbol"});
  const json* quote = solana::jsonAt(p, {"quoteToken", "symbol"});
  // A missing base symbol stays empty but a missing quote becomes "USD", giving "/WETH" or
  // "WIF/USD".
  std::string baseSymbol = base && base->is_string() ? base->get<std::string>() : "";
  std::string quoteSymbol = quote && quote->is_string() ? quote->get<std::string>() : "USD";
  out.symbol = baseSymbol + "/" + quoteSymbol;
  out.chainId = textOr(p, "chainId", requestedChain);
  out.dexId = textOr(p, "dexId", "unknown");
  out.pairAddress = solana::jsonText(p, "pairAddress");
  out.priceUsd = lenientNumber(solana::jsonAt(p, {"priceUsd"}));
  out.change24h = lenientNumber(solana::jsonAt(p, {"priceChange", "h24"}));
  out.volume24h = lenientNumber(solana::jsonAt(p, {"volume", "h24"}));
  out.liquidityUsd = lenientNumber(solana::jsonAt(p, {"liquidity", "usd"}));
  if (const json* url = solana::jsonAt(p, {"url"}); url && url->is_string()) out.url = url->get<std::string>();
  return out;
}

}  // namespace

DexScreenerClient::DexScreenerClient(std::string baseUrl, std::chrono::milliseconds timeout)
    : baseUrl_(baseUrl.empty() ? kDefaultDexScreenerBaseUrl : std::move(baseUrl)), timeout_(timeout) {
  while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

Task<std::vector<BoostedToken>> DexScreenerClient::fetchTopBoostedTokens(int limit) {
  auto reply = co_await solana::requestJson("GET", baseUrl_ + "/token-boosts/top/v1", {}, "", timeout_);
  if (!reply.ok()) co_return base::fail(std::move(reply).error());
  if (!reply->success()) co_return base::fail(fmt::format("DexScreener boosts request failed: {}", reply->status));
  // The screener answers a list; anything else (a maintenance page) is no answer, not "nothing boosted".
  if (!reply->body.is_array()) co_return base::fail("DexScreener boosts request failed: the answer is not a list");
  std::vector<BoostedToken> out;
  for (const auto& e : reply->body) {
    // The limit counts accepted entries, not entries read. The signed comparison makes a limit of
    // 0 or below stop at once instead of turning into a huge unsigned number.
    if (static_cast<int>(out.size()) >= limit) break;
    BoostedToken t{solana::jsonText(e, "chainId"), solana::jsonText(e, "tokenAddress")};
    if (t.chainId.empty() || t.tokenAddress.empty()) continue;
    out.push_back(std::move(t));
  }
  co_return out;
}

Task<std::vector<DexPair>> DexScreenerClient::fetchTokenPairs(std::string chainId, std::string tokenAddress) {
  // Encoding keeps each argument within one path segment: "mint/with space" becomes
  // "mint%2Fwith%20space".
  auto url = fmt::format("{}/token-pairs/v1/{}/{}", baseUrl_, http::percent_encode(chainId),
                         http::percent_encode(tokenAddress));
  auto reply = co_await solana::requestJson("GET", std::move(url), {}, "", timeout_);
  if (!reply.ok()) co_return base::fail(std::move(reply).error());
  if (!reply->success()) co_return base::fail(fmt::format("DexScreener token-pairs request failed: {}", reply->status));
  if (!reply->body.is_array()) co_return base::fail("DexScreener token-pairs request failed: the answer is not a list");
  std::vector<DexPair> out;
  for (const auto& p : reply->body)
    if (p.is_object()) out.push_back(pairOf(p, chainId));
  co_return out;
}

Task<std::vector<DexPair>> DexScreenerClient::fetchTrendingPairs(int limit) {
  auto boosted = co_await fetchTopBoostedTokens(2 * limit);
  if (!boosted.ok()) co_return base::fail(std::move(boosted).error());

  std::vector<Task<std::vector<DexPair>>> requests;
  for (const auto& t : *boosted) requests.push_back(fetchTokenPairs(t.chainId, t.tokenAddress));
  auto lists = co_await base::when_all(std::move(requests));

  // One entry per pair address, where it was first seen; a later sighting with a strictly larger
  // volume replaces its data.
  std::vector<DexPair> pairs;
  // Maps an address to its index in `pairs`; an index stays valid when the vector grows, a pointer
  // might not.
  std::unordered_map<std::string, size_t> at;
  for (auto& list : lists) {
    if (!list.ok()) continue;
    for (auto& p : *list) {
      if (p.pairAddress.empty()) continue;
      // The current size is the index the next push_back will take. For a known address the map is
      // left as it was and `it` leads to the earlier entry.
      auto [it, fresh] = at.try_emplace(p.pairAddress, pairs.size());
      if (fresh) {
        pairs.push_back(std::move(p));
      } else if (p.volume24h > pairs[it->second].volume24h) {
        pairs[it->second] = std::move(p);
      }
    }
  }
  // Stable, so equal volumes keep their first-seen order. The comparison needs volumes without
  // NaN, which lenientNumber ensures.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const DexPair& a, const DexPair& b) { return a.volume24h > b.volume24h; });
  // Must come before the cast below, where a negative limit would become huge and cut nothing.
  if (limit < 0) limit = 0;
  if (pairs.size() > static_cast<size_t>(limit)) pairs.resize(limit);
  co_return pairs;
}

}  // namespace exchange
