/*
 * Turns a JSON document into the settings file's text. write visits the tree depth first and
 * appends to a single string. The chosen number form is handed down unchanged and matters only for
 * floating-point values; integers are printed in full.
 */
#include "fs/settings_json.hpp"

#include "base/json_text.hpp"
#include "fs/number_text.hpp"

namespace files {

namespace {

void write(std::string& out, const nlohmann::ordered_json& v, int depth, NumberForm floats) {
  using T = nlohmann::ordered_json::value_t;
  // Children sit at depth + 1 and the closing bracket at depth: the root's members get two blanks,
  // its last brace none.
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case T::object: {
      // Returns early, or the closing brace would land on a line of its own.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        base::append_json_string(out, it.key());
        out += ": ";
        write(out, it.value(), depth + 1, floats);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case T::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        write(out, e, depth + 1, floats);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case T::string:
      base::append_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case T::number_unsigned:
      // Read as unsigned, since values above 9223372036854775807 do not fit the signed type.
      out += std::to_string(v.get<uint64_t>());
      return;
    case T::number_float: {
      double d = v.get<double>();
      // A float 0.3 held as a double is 0.30000001192092896; the cast back lets it print as 0.3.
      out += floats == NumberForm::Float32 ? float_json(static_cast<float>(d)) : js_number(d);
      return;
    }
    default:  // null, and kinds a parsed document never holds
      out += "null";
      return;
  }
}

}  // namespace

std::string write_settings_json(const nlohmann::ordered_json& document, NumberForm floats) {
  std::string out;
  write(out, document, 0, floats);
  return out;
}

}  // namespace files
