#pragma once
// The launch check: the settings file must hold what the core service cannot run without; it
// yields the folders of the launch (created here) and the core's environment derived from the file.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "settings/settings.hpp"

namespace settings {

namespace fs = std::filesystem;

struct LaunchConfig {
  fs::path config_path;
  fs::path runtime_dir;  // `runtime` beside the folder holding the executable
  fs::path logs_dir;     // always ~/.tavik/logs
  std::map<std::string, std::string> env;
};

// Inserts `value` unchanged under `name` when it is present and not blank.
void insert_env_if_set(std::map<std::string, std::string>& env, const std::string& name,
                       const std::optional<std::string>& value);

std::map<std::string, std::string> build_core_env(const FileConfig& config);

// The executable's path, or none when it cannot be determined.
std::optional<fs::path> current_exe();
// Parent of the executable's parent, joined with `runtime`; a missing parent counts as empty.
fs::path runtime_dir_for(const std::optional<fs::path>& exe);

// Messages, in the order they can arise: "failed to resolve home directory", "no home dir",
// "missing settings file at {} (create ~/.tavik/settings.json)", "failed to read {}",
// "invalid JSON in {}", "invalid config {}: missing required keys: {}", "failed to create {}".
base::Result<LaunchConfig> load_config();
// The same with the executable's path given (tests place the runtime folder with it).
base::Result<LaunchConfig> load_config_for(const std::optional<fs::path>& exe);

// The launch check with what its failure means for the setup wizard: `needs_setup` is true when
// the file is missing, is not a valid settings file or lacks required keys (the wizard can fix
// those); any other failure (no home folder, an unreadable file, a folder that cannot be made)
// ends the start with its message.
struct LaunchCheck {
  base::Result<LaunchConfig> result;
  bool needs_setup = false;
};
LaunchCheck check_launch_config(const std::optional<fs::path>& exe);

}  // namespace settings
