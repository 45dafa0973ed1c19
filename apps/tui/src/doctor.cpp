/*
 * Builds the diagnosis as one text and writes it in a single piece once all checks are done. Each
 * check appends lines to a shared Report, and a line added as an issue also sets the flag that
 * decides the exit status. The settings file is parsed into a JSON tree, checked for filled keys
 * and then for a known provider. When that file is not the fixed one in the home folder, the fixed
 * one is parsed too and its provider checked, but not its keys.
 */
#include "doctor.hpp"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/utf8.hpp"
#include "fs/folders.hpp"
#include "fs/private_file.hpp"
#include "settings/json_document.hpp"
#include "settings/paths.hpp"
#include "settings/validate.hpp"
#include "term/terminal.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using settings::json::Value;

// A repeated key counts with its last value, as a generic JSON reader keeps it.
const Value* member(const Value* obj, std::string_view key) {
  // Null and non-object input give null, so lookups can be chained: member(member(&doc, "agent"),
  // "provider") needs no checks in between. The result points into the parsed document and lives
  // only as long as it does.
  if (!obj || obj->kind != Value::Kind::Object) return nullptr;
  const Value* found = nullptr;
  for (const auto& m : obj->members)
    if (m.key == key) found = &m.value;
  return found;
}

// Absent, non-string and blank values all count as not filled, so an api_key of " " is reported
// like a missing one.
bool filled_text(const Value* v) { return v && v->kind == Value::Kind::String && !base::utf8::trim(v->text).empty(); }

// stat follows links, so a dangling link, or a path whose parent cannot be searched, counts as not
// there.
bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

struct Report {
  std::string text;
  bool issues = false;
  void line(std::string_view s) {
    text += s;
    text += '\n';
  }
  void issue(std::string_view s) {
    line(s);
    issues = true;
  }
};

// Missing is kept apart from Failed and Invalid because it may be harmless; the other two have
// always been reported as issues by the time they are returned.
enum class Read { Missing, Failed, Invalid, Ok };

// Reads and parses a file as any JSON value, reporting the first failure with the given lines.
Read read_json(Report& r, const fs::path& path, std::optional<Value>& out, bool missing_is_issue) {
  if (!has_metadata(path)) {
    // When a missing file is allowed, nothing is printed here and the caller chooses the wording.
    if (missing_is_issue) {
      r.issue(fmt::format("  ❌ NOT FOUND: {}", path.string()));
      r.line(fmt::format("     → Create with: {}", path.string()));
    }
    return Read::Missing;
  }
  auto text = files::read_text_file(path);
  if (!text) {
    r.issue(fmt::format("  ❌ READ ERROR: {}", text.error().message()));
    return Read::Failed;
  }
  auto doc = settings::json::parse(*text);
  if (!doc) {
    r.issue(fmt::format("  ❌ INVALID JSON: {}", doc.error().message()));
    return Read::Invalid;
  }
  // The document is filled only on Ok, so callers must test the result before dereferencing it.
  out = std::move(doc).value();
  return Read::Ok;
}

void provider_lines(Report& r, const Value& doc) {
  const Value* provider = member(member(&doc, "agent"), "provider");
  // A missing or non-string provider prints nothing and is no issue.
  if (!provider || provider->kind != Value::Kind::String) return;
  for (const char* p : settings::kSupportedProviders) {
    // The comparison is exact, so "Anthropic" is unsupported while "anthropic" passes.
    if (provider->text == p) {
      r.line(fmt::format("  ✅ Provider '{}' is supported", provider->text));
      return;
    }
  }
  r.issue(fmt::format("  ❌ UNSUPPORTED PROVIDER: '{}'", provider->text));
  r.line(fmt::format("     → Supported: {}", fmt::join(settings::kSupportedProviders, ", ")));
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // When both exist, equivalent compares the files themselves, so a link to the fixed file counts
  // as the same file and is not checked twice.
  if (has_metadata(a) && has_metadata(b)) return fs::equivalent(a, b, ec);
  // If either is missing only the paths can be compared: made absolute and with "." and ".."
  // resolved as text, "/h/x/../a" equals "/h/a".
  return fs::absolute(a, ec).lexically_normal() == fs::absolute(b, ec).lexically_normal();
}

}  // namespace

bool wants_doctor(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--doctor" || a == "-d") return true;
  return false;
}

int run_doctor(int out_fd, int err_fd) {
  Report r;
  r.line("🔍 Running Tavik Doctor...");
  r.line("");
  auto home = files::home_dir();
  // Without a home folder no path can be worked out, so the heading collected so far goes out and
  // the error follows on the other descriptor.
  if (!home) {
    (void)term::write_all(out_fd, r.text);
    (void)term::write_all(err_fd, "Error: failed to resolve home directory\n");
    return 1;
  }
  const fs::path base = *home / ".tavik";
  const fs::path fixed = base / "settings.json";
  fs::path file = fixed;
  const char* env = std::getenv("TAVIK_CONFIG_PATH");
  // A value that is not valid UTF-8 is ignored and the fixed file stays in use.
  if (env && base::utf8::valid(env)) file = fs::path(env);
  const fs::path logs = base / "logs";

  r.line("📂 Config Locations:");
  r.line(fmt::format("  Base dir:       {}", base.string()));
  r.line(fmt::format("  settings.json:  {}", file.string()));
  r.line(fmt::format("  logs/:          {}", logs.string()));
  r.line("");
  r.line("📄 Checking settings.json...");

  std::optional<Value> doc;
  if (read_json(r, file, doc, true) == Read::Ok) {
    std::vector<std::string> missing;
    // If the root or "binance" is not an object, the lookups below give null and each key is
    // reported as missing on its own.
    const Value* binance = member(&*doc, "binance");
    if (!filled_text(member(binance, "api_key"))) missing.push_back("binance.api_key is required");
    if (!filled_text(member(binance, "secret"))) missing.push_back("binance.secret is required");
    const Value* agent = member(&*doc, "agent");
    // One filled key out of the three is enough.
    if (!(agent && agent->kind == Value::Kind::Object &&
          (filled_text(member(agent, "anthropic_api_key")) || filled_text(member(agent, "openai_api_key")) ||
           filled_text(member(agent, "openrouter_api_key")))))
      missing.push_back("agent.{anthropic_api_key|openai_api_key|openrouter_api_key} required");
    if (missing.empty()) {
      r.line("  ✅ OK - All required fields present");
    } else {
      for (const auto& m : missing) r.issue(fmt::format("  ❌ MISSING: {}", m));
    }
    provider_lines(r, *doc);
  }

  // With TAVIK_CONFIG_PATH elsewhere, the fixed file still decides whether the start-up check
  // passes, and holds the theme and the watchlist.
  if (!same_file(file, fixed)) {
    r.line("");
    r.line(fmt::format("📄 Checking {} (start-up check, theme and watchlist)...", fixed.string()));
    std::optional<Value> fixed_doc;
    // Absence is fine here because defaults take over, but an unreadable or malformed fixed file
    // still turns the exit status to 1.
    switch (read_json(r, fixed, fixed_doc, false)) {
      case Read::Missing:
        r.line("  ✅ Not present (theme and watchlist use their defaults)");
        break;
      case Read::Ok:
        r.line("  ✅ OK - Valid JSON");
        provider_lines(r, *fixed_doc);
        break;
      // Read and parse failures already have their lines from read_json.
      default:
        break;
    }
  }

  r.line("");
  r.line("📁 Checking directories...");
  // A missing logs folder is normal before the first run, so it is a plain line and leaves the
  // exit status alone.
  if (!has_metadata(logs)) {
    r.line("  ⚠️  logs/ not created yet (will be created on first run)");
  } else {
    r.line(fmt::format("  ✅ logs/ exists ({})", logs.string()));
  }
  r.line("");
  r.line(std::string(40, '='));
  if (r.issues) {
    r.line("❌ Found issues! Please fix above errors.");
    (void)term::write_all(out_fd, r.text);
    return 1;
  }
  r.line("✅ All checks passed!");
  r.line("");
  r.line("If TUI still fails to start, check:");
  r.line("  • API keys are valid");
  r.line("  • Network connection");
  r.line("  • Logs in ~/.tavik/logs/");
  (void)term::write_all(out_fd, r.text);
  return 0;
}

}  // namespace tavik
