/*
 * Answers USD prices for a batch of currency codes from a time-limited cache and looks up the rest
 * concurrently. Codes of six letters or digits are matched against the cached Solana token list
 * and priced by the aggregator in one request. Other codes use the spot ticker against USDT, with
 * the aggregator as fallback for known tokens. A lookup reports 0 for a price it cannot find, and
 * getPrices alone touches the price cache, merging results once all lookups are done.
 */
#include "exchange/pricing/price_service.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "base/ascii.hpp"
#include "base/shared_attempt.hpp"
#include "base/when_all.hpp"
#include "exchange/binance/rest_client.hpp"
#include "exchange/solana/jupiter_api.hpp"
#include "exchange/solana/tokens.hpp"

namespace exchange {
namespace {

using boost::asio::awaitable;
using Priced = std::vector<std::pair<std::string, double>>;

// Rejects NaN, infinities, zero and negatives, which leaves 0 free to mean "no price" throughout.
bool usable(double price) { return std::isfinite(price) && price > 0; }

bool stablecoin(const std::string& code) {
  auto upper = base::ascii_upper(code);
  return upper == "USDT" || upper == "USDC";
}

// The aggregator names a token missing from its list by the first six characters of its mint.
bool solanaTokenName(const std::string& code) {
  // Tests the shape only: "9xQeWv" passes, but so does an ordinary six-letter symbol such as
  // "POPCAT", and a code that passes is not looked up on the exchange.
  if (code.size() != 6) return false;
  // The unsigned type matters: isalnum is undefined for a negative char.
  for (unsigned char c : code)
    if (!std::isalnum(c)) return false;
  return true;
}

}  // namespace

// Shared by the service and its running lookups, each of which holds a shared_ptr to it. `options`
// must stay declared first, because the initialisers of `aggregator` and `caches` read it.
struct PriceService::State {
  struct Entry {
    double price = 0;
    // Clock reading in ms at the start of the call that stored the price.
    int64_t at = 0;
  };

  PriceServiceOptions options;
  std::shared_ptr<binance::RestClient> rest;
  solana::JupiterApi aggregator;
  // Not owned: caches passed in the options must outlive this state.
  solana::TokenCaches* caches;
  std::map<std::string, Entry> cache;
  base::SharedAttempt<size_t> marketLoad;

  explicit State(PriceServiceOptions o)
      : options(std::move(o)),
        aggregator(solana::jupiterEndpoints(options.solana)),
        caches(options.caches ? options.caches : &solana::sharedTokenCaches()) {
    binance::RestOptions r;
    r.venue = binance::Venue::Spot;
    r.baseUrl = options.binance.spotBaseUrl.empty() ? binance::defaultBaseUrl(binance::Venue::Spot, false)
                                                    : options.binance.spotBaseUrl;
    r.timeout = options.exchangeTimeout;
    r.rateLimit = true;
    r.clock = options.clock;
    rest = std::make_shared<binance::RestClient>(std::move(r));
  }

  // The aggregator's USD prices of the mints: usdPrice, else price, when above 0.
  awaitable<std::map<std::string, double>> aggregatorPrices(std::vector<std::string> mints) {
    std::map<std::string, double> out;
    auto reply = co_await aggregator.price(mints);
    // A failed request, an error status or an unexpected body gives an empty map, which callers
    // read as no price.
    if (!reply.ok() || !reply->success() || !reply->body.is_object()) co_return out;
    for (const auto& mint : mints) {
      auto it = reply->body.find(mint);
      if (it == reply->body.end()) continue;
      auto price = solana::entryUsdPrice(*it);
      if (price && usable(*price)) out[mint] = *price;
    }
    co_return out;
  }
};

namespace {

using StatePtr = std::shared_ptr<PriceService::State>;

// The exchange's last price of "<code>/USDT", else the aggregator's for a known Solana token.
awaitable<base::Result<Priced>> exchangePrice(StatePtr s, std::string code, bool marketsLoaded) {
  double price = 0;
  // If the markets did not load, the ticker is skipped and only the aggregator is tried.
  if (marketsLoaded) {
    auto t = co_await s->rest->fetchTicker(code + "/USDT");
    if (t.ok() && t->last && usable(*t->last)) price = *t->last;
  }
  if (!usable(price)) {
    if (auto mint = solana::tokenMint(code)) {
      auto found = co_await s->aggregatorPrices(std::vector<std::string>(1, *mint));
      if (auto it = found.find(*mint); it != found.end()) price = it->second;
    }
  }
  Priced out;
  out.emplace_back(std::move(code), price);
  co_return out;
}

// Six-character codes by their exact symbol in the cached token list (never fetched here), all
// priced in one aggregator request.
awaitable<base::Result<Priced>> solanaPrices(StatePtr s, std::vector<std::string> codes) {
  Priced out;
  std::vector<std::pair<std::string, std::string>> codeMints;
  std::vector<std::string> mints;
  // This reference into the shared cache is used only before the co_await below, so no suspension
  // falls inside the loop over it.
  const auto& list = s->caches->tokenListCache;
  for (const auto& code : codes) {
    out.emplace_back(code, 0.0);
    if (!list) continue;
    for (const auto& token : list->tokens) {
      // Case-sensitive, and the first match in list order wins.
      if (token.symbol != code) continue;
      s->caches->tokenMetaCache[token.address] = solana::TokenMeta{token.symbol, token.decimals.value_or(6)};
      codeMints.emplace_back(code, token.address);
      if (std::find(mints.begin(), mints.end(), token.address) == mints.end()) mints.push_back(token.address);
      break;
    }
  }
  if (mints.empty()) co_return out;
  auto found = co_await s->aggregatorPrices(mints);
  for (const auto& [mint, price] : found) {
    // The first code with that mint takes the price.
    for (const auto& [code, codeMint] : codeMints) {
      if (codeMint != mint) continue;
      for (auto& [c, p] : out)
        if (c == code) p = price;
      break;
    }
  }
  co_return out;
}

}  // namespace

PriceService::PriceService(PriceServiceOptions options) : state_(std::make_shared<State>(std::move(options))) {}
PriceService::~PriceService() = default;

int64_t PriceService::cacheTtlMs() const { return state_->options.cacheTtlMs; }

awaitable<std::map<std::string, double>> PriceService::getPrices(std::vector<std::string> symbols) {
  // This copy keeps the state alive across suspensions, even if the service is destroyed
  // meanwhile.
  auto s = state_;
  std::map<std::string, double> out;
  // Read once, before any request, so a slow lookup shortens an entry's life rather than extending
  // it. With a TTL of 5000, an entry stored at 1000 serves until 5999 and is looked up again at
  // 6000.
  const int64_t now = s->options.clock.nowMs();
  std::vector<std::string> viaExchange, viaSolana;
  for (const auto& code : symbols) {
    if (out.count(code)) continue;
    if (auto it = s->cache.find(code); it != s->cache.end() && now - it->second.at < s->options.cacheTtlMs) {
      out[code] = it->second.price;
      continue;
    }
    if (stablecoin(code)) {
      out[code] = 1;
      s->cache[code] = {1, now};
      continue;
    }
    // Every requested code appears in the result, at 0 unless a price is found; the entry also
    // makes the check above skip a duplicate.
    out[code] = 0;
    (solanaTokenName(code) ? viaSolana : viaExchange).push_back(code);
  }
  if (viaExchange.empty() && viaSolana.empty()) co_return out;

  // One market load for every ticker of this call (and of calls that overlap it).
  bool marketsLoaded = s->rest->markets() != nullptr;
  if (!viaExchange.empty() && !marketsLoaded) {
    auto loaded = co_await s->marketLoad.run(s->rest->loadMarkets(false));
    // A failed load does not fail the call; it only sends these codes to the aggregator.
    marketsLoaded = loaded.ok();
  }
  std::vector<awaitable<base::Result<Priced>>> lookups;
  for (const auto& code : viaExchange) lookups.push_back(exchangePrice(s, code, marketsLoaded));
  if (!viaSolana.empty()) lookups.push_back(solanaPrices(s, viaSolana));
  // The awaitables are lazy: building the vector starts nothing, and the lookups run together from
  // here.
  auto results = co_await base::when_all(std::move(lookups));
  for (auto& found : results) {
    if (!found.ok()) continue;
    for (const auto& [code, price] : *found) {
      // A missing price is not cached, so the next call tries again.
      if (!usable(price)) continue;
      out[code] = price;
      s->cache[code] = {price, now};
    }
  }
  co_return out;
}

}  // namespace exchange
