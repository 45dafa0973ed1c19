#pragma once
// PriceService: USD prices of asset codes for the portfolio. "USDT" and "USDC" (any case) are 1;
// a code of exactly six ASCII letters or digits is a Solana token name and is priced only by the
// aggregator through the cached token list; every other code by the exchange's live ticker against
// USDT, with the aggregator as fallback for the known Solana tokens.
//
// It has its own keyless spot REST client on the exchange's live network (also when the trading
// client uses the test network: test-network prices mean nothing), rate-limited, 10 s per request.
// Prices above 0 are cached by the code as asked for `cacheTtlMs`; an asset without a price is 0
// and asked again next time. The lookups of one call run at once, so a portfolio of many assets
// costs about one round trip. Never fails. All calls on the core service's event loop.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "exchange/clock.hpp"
#include "exchange/config.hpp"

namespace exchange {

namespace solana {
struct TokenCaches;
}

struct PriceServiceOptions {
  BinanceConfig binance;  // only the spot host is used, never the keys or the test-network flag
  SolanaConfig solana;    // the aggregator's host and key
  int64_t cacheTtlMs = 5000;
  Clock clock = systemClock();
  std::chrono::milliseconds exchangeTimeout{10000};
  solana::TokenCaches* caches = nullptr;  // null: the process's shared token caches
};

class PriceService {
 public:
  explicit PriceService(PriceServiceOptions options);
  ~PriceService();
  PriceService(const PriceService&) = delete;
  PriceService& operator=(const PriceService&) = delete;

  int64_t cacheTtlMs() const;

  // Each code (as given) to its USD price, 0 when none is found.
  boost::asio::awaitable<std::map<std::string, double>> getPrices(std::vector<std::string> symbols);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace exchange
