/*
 * Supplies the base behaviour of a venue client, so that a subclass overrides just the optional
 * operations it has. Those left alone complete with the NotSupported error that notOffered builds
 * from the client's name and operationName. The two previews are the exception: they succeed and
 * echo their input. Nothing here keeps state or contacts a venue.
 */
#include "exchange/exchange_client.hpp"

#include <fmt/format.h>

#include "exchange/errors.hpp"

namespace exchange {

// The text ends up in the NotSupported message. With no default case a compiler can warn about an
// operation left out; "operation" is returned only for a value outside the enumerators.
const char* operationName(Operation op) {
  switch (op) {
    case Operation::FetchMarketTickers:
      return "fetchMarketTickers";
    case Operation::FetchPositions:
      return "fetchPositions";
    case Operation::FetchPerpsBalances:
      return "fetchPerpsBalances";
    case Operation::CreatePerpOrder:
      return "createPerpOrder";
    case Operation::CancelPerpOrder:
      return "cancelPerpOrder";
    case Operation::SetLeverage:
      return "setLeverage";
    case Operation::GetLeverage:
      return "getLeverage";
    case Operation::SetMarginType:
      return "setMarginType";
    case Operation::ClosePosition:
      return "closePosition";
    case Operation::FetchFundingRate:
      return "fetchFundingRate";
    case Operation::FetchPerpTicker:
      return "fetchPerpTicker";
    case Operation::ListPerpMarkets:
      return "listPerpMarkets";
    case Operation::FetchPositionMode:
      return "fetchPositionMode";
    case Operation::SetPositionMode:
      return "setPositionMode";
    case Operation::SetStopLoss:
      return "setStopLoss";
    case Operation::SetTakeProfit:
      return "setTakeProfit";
    case Operation::ListSpotMarkets:
      return "listSpotMarkets";
    case Operation::FetchOpenOrders:
      return "fetchOpenOrders";
    case Operation::FetchOrderHistory:
      return "fetchOrderHistory";
    case Operation::FetchPerpOpenOrders:
      return "fetchPerpOpenOrders";
    case Operation::FetchPerpOrderHistory:
      return "fetchPerpOrderHistory";
    case Operation::CancelAllOrders:
      return "cancelAllOrders";
    case Operation::CancelAllPerpOrders:
      return "cancelAllPerpOrders";
    case Operation::GetSwapQuoteByMint:
      return "getSwapQuoteByMint";
    case Operation::CreateSwapByMint:
      return "createSwapByMint";
  }
  return "operation";
}

// Not derived from the overrides: a client that implements an optional operation must also report
// it here, or callers that ask first will never use it.
bool ExchangeClient::offers(Operation) const { return false; }

// Symbol and contract type are ignored and nothing is rounded: 0.0015 comes back as 0.0015. A
// client that rounds to a market's step has to override this, or its preview will differ from the
// order it sends.
Task<OrderPreview> ExchangeClient::previewOrder(std::string, std::optional<std::string>, double amount,
                                                std::optional<double> price, std::vector<double> triggerPrices) {
  co_return OrderPreview{amount, price, std::move(triggerPrices)};
}

// A client that converts to atomic units and so may cut the amount needs its own version.
Task<double> ExchangeClient::previewSwapAmount(SwapRequest request) { co_return request.amount; }

// name() is virtual, so the text carries the concrete client's name: one called "demo" gives "demo
// does not support setLeverage".
base::Error ExchangeClient::notOffered(Operation op) const {
  return makeError(ErrorKind::NotSupported, fmt::format("{} does not support {}", name(), operationName(op)));
}

// Being a coroutine, this produces its error when awaited, not when called. The error converts to
// the failed state of the Result, so no placeholder value is needed; the defaults below work the
// same way.
Task<std::vector<MarketTicker>> ExchangeClient::fetchMarketTickers() {
  co_return notOffered(Operation::FetchMarketTickers);
}
Task<std::vector<ExchangePosition>> ExchangeClient::fetchPositions() {
  co_return notOffered(Operation::FetchPositions);
}
Task<PerpsBalances> ExchangeClient::fetchPerpsBalances() { co_return notOffered(Operation::FetchPerpsBalances); }
// Strings are taken by value so that an override's coroutine frame owns them; references could
// dangle once it suspends.
Task<ExchangeOrder> ExchangeClient::createPerpOrder(std::string, std::string, std::string, double, std::string,
                                                    PerpOrderOptions) {
  co_return notOffered(Operation::CreatePerpOrder);
}
// Fails instead of answering false, which keeps a missing capability apart from an order that was
// not cancelled.
Task<bool> ExchangeClient::cancelPerpOrder(std::string, std::string, std::string) {
  co_return notOffered(Operation::CancelPerpOrder);
}
Task<LeverageInfo> ExchangeClient::setLeverage(std::string, int, std::string) {
  co_return notOffered(Operation::SetLeverage);
}
Task<LeverageInfo> ExchangeClient::getLeverage(std::string, std::string) {
  co_return notOffered(Operation::GetLeverage);
}
// Returns a Status since success carries no value; the same error converts to it.
boost::asio::awaitable<base::Status> ExchangeClient::setMarginType(std::string, std::string, std::string) {
  co_return notOffered(Operation::SetMarginType);
}
// Not composed from fetchPositions and createPerpOrder: a client that has both still fails here
// until it overrides this.
Task<ExchangeOrder> ExchangeClient::closePosition(std::string, std::string, std::optional<std::string>) {
  co_return notOffered(Operation::ClosePosition);
}
Task<FundingInfo> ExchangeClient::fetchFundingRate(std::string, std::string) {
  co_return notOffered(Operation::FetchFundingRate);
}
// Does not fall back to fetchTicker, whose signature has no contract type to select the perpetual
// market.
Task<Ticker> ExchangeClient::fetchPerpTicker(std::string, std::string) {
  co_return notOffered(Operation::FetchPerpTicker);
}
Task<std::vector<std::string>> ExchangeClient::listPerpMarkets(std::string) {
  co_return notOffered(Operation::ListPerpMarkets);
}
Task<std::string> ExchangeClient::fetchPositionMode(std::string, std::string) {
  co_return notOffered(Operation::FetchPositionMode);
}
Task<std::string> ExchangeClient::setPositionMode(std::string, std::string, std::string) {
  co_return notOffered(Operation::SetPositionMode);
}
Task<ProtectiveOrder> ExchangeClient::setStopLoss(std::string, double, std::string, ProtectiveOrderOptions) {
  co_return notOffered(Operation::SetStopLoss);
}
// Each default passes its own enumerator. When copying one for a new operation, change it too, or
// the message will name the wrong operation.
Task<ProtectiveOrder> ExchangeClient::setTakeProfit(std::string, double, std::string, ProtectiveOrderOptions) {
  co_return notOffered(Operation::SetTakeProfit);
}
Task<std::vector<std::string>> ExchangeClient::listSpotMarkets(std::optional<std::string>) {
  co_return notOffered(Operation::ListSpotMarkets);
}
// An error, not an empty list, so a caller cannot read a missing capability as having no open
// orders.
Task<std::vector<ExchangeOrder>> ExchangeClient::fetchOpenOrders(std::optional<std::string>) {
  co_return notOffered(Operation::FetchOpenOrders);
}
Task<std::vector<ExchangeOrder>> ExchangeClient::fetchOrderHistory(std::string, std::optional<int>) {
  co_return notOffered(Operation::FetchOrderHistory);
}
Task<std::vector<ExchangeOrder>> ExchangeClient::fetchPerpOpenOrders(std::string, std::optional<std::string>) {
  co_return notOffered(Operation::FetchPerpOpenOrders);
}
Task<std::vector<ExchangeOrder>> ExchangeClient::fetchPerpOrderHistory(std::string, std::string, std::optional<int>) {
  co_return notOffered(Operation::FetchPerpOrderHistory);
}
// Likewise not 0, which would mean that there was nothing to cancel.
Task<int> ExchangeClient::cancelAllOrders(std::string) { co_return notOffered(Operation::CancelAllOrders); }
Task<int> ExchangeClient::cancelAllPerpOrders(std::string, std::string) {
  co_return notOffered(Operation::CancelAllPerpOrders);
}
Task<SwapQuote> ExchangeClient::getSwapQuoteByMint(SwapRequest) { co_return notOffered(Operation::GetSwapQuoteByMint); }
// previewSwapAmount succeeds by default even where this fails, so a successful preview does not
// prove that swaps are offered; offers() has to be asked.
Task<ExchangeOrder> ExchangeClient::createSwapByMint(SwapRequest) { co_return notOffered(Operation::CreateSwapByMint); }

}  // namespace exchange
