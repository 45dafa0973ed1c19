#pragma once
// The core service's access to `~/.tavik/settings.json`: the stored LLM configuration and provider
// keys of the `agent` section, and the two writes back (a provider switch, a new key). Every write
// is a read-modify-write of the whole document that keeps every other key, in its place.
//
// Writes are safe against the other program and against crashes: each read-modify-write holds the
// settings lock (`~/.tavik/settings.lock`, libs/fs), which the front end takes too, and replaces
// the file with libs/fs's owner-only atomic write (through a symbolic link to its target; a
// write-protected file is refused). A file that exists but cannot be read, is not JSON or is not
// an object is never replaced: the write fails with an error naming the file.
//
// Writes are coroutines on the caller's event loop: the wait for the other program's lock polls
// on a timer (up to 10 s), so streams and polls go on meanwhile. The file operations themselves
// are short and rare and run inline.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace deep_agent::config {

using Document = nlohmann::ordered_json;

struct ConfigPaths {
  std::filesystem::path dir;   // CONFIG_DIR: ~/.tavik
  std::filesystem::path file;  // CONFIG_FILE: ~/.tavik/settings.json
  std::filesystem::path lock;  // ~/.tavik/settings.lock
};

// Below the given home folder.
ConfigPaths configPathsFor(const std::filesystem::path& home);
// Below the home folder as known at the first call; fixed for the rest of the process.
// TAVIK_CONFIG_PATH is deliberately not consulted.
const ConfigPaths& defaultConfigPaths();

// The LLM configuration as stored in the agent section. Values pass through as stored, without
// type checks (a max_tokens written as text stays text); callers convert.
struct LlmConfig {
  Document provider;                    // agent.provider
  Document model;                       // agent.model
  Document maxTokens;                   // agent.max_tokens
  std::optional<Document> temperature;  // agent.temperature; unset: the key is removed on save
  std::optional<Document> topP;         // agent.top_p; unset: the key is removed on save
};

// agent.anthropic_api_key, agent.openai_api_key, agent.openrouter_api_key exactly as stored (no
// trimming); unset when missing or not a text.
struct StoredApiKeys {
  std::optional<std::string> anthropic;
  std::optional<std::string> openai;
  std::optional<std::string> openrouter;
};

// The whole document; an empty object when the file is missing, unreadable, not JSON or not an
// object. Never reports.
Document readConfigFile(const ConfigPaths& paths = defaultConfigPaths());

// Creates the folder (0700) with missing parents; never fails.
void ensureConfigDir(const ConfigPaths& paths = defaultConfigPaths());

// Replaces the file with `config` (under the lock, atomically, owner-only). Fails with Errc::Io
// and the file system's error, or Errc::Unavailable when the lock stays taken for 10 s.
boost::asio::awaitable<base::Status> writeConfigFile(Document config, ConfigPaths paths = defaultConfigPaths());

// The read-modify-write every writer here uses: under the lock, reads the document (a missing
// file is {}), refuses one it cannot read or parse, applies `change` and writes the result.
// `change` may fail; nothing is written then.
boost::asio::awaitable<base::Status> updateConfigFile(std::function<base::Status(Document&)> change,
                                                      ConfigPaths paths = defaultConfigPaths());

// None when agent.provider, agent.model or agent.max_tokens is missing or counts as false
// (null, false, 0, "").
std::optional<LlmConfig> loadLlmConfig(const ConfigPaths& paths = defaultConfigPaths());

// Sets provider, model, max_tokens, temperature and top_p in the agent section (existing keys keep
// their place, new ones are appended in that order; unset fields remove their key).
boost::asio::awaitable<base::Status> saveLlmConfig(LlmConfig llmConfig, ConfigPaths paths = defaultConfigPaths());

StoredApiKeys loadAllStoredApiKeys(const ConfigPaths& paths = defaultConfigPaths());

// "anthropic", "openai", "openrouter" set agent.<provider>_api_key; any other name changes no key
// but the file is still written (with an empty agent section when there was none).
boost::asio::awaitable<base::Status> saveApiKey(std::string provider, std::string apiKey,
                                                ConfigPaths paths = defaultConfigPaths());

}  // namespace deep_agent::config
