/*
 * Turns a JSON document into indented text by walking it recursively and appending to one string.
 * Integers are printed directly, while floats go through formatJsonNumber, which takes the
 * shortest digits from fmt and places the decimal point by JavaScript's rules. Object members come
 * out in the order the ordered document holds them.
 */
#include "deep_agent/config/json_text.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/json_text.hpp"

namespace deep_agent {

namespace {

void writeString(std::string& out, const std::string& s) { base::append_json_string(out, s); }

// The caller has already placed the cursor, so a value starts without indentation; depth serves
// only the lines inside a container and its closing bracket.
void write(std::string& out, const nlohmann::ordered_json& v, int depth) {
  using T = nlohmann::ordered_json::value_t;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        writeString(out, it.key());
        out += ": ";
        write(out, it.value(), depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, e, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case T::string:
      writeString(out, v.get_ref<const std::string&>());
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case T::number_unsigned:
      // Kept apart from the signed case because values above the int64 range, such as
      // 18446744073709551615, would not fit there.
      out += std::to_string(v.get<uint64_t>());
      return;
    case T::number_float:
      out += formatJsonNumber(v.get<double>());
      return;
    default:  // null, and kinds a parsed document never holds
      out += "null";
      return;
  }
}

}  // namespace

std::string formatJsonNumber(double value) {
  if (!std::isfinite(value)) return "null";  // as JSON.stringify does
  if (value == 0) return "0";                // -0 too
  // fmt's "{}" gives the shortest round-trip digits; re-lay them in JavaScript's notation.
  std::string s = fmt::format("{}", std::fabs(value));
  std::string mantissa = s;
  int exp10 = 0;
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    mantissa = s.substr(0, e);
    exp10 = std::stoi(s.substr(e + 1));
  }
  std::string digits;
  // Without a point in the mantissa, the point sits after its last digit.
  int pointPos = static_cast<int>(mantissa.size());
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.') {
      pointPos = static_cast<int>(i);
    } else {
      digits.push_back(mantissa[i]);
    }
  }
  // value = 0.digits * 10^n
  int n = pointPos + exp10;
  // Zero has already returned, so a nonzero digit exists. For 0.05 the digits "005" shrink to "5"
  // and n goes from 1 to -1.
  size_t lead = digits.find_first_not_of('0');
  digits.erase(0, lead);
  n -= static_cast<int>(lead);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  int k = static_cast<int>(digits.size());

  std::string out = value < 0 ? "-" : "";
  // Whole numbers: 1e20 has one digit and n = 21, so 20 zeros follow.
  if (k <= n && n <= 21) {
    out += digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 123456.789 has n = 6 and splits after "123456".
    out += digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 0.000001 has n = -5, giving five zeros after the point and then "1".
    out += "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    // One digit stands before the point, hence n - 1: 1.5e-7 has n = -6 and exponent -7.
    int e = n - 1;
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(e));
  }
  return out;
}

std::string writeSettingsJson(const nlohmann::ordered_json& document) {
  std::string out;
  write(out, document, 0);
  return out;
}

}  // namespace deep_agent
