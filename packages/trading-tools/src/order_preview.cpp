#include "trading_tools/order_preview.hpp"

#include <fmt/format.h>

#include "exchange/decimal.hpp"
#include "exchange/errors.hpp"
#include "exchange/manager.hpp"

namespace trading_tools {

boost::asio::awaitable<deep_agent::OrderFacts> describeAtMarket(ExchangeManagerPtr em, std::string symbol,
                                                                std::optional<std::string> contractType, double amount,
                                                                std::optional<double> price) {
  deep_agent::OrderFacts facts;
  auto client = em->getActiveExchange();
  // Without an active exchange the order fails on its own, with the manager's message.
  if (!client) co_return facts;
  auto sent = co_await client->previewOrder(symbol, contractType, amount, price);
  if (!sent.ok()) {
    const base::Error& e = sent.error();
    if (exchange::hasKind(e, exchange::ErrorKind::InvalidOrder) || exchange::hasKind(e, exchange::ErrorKind::BadSymbol)) {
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
  if (sent->amount != amount)
    facts.risks.push_back(fmt::format("Amount rounded to the market's step: {} (asked {})",
                                      exchange::plainDecimal(sent->amount), exchange::plainDecimal(amount)));
  if (price && sent->price) {
    facts.price = *sent->price;
    if (*sent->price != *price)
      facts.risks.push_back(fmt::format("Price rounded to the market's tick: {} (asked {})",
                                        exchange::plainDecimal(*sent->price), exchange::plainDecimal(*price)));
  }
  co_return facts;
}

void mergeFacts(deep_agent::OrderFacts& facts, deep_agent::OrderFacts extra) {
  if (extra.amount) facts.amount = extra.amount;
  if (extra.price) facts.price = extra.price;
  for (auto& r : extra.risks) facts.risks.push_back(std::move(r));
  if (extra.refusal) facts.refusal = std::move(extra.refusal);
}

}  // namespace trading_tools
