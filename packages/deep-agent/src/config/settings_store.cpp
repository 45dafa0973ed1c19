/*
 * Reads and updates the agent section of the settings file. Loaders go through readConfigFile,
 * which turns a failure into an empty document, whereas updates use the strict readForUpdate, so
 * that a damaged file is reported and not overwritten. saveLlmConfig and saveApiKey only supply a
 * change function; updateConfigFile makes the folder, takes the lock, reads, applies the change
 * and writes, in that order. The lock must span both the read and the write, or another program's
 * update in between would be lost.
 */
#include "deep_agent/config/settings_store.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fs/folders.hpp"
#include "fs/private_file.hpp"
#include "fs/settings_json.hpp"
#include "fs/settings_lock.hpp"

namespace deep_agent::config {

namespace asio = boost::asio;

namespace {

// How long a writer waits for the other program to finish its own read-modify-write, and how
// often it looks: the other side holds the lock for one read and one write of a small file.
constexpr auto kLockWait = std::chrono::seconds(10);
// The pause doubles from here up to the cap: 2, 4, 8, 16, 32, then 50 ms for each later try.
constexpr auto kFirstRetry = std::chrono::milliseconds(2);
constexpr auto kLongestRetry = std::chrono::milliseconds(50);

// The result carries Errc::Io whatever code the cause had, so a caller that needs the original
// code must look at it before wrapping.
base::Error fileError(std::string what, const std::filesystem::path& path, const base::Error& cause) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), cause.message()), base::Errc::Io);
}

// The lock, polled without blocking the event loop.
asio::awaitable<base::Result<files::SettingsLock>> acquireLock(ConfigPaths paths) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto retry = kFirstRetry;
  for (;;) {
    // Three outcomes: an error ends the attempt, an empty value means the lock is taken and
    // polling goes on, and a held lock is moved out to the caller.
    auto held = files::SettingsLock::try_acquire(paths.dir);
    if (!held) co_return fileError("failed to lock", paths.lock, held.error());
    if (*held) co_return std::move(**held);
    // Checked after the attempt, so the lock is tried at least once and the wait can overrun the
    // deadline by one pause.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return base::Error(fmt::format("settings file is locked by another program ({})", paths.lock.string()),
                            base::Errc::Unavailable);
    }
    asio::steady_timer wait(ex, retry);
    // as_tuple hands the timer's error back as a value, so a cancelled wait becomes a Status and
    // not an exception.
    auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::Error("settings write cancelled", base::Errc::Cancelled);
    retry = std::min(retry * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetry));
  }
}

// The document to modify: {} for a missing file; an error for anything we could not read, so
// that the caller never replaces content it did not see.
base::Result<Document> readForUpdate(const ConfigPaths& paths) {
  auto text = files::read_file(paths.file);
  if (!text) {
    // Only a file that does not exist counts as empty. Treating another read error the same way
    // would replace existing settings with a nearly empty document.
    if (text.error().code() == base::Errc::NotFound) return Document::object();
    return fileError("failed to read", paths.file, text.error())
        .with(fmt::format("settings not saved: {} could not be read and is left as it is", paths.file.string()));
  }
  // With exceptions turned off, a syntax error yields a discarded value, which has to be tested
  // before the document is used.
  Document doc = Document::parse(*text, nullptr, false);
  if (doc.is_discarded()) {
    return base::Error(fmt::format("settings not saved: {} is not valid JSON; fix or remove it", paths.file.string()),
                       base::Errc::InvalidInput);
  }
  if (!doc.is_object()) {
    return base::Error(
        fmt::format("settings not saved: {} does not hold a JSON object; fix or remove it", paths.file.string()),
        base::Errc::InvalidInput);
  }
  return doc;
}

// Writes under a lock already held.
base::Status writeLocked(const Document& config, const ConfigPaths& paths) {
  auto st = files::write_private(paths.file, files::write_settings_json(config));
  if (!st) return base::fail(fileError("failed to write", paths.file, st.error()));
  return {};
}

// JavaScript's truthiness of a JSON value.
bool truthy(const Document* v) {
  if (!v) return false;
  switch (v->type()) {
    case Document::value_t::null:
      return false;
    case Document::value_t::boolean:
      return v->get<bool>();
    case Document::value_t::string:
      return !v->get_ref<const std::string&>().empty();
    case Document::value_t::number_integer:
    case Document::value_t::number_unsigned:
    case Document::value_t::number_float: {
      double d = v->get<double>();
      // NaN is the one number unequal to itself, so the first comparison makes it count as false.
      return d == d && d != 0;
    }
    default:
      // Objects and arrays count as true even when empty, so an empty agent section is kept and
      // not recreated.
      return true;
  }
}

// Returns a pointer into obj, or null when obj is no object or lacks the key. The pointer is good
// only while obj lives and keeps its members unchanged.
const Document* member(const Document& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The agent section to modify: an object, a new one when it is missing or counts as false. A
// section of another kind is not ours to drop.
base::Result<Document*> agentSection(Document& config, const ConfigPaths& paths) {
  // The contains test comes first because operator[] would insert a null member under a missing
  // key.
  Document* agent = config.contains("agent") ? &config["agent"] : nullptr;
  if (!truthy(agent)) {
    config["agent"] = Document::object();
    // Points into config. An ordered document stores its members in a vector, so adding another
    // top-level key can move them and leave this pointer dangling.
    return &config["agent"];
  }
  if (!agent->is_object()) {
    return base::Error(fmt::format("settings not saved: the \"agent\" section of {} is not an object; fix or remove it",
                                   paths.file.string()),
                       base::Errc::InvalidInput);
  }
  return agent;
}

// An unset value removes the key, so a temperature saved earlier does not survive a configuration
// without one.
void setOrErase(Document& obj, const char* key, const std::optional<Document>& value) {
  if (value) {
    obj[key] = *value;
  } else {
    obj.erase(key);
  }
}

}  // namespace

ConfigPaths configPathsFor(const std::filesystem::path& home) {
  std::filesystem::path dir = home / files::kTavikFolder;
  return ConfigPaths{dir, dir / "settings.json", files::SettingsLock::path_in(dir)};
}

const ConfigPaths& defaultConfigPaths() {
  // A function-local static is initialised once, so a later change of the home folder has no
  // effect on the default paths.
  static const ConfigPaths paths = configPathsFor(files::home_dir().value_or(std::filesystem::path()));
  return paths;
}

// Suits readers only: the empty object hides why nothing was found, so a writer that started from
// it could wipe the file.
Document readConfigFile(const ConfigPaths& paths) {
  auto text = files::read_file(paths.file);
  if (!text) return Document::object();
  Document doc = Document::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Document::object();
  return doc;
}

// The outcome is discarded, so a caller can learn of a missing folder only from a later step.
void ensureConfigDir(const ConfigPaths& paths) { (void)files::make_dirs(paths.dir); }

// Replaces the whole document without looking at the old one; updateConfigFile is the way to keep
// other keys.
asio::awaitable<base::Status> writeConfigFile(Document config, ConfigPaths paths) {
  ensureConfigDir(paths);
  // The lock object is a local of the coroutine, so it outlives the write in the final co_return.
  auto lock = co_await acquireLock(paths);
  if (!lock.ok()) co_return base::fail(std::move(lock).error());
  co_return writeLocked(config, paths);
}

asio::awaitable<base::Status> updateConfigFile(std::function<base::Status(Document&)> change, ConfigPaths paths) {
  ensureConfigDir(paths);
  auto lock = co_await acquireLock(paths);
  if (!lock.ok()) co_return base::fail(std::move(lock).error());
  // Read only after the lock is held, so the change applies to the newest content.
  auto doc = readForUpdate(paths);
  if (!doc.ok()) co_return base::fail(std::move(doc).error());
  // The change works on the copy in memory, so edits made before it fails never reach the disk.
  if (auto st = change(*doc); !st.ok()) co_return st;
  co_return writeLocked(*doc, paths);
}

std::optional<LlmConfig> loadLlmConfig(const ConfigPaths& paths) {
  Document config = readConfigFile(paths);
  const Document* agent = member(config, "agent");
  if (!agent) return std::nullopt;
  const Document* provider = member(*agent, "provider");
  const Document* model = member(*agent, "model");
  const Document* maxTokens = member(*agent, "max_tokens");
  // Truthiness is the only test: a max_tokens of "4096" stored as text passes and stays text,
  // while 0 or "" makes the whole configuration absent.
  if (!truthy(provider) || !truthy(model) || !truthy(maxTokens)) return std::nullopt;
  LlmConfig out{*provider, *model, *maxTokens, std::nullopt, std::nullopt};
  // Here presence decides, not truthiness, so a temperature of 0 is kept.
  if (const Document* t = member(*agent, "temperature")) out.temperature = *t;
  if (const Document* p = member(*agent, "top_p")) out.topP = *p;
  return out;
}

asio::awaitable<base::Status> saveLlmConfig(LlmConfig llmConfig, ConfigPaths paths) {
  // Built outside the co_await: GCC 12 mishandles temporaries inside co_await expressions.
  std::function<base::Status(Document&)> change = [llmConfig, paths](Document& config) -> base::Status {
    // Existing keys keep their place; new ones are appended in this order.
    auto section = agentSection(config, paths);
    // A section that is neither an object nor false-like ends the update here, before a key is
    // touched.
    if (!section.ok()) return base::fail(std::move(section).error());
    Document& agent = **section;
    agent["provider"] = llmConfig.provider;
    agent["model"] = llmConfig.model;
    agent["max_tokens"] = llmConfig.maxTokens;
    setOrErase(agent, "temperature", llmConfig.temperature);
    setOrErase(agent, "top_p", llmConfig.topP);
    return {};
  };
  // The change function holds its own copies of the configuration and paths, so it stays usable
  // while the coroutine is suspended waiting for the lock.
  auto st = co_await updateConfigFile(std::move(change), paths);
  co_return st;
}

StoredApiKeys loadAllStoredApiKeys(const ConfigPaths& paths) {
  Document config = readConfigFile(paths);
  StoredApiKeys keys;
  const Document* agent = member(config, "agent");
  if (!agent) return keys;
  // A value of another type, such as a number, reads as unset, while an empty string is returned
  // as a set value.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const Document* v = member(*agent, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  keys.anthropic = text("anthropic_api_key");
  keys.openai = text("openai_api_key");
  keys.openrouter = text("openrouter_api_key");
  return keys;
}

asio::awaitable<base::Status> saveApiKey(std::string provider, std::string apiKey, ConfigPaths paths) {
  std::function<base::Status(Document&)> change = [provider, apiKey, paths](Document& config) -> base::Status {
    // Runs before the provider name is examined, which is why an unknown name can still add an
    // empty section. For a known one the key is built from the name: "openai" writes
    // "openai_api_key", the key loadAllStoredApiKeys reads.
    auto agent = agentSection(config, paths);
    if (!agent.ok()) return base::fail(std::move(agent).error());
    if (provider == "anthropic" || provider == "openai" || provider == "openrouter") {
      (**agent)[provider + "_api_key"] = apiKey;
    }
    return {};
  };
  auto st = co_await updateConfigFile(std::move(change), paths);
  co_return st;
}

}  // namespace deep_agent::config
