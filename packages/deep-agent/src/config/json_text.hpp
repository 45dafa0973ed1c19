#pragma once
// Writes a JSON document as the settings file holds it: two blanks of indentation per level, one
// key or element per line, "key": value, {} and [] for empty containers, no line feed at the end.
// Numbers take their shortest form that reads back to the same value, in JavaScript's notation:
// whole floats without a fraction (2.0 -> 2), exponents only from 1e21 and below 1e-6.

#include <string>

#include <nlohmann/json.hpp>

namespace deep_agent {

std::string formatJsonNumber(double value);
std::string writeSettingsJson(const nlohmann::ordered_json& document);

}  // namespace deep_agent
