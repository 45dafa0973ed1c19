#pragma once
// The records that pass through ExchangeClient and ExchangeManager, and the argument records of
// their operations. Symbols are unified ("BTC/USDT", "BTC/USDT:USDT", "BTC/USD:BTC"); sides "buy"
// and "sell"; order types "market" and "limit"; contract types "usdm" and "coinm" (any other text
// means COIN-M); times in milliseconds since the Unix epoch; changes in percent.
//
// Reading operations fill what the venue leaves out with fixed defaults (0 for prices, volumes and
// amounts, the current time for time stamps, 1 for leverage), so a caller never meets a missing
// number in these records, and never a non-finite one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace exchange {

struct Ticker {
  std::string symbol;
  double last = 0;
  double bid = 0;
  double ask = 0;
  double volume = 0;  // 24 hours; base asset for the exchange client
  double change24h = 0;
  int64_t timestamp = 0;
};

struct MarketTicker {
  std::string symbol;
  double last = 0;
  double change24h = 0;
  double volume = 0;       // 24 hours, base asset
  double quoteVolume = 0;  // 24 hours, quote asset
};

struct Candle {
  int64_t timestamp = 0;
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;
};

struct ExchangeBalance {
  std::string currency;
  double free = 0;
  double used = 0;
  double total = 0;
};

struct ProtectiveOrder {
  std::string id;
  std::string type;       // "stop_loss" or "take_profit"
  std::string orderType;  // "limit" or "market"
  double triggerPrice = 0;
  std::optional<double> limitPrice;
  double amount = 0;
  std::string side;                         // "buy" or "sell"
  std::optional<std::string> positionSide;  // "LONG", "SHORT" or a given side in upper case
};

struct ExchangeOrder {
  std::string id;
  std::string symbol;
  std::string type;
  std::string side;
  double price = 0;  // 0 when the order has none
  double amount = 0;
  double filled = 0;
  std::string status;  // as the venue reports it: "open", "closed", "canceled", ...
  int64_t timestamp = 0;
  // Orders of perpetual operations.
  std::optional<bool> reduceOnly;
  std::optional<std::string> contractType;
  std::optional<ProtectiveOrder> stopLossOrder;
  std::optional<ProtectiveOrder> takeProfitOrder;
  // A protective order that could not be placed after the main order was: the main order is live
  // all the same, and these say why it stands without that protection.
  std::optional<std::string> stopLossError;
  std::optional<std::string> takeProfitError;
};

struct ExchangePosition {
  std::string symbol;
  std::string side;  // "long" or "short"
  double size = 0;   // absolute contracts
  double entryPrice = 0;
  double markPrice = 0;
  double pnl = 0;  // unrealized, in the settlement asset
  double pnlPercent = 0;
  double leverage = 1;
  double liquidationPrice = 0;
  std::string contractType;  // "usdm" or "coinm"
  std::optional<double> notional;
};

struct PerpsBalances {
  double usdmTotalUsd = 0;
  std::map<std::string, double> coinmTotals;  // currency to amount
};

struct LeverageInfo {
  std::string symbol;
  double leverage = 1;
  double maxLeverage = 125;
  std::string marginType = "cross";
};

struct FundingInfo {
  std::string symbol;
  double fundingRate = 0;  // a fraction per funding period
  int64_t fundingTime = 0;
  double markPrice = 0;
};

struct SwapQuote {
  std::string inputMint;
  std::string outputMint;
  double inputAmount = 0;  // whole tokens
  double outputAmount = 0;
  int slippageBps = 50;
  std::optional<std::string> requestId;
};

// Argument records.

struct TriggerConfig {
  double triggerPrice = 0;
  std::optional<double> limitPrice;  // present: a limit order; absent: a market order
};

// An order's amount and price as the client sends them: at the market's step and tick sizes.
struct OrderPreview {
  double amount = 0;
  std::optional<double> price;
  std::vector<double> triggerPrices;  // as asked for, in their order
};

struct PerpOrderOptions {
  std::optional<double> price;  // the limit price
  std::optional<bool> reduceOnly;
  std::optional<std::string> positionSide;  // "long", "short" or "both"
  std::optional<double> stopLoss;           // trigger prices
  std::optional<double> takeProfit;
  std::optional<TriggerConfig> stopLossConfig;  // each takes precedence over its plain trigger price
  std::optional<TriggerConfig> takeProfitConfig;
};

struct ProtectiveOrderOptions {
  std::optional<std::string> positionSide;  // "long", "short" or "both"
  std::optional<double> amount;             // default: the whole position
  std::optional<double> limitPrice;
};

struct SwapRequest {
  std::string inputMintOrSymbol;
  std::string outputMintOrSymbol;
  double amount = 0;                  // whole input tokens
  std::optional<double> slippageBps;  // quotes only
};

}  // namespace exchange
