/*
 * Turns a provider name into its key, host, model list and chat client. Keys and hosts are looked
 * up at each call through one replaceable environment function, so list requests and new clients
 * see the same settings. A model list comes from the cache if fresh, else from an HTTP request
 * that is parsed, filtered and sorted, else from a fixed list; the outcome is cached in each case.
 * The router's reply also fills a table of context lengths, so contextWindow can answer
 * differently once that list was fetched. Setting a key leaves the cached list in place until it
 * is invalidated or expires.
 */
#include "deep_agent/llm/providers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "deep_agent/icu_library.hpp"
#include "deep_agent/llm/context_window.hpp"
#include "http/client.hpp"

namespace deep_agent::llm {

using nlohmann::json;

// The order is a contract: getAvailableProvidersAsync pairs entry i with the i-th list it fetched,
// and dereferences the display name of each entry, so a new name needs both.
const std::vector<std::string> PROVIDERS = {"anthropic", "openai", "openrouter"};
// Ids the provider accepts; the short haiku id of older lists ("claude-haiku-35-...") is not one.
const std::vector<std::string> ANTHROPIC_FALLBACK_MODELS = {"claude-sonnet-4-20250514", "claude-opus-4-20250514",
                                                            "claude-3-5-haiku-20241022"};
const std::vector<std::string> OPENAI_FALLBACK_MODELS = {"gpt-4o", "gpt-4o-mini", "o3-mini"};
const std::vector<std::string> OPENROUTER_FALLBACK_MODELS = {"anthropic/claude-sonnet-4", "google/gemini-2.5-pro",
                                                             "meta-llama/llama-4-maverick"};
// The position is the rank in routerRank: "anthropic/" is 0, "openai/" is 1, and so on, so
// reordering this list reorders the picker.
const std::vector<std::string> OPENROUTER_PREFERRED_PREFIXES = {"anthropic/", "openai/",   "google/", "meta-llama/",
                                                                "mistralai/", "deepseek/", "qwen/",   "x-ai/"};

std::optional<std::string> providerDisplayName(const std::string& provider) {
  if (provider == "anthropic") return "Anthropic";
  if (provider == "openai") return "OpenAI";
  if (provider == "openrouter") return "OpenRouter";
  return std::nullopt;
}

std::optional<std::string> providerEnvKey(const std::string& provider) {
  if (provider == "anthropic") return "ANTHROPIC_API_KEY";
  if (provider == "openai") return "OPENAI_API_KEY";
  if (provider == "openrouter") return "OPENROUTER_API_KEY";
  return std::nullopt;
}

// Reads the variable at each call, not once. A variable that is set but empty comes back as an
// empty string rather than none, which is why callers also test for empty.
EnvLookup processEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::string providerBaseUrl(const std::string& provider, const EnvLookup& env) {
  std::string var, def;
  if (provider == "anthropic") {
    var = "TAVIK_ANTHROPIC_BASE_URL";
    def = "https://api.anthropic.com";
  } else if (provider == "openai") {
    var = "TAVIK_OPENAI_BASE_URL";
    def = "https://api.openai.com";
  } else if (provider == "openrouter") {
    var = "TAVIK_OPENROUTER_BASE_URL";
    def = "https://openrouter.ai";
  } else {
    return {};
  }
  std::string url = def;
  // A null lookup is accepted and leaves the default; a variable set to an empty string counts as
  // unset.
  if (env)
    if (auto v = env(var); v && !v->empty()) url = *v;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

namespace {

// A collator of the default locale, or null; ICU is opened the first time a model list is
// sorted. Under the C locale ICU's default is en_US_POSIX, whose order puts every
// capital before any small letter; a user of such a shell still expects dictionary order.
struct Collation {
  // Either both pointers are set or both are null, so testing the collator is enough before
  // calling compare.
  UCollator* collator = nullptr;
  decltype(&ucol_strcollUTF8) compare = nullptr;
};

// Each early return hands back the empty Collation, which makes collateSort fall back to byte
// order instead of failing.
Collation loadCollation() {
  Collation c;
  void* lib = lazy_icu::i18nLibrary();
  if (!lib) return c;
  auto open = lazy_icu::function<decltype(&ucol_open)>(lib, DEEP_AGENT_ICU_SYMBOL(ucol_open));
  auto compare = lazy_icu::function<decltype(&ucol_strcollUTF8)>(lib, DEEP_AGENT_ICU_SYMBOL(ucol_strcollUTF8));
  auto getDefault = lazy_icu::function<decltype(&uloc_getDefault)>(lib, DEEP_AGENT_ICU_SYMBOL(uloc_getDefault));
  auto getVariant = lazy_icu::function<decltype(&uloc_getVariant)>(lib, DEEP_AGENT_ICU_SYMBOL(uloc_getVariant));
  if (!open || !compare || !getDefault || !getVariant) return c;
  const char* locale = getDefault();
  char variant[ULOC_FULLNAME_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  // The size passed is one short of the buffer, so the last byte stays zero and the text is
  // terminated even if ICU fills all it was given.
  getVariant(locale, variant, sizeof variant - 1, &status);
  if (U_SUCCESS(status) && std::string_view(variant) == "POSIX") locale = "en_US";
  // ICU calls do nothing when the status they receive already holds an error, so a failed variant
  // lookup must not carry over into opening the collator.
  status = U_ZERO_ERROR;
  UCollator* collator = open(locale, &status);
  // U_FAILURE is true for errors only; a warning, such as ICU using a fallback locale's rules,
  // still yields a usable collator.
  if (U_FAILURE(status) || !collator) return c;
  c.collator = collator;
  c.compare = compare;
  return c;
}

}  // namespace

void collateSort(std::vector<std::string>& ids) {
  // Loaded once, on the first sort, and kept for the life of the process; a later change of locale
  // has no effect on the order.
  static const Collation collation = loadCollation();
  if (!collation.collator) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  // Different ids that the collation holds equal keep the order they came in.
  std::stable_sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    UErrorCode st = U_ZERO_ERROR;
    return collation.compare(collation.collator, a.data(), int32_t(a.size()), b.data(), int32_t(b.size()), &st) ==
           UCOL_LESS;
  });
}

LlmProviders::LlmProviders() : LlmProviders(Options{}) {}

LlmProviders::LlmProviders(Options options) : options_(std::move(options)) {
  // Both defaults are filled in here so that the other methods can call env and nowMs without
  // testing for null.
  if (!options_.env) options_.env = processEnv();
  if (!options_.nowMs)
    options_.nowMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

// Takes any name, even one getApiKey will not answer for. Storing an empty key has the effect of
// removing it, as the lookup then goes on to the environment.
void LlmProviders::setApiKey(const std::string& provider, const std::string& key) { apiKeys_[provider] = key; }

// The provider name is checked first, so a key stored under an unknown name is never returned. The
// result may be an empty string when the variable is set but empty; hasApiKey covers that case.
std::optional<std::string> LlmProviders::getApiKey(const std::string& provider) const {
  auto var = providerEnvKey(provider);
  if (!var) return std::nullopt;
  if (auto it = apiKeys_.find(provider); it != apiKeys_.end() && !it->second.empty()) return it->second;
  return options_.env(*var);
}

bool LlmProviders::hasApiKey(const std::string& provider) const {
  auto k = getApiKey(provider);
  return k && !k->empty();
}

base::Result<ChatModelPtr> LlmProviders::createLlm(const LlmConfig& config) const {
  auto display = providerDisplayName(config.provider);
  if (!display) return base::fail("Unsupported provider: " + config.provider, base::Errc::InvalidParams);
  auto key = getApiKey(config.provider);
  if (!key || key->empty())
    return base::fail(fmt::format("No API key found for {}. Set {} or use agent.setApiKey", *display,
                                  *providerEnvKey(config.provider)),
                      base::Errc::Unavailable);
  // The defaults supply what the config does not carry, such as time-outs and retries; the
  // assignments below then overwrite the fields that depend on this call.
  ChatModelOptions o = options_.clientDefaults;
  o.provider = config.provider;
  o.model = config.model;
  o.maxTokens = config.maxTokens;
  o.temperature = config.temperature;
  o.topP = config.topP;
  o.apiKey = *key;
  o.baseUrl = baseUrl(config.provider);
  // Only "openai" and "openrouter" get past this line, and they share one client that differs by
  // provider name and base URL.
  if (config.provider == "anthropic") return makeAnthropicModel(std::move(o));
  return makeOpenAiModel(std::move(o));
}

std::vector<std::string> LlmProviders::getFallbackModels(const std::string& provider) {
  if (provider == "anthropic") return ANTHROPIC_FALLBACK_MODELS;
  if (provider == "openai") return OPENAI_FALLBACK_MODELS;
  if (provider == "openrouter") return OPENROUTER_FALLBACK_MODELS;
  return {};
}

// Only the lists are dropped. Context lengths learned from the router stay until a later fetch
// overwrites them.
void LlmProviders::invalidateModelCache(std::optional<std::string> provider) {
  if (provider)
    cache_.erase(*provider);
  else
    cache_.clear();
}

namespace {

// The ids of a model-list reply, or none when the request or its shape failed. Each entry's
// `context_length`, when it has one, goes to `contextLengths`.
boost::asio::awaitable<std::optional<std::vector<std::string>>> fetchIds(
    std::string url, http::Headers headers, int64_t timeoutMs, std::map<std::string, int64_t>* contextLengths) {
  http::Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.connect_timeout = std::chrono::milliseconds(timeoutMs);
  req.total_timeout = std::chrono::milliseconds(timeoutMs);
  auto r = co_await http::fetch(std::move(req), 16u << 20);
  if (!r.ok() || r->status < 200 || r->status > 299) co_return std::nullopt;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object, so
  // the next test catches bad syntax and a wrong shape alike.
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("data") || !j["data"].is_array()) co_return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& e : j["data"]) {
    // A malformed entry is skipped on its own and does not cost the rest of the list.
    if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) continue;
    ids.push_back(e["id"]);
    auto length = e.find("context_length");
    // Zero, negative and non-integer lengths are ignored, so contextWindow can still answer from
    // the known table for that id.
    if (contextLengths && length != e.end() && length->is_number_integer() && length->get<int64_t>() > 0)
      (*contextLengths)[ids.back()] = length->get<int64_t>();
  }
  co_return ids;
}

// "ft:" counts only at the start, the words anywhere and in lower case: "text-embedding-3-small"
// is dropped because it contains "embed".
bool keepOpenAiModel(const std::string& id) {
  if (id.starts_with("ft:")) return false;
  for (const char* word : {"embed", "dall-e", "tts", "whisper"})
    if (id.find(word) != std::string::npos) return false;
  return true;
}

// Built outside the coroutines: GCC 12 miscompiles braced lists of string literals in a frame.
http::Headers listHeaders(const std::optional<std::string>& key) {
  http::Headers h;
  h.emplace_back("Content-Type", "application/json");
  if (key && !key->empty()) h.emplace_back("Authorization", "Bearer " + *key);
  return h;
}

size_t routerRank(const std::string& id) {
  for (size_t i = 0; i < OPENROUTER_PREFERRED_PREFIXES.size(); ++i)
    if (id.starts_with(OPENROUTER_PREFERRED_PREFIXES[i])) return i;
  // Larger than any index in the prefix list, so unlisted vendors sort after all the listed ones.
  return 999;
}

}  // namespace

boost::asio::awaitable<std::vector<std::string>> LlmProviders::fetchModelsForProvider(std::string provider,
                                                                                      std::optional<std::string> key) {
  int64_t now = options_.nowMs();
  // The limit is inclusive: a list fetched at 1,000,000 is served up to 4,600,000 and fetched
  // again at 4,600,001.
  if (auto it = cache_.find(provider); it != cache_.end() && now - it->second.fetchedAt <= CACHE_TTL_MS)
    co_return it->second.models;

  std::vector<std::string> models;
  bool hasKey = key && !key->empty();
  // OpenAI is asked only with a key, the router with or without one. Anthropic matches neither
  // branch and so gets its fixed list with no request.
  if (provider == "openai" && hasKey) {
    auto ids = co_await fetchIds(baseUrl("openai") + "/v1/models", listHeaders(key), options_.fetchTimeoutMs, nullptr);
    if (ids) {
      std::erase_if(*ids, [](const std::string& id) { return !keepOpenAiModel(id); });
      collateSort(*ids);
      models = std::move(*ids);
    }
  } else if (provider == "openrouter") {
    auto ids = co_await fetchIds(baseUrl("openrouter") + "/api/v1/models", listHeaders(key), options_.fetchTimeoutMs,
                                 &routerContextLengths_);
    if (ids) {
      collateSort(*ids);
      // The second sort must be stable: it groups by vendor rank and keeps the collated order
      // inside each group.
      std::stable_sort(ids->begin(), ids->end(),
                       [](const std::string& a, const std::string& b) { return routerRank(a) < routerRank(b); });
      models = std::move(*ids);
    }
  }
  // Covers a failed request, a skipped one and a reply whose ids were all filtered out.
  if (models.empty()) models = getFallbackModels(provider);
  // The clock is read again so that the hour starts when the reply arrived. A fallback is cached
  // too, so a failed fetch is not repeated within that hour.
  cache_[provider] = CacheEntry{models, options_.nowMs()};
  co_return models;
}

boost::asio::awaitable<std::vector<ProviderEntry>> LlmProviders::getAvailableProvidersAsync() {
  using namespace boost::asio::experimental::awaitable_operators;
  // The && operator runs the three at once and yields their results in operand order, which must
  // match PROVIDERS for the loop below.
  auto [a, o, r] = co_await (fetchModelsForProvider("anthropic", getApiKey("anthropic")) &&
                             fetchModelsForProvider("openai", getApiKey("openai")) &&
                             fetchModelsForProvider("openrouter", getApiKey("openrouter")));
  std::vector<std::vector<std::string>> lists = {std::move(a), std::move(o), std::move(r)};
  std::vector<ProviderEntry> out;
  for (size_t i = 0; i < PROVIDERS.size(); ++i)
    out.push_back({PROVIDERS[i], *providerDisplayName(PROVIDERS[i]), std::move(lists[i]), hasApiKey(PROVIDERS[i])});
  co_return out;
}

// The router's figures are consulted for "openrouter" alone, so an id it lists does not change the
// answer for another provider.
std::optional<int64_t> LlmProviders::contextWindow(const std::string& provider, const std::string& model) const {
  if (provider == "openrouter")
    if (auto it = routerContextLengths_.find(model); it != routerContextLengths_.end()) return it->second;
  return knownContextWindow(model);
}

LlmProviders& llmProviders() {
  static LlmProviders instance;
  return instance;
}

}  // namespace deep_agent::llm
