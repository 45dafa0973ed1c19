#pragma once
// The front end's typed views of the settings file and their strict readers and writer.
// `Settings` serves theme and watchlist persistence and `FileConfig` the launch check; both read
// every key as optional (a missing key and null are alike). Keys the record does not know are
// skipped, a known key given twice is an error, unsigned fields take 0..4294967295 written as
// integers, float fields any number. Errors name a line and column, never the file's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace settings {

struct BinanceSettings {
  std::optional<std::string> api_key;
  std::optional<std::string> secret;
  std::optional<bool> sandbox;
};

struct SolanaSettings {
  std::optional<std::string> rpc_url;
  std::optional<std::string> private_key;
  std::optional<std::string> jupiter_api_key;
};

struct AgentSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<uint32_t> message_tokens;
  std::optional<uint32_t> summary_threshold;
  std::optional<uint32_t> summary_recent_messages;
  std::optional<std::string> summary_provider;
  std::optional<std::string> summary_model;
  std::optional<uint32_t> summary_max_tokens;
  std::optional<bool> trade_approval;
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> openrouter_api_key;
};

struct Settings {
  std::optional<std::string> theme;
  std::vector<std::string> watchlist_symbols;  // empty when the key is missing
  std::optional<BinanceSettings> binance;
  std::optional<SolanaSettings> solana;
  std::optional<AgentSettings> agent;

  // No theme, the five default symbols, no sections.
  static Settings defaults();
};

// The launch check's view holds the same sections; only the names in messages differ.
using BinanceConfig = BinanceSettings;
using SolanaConfig = SolanaSettings;
using AgentConfig = AgentSettings;

struct FileConfig {
  std::optional<BinanceConfig> binance;
  std::optional<SolanaConfig> solana;
  std::optional<AgentConfig> agent;
};

base::Result<Settings> parse_settings(std::string_view text);
base::Result<FileConfig> parse_file_config(std::string_view text);

// The file's text for a `Settings`: two-space indent, all five top-level keys, every key of
// present sections, absent values as null, no line feed after the closing brace. The record is
// written as given (save_settings adds the agent section and trade_approval).
std::string write_settings_json(const Settings& s);

}  // namespace settings
