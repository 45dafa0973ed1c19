#include "deep_agent/config/settings_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "deep_agent/config/home.hpp"
#include "deep_agent/config/json_text.hpp"

namespace deep_agent::config {

namespace {

// How long a writer waits for the other program to finish its own read-modify-write.
constexpr auto kLockWait = std::chrono::seconds(10);

base::Error ioError(std::string what, const std::filesystem::path& path, int err) {
  return base::Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), base::Errc::Io);
}

class FileLock {
 public:
  static base::Result<FileLock> acquire(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ioError("failed to open lock file", path, errno);
    auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err != EWOULDBLOCK && err != EINTR) {
        ::close(fd);
        return ioError("failed to lock", path, err);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd);
        return base::Error(fmt::format("settings file is locked by another program ({})", path.string()),
                           base::Errc::Unavailable);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

enum class ReadOutcome { Ok, Missing, Failed };

// Reads the whole file; errno-style failure in `err`.
ReadOutcome readWhole(const std::filesystem::path& path, std::string& out, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return err == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  }
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ReadOutcome::Ok;
}

// The document to modify: {} for a missing file; an error for anything we could not read, so
// that the caller never replaces content it did not see.
base::Result<Document> readForUpdate(const ConfigPaths& paths) {
  std::string text;
  int err = 0;
  switch (readWhole(paths.file, text, err)) {
    case ReadOutcome::Missing:
      return Document::object();
    case ReadOutcome::Failed:
      return ioError("failed to read", paths.file, err).with(
          fmt::format("settings not saved: {} could not be read and is left as it is", paths.file.string()));
    case ReadOutcome::Ok:
      break;
  }
  Document doc = Document::parse(text, nullptr, false);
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

std::string randomSuffix() {
  if (sodium_init() < 0) return std::to_string(::getpid());
  unsigned char b[6];
  randombytes_buf(b, sizeof b);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Writes under a lock already held: a new owner-only file beside the target, synced, renamed
// over it, then the folder synced so the rename itself survives a crash.
base::Status writeLocked(const Document& config, const ConfigPaths& paths) {
  std::string text = writeSettingsJson(config);
  std::filesystem::path tmp =
      paths.dir / fmt::format(".{}.{}.{}.tmp", paths.file.filename().string(), ::getpid(), randomSuffix());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(ioError("failed to write", paths.file, errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(ioError("failed to write", paths.file, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(ioError("failed to write", paths.file, err));
  }
  if (::rename(tmp.c_str(), paths.file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::fail(ioError("failed to write", paths.file, err));
  }
  if (int dfd = ::open(paths.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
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
      return d == d && d != 0;
    }
    default:
      return true;
  }
}

const Document* member(const Document& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The agent section to modify: an object, a new one when it is missing or counts as false. A
// section of another kind is not ours to drop.
base::Result<Document*> agentSection(Document& config, const ConfigPaths& paths) {
  Document* agent = config.contains("agent") ? &config["agent"] : nullptr;
  if (!truthy(agent)) {
    config["agent"] = Document::object();
    return &config["agent"];
  }
  if (!agent->is_object()) {
    return base::Error(
        fmt::format("settings not saved: the \"agent\" section of {} is not an object; fix or remove it",
                    paths.file.string()),
        base::Errc::InvalidInput);
  }
  return agent;
}

void setOrErase(Document& obj, const char* key, const std::optional<Document>& value) {
  if (value) {
    obj[key] = *value;
  } else {
    obj.erase(key);
  }
}

}  // namespace

ConfigPaths configPathsFor(const std::filesystem::path& home) {
  std::filesystem::path dir = home / TAVIK_DIR_NAME;
  return ConfigPaths{dir, dir / "settings.json", dir / "settings.lock"};
}

const ConfigPaths& defaultConfigPaths() {
  static const ConfigPaths paths = configPathsFor(homeDirectory());
  return paths;
}

Document readConfigFile(const ConfigPaths& paths) {
  std::string text;
  int err = 0;
  if (readWhole(paths.file, text, err) != ReadOutcome::Ok) return Document::object();
  Document doc = Document::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Document::object();
  return doc;
}

void ensureConfigDir(const ConfigPaths& paths) { (void)createPrivateDirectories(paths.dir); }

base::Status writeConfigFile(const Document& config, const ConfigPaths& paths) {
  ensureConfigDir(paths);
  auto lock = FileLock::acquire(paths.lock);
  if (!lock.ok()) return base::fail(std::move(lock).error());
  return writeLocked(config, paths);
}

base::Status updateConfigFile(const std::function<base::Status(Document&)>& change, const ConfigPaths& paths) {
  ensureConfigDir(paths);
  auto lock = FileLock::acquire(paths.lock);
  if (!lock.ok()) return base::fail(std::move(lock).error());
  auto doc = readForUpdate(paths);
  if (!doc.ok()) return base::fail(std::move(doc).error());
  TRY_STATUS(change(*doc));
  return writeLocked(*doc, paths);
}

std::optional<LlmConfig> loadLlmConfig(const ConfigPaths& paths) {
  Document config = readConfigFile(paths);
  const Document* agent = member(config, "agent");
  if (!agent) return std::nullopt;
  const Document* provider = member(*agent, "provider");
  const Document* model = member(*agent, "model");
  const Document* maxTokens = member(*agent, "max_tokens");
  if (!truthy(provider) || !truthy(model) || !truthy(maxTokens)) return std::nullopt;
  LlmConfig out{*provider, *model, *maxTokens, std::nullopt, std::nullopt};
  if (const Document* t = member(*agent, "temperature")) out.temperature = *t;
  if (const Document* p = member(*agent, "top_p")) out.topP = *p;
  return out;
}

base::Status saveLlmConfig(const LlmConfig& llmConfig, const ConfigPaths& paths) {
  return updateConfigFile(
      [&](Document& config) -> base::Status {
        // Existing keys keep their place; new ones are appended in this order.
        auto section = agentSection(config, paths);
        if (!section.ok()) return base::fail(std::move(section).error());
        Document& agent = **section;
        agent["provider"] = llmConfig.provider;
        agent["model"] = llmConfig.model;
        agent["max_tokens"] = llmConfig.maxTokens;
        setOrErase(agent, "temperature", llmConfig.temperature);
        setOrErase(agent, "top_p", llmConfig.topP);
        return {};
      },
      paths);
}

StoredApiKeys loadAllStoredApiKeys(const ConfigPaths& paths) {
  Document config = readConfigFile(paths);
  StoredApiKeys keys;
  const Document* agent = member(config, "agent");
  if (!agent) return keys;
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

base::Status saveApiKey(const std::string& provider, const std::string& apiKey, const ConfigPaths& paths) {
  return updateConfigFile(
      [&](Document& config) -> base::Status {
        auto agent = agentSection(config, paths);
        if (!agent.ok()) return base::fail(std::move(agent).error());
        if (provider == "anthropic" || provider == "openai" || provider == "openrouter") {
          (**agent)[provider + "_api_key"] = apiKey;
        }
        return {};
      },
      paths);
}

}  // namespace deep_agent::config
