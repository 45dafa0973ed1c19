#pragma once
// The core service's configuration, computed once at start from its environment (after the
// optional `.env` file has been merged in), and the log settings read from the same environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "deep_agent/logger.hpp"
#include "exchange/config.hpp"

namespace core {

using exchange::BinanceConfig;
using exchange::kDefaultSolanaRpcUrl;
using exchange::MarketDataConfig;
using exchange::SolanaConfig;

struct Config {
  int rpcPort = 9100;
  std::string rpcHost = "127.0.0.1";
  BinanceConfig binance;
  SolanaConfig solana;
  MarketDataConfig marketData;
};

// Looks a variable up; none when unset (an empty value is set).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnv(const char* name);

// Only an unset variable takes its default. Fails when TAVIK_RPC_PORT does not begin with a port
// number (0 to 65535) after leading white space: the service must never listen on a guessed port.
base::Result<Config> loadConfig(const EnvLookup& env);

// NAME=value lines of an environment file: `export ` prefix allowed, values optionally quoted with
// ', " or `, "#" starting a comment outside quotes, \n and \r expanded in double quotes.
std::vector<std::pair<std::string, std::string>> parseEnvFile(std::string_view text);
// False for what a file in whatever folder the core was started from must never decide: the
// service hosts (TAVIK_*_BASE_URL, which would send the provider key elsewhere), the RPC settings
// (TAVIK_RPC_*), MCP_CONFIG_PATH and TRADE_APPROVAL_ENABLED. Provider keys and the rest may come
// from it.
bool envFileMaySet(std::string_view name);
// Adds the file's variables to the process environment, never replacing one already set. A missing
// or unreadable file is passed over silently. A variable the file may not set is left out with a
// warning on standard error that names it, never its value.
void loadEnvFile(const std::string& path);

// True for an IPv4 127.0.0.0/8 address, ::1 or "localhost".
bool isLoopbackHost(std::string_view host);

struct LogSettings {
  deep_agent::LogLevel level = deep_agent::LogLevel::Debug;
  bool console = false;
  bool production = false;
  std::optional<std::string> warning;  // LOG_LEVEL named no level; the default level is used
};
// LOG_LEVEL when set and not empty, else "info" in production (TAVIK_ENV=production) and "debug"
// otherwise; LOG_CONSOLE exactly "true" copies records to standard output.
LogSettings resolveLogSettings(const EnvLookup& env);

}  // namespace core
