/*
 * Turns environment variables into the service's settings. loadEnvFile merges a file into the
 * process environment by way of parseEnvFile and envFileMaySet, so it has to run before loadConfig
 * and resolveLogSettings read that environment through processEnv. Both readers take the lookup as
 * a parameter, which lets a caller hand them any set of variables.
 */
#include "core/config.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace core {

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

base::Result<Config> loadConfig(const EnvLookup& env) {
  Config c;
  if (auto port = env("TAVIK_RPC_PORT")) {
    size_t i = 0;
    while (i < port->size() && std::strchr(" \t\n\r\v\f", (*port)[i])) ++i;
    size_t start = i;
    long value = 0;
    // The bound is tested before each digit, so a long number cannot overflow: 99999999999 stops
    // after five digits at 99999, which the check below refuses.
    while (i < port->size() && (*port)[i] >= '0' && (*port)[i] <= '9' && value <= 65535) {
      value = value * 10 + ((*port)[i] - '0');
      ++i;
    }
    // No digit at all ("", "abc", "-1") leaves i at start. Text after the digits is ignored, so
    // "9103abc" gives 9103.
    if (i == start || value > 65535) {
      return base::fail(fmt::format("Invalid TAVIK_RPC_PORT \"{}\": expected a port number", *port),
                        base::Errc::InvalidInput);
    }
    c.rpcPort = static_cast<int>(value);
  }
  auto text = [&](const char* name, std::string fallback) { return env(name).value_or(std::move(fallback)); };
  c.rpcHost = text("TAVIK_RPC_HOST", "127.0.0.1");
  c.binance.apiKey = text("BINANCE_API_KEY", "");
  c.binance.secret = text("BINANCE_SECRET", "");
  // An unset variable compares unequal to "true", as do "TRUE" and "1", so only the exact word
  // turns the sandbox on.
  c.binance.sandbox = env("BINANCE_SANDBOX") == std::optional<std::string>("true");
  c.binance.spotBaseUrl = text("TAVIK_BINANCE_SPOT_BASE_URL", "");
  c.binance.usdmBaseUrl = text("TAVIK_BINANCE_USDM_BASE_URL", "");
  c.binance.coinmBaseUrl = text("TAVIK_BINANCE_COINM_BASE_URL", "");
  c.solana.rpcUrl = text("SOLANA_RPC_URL", kDefaultSolanaRpcUrl);
  c.solana.privateKey = text("SOLANA_PRIVATE_KEY", "");
  c.solana.jupiterApiKey = text("JUPITER_API_KEY", "");
  c.solana.jupiterBaseUrl = text("TAVIK_JUPITER_BASE_URL", "");
  c.solana.jupiterTokensBaseUrl = text("TAVIK_JUPITER_TOKENS_BASE_URL", "");
  c.marketData.dexScreenerBaseUrl = text("TAVIK_DEXSCREENER_BASE_URL", "");
  return c;
}

std::vector<std::pair<std::string, std::string>> parseEnvFile(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r'; };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    // On a last line without a newline this is one past the end of the text, which still ends the
    // loop.
    size_t next = eol + 1;

    size_t i = 0;
    while (i < line.size() && isSpace(line[i])) ++i;
    if (line.substr(i, 7) == "export ") i += 7;
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t nameStart = i;
    while (i < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '.' || line[i] == '-')) {
      ++i;
    }
    std::string name(line.substr(nameStart, i - nameStart));
    while (i < line.size() && isSpace(line[i])) ++i;
    if (name.empty() || i >= line.size() || line[i] != '=') {
      pos = next;
      continue;
    }
    ++i;
    while (i < line.size() && isSpace(line[i])) ++i;

    std::string value;
    char q = i < line.size() ? line[i] : '\0';
    if (q == '"' || q == '\'' || q == '`') {
      // A quoted value may run over several lines up to its closing quote.
      size_t close = text.find(q, pos + i + 1);
      // Without a closing quote the value is read as unquoted below, its opening quote included.
      if (close != std::string_view::npos) {
        value = std::string(text.substr(pos + i + 1, close - (pos + i + 1)));
        // Whatever follows the closing quote on its line is dropped, and reading resumes on the
        // next line, past all the lines the value covered.
        size_t after = text.find('\n', close);
        next = after == std::string_view::npos ? text.size() : after + 1;
        if (q == '"') {
          std::string expanded;
          for (size_t k = 0; k < value.size(); ++k) {
            // Only these two pairs are replaced; a backslash before anything else stays, so a\tb
            // keeps its four characters.
            if (value[k] == '\\' && k + 1 < value.size() && (value[k + 1] == 'n' || value[k + 1] == 'r')) {
              expanded += value[k + 1] == 'n' ? '\n' : '\r';
              ++k;
            } else {
              expanded += value[k];
            }
          }
          value = std::move(expanded);
        }
        out.emplace_back(std::move(name), std::move(value));
        pos = next;
        continue;
      }
    }
    std::string_view rest = line.substr(i);
    // The first # ends the value even without a blank before it: a#b gives a.
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
    out.emplace_back(std::move(name), std::string(rest));
    pos = next;
  }
  return out;
}

bool envFileMaySet(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
  auto ends = [&](std::string_view s) { return name.size() >= s.size() && name.substr(name.size() - s.size()) == s; };
  if (starts("TAVIK_RPC_")) return false;
  // Both ends must match, so TAVIK_TEST_DOTENV_BASE passes.
  if (starts("TAVIK_") && ends("_BASE_URL")) return false;
  return name != "MCP_CONFIG_PATH" && name != "TRADE_APPROVAL_ENABLED";
}

void loadEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // Of two lines with the same name the first wins, since setenv here leaves a variable that is
  // already set.
  for (const auto& [name, value] : parseEnvFile(ss.str())) {
    if (!envFileMaySet(name)) {
      fmt::print(stderr, "Ignoring {} in {}: only the environment the core is started with may set it\n", name, path);
      continue;
    }
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loop, sizeof v6) == 0;
  }
  return false;
}

LogSettings resolveLogSettings(const EnvLookup& env) {
  LogSettings s;
  s.production = env("TAVIK_ENV") == std::optional<std::string>("production");
  // Set before LOG_LEVEL is read, so an unknown name leaves this default in place and the warning
  // can quote it.
  s.level = s.production ? deep_agent::LogLevel::Info : deep_agent::LogLevel::Debug;
  if (auto level = env("LOG_LEVEL"); level && !level->empty()) {
    if (auto parsed = deep_agent::parseLogLevel(*level)) {
      s.level = *parsed;
    } else {
      s.warning =
          fmt::format("LOG_LEVEL \"{}\" names no level; using \"{}\"", *level, deep_agent::logLevelName(s.level));
    }
  }
  s.console = env("LOG_CONSOLE") == std::optional<std::string>("true");
  return s;
}

}  // namespace core
