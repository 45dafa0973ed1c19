#pragma once
// The active-exchange guards of the spot and swap tools: each runs only while its exchange is the
// one every order acts on, so an order meant for the exchange never goes to the aggregator.

#include "base/result.hpp"

namespace exchange {
class ExchangeManager;
}

namespace trading_tools {

// Fails with "Error: Active exchange is '<active>'. Switch to binance first." unless the active
// exchange's name, lower-cased, is "binance".
base::Status ensureBinance(const exchange::ExchangeManager& manager);
// The same for "jupiter".
base::Status ensureJupiter(const exchange::ExchangeManager& manager);

}  // namespace trading_tools
