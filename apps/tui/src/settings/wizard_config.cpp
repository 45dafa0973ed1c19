/*
 * Converts settings text to the wizard's record and back, and stores it on disk. Parsing starts
 * from a default-constructed WizardConfig and hands one reader per key to read_record, each
 * writing straight into its member, so a member whose reader never runs keeps its default. Writing
 * copies the record into the general Settings type and leaves the layout to write_settings_json.
 * Saving puts that text in place once the parent folder has been made.
 */
#include "settings/wizard_config.hpp"

#include "fs/folders.hpp"
#include "fs/private_file.hpp"
#include "settings/json_document.hpp"
#include "settings/paths.hpp"
#include "settings/settings.hpp"
#include "settings/settings_reader.hpp"

namespace settings {

using detail::Field;
using json::Value;

namespace {

// Wraps the readers of a nested object as one field reader. The field list is moved into the
// closure, but the name stays a view, so pass a literal or other text that outlives the reader.
detail::FieldReader section(std::string_view name, std::vector<Field> fields) {
  return [name, fields = std::move(fields)](const Value& v) -> base::Status {
    // Success without touching a member: "binance": null leaves sandbox at false and both texts
    // empty.
    if (v.kind == Value::Kind::Null) return {};
    return detail::read_record(v, name, fields);
  };
}

}  // namespace

base::Result<WizardConfig> parse_wizard_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return base::fail(std::move(doc).error());
  using namespace detail;
  WizardConfig c;
  auto& b = c.binance;
  auto& s = c.solana;
  auto& a = c.agent;
  // The readers hold references into the local record, so they must not be kept beyond this call.
  auto st = read_record(
      *doc, "WizardConfig",
      {{"theme", [&](const Value& v) { return read_text(v, c.theme); }},
       {"watchlist_symbols", [&](const Value& v) { return read_text_list(v, c.watchlist_symbols, true); }},
       {"binance",
        section("WizardBinanceConfig", {{"api_key", [&](const Value& v) { return read_text(v, b.api_key); }},
                                        {"secret", [&](const Value& v) { return read_text(v, b.secret); }},
                                        {"sandbox", [&](const Value& v) { return read_bool(v, b.sandbox); }}})},
       {"solana", section("WizardSolanaConfig",
                          {{"rpc_url", [&](const Value& v) { return read_text(v, s.rpc_url); }},
                           {"private_key", [&](const Value& v) { return read_text(v, s.private_key); }},
                           {"jupiter_api_key", [&](const Value& v) { return read_text(v, s.jupiter_api_key); }}})},
       {"agent", section("WizardAgentConfig", agent_fields(a))}});
  // A failure drops the whole record, including members already filled, so callers never see a
  // half-read one.
  if (!st) return base::fail(std::move(st).error());
  return c;
}

std::string write_wizard_json(const WizardConfig& c) {
  // The same layout as the theme and watchlist writer, with every value present.
  Settings s;
  s.theme = c.theme;
  s.watchlist_symbols = c.watchlist_symbols;
  // These braces fill members by position. Key and secret have the same type, so swapping them
  // would still compile and store each under the other's name.
  s.binance = BinanceSettings{c.binance.api_key, c.binance.secret, c.binance.sandbox};
  s.solana = SolanaSettings{c.solana.rpc_url, c.solana.private_key, c.solana.jupiter_api_key};
  const auto& a = c.agent;
  // Also by position: a member added to or moved in AgentSettings needs the same change here, and
  // neighbours of equal type would swap silently.
  s.agent = AgentSettings{a.provider,
                          a.model,
                          a.max_tokens,
                          a.temperature,
                          a.top_p,
                          a.message_tokens,
                          a.summary_threshold,
                          a.summary_recent_messages,
                          a.summary_provider,
                          a.summary_model,
                          a.summary_max_tokens,
                          a.trade_approval,
                          a.anthropic_api_key,
                          a.openai_api_key,
                          a.openrouter_api_key};
  return write_settings_json(s);
}

base::Status save_wizard_config(const std::filesystem::path& path, const WizardConfig& config) {
  // A bare name such as settings.json has no parent part, so there is no folder to make.
  if (path.has_parent_path()) TRY_STATUS(files::make_dirs(path.parent_path()));
  return path_error_context(files::write_private(path, write_wizard_json(config)), "failed to write {}", path);
}

}  // namespace settings
