#pragma once
// Parameter schemas as the model sees them (JSON Schema objects with a description on every
// parameter) and the readers of the validated arguments with the two default rules of the tool
// tables:
//   plain default ("default d"): only an absent parameter takes d      -> `numberArg(...).value_or(d)`
//   fallback default ("falls back to d"): absent, 0, "" or false take d -> `fallbackNumber(args, key, d)`
// The agent framework validates the arguments against the schema before a call and fills in no
// defaults, so an optional parameter is either absent or of its type. Readers never throw: a value
// of another type reads as absent.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trading_tools {

namespace schema {

using nlohmann::json;

json text(std::string description);
json number(std::string description);
// Greater than 0.
json positive(std::string description);
json boolean(std::string description);
// An integer in min..max (inclusive); either bound may be left out.
json integer(std::string description, std::optional<int64_t> min = std::nullopt,
             std::optional<int64_t> max = std::nullopt);
// One of the given texts.
json oneOf(std::vector<std::string> values, std::string description);
json listOf(json items, std::string description);

struct Param {
  std::string name;
  json schema;
  bool optional = false;
};
inline Param required(std::string name, json s) { return {std::move(name), std::move(s), false}; }
inline Param optional(std::string name, json s) { return {std::move(name), std::move(s), true}; }

// An object of the named parameters; the required ones listed under "required".
json object(std::vector<Param> params, std::optional<std::string> description = std::nullopt);
// The same schema with another description (a shared schema described at its point of use).
json describedAs(json s, std::string description);

}  // namespace schema

std::optional<std::string> textArg(const nlohmann::json& args, const char* key);
std::optional<double> numberArg(const nlohmann::json& args, const char* key);
// A number that is whole (5 or 5.0).
std::optional<int64_t> integerArg(const nlohmann::json& args, const char* key);
std::optional<bool> boolArg(const nlohmann::json& args, const char* key);

// A required text the schema guarantees; empty when it is not there after all.
std::string requiredText(const nlohmann::json& args, const char* key);

std::string fallbackText(const nlohmann::json& args, const char* key, std::string fallback);
double fallbackNumber(const nlohmann::json& args, const char* key, double fallback);
int64_t fallbackInteger(const nlohmann::json& args, const char* key, int64_t fallback);
bool fallbackBool(const nlohmann::json& args, const char* key, bool fallback);

// The number under `key` when it is finite and above 0, else none. The schema's "positive" lets
// through a number too large for a double (read as infinity), which no order may carry.
std::optional<double> positiveFiniteArg(const nlohmann::json& args, const char* key);

}  // namespace trading_tools
