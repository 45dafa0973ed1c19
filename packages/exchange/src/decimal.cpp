/*
 * Turns doubles into plain decimal text by way of their printed digits: fmt's text is split into
 * digits and a scale, and laid out again without an exponent. Both public functions share this
 * path; toStep puts 128-bit integer arithmetic in the middle, so dividing by the step adds no
 * binary noise.
 */
#include "exchange/decimal.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace exchange {
namespace {

using Wide = unsigned __int128;

// "0.00100000" is held as digits "100000" and scale 8. The scale turns negative for large values
// written with an exponent.
struct Digits {
  bool negative = false;
  std::string digits;  // without leading zeros except a lone "0"
  int scale = 0;       // the value is digits x 10^-scale
};

// Reads "-1.2345e-05", "0.001" or "120" (the forms fmt writes and exchanges send).
bool parseDigits(std::string_view text, Digits& out) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) out.negative = text[i++] == '-';
  bool point = false, any = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c >= '0' && c <= '9') {
      out.digits += c;
      any = true;
      if (point) ++out.scale;
    } else {
      return false;
    }
  }
  if (!any) return false;
  if (i < text.size()) {
    int exp = std::atoi(std::string(text.substr(i + 1)).c_str());
    // "1.5e+20" arrives here with digits "15" and scale 1, and leaves with 1 - 20 = -19.
    out.scale -= exp;
  }
  size_t nz = out.digits.find_first_not_of('0');
  out.digits = nz == std::string::npos ? "0" : out.digits.substr(nz);
  return true;
}

std::string plainOf(const Digits& d) {
  std::string digits = d.digits;
  int scale = d.scale;
  if (scale < 0) {
    digits.append(static_cast<size_t>(-scale), '0');
    scale = 0;
  }
  // Keeps at least one digit before the point: "1" at scale 5 becomes "000001", which splits into
  // "0" and "00001".
  if (static_cast<int>(digits.size()) <= scale) digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
  std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(scale));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(scale));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = frac.empty() ? whole : whole + "." + frac;
  // A zero loses its sign, so -0.0 gives "0", not "-0".
  bool zero = out.find_first_not_of("0.") == std::string::npos;
  return d.negative && !zero ? "-" + out : out;
}

bool toWide(const std::string& digits, int extraZeros, Wide& out) {
  out = 0;
  // The bound leaves headroom in 128 bits: one more multiplication by ten cannot wrap before the
  // check, nor can 2 * V + T in toStep.
  const Wide limit = static_cast<Wide>(1) << 120;
  for (char c : digits) {
    out = out * 10 + static_cast<unsigned>(c - '0');
    if (out > limit) return false;
  }
  for (int i = 0; i < extraZeros; ++i) {
    out *= 10;
    if (out > limit) return false;
  }
  return true;
}

std::string wideText(Wide v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

}  // namespace

std::string plainDecimal(double value) {
  if (!std::isfinite(value)) return "0";
  Digits d;
  parseDigits(fmt::format("{}", value), d);
  return plainOf(d);
}

base::Result<std::string> toStep(double value, std::string_view step, Rounding rounding) {
  if (!std::isfinite(value) || std::fabs(value) > 1e21)
    return base::fail("amount or price is not a usable number", base::Errc::InvalidParams);
  Digits v, s;
  // parseDigits would accept an exponent, so it is ruled out separately.
  if (step.find_first_of("eE") != std::string_view::npos || !parseDigits(step, s) || s.negative || s.digits == "0")
    return base::fail(fmt::format("invalid step size \"{}\"", step), base::Errc::InvalidParams);
  parseDigits(fmt::format("{:.15g}", value), v);
  // A common scale makes both numbers integers: 1234.5678 and step 0.01 give scale 4, V = 12345678
  // and T = 100.
  int scale = std::max(std::max(v.scale, s.scale), 0);
  Wide V = 0, T = 0;
  if (!toWide(v.digits, scale - v.scale, V) || !toWide(s.digits, scale - s.scale, T))
    return base::fail("amount or price is out of range", base::Errc::InvalidParams);
  // With those numbers Down gives 123456 steps and Nearest 24691456 / 200 = 123457. The sign is
  // kept apart, so both modes round the magnitude.
  Wide n = rounding == Rounding::Down ? V / T : (2 * V + T) / (2 * T);
  Digits out;
  out.negative = v.negative;
  out.digits = wideText(n * T);
  out.scale = scale;
  return plainOf(out);
}

}  // namespace exchange
