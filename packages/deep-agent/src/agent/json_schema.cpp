/*
 * Checks JSON values against a subset of JSON Schema and fills in defaults. The check walks schema
 * and value together, carrying the path to the current spot, and adds one readable message per
 * mismatch; an empty list means that the value fits. Keywords it does not handle are passed over.
 * Filling defaults is a separate step that changes the value in place, so a caller that wants a
 * default to satisfy `required` must run it before validating.
 */
#include "deep_agent/agent/json_schema.hpp"

#include <cctype>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace deep_agent::agent {

using nlohmann::json;

namespace {

// Names the value's type for messages and for hasType. Whole numbers give "integer" and floats
// "number", so 3.0 is reported as "number".
std::string typeOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

bool hasType(const json& v, const std::string& t) {
  if (t == "number") return v.is_number();
  // A float without a fraction counts as an integer: 3.0 passes, 3.5 does not. Infinity equals its
  // own floor, which is why finiteness is tested first.
  if (t == "integer") {
    if (v.is_number_integer()) return true;
    if (v.is_number_float()) {
      double d = v.get<double>();
      return std::isfinite(d) && std::floor(d) == d;
    }
    return false;
  }
  return typeOf(v) == t;
}

// scheme ":" and a rest without blanks; the schemes of the web also need "//" and a host.
bool isAbsoluteUrl(const std::string& s) {
  size_t colon = s.find(':');
  if (colon == 0 || colon == std::string::npos || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string rest = s.substr(colon + 1);
  if (rest.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  std::string scheme = s.substr(0, colon);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    if (!rest.starts_with("//")) return false;
    // Everything between "//" and the first "/", "?" or "#". With none of these the count is huge
    // and substr stops at the end of the string.
    std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    size_t at = authority.rfind('@');
    // Drops user info: "user@host:8080" leaves "host:8080". A host that starts with ":" is a port
    // alone and is refused.
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    if (host.empty() || host[0] == ':') return false;
  }
  return true;
}

// Gives "a" at the root and "a.b" below it, without a leading dot.
std::string join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// Appends to `out` and keeps going after most failures, so one pass reports as many problems as it
// can. The recursion passes `out` on, which keeps the messages in the order they are found.
void check(const json& s, const json& v, const std::string& path, std::vector<std::string>& out) {
  if (!s.is_object()) return;
  auto fail = [&](std::string what) { out.push_back(path.empty() ? what : path + ": " + what); };

  if (s.contains("type")) {
    const json& t = s["type"];
    std::vector<std::string> types;
    if (t.is_string()) types.push_back(t);
    if (t.is_array())
      for (const auto& x : t)
        if (x.is_string()) types.push_back(x);
    // Without a usable type name there is no limit on the type. With ["string","null"] and the
    // value 5 the message is "expected string or null, got integer".
    bool ok = types.empty();
    for (const auto& x : types) ok = ok || hasType(v, x);
    if (!ok) {
      std::string want;
      for (size_t i = 0; i < types.size(); ++i) want += (i ? " or " : "") + types[i];
      fail(fmt::format("expected {}, got {}", want, typeOf(v)));
      return;  // the other keywords would only repeat the mismatch
    }
  }
  // JSON numbers compare by value across integer and float, so 1 matches a const of 1.0; the same
  // goes for the enum below.
  if (s.contains("const") && v != s["const"]) fail(fmt::format("must be {}", s["const"].dump()));
  if (s.contains("enum") && s["enum"].is_array()) {
    bool found = false;
    for (const auto& e : s["enum"]) found = found || e == v;
    if (!found) {
      std::string opts;
      for (const auto& e : s["enum"]) opts += (opts.empty() ? "" : ", ") + e.dump();
      fail(fmt::format("must be one of {}", opts));
    }
  }
  if (v.is_number()) {
    double d = v.get<double>();
    auto num = [&](const char* k) { return s.contains(k) && s[k].is_number(); };
    // The older draft writes an exclusive bound as a flag beside minimum or maximum.
    auto flag = [&](const char* k) { return s.contains(k) && s[k].is_boolean() && s[k].get<bool>(); };
    // With minimum 5 and exclusiveMinimum true, the value 5 fails as "must be greater than 5".
    // When exclusiveMinimum is itself a number this flag is false, and the separate test further
    // down applies that bound.
    bool lowOpen = flag("exclusiveMinimum"), highOpen = flag("exclusiveMaximum");
    if (num("minimum") && lowOpen && d <= s["minimum"].get<double>())
      fail(fmt::format("must be greater than {}", s["minimum"].dump()));
    else if (num("minimum") && d < s["minimum"].get<double>())
      fail(fmt::format("must be at least {}", s["minimum"].dump()));
    if (num("maximum") && highOpen && d >= s["maximum"].get<double>())
      fail(fmt::format("must be less than {}", s["maximum"].dump()));
    else if (num("maximum") && d > s["maximum"].get<double>())
      fail(fmt::format("must be at most {}", s["maximum"].dump()));
    if (num("exclusiveMinimum") && d <= s["exclusiveMinimum"].get<double>())
      fail(fmt::format("must be greater than {}", s["exclusiveMinimum"].dump()));
    if (num("exclusiveMaximum") && d >= s["exclusiveMaximum"].get<double>())
      fail(fmt::format("must be less than {}", s["exclusiveMaximum"].dump()));
  }
  if (v.is_string()) {
    const std::string& str = v.get_ref<const std::string&>();
    size_t n = base::utf8::length(str);
    // Length and item limits count only when stored as unsigned, which is how the JSON parser
    // stores non-negative integers; a negative or fractional limit is ignored.
    if (s.contains("minLength") && s["minLength"].is_number_unsigned() && n < s["minLength"].get<size_t>())
      fail(fmt::format("must have at least {} characters", s["minLength"].get<size_t>()));
    if (s.contains("maxLength") && s["maxLength"].is_number_unsigned() && n > s["maxLength"].get<size_t>())
      fail(fmt::format("must have at most {} characters", s["maxLength"].get<size_t>()));
    if (s.contains("format") && s["format"].is_string()) {
      const auto& f = s["format"].get_ref<const std::string&>();
      if ((f == "uri" || f == "url") && !isAbsoluteUrl(str)) fail("must be an absolute URL");
    }
    if (s.contains("pattern") && s["pattern"].is_string()) {
      try {
        std::regex re(s["pattern"].get<std::string>(), std::regex::ECMAScript);
        // A search and not a full match: the pattern "ab" accepts "xaby" unless the schema anchors
        // it with ^ and $.
        if (!std::regex_search(str, re))
          fail(fmt::format("must match the pattern {}", s["pattern"].get<std::string>()));
      } catch (const std::regex_error&) {
        // A pattern we cannot compile does not refuse the call.
      }
    }
  }
  if (v.is_array()) {
    if (s.contains("minItems") && s["minItems"].is_number_unsigned() && v.size() < s["minItems"].get<size_t>())
      fail(fmt::format("must have at least {} items", s["minItems"].get<size_t>()));
    if (s.contains("maxItems") && s["maxItems"].is_number_unsigned() && v.size() > s["maxItems"].get<size_t>())
      fail(fmt::format("must have at most {} items", s["maxItems"].get<size_t>()));
    // Elements are named by position, so a bad price in the third order reads "orders[2].price".
    if (s.contains("items") && s["items"].is_object())
      for (size_t i = 0; i < v.size(); ++i) check(s["items"], v[i], fmt::format("{}[{}]", path, i), out);
  }
  if (v.is_object()) {
    // Falls back to an empty object so that the lookups below work without `properties`; each key
    // then counts as an additional one.
    const json props = s.contains("properties") && s["properties"].is_object() ? s["properties"] : json::object();
    if (s.contains("required") && s["required"].is_array())
      for (const auto& r : s["required"])
        if (r.is_string() && !v.contains(r.get<std::string>()))
          out.push_back(join(path, r.get<std::string>()) + ": required property is missing");
    for (const auto& [k, val] : v.items()) {
      // A declared property is checked by its own schema only. additionalProperties applies to the
      // remaining keys, and without it they are accepted.
      if (props.contains(k)) {
        check(props[k], val, join(path, k), out);
      } else if (s.contains("additionalProperties")) {
        const json& ap = s["additionalProperties"];
        if (ap.is_boolean() && !ap.get<bool>())
          out.push_back(join(path, k) + ": unknown property");
        else if (ap.is_object())
          check(ap, val, join(path, k), out);
      }
    }
  }
  for (const char* key : {"anyOf", "oneOf"}) {
    if (!s.contains(key) || !s[key].is_array() || s[key].empty()) continue;
    size_t matches = 0;
    for (const auto& alt : s[key]) {
      // Each alternative reports into a list of its own that is then dropped, since failing one
      // form is no error while another fits. The value 3 against oneOf integer and number matches
      // both and is refused; under anyOf it passes.
      std::vector<std::string> sub;
      check(alt, v, path, sub);
      if (sub.empty()) ++matches;
    }
    bool one = std::string(key) == "oneOf";
    if (matches == 0 || (one && matches > 1))
      fail(one && matches > 1 ? "matches more than one allowed form" : "matches none of the allowed forms");
  }
  // Every part must hold, so their messages go straight into `out` under the same path.
  if (s.contains("allOf") && s["allOf"].is_array())
    for (const auto& part : s["allOf"]) check(part, v, path, out);
}

}  // namespace

std::vector<std::string> validateJson(const json& schema, const json& value) {
  std::vector<std::string> out;
  check(schema, value, "", out);
  return out;
}

// Walks nested objects through `properties` only; array items and the anyOf, oneOf and allOf
// branches get no defaults.
void applyDefaults(const json& schema, json& value) {
  if (!schema.is_object() || !value.is_object() || !schema.contains("properties") || !schema["properties"].is_object())
    return;
  for (const auto& [k, prop] : schema["properties"].items()) {
    if (!prop.is_object()) continue;
    // Only an absent key gets the default; an explicit null stays. A missing object without a
    // default is not created: if `a` holds a `b` with default 1, {} stays {}, while {"a":{}}
    // becomes {"a":{"b":1}}.
    if (!value.contains(k)) {
      if (prop.contains("default")) value[k] = prop["default"];
    } else {
      applyDefaults(prop, value[k]);
    }
  }
}

}  // namespace deep_agent::agent
