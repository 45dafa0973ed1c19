#pragma once
// The display text of a price in the ticker tool, the same on every machine: "," groups thousands
// and "." marks the fraction whatever the locale.

#include <string>

namespace trading_tools {

// "N/A" when not finite; "0" for 0; from 1000 up thousands grouped with at most 2 fraction digits
// ("67,123.46"); from 1 up 4 decimals ("1.5000"); from 0.0001 up 8 decimals ("0.50000000"); below,
// an exponent with 4 fraction digits ("1.2340e-5"). The sign is kept.
std::string formatPrice(double value);

}  // namespace trading_tools
