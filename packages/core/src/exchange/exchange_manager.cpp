/*
 * Keeps the exchanges in the order the constructor registers them, and listing, connecting and
 * closing follow that order. Warm-up tries each entry in turn and prints a failure instead of
 * passing it on, so one exchange cannot stop the next. The coroutines work on exchanges_ through
 * this, so the manager must outlive them.
 */
#include "core/exchange/exchange_manager.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace core {

ExchangeManager::ExchangeManager(const Config& config) {
  exchanges_.push_back({"binance", "Binance"});
  // Either credential is enough, and trimming makes one of only blanks count as missing.
  bool jupiter = !base::utf8::trim(config.solana.jupiterApiKey).empty() ||
                 !base::utf8::trim(config.solana.privateKey).empty();
  if (jupiter) {
    exchanges_.push_back({"jupiter", "Jupiter"});
  } else {
    fmt::print("[ExchangeManager] Jupiter disabled: no JUPITER_API_KEY or SOLANA_PRIVATE_KEY configured\n");
  }
}

std::vector<std::string> ExchangeManager::listExchanges() const {
  std::vector<std::string> out;
  for (const auto& e : exchanges_) out.push_back(e.name);
  return out;
}

// Not a coroutine: the first line is printed when called, so it lands before the banner.
boost::asio::awaitable<void> ExchangeManager::warmupAll() {
  fmt::print("[ExchangeManager] warmup started\n");
  return connectAll();
}

boost::asio::awaitable<void> ExchangeManager::connectAll() {
  for (auto& e : exchanges_) {
    if (e.connected) continue;
    auto st = connect(e);
    if (st.ok()) {
      fmt::print("[ExchangeManager] warmup ok: {}\n", e.name);
    } else {
      fmt::print(stderr, "[ExchangeManager] warmup failed: {} Error: {}\n", e.name, st.error().message());
    }
  }
  co_return;
}

base::Status ExchangeManager::connect(Entry&) { return base::fail(kExchangeClientsUnavailable, base::Errc::Unavailable); }

boost::asio::awaitable<void> ExchangeManager::closeAll() {
  for (auto& e : exchanges_) {
    // Entries that are not connected are passed over, so a repeated call prints nothing twice.
    if (!e.connected) continue;
    e.connected = false;
    fmt::print("[{}] Disconnected\n", e.displayName);
  }
  co_return;
}

}  // namespace core
