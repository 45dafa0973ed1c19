/*
 * Works out what an order will look like once the exchange client has fitted it to the market.
 * Trigger prices are first picked from the tool's arguments, then sent with amount and price
 * through the active client's previewOrder, and its answer becomes facts, risk lines or a refusal.
 * mergeFacts lays that result over facts gathered elsewhere.
 */
#include "trading_tools/order_preview.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "exchange/decimal.hpp"
#include "exchange/errors.hpp"
#include "exchange/manager.hpp"

namespace trading_tools {

std::map<std::string, double> triggerPricesOf(const nlohmann::json& args) {
  std::map<std::string, double> out;
  if (!args.is_object()) return out;
  auto take = [&out](const nlohmann::json& in, const char* key, const std::string& name) {
    // A missing or non-numeric value is skipped rather than reported, so get below cannot throw on
    // a type mismatch.
    if (!in.contains(key) || !in[key].is_number()) return;
    double v = in[key].get<double>();
    // Anything else is no price (0 asks for no stop-loss) or the tool's own error to report.
    if (std::isfinite(v) && v > 0) out[name] = v;
  };
  take(args, "trigger_price", "trigger_price");
  for (const char* plain : {"stop_loss", "take_profit"}) {
    // As the order placer does: an advanced configuration wins over the plain trigger price.
    std::string config = std::string(plain) + "_config";
    // Only an object counts as a configuration; a null one falls back to the plain price.
    if (!args.contains(config) || !args[config].is_object()) {
      take(args, plain, plain);
      continue;
    }
    for (const char* key : {"trigger_price", "limit_price"}) take(args[config], key, config + "." + key);
  }
  return out;
}

boost::asio::awaitable<deep_agent::OrderFacts> describeAtMarket(ExchangeManagerPtr em, std::string symbol,
                                                                std::optional<std::string> contractType, double amount,
                                                                std::optional<double> price,
                                                                std::map<std::string, double> triggerPrices) {
  deep_agent::OrderFacts facts;
  auto client = em->getActiveExchange();
  // Without an active exchange the order fails on its own, with the manager's message.
  if (!client) co_return facts;
  // The client takes bare numbers, so the keys are dropped here and matched up again by position
  // below.
  std::vector<double> asked;
  for (const auto& [key, value] : triggerPrices) asked.push_back(value);
  auto sent = co_await client->previewOrder(symbol, contractType, amount, price, asked);
  if (!sent.ok()) {
    const base::Error& e = sent.error();
    // These two kinds mean the order itself is wrong, so it is refused. Other errors only say that
    // rounding is unknown, which is a risk and no reason to stop.
    if (exchange::hasKind(e, exchange::ErrorKind::InvalidOrder) ||
        exchange::hasKind(e, exchange::ErrorKind::BadSymbol)) {
      facts.refusal = e.message();
    } else {
      facts.risks.push_back(fmt::format(
          "Could not read the market's step and tick sizes ({}): the amount and price may be rounded when the order "
          "is sent",
          e.message()));
    }
    co_return facts;
  }
  facts.amount = sent->amount;
  // Exact comparison is intended: a value already on the step must produce no line.
  if (sent->amount != amount)
    facts.risks.push_back(fmt::format("Amount rounded to the market's step: {} (asked {})",
                                      exchange::plainDecimal(sent->amount), exchange::plainDecimal(amount)));
  if (price && sent->price) {
    facts.price = *sent->price;
    if (*sent->price != *price)
      facts.risks.push_back(fmt::format("Price rounded to the market's tick: {} (asked {})",
                                        exchange::plainDecimal(*sent->price), exchange::plainDecimal(*price)));
  }
  // The request's own lines name these prices: they show the sent value beside the asked one.
  if (sent->triggerPrices.size() == triggerPrices.size()) {
    size_t i = 0;
    // The map is unchanged and iterates in key order, so position i here is position i in asked.
    for (const auto& [key, value] : triggerPrices) facts.triggerPrices[key] = sent->triggerPrices[i++];
  }
  co_return facts;
}

// Values missing from extra leave those in facts alone; risks are appended, not replaced.
void mergeFacts(deep_agent::OrderFacts& facts, deep_agent::OrderFacts extra) {
  if (extra.amount) facts.amount = extra.amount;
  if (extra.price) facts.price = extra.price;
  for (auto& [key, value] : extra.triggerPrices) facts.triggerPrices[key] = value;
  for (auto& r : extra.risks) facts.risks.push_back(std::move(r));
  if (extra.refusal) facts.refusal = std::move(extra.refusal);
}

}  // namespace trading_tools
