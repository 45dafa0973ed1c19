#pragma once
// Typed reading of JSON documents into plain records, with the error texts users see
// ("missing field `x`", "invalid type: integer `5`, expected a string", "duplicate field `x`", ...).
//
// Two ways to parse a text, one way to read it:
//   - Duplicates::LastWins (protocol lines): a key given twice in one object keeps its last value and
//     object members are ordered by key, so readers never see a repeated key.
//   - Duplicates::Refuse (settings files): every member is kept in document order, and a reader
//     refuses a known field given twice with "duplicate field `x`". Repeats of keys the record does
//     not know, at any depth, are skipped with their values. Read such a document only through
//     ObjectReader: Value::find() and operator[] see just the first of repeated keys.
//
// Declaring a reader for a record (fields are read in the order they appear in the object; the
// first failure ends the read; key names must outlive the reader, so pass literals):
//
//   struct Status { bool connected = false; std::optional<std::string> model; uint32_t tools = 0;
//                   std::vector<std::string> servers; };
//
//   base::Status read_value(const rpc::Value& v, Status& out) {   // in Status's namespace (ADL)
//     return rpc::ObjectReader(v, "Status")          // "invalid type: ..., expected struct Status"
//         .required("connected", out.connected)      // absent: "missing field `connected`"
//         .optional("model", out.model)              // absent or null: left as it is
//         .required("toolsCount", out.tools).alias("tools_count")   // a second spelling
//         .defaulted("servers", out.servers)         // absent: left as it is; null fails
//         .finish();
//   }
//
//   auto v = rpc::parse_json(text, rpc::Duplicates::Refuse);   // Result<Value>
//   auto s = rpc::read_as<Status>(*v);                          // Result<Status>
//
// Supported field types: bool, std::string, uint32_t, uint64_t (whole numbers in range, no fraction
// or exponent), float, double (any number), std::vector<T>, std::optional<T> (null reads as none),
// and any type with a `read_value(const rpc::Value&, T&)` overload found by ADL.
// Every error has code base::Errc::InvalidInput.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace rpc {

// The parsed document. Ordered so that a settings document keeps its members (and repeats) in
// document order; a protocol document is ordered by key.
using Value = nlohmann::ordered_json;

enum class Duplicates { LastWins, Refuse };

// Parses one JSON text; only blanks (space, tab, line feed, carriage return) may follow it. A
// leading byte-order mark is refused. Nesting deeper than 128 levels is refused. On failure the
// message is the reader's; when the text ended before the value did (a line cut short) it begins
// "EOF while parsing" and *truncated is set.
base::Result<Value> parse_json(std::string_view text, Duplicates duplicates, bool* truncated = nullptr);

// How error messages name a value: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe(const Value& value);

base::Error invalid_type(const Value& found, std::string_view expected);
base::Error invalid_value(const Value& found, std::string_view expected);
base::Error missing_field(std::string_view name);
base::Error duplicate_field(std::string_view name);
// "unknown variant `x`, expected one of `a`, `b`, `c`"
base::Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected);

base::Status read_value(const Value& v, bool& out);
base::Status read_value(const Value& v, std::string& out);
base::Status read_value(const Value& v, uint32_t& out);
base::Status read_value(const Value& v, uint64_t& out);
base::Status read_value(const Value& v, float& out);
base::Status read_value(const Value& v, double& out);

template <class T>
base::Status read_value(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto s = read_value(v, inner); !s) return s;
  out = std::move(inner);
  return {};
}

// A JSON array whose every element reads as T; the first bad element fails the whole list.
template <class T>
base::Status read_value(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& element : v) {
    T item{};
    if (auto s = read_value(element, item); !s) return s;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

template <class T>
base::Result<T> read_as(const Value& v) {
  T out{};
  if (auto s = read_value(v, out); !s) return std::move(s).error();
  return out;
}

// Reads one JSON object into the fields registered on it; see the usage note at the top.
class ObjectReader {
 public:
  // `record` names the record in type errors: "struct <record>".
  ObjectReader(const Value& value, std::string_view record) : value_(value), record_(record) {}

  // Must be present; null fails as a wrong type (unless T is std::optional).
  template <class T>
  ObjectReader& required(std::string_view key, T& out) {
    return add(key, Presence::Required, &out, &decode<T>);
  }
  // May be absent or null; then `out` keeps its value.
  template <class T>
  ObjectReader& optional(std::string_view key, T& out) {
    return add(key, Presence::Optional, &out, &decode<T>);
  }
  // May be absent (then `out` keeps its value); null fails as a wrong type.
  template <class T>
  ObjectReader& defaulted(std::string_view key, T& out) {
    return add(key, Presence::Defaulted, &out, &decode<T>);
  }
  // A second spelling of the field registered last. Giving both spellings in one object is a
  // duplicate; errors name the first spelling.
  ObjectReader& alias(std::string_view other);

  base::Status finish();

 private:
  enum class Presence { Required, Optional, Defaulted };
  using Decode = base::Status (*)(const Value&, void*);
  struct Field {
    std::string_view name;
    std::string_view alias;
    Presence presence;
    void* target;
    Decode decode;
    bool seen = false;
  };

  template <class T>
  static base::Status decode(const Value& v, void* target) {
    return read_value(v, *static_cast<T*>(target));
  }
  ObjectReader& add(std::string_view key, Presence presence, void* target, Decode decode) {
    fields_.push_back(Field{key, {}, presence, target, decode});
    return *this;
  }

  const Value& value_;
  std::string_view record_;
  boost::container::small_vector<Field, 16> fields_;
};

}  // namespace rpc
