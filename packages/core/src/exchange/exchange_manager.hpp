#pragma once
// The registry of exchange clients with the process-wide active exchange. This build has no
// exchange clients yet: every registered exchange stays disconnected and its connect fails with a
// clear message, so nothing downstream can mistake it for a live account.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "core/config.hpp"

namespace core {

inline constexpr const char* kExchangeClientsUnavailable = "exchange clients are not available in this build";

class ExchangeManager {
 public:
  // Registers "binance" always and "jupiter" when its aggregator key or the Solana private key is
  // not blank; otherwise prints why Jupiter is disabled. Connects nothing; never fails.
  explicit ExchangeManager(const Config& config);

  std::vector<std::string> listExchanges() const;
  const std::string& activeExchange() const { return active_; }

  // Prints "warmup started" at once (before the caller's next line), then connects every
  // registered exchange that is not connected and prints each outcome. Never fails.
  boost::asio::awaitable<void> warmupAll();
  // Disconnects the connected exchanges, in registration order.
  boost::asio::awaitable<void> closeAll();

 private:
  struct Entry {
    std::string name;
    std::string displayName;
    bool connected = false;
  };
  boost::asio::awaitable<void> connectAll();
  static base::Status connect(Entry& entry);

  std::vector<Entry> exchanges_;
  std::string active_ = "binance";
};

}  // namespace core
