/*
 * Finds the open position a perpetual order acts on and derives from it the facts shown for
 * approval. describePositionOrder reads the positions through the manager, lets findPosition pick
 * one and closingSide turn its side round, then settles the amount by the kind of order. A failed
 * read or no match ends early with side "unknown" and a risk text. For Reduce and Protect the
 * amount then goes to describeAtMarket, whose facts are merged into those gathered so far.
 */
#include "trading_tools/perpetual_positions.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "exchange/manager.hpp"
#include "trading_tools/order_preview.hpp"
#include "trading_tools/tool_params.hpp"

namespace trading_tools {

namespace {
std::string upper(std::string s) {
  // std::toupper is undefined for negative values, so each character is taken as unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
}  // namespace

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged.
const exchange::ExchangePosition* findPosition(const std::vector<exchange::ExchangePosition>& positions,
                                               const std::string& symbol, const std::string& contractType,
                                               const std::optional<std::string>& positionSide) {
  bool bySide = positionSide && (*positionSide == "long" || *positionSide == "short");
  for (const auto& p : positions) {
    // The negated test also skips a size that is NaN, which a test for size <= 0 would let
    // through.
    if (p.symbol != symbol || p.contractType != contractType || !(p.size > 0)) continue;
    if (bySide && p.side != *positionSide) continue;
    return &p;
  }
  return nullptr;
}

std::string noPositionMessage(const std::string& symbol, const std::string& contractType) {
  return fmt::format("No open position found for {} ({})", symbol, upper(contractType));
}

std::string closingSide(const exchange::ExchangePosition& p) { return p.side == "short" ? "buy" : "sell"; }

boost::asio::awaitable<deep_agent::OrderFacts> describePositionOrder(ExchangeManagerPtr em, PositionOrder kind,
                                                                     nlohmann::json args) {
  deep_agent::OrderFacts facts;
  std::string symbol = requiredText(args, "symbol"), contractType = requiredText(args, "contract_type");
  auto positions = co_await em->getPositions();
  if (!positions.ok()) {
    facts.side = "unknown";
    facts.risks.push_back(
        fmt::format("Could not read the open position ({}): the exchange decides the side and size when the order runs",
                    positions.error().message()));
    co_return facts;
  }
  const auto* p = findPosition(*positions, symbol, contractType, textArg(args, "position_side"));
  if (!p) {
    facts.side = "unknown";
    facts.risks.push_back(noPositionMessage(symbol, contractType) + ": the order will be refused");
    co_return facts;
  }
  facts.side = closingSide(*p);
  switch (kind) {
    // The venue's own size of the position, already at its step.
    case PositionOrder::Close:
      facts.amount = p->size;
      co_return facts;
    case PositionOrder::Reduce:
      facts.amount = numberArg(args, "amount");
      break;
    case PositionOrder::Protect:
      // Without an amount the order covers the whole position: size 3 and no amount give 3.
      facts.amount = numberArg(args, "amount").value_or(p->size);
      break;
  }
  if (!facts.amount) co_return facts;
  mergeFacts(facts, co_await describeAtMarket(em, symbol, contractType, *facts.amount, numberArg(args, "limit_price"),
                                              triggerPricesOf(args)));
  co_return facts;
}

}  // namespace trading_tools
