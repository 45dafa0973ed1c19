#pragma once
// A depth check for JSON texts that come from outside (services, servers, web pages). The parser
// reads any depth without recursion, but copying, comparing and writing the value recurse once per
// level: a reply of a few hundred kilobytes of "[[[[" would overflow the stack. A text nested
// deeper than the limit is treated as one that does not parse.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// Far beyond any answer these services give, far below what the stack holds.
inline constexpr size_t kMaxJsonNesting = 256;

// False when arrays and objects in `text` nest deeper than `max_depth` (brackets inside strings
// do not count). Says nothing else about whether the text is valid JSON.
bool json_nesting_within(std::string_view text, size_t max_depth = kMaxJsonNesting);

// Parses a JSON text from outside without exceptions: one that does not parse, or nests deeper
// than the limit, is a discarded value (`is_discarded()`).
template <class Json = nlohmann::json>
Json parse_outside_json(std::string_view text) {
  return json_nesting_within(text) ? Json::parse(text, nullptr, false) : Json(Json::value_t::discarded);
}

}  // namespace base
