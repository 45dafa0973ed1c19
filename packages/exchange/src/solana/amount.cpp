/*
 * Moves amounts into atomic digits by editing text and back out by dividing a double. Going in,
 * the characters are checked, the fraction is padded or cut to the wanted places, the rounding
 * carry is applied by hand and the result is held to the uint64 range. Coming back, the result is
 * a double and can be inexact.
 */
#include "exchange/solana/amount.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace exchange::solana {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> toAtomicAmount(std::string_view plain, int decimals) {
  if (decimals < 0 || plain.empty()) return std::nullopt;
  size_t dot = plain.find('.');
  std::string_view whole = plain.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : plain.substr(dot + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  for (char c : whole)
    if (!isDigit(c)) return std::nullopt;
  for (char c : frac)
    if (!isDigit(c)) return std::nullopt;

  // Digits of the atomic amount, then the first dropped digit for rounding.
  std::string digits(whole);
  for (int i = 0; i < decimals; ++i) digits += size_t(i) < frac.size() ? frac[i] : '0';
  bool roundUp = size_t(decimals) < frac.size() && frac[decimals] >= '5';

  size_t first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  if (roundUp) {
    // The carry walks left over nines: for "9.99" at one place, 99 becomes 00 and the inserted 1
    // makes it 100.
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i == 0)
      digits.insert(digits.begin(), '1');
    else
      ++digits[i - 1];
  }
  if (digits == "0") return std::nullopt;
  static const std::string kMax = std::to_string(std::numeric_limits<uint64_t>::max());
  // Without leading zeros a longer text is a larger number and texts of equal length sort like
  // numbers, so nothing is parsed that could overflow.
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) return std::nullopt;
  return digits;
}

std::optional<double> fromAtomicAmount(std::string_view digits, int decimals) {
  if (digits.empty()) return std::nullopt;
  std::string text(digits);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end check refuses "12abc"; it does
  // accept "inf", which isfinite refuses.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v / std::pow(10.0, decimals);
}

}  // namespace exchange::solana
