/*
 * Asks on the console for what the settings file lacks, saves the answers and repeats until the
 * launch check passes. The text helpers judge typed answers, the WizardPrompts methods put them in
 * loops that ask again, and run_steps calls those prompts in a fixed order to fill one
 * WizardConfig in memory. An error from a prompt or a write travels up through TRY_STATUS and ends
 * the run. The settings file is saved only after the last step.
 */
#include "settings/wizard.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "fs/number_text.hpp"
#include "fs/private_file.hpp"
#include "settings/paths.hpp"
#include "settings/settings.hpp"
#include "term/terminal.hpp"

namespace settings {
namespace {

// A stored value made only of whitespace counts as missing throughout the dialogue.
bool blank(std::string_view s) { return base::utf8::trim(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(base::utf8::trim(s)); }

// Decimal digits with at most one leading "+", 1..4294967295.
std::optional<uint32_t> parse_positive(std::string_view s) {
  // Only one sign is removed: "++5" fails at the second plus, and a lone "+" is caught by the
  // empty check below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checking after every digit keeps n below 2^32 before the next multiplication, so the 64-bit
    // sum cannot overflow however long the input is. 4294967296 is refused at its last digit.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  return static_cast<uint32_t>(n);
}

// A decimal floating-point number: optional sign, digits with an optional point, optional
// exponent. Words such as "inf" and "NaN" are not numbers here.
std::optional<float> parse_float(std::string_view s) {
  // The grammar is checked by hand because strtof also accepts "inf", "nan" and hexadecimal, and
  // ignores a tail it cannot read. "0x10" stops at the x with i = 1, short of the end, and is
  // refused.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  // Digits on either side of the point are enough, so "5." and ".5" pass while "." and "-" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtof needs a terminating null, which a string_view does not promise.
  std::string text(s);
  float f = std::strtof(text.c_str(), nullptr);
  // A well-formed number can still exceed the float range: "1e50" becomes infinity and is refused
  // here.
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// Counts characters, not bytes, so an accented letter of two bytes gives one star.
std::string mask_secret(std::string_view text) { return std::string(base::utf8::length(base::utf8::trim(text)), '*'); }

base::Status WizardPrompts::out(std::string_view text) { return term::write_all(c_.out, text); }
base::Status WizardPrompts::err(std::string_view text) { return term::write_all(c_.err, text); }

base::Result<std::optional<std::string>> WizardPrompts::read_line() {
  // Answers typed ahead of this prompt while a masked entry had the terminal in raw mode were
  // never echoed: the reader shows them as it takes them.
  return reader_.read_line(c_.out);
}

// A blank line and the end of input both come back as "", which most callers take as keeping the
// current value. A prompt that must tell them apart has to call read_line() itself, as
// required_line() does.
base::Result<std::string> WizardPrompts::ask(std::string_view prompt) {
  TRY_STATUS(out(prompt));
  auto line = read_line();
  if (!line) return base::fail(std::move(line).error());
  if (!*line) return std::string();
  return trimmed(**line);
}

base::Result<uint32_t> WizardPrompts::positive_number(std::string_view label, uint32_t current) {
  for (;;) {
    auto a = ask(fmt::format("{} [{}]: ", label, current));
    if (!a) return base::fail(std::move(a).error());
    // Enter returns the current value without a range check; the limits apply to typed answers
    // only.
    if (a->empty()) return current;
    if (auto n = parse_positive(*a)) return *n;
    TRY_STATUS(err("Must be a number > 0.\n"));
  }
}

base::Result<float> WizardPrompts::float_range(std::string_view label, float current, float largest) {
  for (;;) {
    auto a = ask(fmt::format("{} [{}]: ", label, files::plain_float(current)));
    if (!a) return base::fail(std::move(a).error());
    if (a->empty()) return current;
    // Both ends are allowed, so with a largest value of 2 the answers "0" and "2" pass and "2.1"
    // is asked again.
    if (auto f = parse_float(*a); f && *f >= 0.0f && *f <= largest) return *f;
    TRY_STATUS(err(
        fmt::format("Must be a number between {} and {}.\n", files::plain_float(0.0f), files::plain_float(largest))));
  }
}

base::Result<bool> WizardPrompts::yes_no(std::string_view label, bool current) {
  for (;;) {
    // The capital letter marks the answer that Enter gives.
    auto a = ask(fmt::format("{} [{}]: ", label, current ? "Y/n" : "y/N"));
    if (!a) return base::fail(std::move(a).error());
    if (a->empty()) return current;
    std::string v = lower_ascii(*a);
    if (v == "y" || v == "yes" || v == "true" || v == "1") return true;
    if (v == "n" || v == "no" || v == "false" || v == "0") return false;
    TRY_STATUS(err("Invalid input. Use y/n.\n"));
  }
}

// Enter keeps a stored value, so this prompt can replace a text but not clear it. A stored text of
// only blanks is shown without brackets and comes back as "".
base::Result<std::string> WizardPrompts::optional_text(std::string_view label, const std::string& current) {
  auto a = ask(blank(current) ? fmt::format("{}: ", label) : fmt::format("{} [{}]: ", label, current));
  if (!a) return base::fail(std::move(a).error());
  if (!a->empty()) return std::move(a).value();
  return blank(current) ? std::string() : current;
}

base::Result<std::string> WizardPrompts::required_line(std::string_view label) {
  for (;;) {
    TRY_STATUS(out(fmt::format("{}: ", label)));
    auto line = read_line();
    if (!line) return base::fail(std::move(line).error());
    // Asking again could never end once the input is gone.
    if (!*line) return base::fail("end of input", base::Errc::ConnectionClosed);
    std::string v = trimmed(**line);
    if (!v.empty()) return v;
    TRY_STATUS(err("This field is required.\n"));
  }
}

// Raw mode lasts from before the prompt until after the loop. Errors inside the loop are kept in
// `failure` and break out instead of returning, so that the terminal is restored first; a new
// early return in the loop would leave the user's console in raw mode.
base::Result<std::string> WizardPrompts::secret(std::string_view label, const std::optional<std::string>& current) {
  const std::string prompt = current && !blank(*current)
                                 ? fmt::format("{} [{}, press Enter to keep]: ", label, mask_secret(*current))
                                 : fmt::format("{}: ", label);
  // Raw mode first: keys typed (or pasted) as soon as the prompt shows must not be echoed by the
  // terminal's line discipline.
  if (auto st = term::enable_raw_mode(c_.in); !st)
    return base::fail(std::move(st).error().with("failed to switch the console to raw mode for a masked entry"));
  if (auto st = out(prompt); !st) {
    (void)term::disable_raw_mode();
    return base::fail(std::move(st).error());
  }

  std::string typed;
  std::optional<base::Error> failure;
  for (;;) {
    auto ev = reader_.next_event();
    if (!ev) {
      failure = std::move(ev).error();
      break;
    }
    const auto* key = std::get_if<term::KeyEvent>(&*ev);
    // Other events are dropped before the redraw, so they neither change the entry nor write to
    // the console.
    if (!key || key->kind != term::KeyKind::Press) continue;
    if (key->code == term::KeyCode::Enter) break;
    if (key->code == term::KeyCode::Backspace) {
      if (!typed.empty()) {
        // Removes a whole UTF-8 character by stepping back over continuation bytes. For "aé" (61
        // C3 A9), keep starts at 2, moves to 1 because A9 is a continuation byte, and the resize
        // leaves "a".
        size_t keep = typed.size() - 1;
        while (keep > 0 && (static_cast<unsigned char>(typed[keep]) & 0xC0) == 0x80) --keep;
        typed.resize(keep);
      }
    } else if (key->code == term::KeyCode::Char) {
      // Ctrl+C arrives here as a key press, so it has to be turned into a cancellation before the
      // character is appended.
      if (key->ch == U'c' && (key->mods & term::kControl)) {
        failure = base::Error("input cancelled by user", base::Errc::Cancelled);
        break;
      }
      base::utf8::append(typed, key->ch);
    }
    // The whole line is drawn again because the number of stars does not simply grow by one per
    // key. The mask covers the trimmed text: "a" and "a " both show one star, and "a b" shows
    // three.
    auto redraw = [&]() -> base::Status {
      TRY_STATUS(term::move_to_column(c_.out, 0));
      TRY_STATUS(term::clear_line(c_.out));
      return out(prompt + mask_secret(typed));
    };
    if (auto st = redraw(); !st) {
      failure = std::move(st).error();
      break;
    }
  }

  // If restoring the terminal fails, that error is returned in place of one kept from the loop.
  if (auto st = term::disable_raw_mode(); !st) return base::fail(std::move(st).error());
  TRY_STATUS(out("\n"));
  if (failure) return base::fail(std::move(*failure));
  // Pasted secrets often carry a line end or blanks that no key or URL contains.
  std::string v = trimmed(typed);
  if (!v.empty()) return v;
  // With nothing stored, Enter gives "", which is how an optional secret is skipped.
  return current.value_or(std::string());
}

// With a stored value that is not blank, Enter satisfies the prompt. An error from secret(), a
// cancellation included, leaves the loop instead of asking again.
base::Result<std::string> WizardPrompts::required_secret(std::string_view label,
                                                         const std::optional<std::string>& current) {
  for (;;) {
    auto s = secret(label, current);
    if (!s) return s;
    if (!blank(*s)) return s;
    TRY_STATUS(err("This field is required.\n"));
  }
}

base::Result<std::string> WizardPrompts::provider(int default_choice) {
  static constexpr const char* kIds[] = {"anthropic", "openai", "openrouter"};
  for (;;) {
    TRY_STATUS(out("\nLLM provider:\n  1. Anthropic\n  2. OpenAI\n  3. OpenRouter\n"));
    auto a = ask(fmt::format("Choose provider [{}]: ", default_choice));
    if (!a) return base::fail(std::move(a).error());
    // Enter is turned into the digit of the default and compared like a typed answer, so
    // default_choice must be 1, 2 or 3; another number would be rejected on every Enter.
    std::string v = a->empty() ? std::to_string(default_choice) : *a;
    if (v == "1" || v == "anthropic" || v == "Anthropic") return std::string(kIds[0]);
    if (v == "2" || v == "openai" || v == "OpenAI") return std::string(kIds[1]);
    if (v == "3" || v == "openrouter" || v == "OpenRouter") return std::string(kIds[2]);
    TRY_STATUS(err("Invalid input. Choose 1, 2, or 3.\n"));
  }
}

namespace {

// The dialogue's four steps over the record.
base::Status run_steps(WizardPrompts& p, WizardConfig& c) {
  TRY_STATUS(p.out("[1/4] Exchange configuration\n\n"));
  // Moves a prompt's answer into its field. On an error the field keeps its value, and the
  // surrounding TRY_STATUS ends the steps.
  auto set = [](auto& field, auto result) -> base::Status {
    if (!result) return base::fail(std::move(result).error());
    field = std::move(result).value();
    return {};
  };
  if (!blank(c.binance.api_key)) {
    TRY_STATUS(p.out("[SKIP] BINANCE API key already set\n"));
  } else {
    TRY_STATUS(set(c.binance.api_key, p.required_secret("BINANCE API key", std::nullopt)));
  }
  if (!blank(c.binance.secret)) {
    TRY_STATUS(p.out("[SKIP] BINANCE secret already set\n"));
  } else {
    TRY_STATUS(set(c.binance.secret, p.required_secret("BINANCE secret", std::nullopt)));
  }
  // Asked even when the exchange keys are skipped: a bool has no blank state that would show it
  // was never set.
  TRY_STATUS(set(c.binance.sandbox, p.yes_no("BINANCE sandbox", c.binance.sandbox)));
  if (!blank(c.solana.rpc_url)) {
    TRY_STATUS(p.out("[SKIP] Solana RPC URL already set\n"));
  } else {
    TRY_STATUS(set(c.solana.rpc_url, p.required_line("Solana RPC URL")));
  }
  if (blank(c.solana.private_key))
    TRY_STATUS(set(c.solana.private_key, p.secret("Solana private key (optional)", std::nullopt)));
  if (blank(c.solana.jupiter_api_key))
    TRY_STATUS(set(c.solana.jupiter_api_key, p.secret("Jupiter API key (optional)", std::nullopt)));

  TRY_STATUS(p.out("\n[2/4] Agent provider\n\n"));
  auto& a = c.agent;
  std::string stored = trimmed(a.provider);
  // A stored provider wins if it matches exactly; otherwise a stored key decides, OpenRouter
  // before OpenAI, and Anthropic is the fallback. With no provider and only an OpenAI key, the
  // default is 2.
  int choice = stored == "anthropic"          ? 1
               : stored == "openai"           ? 2
               : stored == "openrouter"       ? 3
               : !blank(a.openrouter_api_key) ? 3
               : !blank(a.openai_api_key)     ? 2
                                              : 1;
  TRY_STATUS(set(a.provider, p.provider(choice)));
  // Keys of the other providers stay: a user may switch back to them later from the interface.
  if (a.provider == "anthropic") {
    // Unlike the exchange keys, a stored provider key is offered again, and Enter keeps it.
    TRY_STATUS(set(a.anthropic_api_key, p.required_secret("ANTHROPIC API key", a.anthropic_api_key)));
  } else if (a.provider == "openai") {
    TRY_STATUS(set(a.openai_api_key, p.required_secret("OPENAI API key", a.openai_api_key)));
  } else {
    TRY_STATUS(set(a.openrouter_api_key, p.required_secret("OPENROUTER API key", a.openrouter_api_key)));
  }

  TRY_STATUS(p.out("\n[3/4] Agent model and generation settings\n\n"));
  TRY_STATUS(set(a.model, p.optional_text("Agent model (optional)", a.model)));
  TRY_STATUS(set(a.max_tokens, p.positive_number("Agent max tokens", a.max_tokens)));
  TRY_STATUS(set(a.temperature, p.float_range("Agent temperature", a.temperature, 2.0f)));
  TRY_STATUS(set(a.top_p, p.float_range("Agent top_p", a.top_p, 1.0f)));

  TRY_STATUS(p.out("\n[4/4] Token optimization and safety (press Enter to keep defaults)\n\n"));
  TRY_STATUS(set(a.message_tokens, p.positive_number("Conversation history token budget", a.message_tokens)));
  TRY_STATUS(set(a.summary_threshold, p.positive_number("Summarize after message count", a.summary_threshold)));
  TRY_STATUS(set(a.summary_recent_messages,
                 p.positive_number("Recent messages to keep with summary", a.summary_recent_messages)));
  TRY_STATUS(set(a.summary_provider, p.optional_text("Summary provider override (optional, empty = current provider)",
                                                     a.summary_provider)));
  TRY_STATUS(set(a.summary_model,
                 p.optional_text("Summary model override (optional, empty = current model)", a.summary_model)));
  TRY_STATUS(set(a.summary_max_tokens, p.positive_number("Summary max tokens", a.summary_max_tokens)));
  TRY_STATUS(set(a.trade_approval, p.yes_no("Require approval before executing trades", a.trade_approval)));
  return {};
}

}  // namespace

base::Status run_setup_wizard(Console console, const std::function<LaunchCheck()>& check) {
  // Lives outside the loop so that input already buffered by its reader survives into the next
  // pass.
  WizardPrompts p(console);
  for (;;) {
    auto launch = check();
    if (launch.result.ok()) return {};
    // A failure that setup cannot cure goes back to the caller; asking questions would only repeat
    // it.
    if (!launch.needs_setup) return base::fail(std::move(launch.result).error());
    TRY_STATUS(p.err(fmt::format("\nConfiguration is not ready: {}\n", launch.result.error().message())));
    TRY_STATUS(p.err("Complete setup before starting the TUI.\n\n"));

    auto path = config_path();
    if (!path) return base::fail(std::move(path).error());
    // Stays at the WizardConfig defaults unless the file can be both read and parsed; a failure of
    // either is not reported here, but leaves `fits` false.
    WizardConfig record;
    bool exists = false, fits = false;
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      exists = true;
      if (auto text = files::read_text_file(*path)) {
        if (auto parsed = parse_wizard_config(*text)) {
          record = std::move(parsed).value();
          fits = true;
        }
      }
    }

    TRY_STATUS(p.out("=== TAVIK Config Wizard ===\n"));
    TRY_STATUS(p.out(fmt::format("Config path: {}\n", path->string())));
    TRY_STATUS(p.out("Fill in missing fields only. Press Enter to keep existing values.\n\n"));
    // A cancelled or failed dialogue returns here, before the copy and the save, so the existing
    // file stays as it was.
    TRY_STATUS(run_steps(p, record));

    if (exists && !fits) {
      // The file did not fit the wizard's view: a private copy keeps what the user stored there.
      auto kept = files::keep_private_copy(*path);
      // Stops before the save, since saving without the copy would overwrite the user's only
      // version.
      if (!kept) return base::fail(std::move(kept).error().with(fmt::format("failed to write {}.bak", path->string())));
      TRY_STATUS(p.out(fmt::format("\nPrevious file kept as {}\n", kept->string())));
    }
    // Saving does not end the wizard: the loop runs the check again, and a further pass starts
    // from the file just written.
    TRY_STATUS(save_wizard_config(*path, record));
    TRY_STATUS(p.out(fmt::format("\nConfiguration saved to {}\nValidating configuration...\n\n", path->string())));
  }
}

base::Status run_setup_wizard() {
  return run_setup_wizard(Console{}, [] { return check_launch_config(current_exe()); });
}

}  // namespace settings
