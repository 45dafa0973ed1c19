#pragma once
// Case mapping of ASCII letters only, for protocol words and market symbols ("buy", "BTC/USDT"),
// which must not change with the locale.

#include <string>

namespace base {

inline std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

inline std::string ascii_upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace base
