#pragma once
// The three LLM providers: their table, the in-memory API-key table, creation of a chat model
// for an LlmConfig, and the model lists of the provider and model pickers (one-hour cache,
// 10 s request time-out, filters, locale-aware order, fixed fallbacks).
//
// Provider hosts come from the core's environment: TAVIK_ANTHROPIC_BASE_URL,
// TAVIK_OPENAI_BASE_URL, TAVIK_OPENROUTER_BASE_URL (scheme, host, optional port), defaulting to
// the providers' public hosts. Keys are never logged nor put into an error text.
// Runs on the core's one event-loop thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "deep_agent/agent_service.hpp"
#include "deep_agent/llm/chat_model.hpp"

namespace deep_agent::llm {

// The configuration of a chat model: provider, model id and limits.
struct LlmConfig {
  std::string provider;
  std::string model;
  int64_t maxTokens = 2048;
  std::optional<double> temperature;
  std::optional<double> topP;
};

inline constexpr int64_t CACHE_TTL_MS = 3'600'000;
inline constexpr int64_t FETCH_TIMEOUT_MS = 10'000;

extern const std::vector<std::string> PROVIDERS;  // "anthropic", "openai", "openrouter"
extern const std::vector<std::string> ANTHROPIC_FALLBACK_MODELS;
extern const std::vector<std::string> OPENAI_FALLBACK_MODELS;
extern const std::vector<std::string> OPENROUTER_FALLBACK_MODELS;
extern const std::vector<std::string> OPENROUTER_PREFERRED_PREFIXES;

// "Anthropic", "OpenAI", "OpenRouter"; none for another name.
std::optional<std::string> providerDisplayName(const std::string& provider);
// ANTHROPIC_API_KEY, OPENAI_API_KEY, OPENROUTER_API_KEY; none for another name.
std::optional<std::string> providerEnvKey(const std::string& provider);

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup processEnv();

// The provider's API base ("https://api.anthropic.com" unless the environment says otherwise),
// without a trailing slash.
std::string providerBaseUrl(const std::string& provider, const EnvLookup& env);

// Sorts with the Unicode collation of the default locale.
void collateSort(std::vector<std::string>& ids);

class LlmProviders {
 public:
  struct Options {
    EnvLookup env;                              // default: the process environment
    std::function<int64_t()> nowMs;             // default: the system clock
    ChatModelOptions clientDefaults;            // time-outs and retries of the clients made
    int64_t fetchTimeoutMs = FETCH_TIMEOUT_MS;  // one model-list request
  };
  LlmProviders();
  explicit LlmProviders(Options options);

  void setApiKey(const std::string& provider, const std::string& key);
  // The table's key when present and not empty, else the provider's environment variable.
  std::optional<std::string> getApiKey(const std::string& provider) const;
  bool hasApiKey(const std::string& provider) const;

  // Fails with "Unsupported provider: <name>" or "No API key found for <Display>. Set <VAR> or
  // use agent.setApiKey". The key in force now is built into the model.
  base::Result<ChatModelPtr> createLlm(const LlmConfig& config) const;

  // The three provider records in table order; the lists are fetched at the same time.
  boost::asio::awaitable<std::vector<ProviderEntry>> getAvailableProvidersAsync();
  // From the cache or fetched; never fails (a fixed list stands in for any failure).
  boost::asio::awaitable<std::vector<std::string>> fetchModelsForProvider(std::string provider,
                                                                          std::optional<std::string> key);
  static std::vector<std::string> getFallbackModels(const std::string& provider);
  // Drops the provider's cached list, or every list.
  void invalidateModelCache(std::optional<std::string> provider = std::nullopt);

  std::string baseUrl(const std::string& provider) const { return providerBaseUrl(provider, options_.env); }

  // The model's largest input in tokens: the router's `context_length` once its model list
  // gave one, else the table of known models; none when neither knows it.
  std::optional<int64_t> contextWindow(const std::string& provider, const std::string& model) const;

 private:
  struct CacheEntry {
    std::vector<std::string> models;
    int64_t fetchedAt = 0;
  };
  Options options_;
  std::map<std::string, std::string> apiKeys_;
  std::map<std::string, CacheEntry> cache_;
  std::map<std::string, int64_t> routerContextLengths_;
};

// The process-wide table the agent service, summaries and titles share.
LlmProviders& llmProviders();

}  // namespace deep_agent::llm
