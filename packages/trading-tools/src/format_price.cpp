/*
 * Formats a price by its size: large values are grouped, middle ones get a fixed number of
 * decimals, and tiny ones an exponent.
 */
#include "trading_tools/format_price.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace trading_tools {
namespace {

std::string grouped(double value) {
  std::string fixed = fmt::format("{:.2f}", std::fabs(value));
  auto dot = fixed.find('.');
  std::string whole = fixed.substr(0, dot);
  std::string fraction = fixed.substr(dot + 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string out;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: in "67123" that is before
    // index 2, giving "67,123".
    if (i > 0 && (whole.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(whole[i]);
  }
  if (!fraction.empty()) out += "." + fraction;
  return std::signbit(value) ? "-" + out : out;
}

// "1.2340e-05" as JavaScript writes it: "1.2340e-5".
std::string exponential(double value) {
  std::string s = fmt::format("{:.4e}", value);
  auto e = s.find('e');
  std::string mantissa = s.substr(0, e);
  // fmt writes a sign and at least two exponent digits, so "05" starts right after the sign and is
  // stripped to "5".
  char sign = s[e + 1];
  std::string digits = s.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.erase(digits.begin());
  return mantissa + "e" + (sign == '-' ? "-" : "+") + digits;
}

}  // namespace

std::string formatPrice(double value) {
  // Must come first: a NaN fails each comparison below and would reach exponential, which needs an
  // "e" in the text.
  if (!std::isfinite(value)) return "N/A";
  // Catches negative zero too, so no "-0" is shown.
  if (value == 0) return "0";
  double a = std::fabs(value);
  if (a >= 1000) return grouped(value);
  if (a >= 1) return fmt::format("{:.4f}", value);
  if (a >= 0.0001) return fmt::format("{:.8f}", value);
  return exponential(value);
}

}  // namespace trading_tools
