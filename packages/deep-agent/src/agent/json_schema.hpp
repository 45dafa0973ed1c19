#pragma once
// A small validator of tool arguments against their JSON schema: the keywords tool schemas use
// (type, properties, required, additionalProperties, items, enum, const, anyOf, oneOf, allOf,
// minimum/maximum and their exclusive forms of either draft, minLength/maxLength,
// minItems/maxItems, pattern, and the "uri" format as an absolute URL).
// Unknown keywords are ignored, so a schema it cannot read never refuses a call.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace deep_agent::agent {

// One line per violation, "<path>: <what>", where the path is "symbol" or "orders[0].price"
// (empty for the whole value); nothing when the value fits.
std::vector<std::string> validateJson(const nlohmann::json& schema, const nlohmann::json& value);

// Fills absent properties of an object (and of nested objects present) with the schema's defaults.
void applyDefaults(const nlohmann::json& schema, nlohmann::json& value);

}  // namespace deep_agent::agent
