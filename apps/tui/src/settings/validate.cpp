/*
 * Looks for a reason to refuse the start in the settings file under the home folder, going from
 * file to JSON to the `agent` object to its `provider` string. At each level after parsing, a
 * missing value or one of another type ends the check as passed.
 */
#include "settings/validate.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "fs/folders.hpp"
#include "fs/private_file.hpp"
#include "settings/json_document.hpp"
#include "settings/paths.hpp"

namespace settings {

base::Status validate_settings() {
  auto home = files::home_dir();
  if (!home) return base::fail("failed to resolve home directory", base::Errc::NotFound);
  fs::path path = *home / ".tavik" / "settings.json";
  struct stat st {};
  // Any stat failure passes, not just a missing file. A directory at this path is found by stat
  // and fails in the read below.
  if (::stat(path.c_str(), &st) != 0) return {};
  auto text = files::read_text_file(path);
  if (!text) return base::fail(std::move(text).error());
  auto doc = json::parse(*text);
  if (!doc)
    return base::fail(fmt::format("invalid settings.json: {}", doc.error().message()), base::Errc::InvalidInput);
  if (doc->kind != json::Value::Kind::Object) return {};
  // A repeated key counts with its last value, as a generic JSON reader keeps it.
  const json::Value* agent = nullptr;
  for (const auto& m : doc->members)
    if (m.key == "agent") agent = &m.value;
  if (!agent || agent->kind != json::Value::Kind::Object) return {};
  const json::Value* provider = nullptr;
  for (const auto& m : agent->members)
    if (m.key == "provider") provider = &m.value;
  if (!provider || provider->kind != json::Value::Kind::String) return {};
  // The match is exact, so "Anthropic" and " openai" are refused.
  for (const char* p : kSupportedProviders)
    if (provider->text == p) return {};
  return base::fail(
      fmt::format("unsupported LLM provider '{}'. Supported: {}", provider->text, fmt::join(kSupportedProviders, ", ")),
      base::Errc::InvalidInput);
}

}  // namespace settings
