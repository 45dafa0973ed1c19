#include "settings/settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/json_text.hpp"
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

// Appends pretty-printed members at a given depth, with the separators of a two-space layout.
class Pretty {
 public:
  Pretty() : out_("{"), depth_(1) {}

  void key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
    out_ += json_string(k);
    out_ += ": ";
  }
  void raw(std::string_view k, std::string_view v) {
    key(k);
    out_ += v;
  }
  void text(std::string_view k, const std::optional<std::string>& v) {
    raw(k, v ? json_string(*v) : "null");
  }
  void boolean(std::string_view k, const std::optional<bool>& v) {
    raw(k, v ? (*v ? "true" : "false") : "null");
  }
  void u32(std::string_view k, const std::optional<uint32_t>& v) {
    raw(k, v ? fmt::format("{}", *v) : "null");
  }
  void f32(std::string_view k, const std::optional<float>& v) { raw(k, v ? file_float(*v) : "null"); }
  void list(std::string_view k, const std::vector<std::string>& items) {
    key(k);
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out_ += ',';
      out_ += '\n';
      out_.append(2 * (depth_ + 1), ' ');
      out_ += json_string(items[i]);
    }
    out_ += '\n';
    out_.append(2 * depth_, ' ');
    out_ += ']';
  }
  void open(std::string_view k) {
    key(k);
    out_ += '{';
    ++depth_;
    first_ = true;
  }
  void close() {
    --depth_;
    out_ += '\n';
    out_.append(2 * depth_, ' ');
    out_ += '}';
    first_ = false;
  }
  std::string finish() {
    out_ += "\n}";
    return std::move(out_);
  }

 private:
  std::string out_;
  int depth_;
  bool first_ = true;
};

}  // namespace

base::Result<Settings> parse_settings(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return base::fail(std::move(doc).error());
  Settings s;
  auto st = detail::read_record(
      *doc, "Settings",
      {{"theme", [&](const Value& v) { return detail::read_text(v, s.theme); }},
       {"watchlist_symbols",
        [&](const Value& v) { return detail::read_text_list(v, s.watchlist_symbols, false); }},
       {"binance", section(s.binance, "BinanceSettings", binance_fields)},
       {"solana", section(s.solana, "SolanaSettings", solana_fields)},
       {"agent", section(s.agent, "AgentSettings", agent_fields)}});
  if (!st) return base::fail(std::move(st).error());
  return s;
}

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
  Pretty w;
  w.text("theme", s.theme);
  w.list("watchlist_symbols", s.watchlist_symbols);
  if (s.binance) {
    w.open("binance");
    w.text("api_key", s.binance->api_key);
    w.text("secret", s.binance->secret);
    w.boolean("sandbox", s.binance->sandbox);
    w.close();
  } else {
    w.raw("binance", "null");
  }
  if (s.solana) {
    w.open("solana");
    w.text("rpc_url", s.solana->rpc_url);
    w.text("private_key", s.solana->private_key);
    w.text("jupiter_api_key", s.solana->jupiter_api_key);
    w.close();
  } else {
    w.raw("solana", "null");
  }
  if (s.agent) {
    const auto& a = *s.agent;
    w.open("agent");
    w.text("provider", a.provider);
    w.text("model", a.model);
    w.u32("max_tokens", a.max_tokens);
    w.f32("temperature", a.temperature);
    w.f32("top_p", a.top_p);
    w.u32("message_tokens", a.message_tokens);
    w.u32("summary_threshold", a.summary_threshold);
    w.u32("summary_recent_messages", a.summary_recent_messages);
    w.text("summary_provider", a.summary_provider);
    w.text("summary_model", a.summary_model);
    w.u32("summary_max_tokens", a.summary_max_tokens);
    w.boolean("trade_approval", a.trade_approval);
    w.text("anthropic_api_key", a.anthropic_api_key);
    w.text("openai_api_key", a.openai_api_key);
    w.text("openrouter_api_key", a.openrouter_api_key);
    w.close();
  } else {
    w.raw("agent", "null");
  }
  return w.finish();
}

std::string file_float(float f) {
  if (!std::isfinite(f)) return "null";
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string plain_float(float f) {
  if (!std::isfinite(f)) return fmt::format("{}", f);
  std::string s = fmt::format("{}", f);  // shortest round trip, maybe with an exponent
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  int exp = 0;
  if (auto e = s.find('e'); e != std::string::npos) {
    exp = std::stoi(s.substr(e + 1));
    s.erase(e);
  }
  std::string digits;
  int point = static_cast<int>(s.size());  // digits before the decimal point
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') point = static_cast<int>(i);
    else digits += s[i];
  }
  point += exp;
  // Strip leading zeros (keeping the point aligned) and trailing zeros of the fraction.
  while (digits.size() > 1 && digits[0] == '0') {
    digits.erase(0, 1);
    --point;
  }
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  if (out == "0" || out.empty()) out = "0";
  return neg && out != "0" ? "-" + out : (neg ? "-0" : out);
}

std::string json_string(std::string_view s) { return base::json_string(s); }

}  // namespace settings
