#pragma once
// The poller: over its own connection, cycle after cycle, the agent status, the spot portfolio,
// the perpetual positions and the watchlist tickers, each result (and each request's start and end)
// reported as a PollerMessage into a channel of 16 that the run loop drains after every tick.
// Every request of a cycle is made whatever the others gave; a cycle with a failed status, spot or
// perps request lasts the retry period instead of the poll period.
// It never touches the App and never returns; sends wait while the channel is full and are dropped
// once the run loop's end is gone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "app/loop_events.hpp"
#include "rpc/client.hpp"
#include "rpc/records.hpp"

namespace tavik {

inline constexpr size_t kPollerCapacity = 16;

using PollerChannel = boost::asio::experimental::channel<void(boost::system::error_code, PollerMessage)>;

// The value of an unsigned decimal text (an optional "+", then digits only) clamped to [min, max];
// `fallback` for none, any other text or a value beyond 64 bits. Requires min <= max.
uint64_t parse_env_ms(std::optional<std::string_view> text, uint64_t fallback, uint64_t min, uint64_t max);
// parse_env_ms of the environment variable `name`.
uint64_t env_ms(const char* name, uint64_t fallback, uint64_t min, uint64_t max);

struct PollerOptions {
  std::chrono::milliseconds poll{10000};
  std::chrono::milliseconds retry{1500};
  std::chrono::milliseconds status{5000};
  // The clock and the pause; tests hand in a virtual clock whose pause only moves it on.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // The watchlist symbols, read again every cycle (the settings file's list).
  std::function<std::vector<std::string>()> watchlist;

  // Periods from TAVIK_TUI_RPC_POLL_MS, TAVIK_TUI_RPC_RETRY_MS and TAVIK_TUI_RPC_STATUS_MS; the
  // real clock; the settings file's watchlist.
  static PollerOptions from_env();
};

boost::asio::awaitable<void> run_rpc_poller(RpcClient client, std::shared_ptr<PollerChannel> out,
                                            PollerOptions options = PollerOptions::from_env());

}  // namespace tavik
