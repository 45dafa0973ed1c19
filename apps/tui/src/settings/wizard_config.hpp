#pragma once
// The setup wizard's view of the settings file: a complete record with a default for every key.
// Reading follows the strict rules of the other views (exact keys, unknown keys skipped, a known
// key twice refused, the same value types); a missing key or null takes the default, since the
// front end's own writer stores absent values as null.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace settings {

// A public mainnet-beta JSON-RPC endpoint, the wallet section's default.
inline constexpr const char* kDefaultSolanaRpcUrl = "https://api.mainnet-beta.solana.com";

struct WizardBinanceConfig {
  std::string api_key;
  std::string secret;
  bool sandbox = false;
};

struct WizardSolanaConfig {
  std::string rpc_url = kDefaultSolanaRpcUrl;
  std::string private_key;
  std::string jupiter_api_key;
};

struct WizardAgentConfig {
  std::string provider = "anthropic";
  std::string model;
  uint32_t max_tokens = 2048;
  float temperature = 0.3f;
  float top_p = 0.9f;
  uint32_t message_tokens = 4000;
  uint32_t summary_threshold = 10;
  uint32_t summary_recent_messages = 6;
  std::string summary_provider;
  std::string summary_model;
  uint32_t summary_max_tokens = 256;
  bool trade_approval = true;
  std::string anthropic_api_key;
  std::string openai_api_key;
  std::string openrouter_api_key;
};

struct WizardConfig {
  std::optional<std::string> theme;
  std::vector<std::string> watchlist_symbols;
  WizardBinanceConfig binance;
  WizardSolanaConfig solana;
  WizardAgentConfig agent;

  static WizardConfig defaults() { return {}; }
};

base::Result<WizardConfig> parse_wizard_config(std::string_view text);

// Every key written, empty texts as "", floats with a fraction or exponent (0.3, 2.0).
std::string write_wizard_json(const WizardConfig& config);

// Creates the parent folder ("failed to create {}") and writes the file privately and atomically
// ("failed to write {}").
base::Status save_wizard_config(const std::filesystem::path& path, const WizardConfig& config);

}  // namespace settings
