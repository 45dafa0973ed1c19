#pragma once
// Lenient readers of the exchange's JSON answers, which write numbers as texts ("0.00100000") and
// sometimes as numbers. A value counts only when it is a finite number, so neither a missing field
// nor "NaN" ever reaches a record.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace exchange::binance {

std::optional<double> numberOf(const nlohmann::json& v);
std::optional<double> numberAt(const nlohmann::json& obj, const char* key);
std::optional<int64_t> integerAt(const nlohmann::json& obj, const char* key);
std::optional<std::string> textAt(const nlohmann::json& obj, const char* key);
std::optional<bool> boolAt(const nlohmann::json& obj, const char* key);

}  // namespace exchange::binance
