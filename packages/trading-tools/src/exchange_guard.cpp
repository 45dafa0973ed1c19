/*
 * Lets a tool go on only while the wanted exchange is the active one, comparing names without
 * regard to case and otherwise returning an error that says which exchange to switch to.
 */
#include "trading_tools/exchange_guard.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "exchange/manager.hpp"

namespace trading_tools {
namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// wanted must be lower case, as only the active name is lowered; the message shows the active name
// with its case unchanged.
base::Status ensureActive(const exchange::ExchangeManager& manager, const char* wanted) {
  const std::string& active = manager.getActiveExchangeName();
  if (lower(active) == wanted) return {};
  return base::fail(fmt::format("Error: Active exchange is '{}'. Switch to {} first.", active, wanted),
                    base::Errc::InvalidParams);
}

}  // namespace

base::Status ensureBinance(const exchange::ExchangeManager& manager) { return ensureActive(manager, "binance"); }
base::Status ensureJupiter(const exchange::ExchangeManager& manager) { return ensureActive(manager, "jupiter"); }

}  // namespace trading_tools
