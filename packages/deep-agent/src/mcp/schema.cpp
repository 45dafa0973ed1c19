/*
 * Rewrites a tool's schema into a self-contained copy. `toLlmSchema` checks the root and has a
 * Resolver walk it from the top; the walk copies each node, looks up references with `pointTo` and
 * puts the resolved target in their place. The first failure anywhere ends the walk and is
 * returned as it is. Only then is the root given its type and properties, so a root that is itself
 * a reference is judged by its target.
 */
#include "deep_agent/mcp/schema.hpp"

#include <vector>

#include <fmt/format.h>

namespace deep_agent::mcp {

using base::Errc;

namespace {

// Keywords that only serve references or tooling; the providers gain nothing from them.
bool isDropped(const std::string& key) {
  return key == "$defs" || key == "definitions" || key == "$schema" || key == "$id" || key == "$comment" ||
         key == "$anchor";
}

// "~1" is "/" and "~0" is "~" in a JSON pointer; percent escapes come from the URI fragment.
std::string unescapeToken(std::string t) {
  // Percent escapes are undone first, since they wrap the whole pointer: "a~1b%20c" becomes "a~1b
  // c" and then "a/b c".
  std::string pct;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() && std::isxdigit(static_cast<unsigned char>(t[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(t[i + 2]))) {
      pct += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      pct += t[i];
    }
  }
  std::string out;
  // One pass, left to right, so "~01" ends as "~1" and is not unescaped a second time into "/".
  for (size_t i = 0; i < pct.size(); ++i) {
    if (pct[i] == '~' && i + 1 < pct.size() && (pct[i + 1] == '0' || pct[i + 1] == '1')) {
      out += pct[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += pct[i];
    }
  }
  return out;
}

// Returns a pointer into `root`, or null when the reference is not "#" or "#/..." or a step is
// missing. Other documents and plain anchors such as "#name" are therefore refused.
const Json* pointTo(const Json& root, const std::string& ref) {
  if (ref.empty() || ref[0] != '#') return nullptr;
  const Json* at = &root;
  if (ref.size() == 1) return at;
  if (ref[1] != '/') return nullptr;
  size_t start = 2;
  for (;;) {
    size_t end = ref.find('/', start);
    // Splitting comes before unescaping, so a "/" written as "~1" stays inside its key.
    std::string token = unescapeToken(ref.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (at->is_object()) {
      if (!at->contains(token)) return nullptr;
      at = &(*at)[token];
    } else if (at->is_array()) {
      char* stop = nullptr;
      unsigned long i = std::strtoul(token.c_str(), &stop, 10);
      // The index must be a number to its end and inside the list; "1x" is refused.
      if (token.empty() || *stop || i >= at->size()) return nullptr;
      at = &(*at)[i];
    } else {
      return nullptr;
    }
    if (end == std::string::npos) return at;
    start = end + 1;
  }
}

// Keeps a reference to the root, which must outlive it, and the chain of references being expanded
// right now.
class Resolver {
 public:
  explicit Resolver(const Json& root) : root_(root) {}

  base::Result<Json> resolve(const Json& node) {
    if (node.is_array()) {
      Json out = Json::array();
      for (const auto& item : node) {
        auto r = resolve(item);
        if (!r.ok()) return r;
        out.push_back(std::move(r).value());
      }
      return out;
    }
    if (!node.is_object()) return node;

    Json out = Json::object();
    if (node.contains("$ref")) {
      if (!node["$ref"].is_string()) return base::fail("a \"$ref\" is not a text", Errc::InvalidInput);
      std::string ref = node["$ref"].get<std::string>();
      const Json* target = pointTo(root_, ref);
      if (!target) return base::fail(fmt::format("cannot resolve \"$ref\": {}", ref), Errc::InvalidInput);
      // Only references still being expanded count as recursion, so two siblings can both use
      // "#/$defs/N". For a Node whose `next` is a Node, the inner reference finds itself on the
      // stack and `next` becomes `{}`.
      if (std::find(stack_.begin(), stack_.end(), ref) == stack_.end()) {
        stack_.push_back(ref);
        auto r = resolve(*target);
        stack_.pop_back();
        if (!r.ok()) return r;
        // A target that is not an object, such as the schema `true`, leaves `out` open.
        if (r->is_object()) out = std::move(r).value();
      }
      // A reference back into itself (a tree, a linked list) stays open below this level.
    }
    // Keywords beside the reference are written over the target's: a "description" next to "$ref"
    // replaces the target's own but keeps its place in the order.
    for (const auto& [key, value] : node.items()) {
      if (key == "$ref" || isDropped(key)) continue;
      // Maps of names to schemas: each value is a schema, a name is not a keyword.
      if ((key == "properties" || key == "patternProperties" || key == "dependentSchemas") && value.is_object()) {
        Json props = Json::object();
        for (const auto& [pname, pschema] : value.items()) {
          auto r = resolve(pschema);
          if (!r.ok()) return r;
          props[pname] = std::move(r).value();
        }
        out[key] = std::move(props);
        continue;
      }
      // These hold data and not schemas, so a "$ref" key inside a default value must be copied
      // untouched.
      if (key == "enum" || key == "const" || key == "default" || key == "examples" || key == "required") {
        out[key] = value;
        continue;
      }
      auto r = resolve(value);
      if (!r.ok()) return r;
      out[key] = std::move(r).value();
    }
    return out;
  }

 private:
  const Json& root_;
  std::vector<std::string> stack_;
};

}  // namespace

base::Result<Json> toLlmSchema(const Json& inputSchema) {
  if (inputSchema.is_null()) return Json{{"type", "object"}, {"properties", Json::object()}};
  if (!inputSchema.is_object()) return base::fail("the input schema is not an object", Errc::InvalidInput);
  auto resolved = Resolver(inputSchema).resolve(inputSchema);
  if (!resolved.ok()) return resolved;
  Json out = std::move(resolved).value();
  // A list of types such as ["object", "null"] is refused too.
  if (out.contains("type") && out["type"] != "object")
    return base::fail("the input schema does not describe an object", Errc::InvalidInput);
  // ordered_json appends new keys, so the object is rebuilt to get "type" in front.
  if (!out.contains("type")) {
    Json typed = Json{{"type", "object"}};
    for (auto& [k, v] : out.items()) typed[k] = std::move(v);
    out = std::move(typed);
  }
  if (!out.contains("properties") || !out["properties"].is_object()) out["properties"] = Json::object();
  return out;
}

}  // namespace deep_agent::mcp
