// The typed readers' rules and messages, the writer's exact bytes and the two float forms.

#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace settings {
namespace {

// One input goes through both parsers, parse_settings and parse_file_config. The two expectations
// are separate because the views name different record types in their messages and differ in
// strictness: a null watchlist or a numeric theme fails only the first.
struct ReadCase {
  const char* name;
  std::string text;
  const char* settings_error;  // null: reads
  const char* file_config_error;
};

// Line and column are part of the expected message, so a change in how the parser counts positions
// fails here too. A type error points at the first character of the value: in the max_tokens cases
// the key ends at column 23, the colon and blank take 24 and 25, and the value starts at 26. A cut
// text reports the last character read, column 23 for the cut object, and an empty text reports
// column 0.
TEST(SettingsReaders, AcceptAndRefuseAsTheFileRulesSay) {
  // The u32 rows sit on the edges of the range: 4294967295 reads, 4294967296 and -1 do not, and
  // 2048.0 is refused for its written form although its value is whole. A repeated known key is an
  // error even when the second value is null, while a repeated unknown key is skipped like any
  // other.
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", nullptr, nullptr},
      {"blank lines after", "{}\n\n  \r\n\t", nullptr, nullptr},
      {"second value", "{}\n{}", "trailing characters at line 2 column 1", "trailing characters at line 2 column 1"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0",
       "EOF while parsing a value at line 1 column 0"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1", "expected value at line 1 column 1"},
      {"not an object", "[1]", "invalid type: sequence, expected struct Settings at line 1 column 1",
       "invalid type: sequence, expected struct FileConfig at line 1 column 1"},
      {"max_tokens as float", R"({"agent": {"max_tokens": 2048.0}})",
       "invalid type: floating point, expected u32 at line 1 column 26",
       "invalid type: floating point, expected u32 at line 1 column 26"},
      {"max_tokens negative", R"({"agent": {"max_tokens": -1}})",
       "invalid value: integer, expected u32 at line 1 column 26",
       "invalid value: integer, expected u32 at line 1 column 26"},
      {"max_tokens too large", R"({"agent": {"max_tokens": 4294967296}})",
       "invalid value: integer, expected u32 at line 1 column 26",
       "invalid value: integer, expected u32 at line 1 column 26"},
      {"max_tokens largest", R"({"agent": {"max_tokens": 4294967295}})", nullptr, nullptr},
      {"watchlist null", R"({"watchlist_symbols": null})",
       "invalid type: null, expected a sequence at line 1 column 23", nullptr},
      {"theme number", R"({"theme": 3})", "invalid type: integer, expected a string at line 1 column 11", nullptr},
      {"binance text", R"({"binance": "x"})",
       "invalid type: string, expected struct BinanceSettings at line 1 column 13",
       "invalid type: string, expected struct BinanceConfig at line 1 column 13"},
      {"unknown keys anywhere", R"({"x": [{"y": [1, {"z": null}]}], "agent": {"extra": {"a": [true]}}})", nullptr,
       nullptr},
      {"duplicate agent", "{\"agent\": {},\n \"agent\": null}", "duplicate field `agent` at line 2 column 11",
       "duplicate field `agent` at line 2 column 11"},
      {"duplicate unknown key", R"({"x": 1, "x": 2})", nullptr, nullptr},
      {"cut object", R"({"agent": {"model": "m")", "EOF while parsing an object at line 1 column 23",
       "EOF while parsing an object at line 1 column 23"},
      {"sandbox text", R"({"binance": {"sandbox": "yes"}})",
       "invalid type: string, expected a boolean at line 1 column 25",
       "invalid type: string, expected a boolean at line 1 column 25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_settings(c.text);
    if (c.settings_error) {
      // ASSERT returns from the whole test, so the error is not read from a successful result; the
      // rows after a failing one are then not run.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.settings_error);
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(s.ok()) << s.error().message();
    }
    auto f = parse_file_config(c.text);
    if (c.file_config_error) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().message(), c.file_config_error);
    } else {
      EXPECT_TRUE(f.ok()) << f.error().message();
    }
  }
}

// Each text must fail, with the marker in a different spot: beside a wrongly typed field, inside
// an array or a string given for another type, in a string broken by a raw newline, and before a
// missing comma.
TEST(SettingsReaders, MessagesNeverQuoteTheFile) {
  const std::vector<std::string> texts = {
      R"({"binance": {"api_key": "sk-SECRET", "secret": 12}, "x": "sk-SECRET"})",
      R"({"agent": {"anthropic_api_key": ["sk-SECRET"]}})",
      R"({"agent": {"max_tokens": "sk-SECRET"}})",
      "{\"binance\": {\"secret\": \"sk-SECRET\n\"}}",
      R"({"binance": {"secret": "sk-SECRET" "x"}})",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    auto s = parse_settings(t);
    ASSERT_FALSE(s.ok());
    // The search covers report() and not just message(), so the marker must not turn up in the
    // fuller error text either.
    EXPECT_EQ(s.error().report().find("SECRET"), std::string::npos) << s.error().report();
  }
}

// One document covers the conversions: an integer is accepted for a float field, a null section
// stays absent, and a null inside a present section leaves only that field absent.
TEST(SettingsReaders, ValuesLandInTheirFields) {
  auto s = parse_settings(R"({
    "theme": "Mint", "watchlist_symbols": ["A/B", "C/D"],
    "binance": null, "solana": {"rpc_url": "u", "private_key": null},
    "agent": {"temperature": 1, "top_p": 0.3, "max_tokens": 2048, "trade_approval": false,
              "provider": "openai", "openai_api_key": " k\u00e9y "}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->theme, "Mint");
  EXPECT_EQ(s->watchlist_symbols, (std::vector<std::string>{"A/B", "C/D"}));
  EXPECT_FALSE(s->binance);
  ASSERT_TRUE(s->solana);
  EXPECT_EQ(s->solana->rpc_url, "u");
  EXPECT_FALSE(s->solana->private_key);
  ASSERT_TRUE(s->agent);
  EXPECT_EQ(s->agent->temperature, 1.0f);
  // The comparison is exact, so the reader has to round 0.3 to the same float as the literal.
  EXPECT_EQ(s->agent->top_p, 0.3f);
  EXPECT_EQ(s->agent->max_tokens, 2048u);
  // An absent optional does not equal false, so this checks that the field was set as well as its
  // value.
  EXPECT_EQ(s->agent->trade_approval, false);
  // The parser decodes the escape to the two UTF-8 bytes C3 A9 and keeps the blanks around the
  // key; trimming is not its job.
  EXPECT_EQ(s->agent->openai_api_key, " k\xc3\xa9y ");
  EXPECT_FALSE(s->agent->model);

  // Reading adds no defaults: a missing watchlist gives an empty list, not the five symbols that
  // Settings::defaults() supplies.
  auto empty = parse_settings("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->watchlist_symbols.empty());
  EXPECT_FALSE(empty->theme || empty->binance || empty->solana || empty->agent);
}

// The comparison is byte for byte, so key order, the two-space indent and the lack of a final
// newline are all fixed here. Absent values are written as null and not left out.
TEST(SettingsWriter, DefaultsWithMintGiveTheDocumentedBytes) {
  Settings s = Settings::defaults();
  s.theme = "Mint";
  s.agent = AgentSettings{};
  s.agent->trade_approval = true;
  const std::string want =
      "{\n"
      "  \"theme\": \"Mint\",\n"
      "  \"watchlist_symbols\": [\n"
      "    \"BTC/USDT\",\n"
      "    \"ETH/USDT\",\n"
      "    \"SOL/USDT\",\n"
      "    \"BNB/USDT\",\n"
      "    \"XRP/USDT\"\n"
      "  ],\n"
      "  \"binance\": null,\n"
      "  \"solana\": null,\n"
      "  \"agent\": {\n"
      "    \"provider\": null,\n"
      "    \"model\": null,\n"
      "    \"max_tokens\": null,\n"
      "    \"temperature\": null,\n"
      "    \"top_p\": null,\n"
      "    \"message_tokens\": null,\n"
      "    \"summary_threshold\": null,\n"
      "    \"summary_recent_messages\": null,\n"
      "    \"summary_provider\": null,\n"
      "    \"summary_model\": null,\n"
      "    \"summary_max_tokens\": null,\n"
      "    \"trade_approval\": true,\n"
      "    \"anthropic_api_key\": null,\n"
      "    \"openai_api_key\": null,\n"
      "    \"openrouter_api_key\": null\n"
      "  }\n"
      "}";
  EXPECT_EQ(write_settings_json(s), want);
}

TEST(SettingsWriter, SectionsEmptyListsAndEscapes) {
  Settings s;
  s.binance = BinanceSettings{"k\"\\\n\x01", std::nullopt, false};
  // The non-ASCII letter must come out as its raw UTF-8 bytes, not as an escape.
  s.solana = SolanaSettings{"h\xc3\xa9", std::nullopt, std::nullopt};
  const std::string want =
      "{\n"
      "  \"theme\": null,\n"
      "  \"watchlist_symbols\": [],\n"
      "  \"binance\": {\n"
      "    \"api_key\": \"k\\\"\\\\\\n\\u0001\",\n"
      "    \"secret\": null,\n"
      "    \"sandbox\": false\n"
      "  },\n"
      "  \"solana\": {\n"
      "    \"rpc_url\": \"h\xc3\xa9\",\n"
      "    \"private_key\": null,\n"
      "    \"jupiter_api_key\": null\n"
      "  },\n"
      "  \"agent\": null\n"
      "}";
  EXPECT_EQ(write_settings_json(s), want);
  // What is written reads back to the same record.
  auto back = parse_settings(write_settings_json(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->binance->api_key, s.binance->api_key);
}

}  // namespace
}  // namespace settings
