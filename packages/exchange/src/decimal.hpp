#pragma once
// Decimal texts of quantities and prices as an exchange wants them: plain digits, never an
// exponent ("1e-05") and never binary noise ("0.30000000000000004"), and at a market's step or
// tick size.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace exchange {

// The shortest text that reads back as the same double, in plain form: 1e-05 gives "0.00001",
// 1.5e20 gives "150000000000000000000". Non-finite values give "0".
std::string plainDecimal(double value);

enum class Rounding {
  Down,     // toward zero: an amount is never rounded up past what was asked
  Nearest,  // half away from zero: a price goes to its nearest tick
};

// `value` as a whole multiple of `step` (a plain decimal text such as "0.00100000" or "0.5"),
// written without trailing zeros ("0.3", "67123.5", "30"). The value is first read to 15
// significant digits, the precision a double holds, so 2.0999999999999996 counts as 2.1.
// Fails (InvalidParams) on a value that is not finite or beyond 1e21, or a step that is not a
// positive plain decimal.
base::Result<std::string> toStep(double value, std::string_view step, Rounding rounding);

}  // namespace exchange
