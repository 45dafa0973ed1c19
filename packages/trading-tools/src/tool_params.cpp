/*
 * Builds the JSON Schema pieces that describe tool parameters and reads the arguments back out of
 * a call. Each schema function starts from a type and a description and adds its own keywords, and
 * object() joins the pieces. On the reading side one lookup finds the value, the typed readers
 * turn a missing or wrongly typed one into nullopt, and the fallback readers build on those.
 */
#include "trading_tools/tool_params.hpp"

#include <cmath>

namespace trading_tools {

namespace schema {

namespace {
json typed(const char* type, std::string description) {
  return {{"type", type}, {"description", std::move(description)}};
}
}  // namespace

json text(std::string description) { return typed("string", std::move(description)); }
json number(std::string description) { return typed("number", std::move(description)); }
json boolean(std::string description) { return typed("boolean", std::move(description)); }

json positive(std::string description) {
  json s = typed("number", std::move(description));
  s["exclusiveMinimum"] = 0;
  return s;
}

json integer(std::string description, std::optional<int64_t> min, std::optional<int64_t> max) {
  json s = typed("integer", std::move(description));
  if (min) s["minimum"] = *min;
  if (max) s["maximum"] = *max;
  return s;
}

json oneOf(std::vector<std::string> values, std::string description) {
  json s = typed("string", std::move(description));
  s["enum"] = std::move(values);
  return s;
}

json listOf(json items, std::string description) {
  json s = typed("array", std::move(description));
  s["items"] = std::move(items);
  return s;
}

json object(std::vector<Param> params, std::optional<std::string> description) {
  json properties = json::object();
  json required = json::array();
  // The name is copied into both places and only the schema is moved out. A required "symbol" and
  // an optional "limit" give two properties and "required": ["symbol"].
  for (auto& p : params) {
    if (!p.optional) required.push_back(p.name);
    properties[p.name] = std::move(p.schema);
  }
  json s = {{"type", "object"}, {"properties", std::move(properties)}};
  // Left out altogether when every parameter is optional, while "properties" is written even when
  // empty.
  if (!required.empty()) s["required"] = std::move(required);
  if (description) s["description"] = std::move(*description);
  return s;
}

// Works on its own copy, so the shared schema keeps its description for the other tools.
json describedAs(json s, std::string description) {
  s["description"] = std::move(description);
  return s;
}

}  // namespace schema

namespace {
// Null for a missing key and also for arguments that are not an object. The pointer refers into
// args and is valid only as long as they are.
const nlohmann::json* find(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> textArg(const nlohmann::json& args, const char* key) {
  const auto* v = find(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts whole and fractional numbers alike and does not exclude infinity; positiveFiniteArg does
// that.
std::optional<double> numberArg(const nlohmann::json& args, const char* key) {
  const auto* v = find(args, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<int64_t> integerArg(const nlohmann::json& args, const char* key) {
  const auto* v = find(args, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A fractional value is refused, not rounded: 5.0 gives 5, 5.5 gives none. The bound stays
    // just under 2^53, about 9.007e15, beyond which a double no longer holds every whole number;
    // it also keeps the cast within range.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e15) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<bool> boolArg(const nlohmann::json& args, const char* key) {
  const auto* v = find(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string requiredText(const nlohmann::json& args, const char* key) { return textArg(args, key).value_or(""); }

std::string fallbackText(const nlohmann::json& args, const char* key, std::string fallback) {
  auto v = textArg(args, key);
  return v && !v->empty() ? *v : fallback;
}

// Zero counts as not given, but a negative number is kept: with a fallback of 7, 0 gives 7 and -1
// gives -1.
double fallbackNumber(const nlohmann::json& args, const char* key, double fallback) {
  auto v = numberArg(args, key);
  return v && *v != 0 ? *v : fallback;
}

int64_t fallbackInteger(const nlohmann::json& args, const char* key, int64_t fallback) {
  auto v = integerArg(args, key);
  return v && *v != 0 ? *v : fallback;
}

// With a fallback of true the result is true whatever was sent, so a parameter that must be able
// to switch something off needs boolArg with value_or.
bool fallbackBool(const nlohmann::json& args, const char* key, bool fallback) {
  auto v = boolArg(args, key);
  return v && *v ? true : fallback;
}

std::optional<double> positiveFiniteArg(const nlohmann::json& args, const char* key) {
  auto v = numberArg(args, key);
  if (!v || !std::isfinite(*v) || !(*v > 0)) return std::nullopt;
  return v;
}

}  // namespace trading_tools
