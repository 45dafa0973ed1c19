/*
 * Turns the settings text into typed records and back. Both parsers build a JSON tree, then hand
 * read_record a table of keys with closures that store each value straight into the record;
 * sections nest through `section`, which does the same one level down. The two views share the
 * section tables and differ in their top-level keys and the names used in messages. Writing builds
 * an ordered document, so keys appear in the order they are assigned here.
 */
#include "settings/settings.hpp"

#include <nlohmann/json.hpp>

#include "fs/settings_json.hpp"
#include "settings/json_document.hpp"
#include "settings/settings_reader.hpp"

namespace settings {

using detail::Field;
using json::Value;

Settings Settings::defaults() {
  Settings s;
  s.watchlist_symbols = {"BTC/USDT", "ETH/USDT", "SOL/USDT", "BNB/USDT", "XRP/USDT"};
  return s;
}

namespace {

// Makes the reader for a nested section. Null leaves `out` empty, while {} makes it present with
// no values. The fields go into a local record that is moved out only on success, so a bad section
// never leaves a half-filled one behind.
template <class Section, class ReadBody>
detail::FieldReader section(std::optional<Section>& out, std::string_view name, ReadBody body) {
  return [&out, name, body](const Value& v) -> base::Status {
    if (v.kind == Value::Kind::Null) return {};
    Section s;
    TRY_STATUS(detail::read_record(v, name, body(s)));
    out = std::move(s);
    return {};
  };
}

// The closures hold references into `b`, so the record must outlive the returned table; `section`
// keeps it alive until read_record is done.
std::vector<Field> binance_fields(BinanceSettings& b) {
  return {{"api_key", [&](const Value& v) { return detail::read_text(v, b.api_key); }},
          {"secret", [&](const Value& v) { return detail::read_text(v, b.secret); }},
          {"sandbox", [&](const Value& v) { return detail::read_bool(v, b.sandbox); }}};
}

std::vector<Field> solana_fields(SolanaSettings& s) {
  return {{"rpc_url", [&](const Value& v) { return detail::read_text(v, s.rpc_url); }},
          {"private_key", [&](const Value& v) { return detail::read_text(v, s.private_key); }},
          {"jupiter_api_key", [&](const Value& v) { return detail::read_text(v, s.jupiter_api_key); }}};
}

std::vector<Field> agent_fields(AgentSettings& a) { return detail::agent_fields(a); }

using Doc = nlohmann::ordered_json;

// An empty Doc is JSON null, which is how an absent value is written.
Doc text(const std::optional<std::string>& v) { return v ? Doc(*v) : Doc(); }
Doc boolean(const std::optional<bool>& v) { return v ? Doc(*v) : Doc(); }
Doc u32(const std::optional<uint32_t>& v) { return v ? Doc(*v) : Doc(); }
// Held as the double of the 32-bit value; the writer takes it back to that float.
Doc f32(const std::optional<float>& v) { return v ? Doc(static_cast<double>(*v)) : Doc(); }

}  // namespace

base::Result<Settings> parse_settings(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return base::fail(std::move(doc).error());
  Settings s;
  // A missing watchlist_symbols leaves the list empty, but an explicit null is a type error, as
  // the last argument is false. The other keys accept null.
  auto st = detail::read_record(
      *doc, "Settings",
      {{"theme", [&](const Value& v) { return detail::read_text(v, s.theme); }},
       {"watchlist_symbols", [&](const Value& v) { return detail::read_text_list(v, s.watchlist_symbols, false); }},
       {"binance", section(s.binance, "BinanceSettings", binance_fields)},
       {"solana", section(s.solana, "SolanaSettings", solana_fields)},
       {"agent", section(s.agent, "AgentSettings", agent_fields)}});
  if (!st) return base::fail(std::move(st).error());
  return s;
}

// theme and watchlist_symbols are unknown keys to this view and are skipped whatever they hold, so
// a wrong type there cannot stop the launch.
base::Result<FileConfig> parse_file_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return base::fail(std::move(doc).error());
  FileConfig c;
  auto st = detail::read_record(*doc, "FileConfig",
                                {{"binance", section(c.binance, "BinanceConfig", binance_fields)},
                                 {"solana", section(c.solana, "SolanaConfig", solana_fields)},
                                 {"agent", section(c.agent, "AgentConfig", agent_fields)}});
  if (!st) return base::fail(std::move(st).error());
  return c;
}

std::string write_settings_json(const Settings& s) {
  Doc d = Doc::object();
  d["theme"] = text(s.theme);
  // Set to an array before the loop, so an empty list is written as [] and not as null.
  d["watchlist_symbols"] = Doc::array();
  for (const auto& sym : s.watchlist_symbols) d["watchlist_symbols"].push_back(sym);
  // The null fixes the key's place in the order and stays if the section is absent. Otherwise the
  // first assignment through the reference turns it into an object. No key is added to `d` while
  // that reference is in use, which could move the stored values.
  d["binance"] = nullptr;
  if (s.binance) {
    Doc& b = d["binance"];
    b["api_key"] = text(s.binance->api_key);
    b["secret"] = text(s.binance->secret);
    b["sandbox"] = boolean(s.binance->sandbox);
  }
  d["solana"] = nullptr;
  if (s.solana) {
    Doc& o = d["solana"];
    o["rpc_url"] = text(s.solana->rpc_url);
    o["private_key"] = text(s.solana->private_key);
    o["jupiter_api_key"] = text(s.solana->jupiter_api_key);
  }
  d["agent"] = nullptr;
  if (s.agent) {
    const auto& a = *s.agent;
    Doc& g = d["agent"];
    g["provider"] = text(a.provider);
    g["model"] = text(a.model);
    g["max_tokens"] = u32(a.max_tokens);
    g["temperature"] = f32(a.temperature);
    g["top_p"] = f32(a.top_p);
    g["message_tokens"] = u32(a.message_tokens);
    g["summary_threshold"] = u32(a.summary_threshold);
    g["summary_recent_messages"] = u32(a.summary_recent_messages);
    g["summary_provider"] = text(a.summary_provider);
    g["summary_model"] = text(a.summary_model);
    g["summary_max_tokens"] = u32(a.summary_max_tokens);
    g["trade_approval"] = boolean(a.trade_approval);
    g["anthropic_api_key"] = text(a.anthropic_api_key);
    g["openai_api_key"] = text(a.openai_api_key);
    g["openrouter_api_key"] = text(a.openrouter_api_key);
  }
  // Float32 makes the writer shorten to the 32-bit value: 0.3 is held as the double
  // 0.30000001192..., but is written as 0.3.
  return files::write_settings_json(d, files::NumberForm::Float32);
}

}  // namespace settings
