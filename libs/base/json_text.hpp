#pragma once
// The one JSON string escaper of both programs' hand-written settings writers, which must give the
// same bytes: `"`, `\` and the short escapes, other control bytes as \u00XX, everything else
// (UTF-8 included) as it stands.

#include <string>
#include <string_view>

namespace base {

void append_json_string(std::string& out, std::string_view s);

inline std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

}  // namespace base
