/*
 * Pins down the schema validator and the default filler with small JSON documents. The validation
 * tests parse a schema and run argument strings through validateJson, comparing the returned lines
 * with the expected ones exactly, in wording and in order. Another test covers schemas with parts
 * the validator can't interpret, which must yield no complaint. The last one lets applyDefaults
 * change a value in place and compares the whole result. Tests share no changing state: the one
 * schema at namespace scope is const.
 */
#include "deep_agent/agent/json_schema.hpp"

#include <gtest/gtest.h>

namespace {

using deep_agent::agent::applyDefaults;
using deep_agent::agent::validateJson;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Parsed during static initialization, so malformed JSON here would throw before any test runs.
// The properties are stored in a std::map, so iterating them gives alphabetical order whatever
// order they are written in, while "required" is an array and keeps its order. The expected lists
// below depend on both.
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

// Covers one flat order object and one nested level. A value can break several rules at once, and
// the validator has to go on after the first violation, so the expected lists hold complete
// results and not just a first error.
TEST(JsonSchema, ReportsEveryViolationWithItsPath) {
  struct Case {
    const char* args;
    Strings problems;
  };
  // An empty list means the value fits. In the second case 10.0 passes as an integer because it
  // has no fraction, null is one of the two types of price, and "extra" passes because the top
  // level doesn't forbid unknown properties. Missing properties come in the order of "required"
  // (symbol, side, amount), but bad values come alphabetically (amount, side, symbol). "btc" meets
  // minLength 3 and so fails only the pattern. Three tags break maxItems 2, reported on the array
  // before the bad element at zero-based index 1. A wrong root type has no path prefix.
  const Case cases[] = {
      {R"({"symbol":"BTC/USDT","side":"buy","amount":0.5})", {}},
      {R"({"symbol":"BTC/USDT","side":"buy","amount":1,"leverage":10.0,"price":null,"extra":1})", {}},
      {R"({})",
       {"symbol: required property is missing", "side: required property is missing",
        "amount: required property is missing"}},
      {R"({"symbol":5,"side":"hold","amount":"1"})",
       {"amount: expected number, got string", "side: must be one of \"buy\", \"sell\"",
        "symbol: expected string, got integer"}},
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
  // EXPECT_EQ doesn't stop the test, so one failing row still lets the remaining rows run.
  for (const auto& c : cases) {
    // Adds the argument string to a failure message; without it, a mismatch wouldn't show which
    // row it came from.
    SCOPED_TRACE(c.args);
    // Compares vectors element by element, so a changed order or wording of the messages fails
    // here just as a missed violation does.
    EXPECT_EQ(validateJson(kOrder, json::parse(c.args)), c.problems);
  }
}

// Covers paths through arrays of objects, the two spellings of exclusive bounds, oneOf counting,
// and what passes as an absolute URL.
TEST(JsonSchema, NestedFormsOneOfBoundsAndUrls) {
  // The exclusive bounds appear in both forms on purpose. For qty and pct the boolean true makes
  // the neighbouring minimum or maximum strict, while for tp the number 100 is itself the strict
  // bound. The integer branch of oneOf overlaps the number branch, so a whole number matches
  // twice.
  const json schema = json::parse(R"({
    "type": "object",
    "properties": {
      "orders": {"type": "array", "items": {"type": "object",
        "properties": {"qty": {"type": "number", "minimum": 0, "exclusiveMinimum": true},
                       "tp": {"type": "number", "exclusiveMaximum": 100}},
        "required": ["qty"]}},
      "size": {"oneOf": [{"type": "number"}, {"type": "string", "pattern": "^[0-9.]+$"}, {"type": "integer"}]},
      "url": {"type": "string", "format": "uri"},
      "pct": {"type": "number", "maximum": 5, "exclusiveMaximum": true}
    }
  })");
  struct Case {
    const char* args;
    Strings problems;
  };
  // Bounds are tried at their edges: qty 0, tp 100 and pct 5 are refused, while 99.5 and 4.99
  // pass. Under oneOf, 2 is both number and integer and is refused as ambiguous, "0.5" matches
  // just the string pattern, and "two" matches nothing. For URLs a scheme is required, but "//" is
  // not required of every scheme: the mailto address passes while "https:example.com" fails. An
  // https URL also needs a host, and a space within it is refused.
  const Case cases[] = {
      {R"({"orders":[{"qty":1,"tp":99.5}],"size":"0.5","url":"https://api.example.com/v1?x=1","pct":4.99})", {}},
      {R"({"orders":[{"qty":0},{"tp":100}]})",
       {"orders[0].qty: must be greater than 0", "orders[1].qty: required property is missing",
        "orders[1].tp: must be less than 100"}},
      {R"({"size":2})", {"size: matches more than one allowed form"}},
      {R"({"size":"two"})", {"size: matches none of the allowed forms"}},
      {R"({"pct":5})", {"pct: must be less than 5"}},
      {R"({"url":"http://127.0.0.1:8080"})", {}},
      {R"({"url":"mailto:desk@example.com"})", {}},
      {R"({"url":"www.example.com"})", {"url: must be an absolute URL"}},
      {R"({"url":"/relative/path"})", {"url: must be an absolute URL"}},
      {R"({"url":"https://"})", {"url: must be an absolute URL"}},
      {R"({"url":"https:example.com"})", {"url: must be an absolute URL"}},
      {R"({"url":"https://exa mple.com"})", {"url: must be an absolute URL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(validateJson(schema, json::parse(c.args)), c.problems);
  }
}

// Guards the lenient side of the validator: a constraint it can't interpret must neither produce a
// violation nor throw, since a tool's schema may hold keywords or patterns it doesn't support.
TEST(JsonSchema, ASchemaItCannotReadRefusesNothing) {
  // An empty schema sets no constraint, so any value fits it.
  EXPECT_TRUE(validateJson(json::object(), json::parse(R"({"a":1})")).empty());
  // "([" is not a valid regular expression. The pattern has to be dropped quietly, while the type
  // check beside it still applies and "x" meets it.
  EXPECT_TRUE(validateJson(json::parse(R"({"type":"string","pattern":"(["})"), "x").empty());
  // "x" is no date, yet it passes, because formats other than "uri" aren't checked, and the
  // unknown keyword is skipped as well.
  EXPECT_TRUE(validateJson(json::parse(R"({"format":"date-time","x-unknown":true})"), "x").empty());
}

// Shows the three situations in one value: path is absent and gets its default, limit is present
// and keeps 5 instead of 100, and opts is present but empty, so its own missing property is
// filled.
TEST(JsonSchema, DefaultsFillOnlyWhatIsAbsent) {
  json schema = json::parse(R"({"type":"object","properties":{
      "path":{"type":"string","default":"/"},
      "limit":{"type":"integer","default":100},
      "opts":{"type":"object","properties":{"deep":{"type":"boolean","default":false}}}}})");
  // opts is given as an empty object so that the nested default has somewhere to go; opts itself
  // has no default in the schema.
  json args = json::parse(R"({"limit":5,"opts":{}})");
  // Works in place and returns nothing, so args has to be a mutable variable and not a temporary.
  applyDefaults(schema, args);
  // Comparing the whole object also catches an extra property or an overwritten limit, which
  // checks on single fields could miss.
  EXPECT_EQ(args, json::parse(R"({"path":"/","limit":5,"opts":{"deep":false}})"));
}

}  // namespace
