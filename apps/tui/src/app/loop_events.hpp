#pragma once
// The items that reach the run loop from its background tasks: chat-stream driver events, the
// results of provider actions and the poller's messages. Plain values, moved through channels.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rpc/records.hpp"

namespace tavik {

// One item from a chat-stream driver, tagged with the session and the turn's generation.
struct AppEvent {
  struct Stream {
    StreamEvent event;
    std::string thread_id;
    uint64_t generation = 0;
  };
  struct StreamFailed {
    std::string thread_id;
    std::string error;
    uint64_t generation = 0;
  };
  struct StreamFinished {
    std::string thread_id;
    uint64_t generation = 0;
  };
  std::variant<Stream, StreamFailed, StreamFinished> kind;
};

// What a provider action is asked to do.
struct ProviderAction {
  struct Switch {
    std::string provider;
    std::string model;
    bool operator==(const Switch&) const = default;
  };
  struct SetKey {
    std::string provider;
    std::string api_key;
    bool operator==(const SetKey&) const = default;
  };
  std::variant<Switch, SetKey> kind;
};

// Exactly one per provider action.
struct ActionResult {
  struct ApiKeySet {
    std::string provider;
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::vector<ProviderInfo>> providers;
  };
  struct ProviderSwitched {
    std::string provider;
    std::string model;
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::vector<ProviderInfo>> providers;
  };
  std::variant<ApiKeySet, ProviderSwitched> kind;
};

struct PollerMessage {
  struct Spot {
    PortfolioResponse response;
  };
  struct Perps {
    PerpsResponse response;
  };
  struct Watchlist {
    std::vector<WatchlistTicker> tickers;
  };
  struct WatchlistLoading {
    bool value = false;
  };
  struct SpotLoading {
    bool value = false;
  };
  struct PerpsLoading {
    bool value = false;
  };
  struct SpotError {
    std::optional<std::string> error;
  };
  struct PerpsError {
    std::optional<std::string> error;
  };
  struct Status {
    AgentStatus status;
  };
  struct Connected {
    std::optional<std::string> detail;
    bool connected = false;
  };
  struct Log {
    std::string text;
    bool ok = true;
  };
  struct InitialLoadDone {
    bool spot = false;
    bool perps = false;
  };
  std::variant<Spot, Perps, Watchlist, WatchlistLoading, SpotLoading, PerpsLoading, SpotError, PerpsError, Status,
               Connected, Log, InitialLoadDone>
      kind;
};

}  // namespace tavik
