#pragma once
// A strict JSON reader for the settings file that keeps where each value stands, so the typed
// readers can name a line and column instead of quoting the file (a secret could be in it).
// Objects keep their members in file order, duplicates included; the typed readers decide what
// a repeated key means. Messages never hold any text of the document.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace settings::json {

struct Member;

struct Value {
  enum class Kind : uint8_t { Null, Bool, Integer, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  // String contents (unescaped), or the number exactly as written. Integer: no fraction and no
  // exponent; Float: either.
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
  // Position of the value's first character; lines and columns count from 1.
  uint32_t line = 0;
  uint32_t column = 0;

  // The first member with this key, or null.
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// "string", "integer", "map", ... as the typed readers' messages name them.
const char* kind_name(Value::Kind kind);

// " at line L column C".
std::string where(const Value& v);

// The whole text must be one JSON value followed only by blanks (space, tab, line feed,
// carriage return). A byte-order mark is not JSON. Errors are Errc::InvalidInput with messages
// such as "expected value at line 1 column 1" or "trailing characters at line 3 column 1".
base::Result<Value> parse(std::string_view text);

}  // namespace settings::json
