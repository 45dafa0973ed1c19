/*
 * Turns the settings file into what a launch needs: environment variables, a logs folder and a
 * runtime folder. One check runs the steps in order, from locating and reading the file through
 * parsing and required keys to creating the folders, and stops at the first failure. Each failure
 * is marked as fixable by editing the settings or not, and the plain loading functions are thin
 * wrappers that drop this mark. Nothing is created on disk until the settings have passed.
 */
#include "settings/launch_config.hpp"

#include <climits>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "fs/folders.hpp"
#include "fs/number_text.hpp"
#include "fs/private_file.hpp"
#include "settings/paths.hpp"

namespace settings {
namespace {

// Text made only of blanks counts as unset, both for the required keys and for the environment.
bool is_set(const std::optional<std::string>& v) { return v && !base::utf8::trim(*v).empty(); }

// Gives an empty path at a root such as "/", whose parent_path() would be "/" again.
fs::path parent_or_empty(const fs::path& p) {
  if (p.empty() || !p.has_relative_path()) return {};
  return p.parent_path();
}

}  // namespace

// An unset value leaves the map alone, including an earlier entry of that name; a set one replaces
// it. Trimming only decides whether the value is set, and the text is stored with its blanks.
void insert_env_if_set(std::map<std::string, std::string>& env, const std::string& name,
                       const std::optional<std::string>& value) {
  if (is_set(value)) env[name] = *value;
}

// A missing section adds no variables, and an unset option is left out rather than written empty.
// The result holds keys and secrets in plain text, so keep it out of logs and messages.
std::map<std::string, std::string> build_core_env(const FileConfig& c) {
  std::map<std::string, std::string> env;
  if (c.binance) {
    insert_env_if_set(env, "BINANCE_API_KEY", c.binance->api_key);
    insert_env_if_set(env, "BINANCE_SECRET", c.binance->secret);
    // An explicit false is written as "false"; only an absent option leaves the variable out.
    if (c.binance->sandbox) env["BINANCE_SANDBOX"] = *c.binance->sandbox ? "true" : "false";
  }
  if (c.solana) {
    insert_env_if_set(env, "SOLANA_RPC_URL", c.solana->rpc_url);
    insert_env_if_set(env, "SOLANA_PRIVATE_KEY", c.solana->private_key);
    insert_env_if_set(env, "JUPITER_API_KEY", c.solana->jupiter_api_key);
  }
  if (c.agent) {
    const auto& a = *c.agent;
    // Tests presence, not value, so a configured 0 is written as "0".
    auto num = [&](const char* name, const std::optional<uint32_t>& v) {
      if (v) env[name] = fmt::format("{}", *v);
    };
    auto flt = [&](const char* name, const std::optional<float>& v) {
      if (v) env[name] = files::plain_float(*v);
    };
    insert_env_if_set(env, "AGENT_PROVIDER", a.provider);
    insert_env_if_set(env, "AGENT_MODEL", a.model);
    num("AGENT_MAX_TOKENS", a.max_tokens);
    flt("AGENT_TEMPERATURE", a.temperature);
    flt("AGENT_TOP_P", a.top_p);
    num("AGENT_MESSAGE_TOKENS", a.message_tokens);
    num("AGENT_SUMMARY_THRESHOLD", a.summary_threshold);
    num("AGENT_SUMMARY_RECENT_MESSAGES", a.summary_recent_messages);
    insert_env_if_set(env, "AGENT_SUMMARY_PROVIDER", a.summary_provider);
    insert_env_if_set(env, "AGENT_SUMMARY_MODEL", a.summary_model);
    num("AGENT_SUMMARY_MAX_TOKENS", a.summary_max_tokens);
    // Unlike its neighbours this is written whenever the agent section exists, and approval is on
    // unless the settings turn it off.
    env["TRADE_APPROVAL_ENABLED"] = a.trade_approval.value_or(true) ? "true" : "false";
    insert_env_if_set(env, "ANTHROPIC_API_KEY", a.anthropic_api_key);
    insert_env_if_set(env, "OPENAI_API_KEY", a.openai_api_key);
    insert_env_if_set(env, "OPENROUTER_API_KEY", a.openrouter_api_key);
  }
  return env;
}

// Follows the Linux /proc link to the running program; empty when it cannot be read.
std::optional<fs::path> current_exe() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  // readlink() adds no terminating null, so the returned count sets the length.
  return fs::path(std::string(buf.data(), static_cast<size_t>(n)));
}

// Goes two levels up from the program: /opt/app/bin/tui gives /opt/app/runtime. Without a path it
// starts from ".", both steps give an empty path, and the result is "runtime" relative to the
// working directory.
fs::path runtime_dir_for(const std::optional<fs::path>& exe) {
  fs::path p = exe.value_or(fs::path("."));
  return parent_or_empty(parent_or_empty(p)) / "runtime";
}

base::Result<LaunchConfig> load_config() { return load_config_for(current_exe()); }

// Keeps only the result; call check_launch_config() to learn whether a failure is fixable.
base::Result<LaunchConfig> load_config_for(const std::optional<fs::path>& exe) {
  return check_launch_config(exe).result;
}

// The flag is true for a missing file, invalid content or missing keys, and false for home, path,
// read and folder failures. It is also false on success, so test the result first.
LaunchCheck check_launch_config(const std::optional<fs::path>& exe) {
  auto fixable = [](base::Unexpected u) { return LaunchCheck{std::move(u), true}; };
  auto fatal = [](base::Unexpected u) { return LaunchCheck{std::move(u), false}; };
  auto home = files::home_dir();
  if (!home) return fatal(base::fail("failed to resolve home directory", base::Errc::NotFound));
  fs::path base_dir = *home / ".tavik";
  auto path = config_path();
  if (!path) return fatal(base::fail(std::move(path).error()));

  // Tested before reading so that a missing file gets a fixable error with a hint, while a failed
  // read below is fatal.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0)
    return fixable(
        base::fail(fmt::format("missing settings file at {} (create ~/.tavik/settings.json)", path->string()),
                   base::Errc::NotFound));
  auto text = path_error_context(files::read_text_file(*path), "failed to read {}", *path);
  if (!text) return fatal(base::fail(std::move(text).error()));
  auto cfg = path_error_context(parse_file_config(*text), "invalid JSON in {}", *path);
  if (!cfg) return fixable(base::fail(std::move(cfg).error()));

  // Gathers every missing key so that one message lists them all. The solana section is not
  // required.
  std::vector<std::string> missing;
  if (!cfg->binance || !is_set(cfg->binance->api_key)) missing.push_back("binance.api_key");
  if (!cfg->binance || !is_set(cfg->binance->secret)) missing.push_back("binance.secret");
  const auto& a = cfg->agent;
  // Any one of the three keys is enough; it is not matched against the configured provider.
  if (!a || !(is_set(a->anthropic_api_key) || is_set(a->openai_api_key) || is_set(a->openrouter_api_key)))
    missing.push_back("agent.{anthropic_api_key|openai_api_key|openrouter_api_key}");
  if (!missing.empty())
    return fixable(base::fail(
        fmt::format("invalid config {}: missing required keys: {}", path->string(), fmt::join(missing, ", ")),
        base::Errc::InvalidInput));

  LaunchConfig lc;
  lc.config_path = *path;
  lc.env = build_core_env(*cfg);
  // Logs go under the home folder, but the runtime folder follows the program's location.
  lc.logs_dir = base_dir / "logs";
  lc.runtime_dir = runtime_dir_for(exe);
  if (auto st = files::make_dirs(lc.logs_dir); !st) return fatal(base::fail(std::move(st).error()));
  // The core is written out into this folder and run from it: never group- or world-writable.
  if (auto st = files::make_dirs(lc.runtime_dir, 0755); !st) return fatal(base::fail(std::move(st).error()));
  return LaunchCheck{std::move(lc), false};
}

}  // namespace settings
