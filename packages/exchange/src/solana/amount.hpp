#pragma once
// Token amounts between whole tokens (what the user and the model speak) and atomic units (what
// the chain and the aggregator count), as decimal texts: the conversion shifts the decimal point
// of the amount's text, so 0.1 SOL is exactly "100000000" and never goes through a product of
// binary floats.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace exchange::solana {

// `plain` (a plain decimal text such as "12.5" or "0.000001", no sign, no exponent) times
// 10^decimals, rounded half up to a whole number, as decimal digits without leading zeros.
// None when `plain` is no such text, the result is 0, or it exceeds 2^64 - 1.
std::optional<std::string> toAtomicAmount(std::string_view plain, int decimals);

// An atomic amount (a JSON number or decimal text) divided by 10^decimals; none when it is
// neither, or not a finite number.
std::optional<double> fromAtomicAmount(std::string_view digits, int decimals);

}  // namespace exchange::solana
