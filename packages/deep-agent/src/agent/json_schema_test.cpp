#include "deep_agent/agent/json_schema.hpp"

#include <gtest/gtest.h>

namespace {

using deep_agent::agent::applyDefaults;
using deep_agent::agent::validateJson;
using nlohmann::json;
using Strings = std::vector<std::string>;

const json kOrder = json::parse(R"({
  "type": "object",
  "properties": {
    "symbol": {"type": "string", "minLength": 3, "pattern": "^[A-Z]+/[A-Z]+$"},
    "side": {"type": "string", "enum": ["buy", "sell"]},
    "amount": {"type": "number", "exclusiveMinimum": 0},
    "leverage": {"type": "integer", "minimum": 1, "maximum": 125},
    "price": {"type": ["number", "null"]},
    "tags": {"type": "array", "items": {"type": "string"}, "maxItems": 2},
    "bracket": {"type": "object", "properties": {"tp": {"type": "number"}}, "required": ["tp"],
                "additionalProperties": false},
    "mode": {"anyOf": [{"const": "cross"}, {"const": "isolated"}]}
  },
  "required": ["symbol", "side", "amount"]
})");

TEST(JsonSchema, ReportsEveryViolationWithItsPath) {
  struct Case {
    const char* args;
    Strings problems;
  };
  const Case cases[] = {
      {R"({"symbol":"BTC/USDT","side":"buy","amount":0.5})", {}},
      {R"({"symbol":"BTC/USDT","side":"buy","amount":1,"leverage":10.0,"price":null,"extra":1})", {}},
      {R"({})",
       {"symbol: required property is missing", "side: required property is missing", "amount: required property is missing"}},
      {R"({"symbol":5,"side":"hold","amount":"1"})",
       {"amount: expected number, got string", "side: must be one of \"buy\", \"sell\"", "symbol: expected string, got integer"}},
      {R"({"symbol":"btc","side":"buy","amount":0})",
       {"amount: must be greater than 0", "symbol: must match the pattern ^[A-Z]+/[A-Z]+$"}},
      {R"({"symbol":"BTC/USDT","side":"buy","amount":1,"leverage":1.5})", {"leverage: expected integer, got number"}},
      {R"({"symbol":"BTC/USDT","side":"buy","amount":1,"leverage":200})", {"leverage: must be at most 125"}},
      {R"({"symbol":"BTC/USDT","side":"buy","amount":1,"tags":["a",2,"c"]})",
       {"tags: must have at most 2 items", "tags[1]: expected string, got integer"}},
      {R"({"symbol":"BTC/USDT","side":"buy","amount":1,"bracket":{"sl":1}})",
       {"bracket.tp: required property is missing", "bracket.sl: unknown property"}},
      {R"({"symbol":"BTC/USDT","side":"buy","amount":1,"mode":"hedge"})", {"mode: matches none of the allowed forms"}},
      {R"([1,2])", {"expected object, got array"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(validateJson(kOrder, json::parse(c.args)), c.problems);
  }
}

TEST(JsonSchema, ASchemaItCannotReadRefusesNothing) {
  EXPECT_TRUE(validateJson(json::object(), json::parse(R"({"a":1})")).empty());
  EXPECT_TRUE(validateJson(json::parse(R"({"type":"string","pattern":"(["})"), "x").empty());
  EXPECT_TRUE(validateJson(json::parse(R"({"format":"date-time","x-unknown":true})"), "x").empty());
}

TEST(JsonSchema, DefaultsFillOnlyWhatIsAbsent) {
  json schema = json::parse(R"({"type":"object","properties":{
      "path":{"type":"string","default":"/"},
      "limit":{"type":"integer","default":100},
      "opts":{"type":"object","properties":{"deep":{"type":"boolean","default":false}}}}})");
  json args = json::parse(R"({"limit":5,"opts":{}})");
  applyDefaults(schema, args);
  EXPECT_EQ(args, json::parse(R"({"path":"/","limit":5,"opts":{"deep":false}})"));
}

}  // namespace
