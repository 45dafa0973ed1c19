#pragma once
// The console setup wizard: while the launch check fails for a reason the user can fix (no file,
// a file that is not a valid settings file, missing keys), a question-and-answer dialogue on the
// console completes the settings file at config_path(), saves it and checks again. Ordinary
// answers are lines; secrets are typed key by key in raw mode with a masked echo, and are never
// shown, neither typed nor stored.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "settings/launch_config.hpp"
#include "settings/wizard_config.hpp"
#include "term/console_reader.hpp"

namespace settings {

// The console's three descriptors; `in` must be a terminal for the masked prompts.
struct Console {
  int in = 0;
  int out = 1;
  int err = 2;
};

// One "*" per character of the trimmed text; a blank text masks to "".
std::string mask_secret(std::string_view text);

// The prompts of the dialogue, over one console. Errors: the console's (writing, reading, raw
// mode), "end of input" where a blank answer cannot be taken, "input cancelled by user".
class WizardPrompts {
 public:
  explicit WizardPrompts(Console c) : c_(c), reader_(c.in) {}

  base::Result<uint32_t> positive_number(std::string_view label, uint32_t current);
  base::Result<float> float_range(std::string_view label, float current, float largest);
  base::Result<bool> yes_no(std::string_view label, bool current);
  base::Result<std::string> optional_text(std::string_view label, const std::string& current);
  base::Result<std::string> secret(std::string_view label, const std::optional<std::string>& current);
  base::Result<std::string> required_secret(std::string_view label, const std::optional<std::string>& current);
  // Asks until the trimmed answer is not blank; the end of input is an error here.
  base::Result<std::string> required_line(std::string_view label);
  // The provider menu; returns "anthropic", "openai" or "openrouter".
  base::Result<std::string> provider(int default_choice);

  base::Status out(std::string_view text);
  base::Status err(std::string_view text);

 private:
  // One line without its line end, or none at the end of input.
  base::Result<std::optional<std::string>> read_line();
  // Writes the prompt, reads and trims one answer; the end of input reads as blank.
  base::Result<std::string> ask(std::string_view prompt);

  Console c_;
  // One buffer for lines and masked entries, so type-ahead lands on the prompt it was typed for.
  term::ConsoleReader reader_;
};

// Runs passes until the launch check succeeds. `check` is the launch check (check_launch_config
// with the running executable by default).
base::Status run_setup_wizard(Console console, const std::function<LaunchCheck()>& check);
base::Status run_setup_wizard();

}  // namespace settings
