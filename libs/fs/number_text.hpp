#pragma once
// Numbers as text for settings files, the core's environment and the screen. Every form starts
// from the shortest digits that read back as the same value (of a double, or of a 32-bit float
// when the value is one) and differs only in how the digits are laid out:
//
//   plain_number(double)  positional, no exponent, no fraction for whole numbers:
//                         65000, 0.001, 0.0000001, 1500000000000000000000
//   plain_float(float)    the same layout over the float's own digits (0.3f gives 0.3, not
//                         0.30000001192092896); the core's environment and the wizard's prompts
//   js_number(double)     JavaScript's Number#toString: positional between 1e-7 and 1e21, an
//                         exponent outside (1e+21, 1.5e-7); -0 as 0; not finite as null
//   float_json(float)     the front end's settings file: shortest float digits with a fraction
//                         or exponent always present (1.0, 0.3, 1e-07); not finite as null
//
// The plain forms write a value that is not finite as inf, -inf or nan.

#include <string>

namespace files {

std::string plain_number(double value);
std::string plain_float(float value);
std::string js_number(double value);
std::string float_json(float value);

}  // namespace files
