#pragma once
// The market map of one of the exchange's APIs (spot, USD-M or COIN-M futures), read from its
// exchangeInfo answer: each market under its unified symbol ("BTC/USDT", "BTC/USDT:USDT",
// "BTC/USD:BTC", delivery contracts "BTC/USDT:USDT-250627") with its exchange id, flags, and the
// step and tick sizes quantities and prices must be written at.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace exchange::binance {

enum class Venue { Spot, UsdM, CoinM };

// "spot", "usdm", "coinm".
const char* venueName(Venue venue);

struct Market {
  std::string id;      // "BTCUSDT", "BTCUSD_PERP"
  std::string symbol;  // unified
  std::string base;
  std::string quote;
  std::string settle;  // futures: the margin asset
  std::string pair;    // COIN-M: "BTCUSD", the key its position query takes
  bool active = false;
  bool spot = false;
  bool swap = false;     // perpetual
  bool future = false;   // delivery
  std::string stepSize;  // quantity step ("0.00100000"); empty when the venue gives none
  std::string tickSize;  // price step
  double minQty = 0;
  double contractSize = 1;  // COIN-M: USD per contract
};

class MarketMap {
 public:
  explicit MarketMap(Venue venue = Venue::Spot) : venue_(venue) {}
  void add(Market market);
  // In the order of the exchange's answer.
  const std::vector<Market>& all() const { return markets_; }
  size_t size() const { return markets_.size(); }
  const Market* byId(std::string_view id) const;
  // A unified symbol or an exchange id, exactly or in upper case; on a futures API also the spot
  // form "BTC/USDT" for its perpetual ("BTC/USDT:USDT" on USD-M, "BTC/USD:BTC" on COIN-M).
  const Market* find(std::string_view symbolOrId) const;
  // The unified symbol of an exchange id; the id itself when it is not in the map.
  std::string symbolOf(std::string_view id) const;

 private:
  Venue venue_;
  std::vector<Market> markets_;
  std::unordered_map<std::string, size_t> bySymbol_;
  std::unordered_map<std::string, size_t> byId_;
};

struct ExchangeInfo {
  MarketMap markets;
  std::optional<double> weightPerMinute;  // the REQUEST_WEIGHT limit the venue announces
};

// Fails (InvalidInput) when the answer has no list of symbols.
base::Result<ExchangeInfo> parseExchangeInfo(Venue venue, const nlohmann::json& answer);

}  // namespace exchange::binance
