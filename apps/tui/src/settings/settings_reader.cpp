/*
 * Checks JSON values against the types the settings records expect and copies them out.
 * read_record matches an object's members with a table of fields and calls each field's reader,
 * which stores the value or returns an error with its position. Null counts as absent for single
 * values: the reader succeeds and leaves the target untouched. The first error ends the reading,
 * and fields stored before it keep their new values, so a caller should drop the record on
 * failure.
 */
#include "settings/settings_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

namespace settings::detail {

using json::Value;
using Kind = json::Value::Kind;

// Names the kind found and its position but not the value, which could be a credential.
base::Unexpected type_error(const Value& v, std::string_view expected) {
  return base::fail(fmt::format("invalid type: {}, expected {}{}", json::kind_name(v.kind), expected, json::where(v)),
                    base::Errc::InvalidInput);
}

namespace {

base::Unexpected value_error(const Value& v, std::string_view what, std::string_view expected) {
  return base::fail(fmt::format("invalid value: {}, expected {}{}", what, expected, json::where(v)),
                    base::Errc::InvalidInput);
}

base::Result<uint32_t> to_u32(const Value& v) {
  if (v.kind != Kind::Integer) return type_error(v, "u32");
  const std::string& t = v.text;
  // "-0" is the one negative form that fits; any other is refused before the digit loop, which
  // cannot handle a sign.
  if (!t.empty() && t[0] == '-') {
    if (t == "-0") return 0u;
    return value_error(v, "integer", "u32");
  }
  uint64_t n = 0;
  for (char c : t) {
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so `n` is at most 4294967295 before the next multiplication and
    // the 64-bit sum cannot overflow however long the number is. For "4294967296" the first nine
    // digits give 429496729, and the tenth exceeds the limit.
    if (n > 0xFFFFFFFFull) return value_error(v, "integer", "u32");
  }
  return static_cast<uint32_t>(n);
}

base::Result<float> to_f32(const Value& v) {
  // Integers are welcome too, so a temperature of 1 need not be written 1.0.
  if (v.kind != Kind::Integer && v.kind != Kind::Float) return type_error(v, "f32");
  errno = 0;
  double d = std::strtod(v.text.c_str(), nullptr);
  // strtod returns infinity for a number beyond the range of a double, such as 1e999.
  if (!std::isfinite(d))
    return base::fail(fmt::format("number out of range{}", json::where(v)), base::Errc::InvalidInput);
  return static_cast<float>(d);
}

}  // namespace

base::Status read_text(const Value& v, std::optional<std::string>& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::String) return type_error(v, "a string");
  out = v.text;
  return {};
}

// Reads through an optional so that null keeps the default already in `out`; the other overloads
// for plain fields do the same.
base::Status read_text(const Value& v, std::string& out) {
  std::optional<std::string> o;
  TRY_STATUS(read_text(v, o));
  if (o) out = std::move(*o);
  return {};
}

base::Status read_u32(const Value& v, std::optional<uint32_t>& out) {
  if (v.kind == Kind::Null) return {};
  auto n = to_u32(v);
  if (!n) return base::fail(std::move(n).error());
  out = *n;
  return {};
}

base::Status read_u32(const Value& v, uint32_t& out) {
  std::optional<uint32_t> o;
  TRY_STATUS(read_u32(v, o));
  if (o) out = *o;
  return {};
}

base::Status read_f32(const Value& v, std::optional<float>& out) {
  if (v.kind == Kind::Null) return {};
  auto f = to_f32(v);
  if (!f) return base::fail(std::move(f).error());
  out = *f;
  return {};
}

base::Status read_f32(const Value& v, float& out) {
  std::optional<float> o;
  TRY_STATUS(read_f32(v, o));
  if (o) out = *o;
  return {};
}

base::Status read_bool(const Value& v, std::optional<bool>& out) {
  if (v.kind == Kind::Null) return {};
  if (v.kind != Kind::Bool) return type_error(v, "a boolean");
  out = v.boolean;
  return {};
}

base::Status read_bool(const Value& v, bool& out) {
  std::optional<bool> o;
  TRY_STATUS(read_bool(v, o));
  if (o) out = *o;
  return {};
}

// `null_keeps` decides whether null leaves the list alone or is a type error. The items are
// gathered apart, so one that is not a string leaves `out` as it was.
base::Status read_text_list(const Value& v, std::vector<std::string>& out, bool null_keeps) {
  if (v.kind == Kind::Null && null_keeps) return {};
  if (v.kind != Kind::Array) return type_error(v, "a sequence");
  std::vector<std::string> list;
  for (const auto& item : v.items) {
    if (item.kind != Kind::String) return type_error(item, "a string");
    list.push_back(item.text);
  }
  out = std::move(list);
  return {};
}

base::Status read_record(const Value& v, std::string_view record, const std::vector<Field>& fields) {
  if (v.kind != Kind::Object) return type_error(v, fmt::format("struct {}", record));
  std::set<std::string_view> seen;
  for (const auto& m : v.members) {
    for (const auto& f : fields) {
      if (m.key != f.key) continue;
      // Marked before the value is read, so a repeated key fails even if its first value was null.
      // Keys without a field never get here and may repeat freely.
      if (!seen.insert(f.key).second)
        return base::fail(fmt::format("duplicate field `{}`{}", f.key, json::where(m.value)), base::Errc::InvalidInput);
      TRY_STATUS(f.read(m.value));
      break;
    }
  }
  return {};
}

}  // namespace settings::detail
