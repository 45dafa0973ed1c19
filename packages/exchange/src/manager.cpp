/*
 * Builds the list of exchange clients and sends market, account and order calls to the one whose
 * name is in active_. Each such call looks the client up again, so a switch takes effect from the
 * next call, while a call already under way holds its own shared pointer and finishes on the
 * client it began with. Optional operations go through activeOffering, which yields null for a
 * client that doesn't offer them. getHealth, warmupAll, closeAll and getAllBalances walk the whole
 * list instead. That list isn't changed after construction, which lets getAllBalances match
 * results to clients by index.
 */
#include "exchange/manager.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/when_all.hpp"
#include "exchange/binance/binance_client.hpp"
#include "exchange/log.hpp"
#include "exchange/solana/jupiter_client.hpp"

namespace exchange {
namespace {

using boost::asio::awaitable;

// Returns a bare error and not a finished result, so the same helper can be co_returned where a
// Task is expected and also from setMarginType, which gives a plain Status.
base::Error lacking(const char* what) { return base::Error(std::string("Active exchange does not support ") + what); }

// The failure's kind and text, as the notes and the protocol show it.
std::string reasonOf(const base::Error& e) { return e.kind_name() + ": " + e.message(); }

// Balance failures worth one more try: time-outs, network trouble, rate limits.
bool retryableBalanceFailure(const base::Error& e) {
  // Kind and message are searched together, in lower case because the words below are:
  // "RequestTimeout: request timed out" becomes "requesttimeout: request timed out" and matches on
  // "timed out".
  auto text = base::ascii_lower(reasonOf(e));
  // A plain substring match, so a word counts wherever it stands in the text. A failure that
  // contains none of them is treated as final.
  for (const char* word : {"timed out", "timeout", "network", "temporarily unavailable", "econnreset", "429"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

// Two notes give "a | b" and no notes give an empty string, because the separator is added only
// when out already holds text.
std::string joined(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += " | ";
    out += n;
  }
  return out;
}

ExchangeClientPtr makeBinanceClient(const BinanceConfig& config, const Clock& clock) {
  return std::make_shared<BinanceClient>(BinanceClientOptions{config, clock});
}
// Translates the Solana settings into the Jupiter client's own options. It only builds the client;
// connecting is left to the manager's later calls.
ExchangeClientPtr makeJupiterClient(const SolanaConfig& solana, const Clock& clock,
                                    std::shared_ptr<DexScreenerClient> screener) {
  solana::JupiterClientOptions o;
  o.endpoints = solana::jupiterEndpoints(solana);
  // Ticker volumes come from the token screener the trending service uses.
  o.tokenPairs = [screener](std::string chainId, std::string tokenAddress) {
    // The callback owns a shared pointer to the screener, so the screener lives as long as the
    // callback does, even if the trending service is gone by then.
    return screener->fetchTokenPairs(std::move(chainId), std::move(tokenAddress));
  };
  o.rpcUrl = solana.rpcUrl;
  o.privateKey = solana.privateKey;
  o.clock = clock;
  return std::make_shared<solana::JupiterClient>(std::move(o));
}

}  // namespace

// The initialiser list fills options_ and trending_ before the body runs, with a fresh service in
// place of a null one, because the Jupiter client takes its screener from trending_.
ExchangeManager::ExchangeManager(const BinanceConfig& binance, const SolanaConfig& solana,
                                 std::shared_ptr<TrendingService> trending, ManagerOptions options)
    : active_("binance"),
      trending_(trending ? std::move(trending) : std::make_shared<TrendingService>()),
      options_(std::move(options)) {
  // The options parameter has been moved from by now, so the clock must be read from the member.
  clients_.push_back(makeBinanceClient(binance, options_.clock));
  // Either key is enough. Trimming makes a key of spaces or tabs count as unset, but the
  // configuration is passed on untrimmed.
  if (!base::utf8::trim(solana.jupiterApiKey).empty() || !base::utf8::trim(solana.privateKey).empty()) {
    clients_.push_back(makeJupiterClient(solana, options_.clock, trending_->screener()));
  } else {
    logInfo("[ExchangeManager] Jupiter disabled: no JUPITER_API_KEY or SOLANA_PRIVATE_KEY configured");
  }
}

ExchangeManager::ExchangeManager(std::vector<ExchangeClientPtr> clients, std::shared_ptr<TrendingService> trending,
                                 ManagerOptions options)
    : clients_(std::move(clients)),
      trending_(trending ? std::move(trending) : std::make_shared<TrendingService>()),
      options_(std::move(options)) {
  // Reads the member, as the parameter has been moved from. With an empty list active_ stays
  // empty, find gives null, and getTicker, for one, answers "No active exchange".
  if (!clients_.empty()) active_ = clients_.front()->name();
}

std::optional<std::string> ExchangeManager::env(const char* name) const {
  // A lookup given in the options replaces the process environment completely: when it answers
  // none, getenv isn't asked.
  if (options_.env) return options_.env(name);
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // Copied at once, because a later setenv or putenv may change the text getenv points to.
  return std::string(v);
}

std::vector<std::string> ExchangeManager::listExchanges() const {
  std::vector<std::string> out;
  for (const auto& c : clients_) out.push_back(c->name());
  return out;
}

// Scans in list order with an exact, case-sensitive comparison. If two clients shared a name the
// first would win; null means the name isn't registered.
ExchangeClientPtr ExchangeManager::find(const std::string& name) const {
  for (const auto& c : clients_)
    if (c->name() == name) return c;
  return nullptr;
}

ExchangeClientPtr ExchangeManager::getActiveExchange() const { return find(active_); }

ExchangeClientPtr ExchangeManager::activeOffering(Operation op) const {
  auto c = getActiveExchange();
  // A missing active client and one that lacks the operation both come back as null, so callers
  // report the two cases alike.
  return c && c->offers(op) ? c : nullptr;
}

// The name is taken by value so that the coroutine owns it: the body runs only once awaited, when
// a caller's temporary could be gone.
awaitable<base::Status> ExchangeManager::setActiveExchange(std::string name) {
  auto c = find(name);
  if (!c) co_return base::fail(fmt::format("Exchange {} not supported", name), base::Errc::InvalidParams);
  if (!c->isConnected()) {
    auto st = co_await c->connect();
    if (!st.ok()) co_return st;
  }
  // Assigned last, after any needed connect has succeeded. Calls made while the connect is
  // suspended still go to the previous client.
  active_ = c->name();
  co_return base::Status();
}

awaitable<HealthReport> ExchangeManager::getHealth() {
  HealthReport out;
  for (auto c : clients_) {
    bool ok = c->isConnected();
    if (!ok) {
      // A client that is down is tried again at each health check. Its failure becomes a false
      // entry and a log line, and the loop goes on to the next client.
      auto st = co_await c->connect();
      ok = st.ok();
      if (!ok)
        logWarn(fmt::format("[ExchangeManager] health check failed for {}: {}", c->name(), reasonOf(st.error())));
    }
    out.emplace_back(c->name(), ok);
  }
  co_return out;
}

// A client that is already connected is left alone and adds no log line. warmupAll drops the
// returned status, so the log is where a failed warmup shows.
awaitable<base::Status> ExchangeManager::warmupOne(ExchangeClientPtr client) {
  if (client->isConnected()) co_return base::Status();
  auto st = co_await client->connect();
  if (st.ok()) {
    logInfo(fmt::format("[ExchangeManager] warmup ok: {}", client->name()));
  } else {
    logWarn(fmt::format("[ExchangeManager] warmup failed: {} {}", client->name(), reasonOf(st.error())));
  }
  co_return st;
}

// Not a coroutine: the first line is logged when called, so it lands before the banner.
awaitable<void> ExchangeManager::warmupAll() {
  logInfo("[ExchangeManager] warmup started");
  struct Run {
    // Holds the manager by raw pointer and keeps nothing alive, so the manager must outlive the
    // awaitable that warmupAll returns.
    static awaitable<void> all(ExchangeManager* self) {
      std::vector<awaitable<base::Status>> tasks;
      for (auto& c : self->clients_) tasks.push_back(self->warmupOne(c));
      // The collected statuses are ignored here, as warmupOne has already logged each failure.
      co_await base::when_all(std::move(tasks));
    }
  };
  // A Boost.Asio awaitable starts only when awaited, so the connects wait for the caller to await
  // this. With a co_await in warmupAll itself, the log line above would wait as well.
  return Run::all(this);
}

awaitable<void> ExchangeManager::closeAll() {
  // The loop variable is a copied shared pointer, which keeps the client alive while its
  // disconnect is suspended.
  for (auto c : clients_)
    if (c->isConnected()) co_await c->disconnect();
}

awaitable<base::Result<std::vector<ExchangeBalance>>> ExchangeManager::balancesOf(ExchangeClientPtr client) {
  if (!client->isConnected()) {
    auto st = co_await client->connect();
    // A failed connect ends the call here, before the loop, and so gets no second try even if its
    // text reads like a time-out.
    if (!st.ok()) co_return base::fail(std::move(st).error());
  }
  // With kBalanceAttempts at 2, a time-out on attempt 1 waits 400 * 1 = 400 ms, and attempt 2
  // returns its result whatever it is. A third attempt, if the constant allowed one, would wait
  // 800 ms first.
  for (int attempt = 1;; ++attempt) {
    auto r = co_await client->fetchBalance();
    // Leaves on success, on the last attempt or on a failure not worth repeating. The order
    // matters: the error is read only once r.ok() is known to be false.
    if (r.ok() || attempt >= kBalanceAttempts || !retryableBalanceFailure(r.error())) co_return r;
    auto delay = std::chrono::milliseconds(400 * attempt);
    logWarn(fmt::format("[ExchangeManager] fetchBalance retry {}/{} for {} in {}ms: {}", attempt, kBalanceAttempts,
                        client->name(), delay.count(), reasonOf(r.error())));
    // Waits on the clock from the options, so a fake clock can record the delay; being awaited, it
    // suspends this coroutine and doesn't block the event-loop thread.
    co_await options_.clock.sleep(delay);
  }
}

awaitable<base::Result<BalancesByExchange>> ExchangeManager::getAllBalances() {
  std::vector<awaitable<base::Result<std::vector<ExchangeBalance>>>> tasks;
  for (auto& c : clients_) tasks.push_back(balancesOf(c));
  auto results = co_await base::when_all(std::move(tasks));

  BalancesByExchange ok;
  std::vector<std::string> notes;
  // results[i] belongs to clients_[i], since the tasks were pushed in list order. Successes keep
  // that order, with the failed clients left out.
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& name = clients_[i]->name();
    if (results[i].ok()) {
      ok.emplace_back(name, std::move(results[i]).value());
    } else {
      auto reason = reasonOf(results[i].error());
      logWarn(fmt::format("Failed to fetch balances from {}: {}", name, reason));
      notes.push_back(name + ": " + reason);
    }
  }
  // No notes means that nothing failed. An empty client list also ends here, as an empty success.
  if (notes.empty()) co_return ok;
  // Must come before the switch is read, so that allowing partial results can't turn a total
  // failure into an empty success.
  if (ok.empty()) co_return base::fail("balances failed for all exchanges: " + joined(notes), base::Errc::Unavailable);
  // Comparing optionals makes an unset variable simply unequal, and a value such as "true" or "1 "
  // doesn't match either.
  if (env("TAVIK_ALLOW_PARTIAL_BALANCES") == std::optional<std::string>("1")) {
    logWarn("[ExchangeManager] partial balance fetch failure: " + joined(notes));
    co_return ok;
  }
  // Balances that did arrive are dropped, so a caller never takes a partial list for the full one
  // unless the switch allows it.
  co_return base::fail("balances failed for: " + joined(notes), base::Errc::Unavailable);
}

// ---- forwarders ----

Task<Ticker> ExchangeManager::getTicker(std::string symbol) {
  auto c = getActiveExchange();
  // There is no offers() check for this basic operation; a missing client is the one failure
  // raised here, and any other comes from the client.
  if (!c) co_return base::fail("No active exchange");
  co_return co_await c->fetchTicker(std::move(symbol));
}

Task<std::vector<Candle>> ExchangeManager::getChart(std::string symbol, std::string timeframe, int limit,
                                                    std::optional<std::string> contractType) {
  auto c = getActiveExchange();
  if (!c) co_return base::fail("No active exchange");
  co_return co_await c->fetchChart(std::move(symbol), std::move(timeframe), limit, std::move(contractType));
}

Task<std::vector<ExchangeBalance>> ExchangeManager::getBalances() {
  auto c = getActiveExchange();
  if (!c) co_return base::fail("No active exchange");
  co_return co_await c->fetchBalance();
}

Task<std::vector<MarketTicker>> ExchangeManager::getMarketTickers() {
  auto c = activeOffering(Operation::FetchMarketTickers);
  if (!c) co_return lacking("market tickers");
  co_return co_await c->fetchMarketTickers();
}

Task<std::vector<ExchangePosition>> ExchangeManager::getPositions() {
  auto c = activeOffering(Operation::FetchPositions);
  // An empty success, so callers can treat an exchange without positions like one with nothing
  // open. They can't tell the two apart from this answer.
  if (!c) co_return std::vector<ExchangePosition>{};
  co_return co_await c->fetchPositions();
}

Task<PerpsBalances> ExchangeManager::getPerpsBalances() {
  auto c = activeOffering(Operation::FetchPerpsBalances);
  // The same empty totals are returned when there is no active client at all.
  if (!c) co_return PerpsBalances{};
  co_return co_await c->fetchPerpsBalances();
}

Task<ExchangeOrder> ExchangeManager::createPerpOrder(std::string symbol, std::string type, std::string side,
                                                     double amount, std::string contractType,
                                                     PerpOrderOptions options) {
  // The type, side, amount and contract type aren't checked here; the client's verdict on them
  // comes back as its result.
  auto c = activeOffering(Operation::CreatePerpOrder);
  if (!c) co_return lacking("perpetual trading");
  co_return co_await c->createPerpOrder(std::move(symbol), std::move(type), std::move(side), amount,
                                        std::move(contractType), std::move(options));
}

Task<bool> ExchangeManager::cancelPerpOrder(std::string orderId, std::string symbol, std::string contractType) {
  auto c = activeOffering(Operation::CancelPerpOrder);
  // The text is the same as in createPerpOrder, so the message alone doesn't say which of the two
  // operations was refused.
  if (!c) co_return lacking("perpetual trading");
  co_return co_await c->cancelPerpOrder(std::move(orderId), std::move(symbol), std::move(contractType));
}

Task<LeverageInfo> ExchangeManager::setLeverage(std::string symbol, int leverage, std::string contractType) {
  auto c = activeOffering(Operation::SetLeverage);
  if (!c) co_return lacking("leverage settings");
  co_return co_await c->setLeverage(std::move(symbol), leverage, std::move(contractType));
}

Task<LeverageInfo> ExchangeManager::getLeverage(std::string symbol, std::string contractType) {
  auto c = activeOffering(Operation::GetLeverage);
  if (!c) co_return lacking("leverage info");
  co_return co_await c->getLeverage(std::move(symbol), std::move(contractType));
}

awaitable<base::Status> ExchangeManager::setMarginType(std::string symbol, std::string marginType,
                                                       std::string contractType) {
  auto c = activeOffering(Operation::SetMarginType);
  if (!c) co_return lacking("margin type settings");
  co_return co_await c->setMarginType(std::move(symbol), std::move(marginType), std::move(contractType));
}

Task<ExchangeOrder> ExchangeManager::closePosition(std::string symbol, std::string contractType,
                                                   std::optional<std::string> positionSide) {
  auto c = activeOffering(Operation::ClosePosition);
  if (!c) co_return lacking("position closing");
  // A missing positionSide is handed over as none, which leaves its meaning to the client.
  co_return co_await c->closePosition(std::move(symbol), std::move(contractType), std::move(positionSide));
}

Task<FundingInfo> ExchangeManager::getFundingRate(std::string symbol, std::string contractType) {
  auto c = activeOffering(Operation::FetchFundingRate);
  if (!c) co_return lacking("funding rate");
  co_return co_await c->fetchFundingRate(std::move(symbol), std::move(contractType));
}

Task<Ticker> ExchangeManager::getPerpTicker(std::string symbol, std::string contractType) {
  auto c = activeOffering(Operation::FetchPerpTicker);
  if (!c) co_return lacking("perpetual ticker");
  co_return co_await c->fetchPerpTicker(std::move(symbol), std::move(contractType));
}

Task<std::vector<std::string>> ExchangeManager::listPerpMarkets(std::string contractType) {
  auto c = activeOffering(Operation::ListPerpMarkets);
  if (!c) co_return lacking("perpetual markets");
  co_return co_await c->listPerpMarkets(std::move(contractType));
}

Task<std::string> ExchangeManager::getPositionMode(std::string symbol, std::string contractType) {
  auto c = activeOffering(Operation::FetchPositionMode);
  if (!c) co_return lacking("position mode");
  co_return co_await c->fetchPositionMode(std::move(symbol), std::move(contractType));
}

Task<std::string> ExchangeManager::setPositionMode(std::string symbol, std::string mode, std::string contractType) {
  auto c = activeOffering(Operation::SetPositionMode);
  if (!c) co_return lacking("set position mode");
  co_return co_await c->setPositionMode(std::move(symbol), std::move(mode), std::move(contractType));
}

Task<ProtectiveOrder> ExchangeManager::setStopLoss(std::string symbol, double triggerPrice, std::string contractType,
                                                   ProtectiveOrderOptions options) {
  auto c = activeOffering(Operation::SetStopLoss);
  if (!c) co_return lacking("stop-loss orders");
  // triggerPrice goes through unchecked, so a zero, negative or NaN price reaches the client as it
  // is; the same holds for setTakeProfit.
  co_return co_await c->setStopLoss(std::move(symbol), triggerPrice, std::move(contractType), std::move(options));
}

Task<ProtectiveOrder> ExchangeManager::setTakeProfit(std::string symbol, double triggerPrice, std::string contractType,
                                                     ProtectiveOrderOptions options) {
  auto c = activeOffering(Operation::SetTakeProfit);
  if (!c) co_return lacking("take-profit orders");
  co_return co_await c->setTakeProfit(std::move(symbol), triggerPrice, std::move(contractType), std::move(options));
}

Task<std::vector<std::string>> ExchangeManager::listSpotMarkets(std::optional<std::string> filter) {
  auto c = activeOffering(Operation::ListSpotMarkets);
  if (!c) co_return lacking("spot market listing");
  co_return co_await c->listSpotMarkets(std::move(filter));
}

Task<std::vector<ExchangeOrder>> ExchangeManager::getOpenOrders(std::optional<std::string> symbol) {
  auto c = activeOffering(Operation::FetchOpenOrders);
  if (!c) co_return lacking("open orders");
  co_return co_await c->fetchOpenOrders(std::move(symbol));
}

Task<std::vector<ExchangeOrder>> ExchangeManager::getOrderHistory(std::string symbol, std::optional<int> limit) {
  auto c = activeOffering(Operation::FetchOrderHistory);
  if (!c) co_return lacking("order history");
  // A missing limit is passed on as none and no default is put in its place, unlike getChart,
  // which has one in its declaration.
  co_return co_await c->fetchOrderHistory(std::move(symbol), limit);
}

Task<std::vector<ExchangeOrder>> ExchangeManager::getPerpOpenOrders(std::string contractType,
                                                                    std::optional<std::string> symbol) {
  auto c = activeOffering(Operation::FetchPerpOpenOrders);
  if (!c) co_return lacking("perp open orders");
  co_return co_await c->fetchPerpOpenOrders(std::move(contractType), std::move(symbol));
}

// contractType comes before symbol here, the reverse of cancelAllPerpOrders. Both are strings, so
// swapped arguments would still compile.
Task<std::vector<ExchangeOrder>> ExchangeManager::getPerpOrderHistory(std::string contractType, std::string symbol,
                                                                      std::optional<int> limit) {
  auto c = activeOffering(Operation::FetchPerpOrderHistory);
  if (!c) co_return lacking("perp order history");
  co_return co_await c->fetchPerpOrderHistory(std::move(contractType), std::move(symbol), limit);
}

Task<int> ExchangeManager::cancelAllOrders(std::string symbol) {
  auto c = activeOffering(Operation::CancelAllOrders);
  if (!c) co_return lacking("bulk order cancellation");
  co_return co_await c->cancelAllOrders(std::move(symbol));
}

Task<int> ExchangeManager::cancelAllPerpOrders(std::string symbol, std::string contractType) {
  auto c = activeOffering(Operation::CancelAllPerpOrders);
  if (!c) co_return lacking("perp bulk order cancellation");
  co_return co_await c->cancelAllPerpOrders(std::move(symbol), std::move(contractType));
}

// ---- trending ----

Task<std::vector<TrendingToken>> ExchangeManager::getTopGainers(int limit) {
  // Goes through getMarketTickers, so an exchange without tickers answers with the message about
  // market tickers, not one about gainers.
  auto tickers = co_await getMarketTickers();
  // The error has to be wrapped anew because the two results hold different types, market tickers
  // in one and ranked tokens in the other.
  if (!tickers.ok()) co_return base::fail(std::move(tickers).error());
  co_return trending_->getTopGainers(*tickers, limit);
}

Task<std::vector<TrendingToken>> ExchangeManager::getTopLosers(int limit) {
  auto tickers = co_await getMarketTickers();
  if (!tickers.ok()) co_return base::fail(std::move(tickers).error());
  co_return trending_->getTopLosers(*tickers, limit);
}

Task<std::vector<TrendingToken>> ExchangeManager::getHighestVolume(int limit) {
  auto tickers = co_await getMarketTickers();
  if (!tickers.ok()) co_return base::fail(std::move(tickers).error());
  // The limit isn't sent to the client: the ticker list is fetched anew for each call, and only
  // the ranking is given the limit.
  co_return trending_->getHighestVolume(*tickers, limit);
}

Task<std::vector<DexPair>> ExchangeManager::getDexTrendingPairs(int limit) {
  co_return co_await trending_->getDexTrendingPairs(limit);
}

}  // namespace exchange
