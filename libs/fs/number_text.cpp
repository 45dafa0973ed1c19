/*
 * Lays out floating-point numbers as text. fmt supplies the shortest digits, decompose reduces
 * them to bare digits and a point position, and positional writes them back without an exponent.
 * js_number shares those steps but switches to an exponent for very large and very small values,
 * while float_json keeps fmt's layout and only adds a missing fraction.
 */
#include "fs/number_text.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace files {

namespace {

// The value as 0.<digits> x 10^point, digits without leading or trailing zeros (none for zero).
struct Digits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// From fmt's shortest round-trip text ("{}"), which may carry an exponent.
Digits decompose(const std::string& shortest) {
  Digits d;
  std::string_view s = shortest;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  int exp10 = 0;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    exp10 = std::atoi(std::string(s.substr(e + 1)).c_str());
    s = s.substr(0, e);
  }
  // Without a dot the point stands after the last digit: 1e+21 starts at 1 and ends at 22.
  int point = static_cast<int>(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.')
      point = static_cast<int>(i);
    else
      d.digits.push_back(s[i]);
  }
  point += exp10;
  size_t lead = d.digits.find_first_not_of('0');
  if (lead == std::string::npos) {
    // The sign of a zero survives here, so plain_number(-0.0) gives -0.
    d.digits.clear();
    return d;
  }
  d.digits.erase(0, lead);
  // Each leading zero dropped moves the point left: 0.001 gives 0001 with point 1, then 1 with
  // point -2.
  d.point = point - static_cast<int>(lead);
  while (d.digits.back() == '0') d.digits.pop_back();
  return d;
}

std::string positional(const Digits& d) {
  const int k = static_cast<int>(d.digits.size()), n = d.point;
  std::string out = d.negative ? "-" : "";
  if (k == 0) return out + "0";
  if (n <= 0) return out + "0." + std::string(static_cast<size_t>(-n), '0') + d.digits;
  if (n >= k) return out + d.digits + std::string(static_cast<size_t>(n - k), '0');
  return out + d.digits.substr(0, static_cast<size_t>(n)) + "." + d.digits.substr(static_cast<size_t>(n));
}

}  // namespace

std::string plain_number(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  return positional(decompose(fmt::format("{}", value)));
}

std::string plain_float(float value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  return positional(decompose(fmt::format("{}", value)));
}

std::string js_number(double value) {
  if (!std::isfinite(value)) return "null";  // as JSON.stringify does
  if (value == 0) return "0";                // -0 too
  Digits d = decompose(fmt::format("{}", value));
  const int k = static_cast<int>(d.digits.size()), n = d.point;
  // 1e-6 has n = -5 and prints as 0.000001; 1.5e-7 has n = -6 and 1e21 has n = 22, so both take an
  // exponent.
  if (-6 < n && n <= 21) return positional(d);
  std::string out = d.negative ? "-" : "";
  const int e = n - 1;
  out += d.digits.substr(0, 1);
  if (k > 1) out += "." + d.digits.substr(1);
  out += e < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(e));
  return out;
}

std::string float_json(float value) {
  if (!std::isfinite(value)) return "null";
  std::string s = fmt::format("{}", value);
  // Whole floats can print bare, so 1 becomes 1.0; 1e-07 already has its e.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace files
