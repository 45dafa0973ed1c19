/*
 * Reads single values out of parsed JSON and answers nullopt for whatever does not fit, so callers
 * can put a default behind it with value_or. The keyed readers first check that they were given an
 * object and that the key is there. Numbers go through numberOf, which takes a JSON number or a
 * text that is a number down to its last character.
 */
#include "exchange/binance/fields.hpp"

#include <cmath>
#include <cstdlib>

namespace exchange::binance {

std::optional<double> numberOf(const nlohmann::json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so "1.5x" ends early and is refused
    // whole.
    if (end != s.c_str() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> numberAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  return it == obj.end() ? std::nullopt : numberOf(*it);
}

std::optional<int64_t> integerAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // Read directly, because a double holds integers exactly only up to 2^53.
  if (it->is_number_integer()) return it->get<int64_t>();
  auto d = numberOf(*it);
  // Casting a double outside int64's range (about 9.22e18) is undefined, hence the bound. The cast
  // drops the fraction: "12.9" gives 12.
  if (!d || std::fabs(*d) > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(*d);
}

std::optional<std::string> textAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  // Ids may come as numbers: 123 becomes "123".
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  return std::nullopt;
}

std::optional<bool> boolAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    if (*it == "true") return true;
    if (*it == "false") return false;
  }
  return std::nullopt;
}

}  // namespace exchange::binance
