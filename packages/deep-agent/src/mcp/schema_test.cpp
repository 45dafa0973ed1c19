/*
 * Checks the schema conversion from JSON texts. One table pairs inputs with the exact schema
 * expected, the other lists inputs that must fail. Each input is parsed as ordered JSON, so the
 * order of the keys is part of what is tested.
 */
#include "deep_agent/mcp/schema.hpp"

#include <gtest/gtest.h>

namespace {

using namespace deep_agent::mcp;

TEST(McpSchema, MakesSchemasFitForTheModel) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // The cases also pin down finer points. "refs inside lists" uses the same definition twice,
  // which must not pass for recursion. In the "$defs" case the description beside the reference
  // wins over the target's "generic", while the nested `side` reference is resolved as well. The
  // recursive case expands Node once and leaves `next` as `{}`.
  const Case cases[] = {
      {"absent schema", "null", R"({"type":"object","properties":{}})"},
      {"no type, no properties", R"({"required":[]})", R"({"type":"object","required":[],"properties":{}})"},
      {"meta keywords dropped",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"x","type":"object","properties":{"a":{"type":"string","$comment":"c"}}})",
       R"({"type":"object","properties":{"a":{"type":"string"}}})"},
      {"$defs resolved, sibling keywords kept after the target's",
       R"({"type":"object","properties":{"order":{"$ref":"#/$defs/Order","description":"the order"}},
           "$defs":{"Order":{"type":"object","properties":{"side":{"$ref":"#/$defs/Side"}},"description":"generic"},
                    "Side":{"type":"string","enum":["buy","sell"]}}})",
       R"({"type":"object","properties":{"order":{"type":"object","properties":{"side":{"type":"string","enum":["buy","sell"]}},"description":"the order"}}})"},
      {"definitions and escaped pointers",
       R"({"type":"object","properties":{"p":{"$ref":"#/definitions/a~1b%20c"}},"definitions":{"a/b c":{"type":"integer"}}})",
       R"({"type":"object","properties":{"p":{"type":"integer"}}})"},
      {"refs inside lists",
       R"({"type":"object","properties":{"v":{"anyOf":[{"$ref":"#/$defs/N"},{"type":"null"}]},"l":{"type":"array","items":{"$ref":"#/$defs/N"}}},"$defs":{"N":{"type":"number"}}})",
       R"({"type":"object","properties":{"v":{"anyOf":[{"type":"number"},{"type":"null"}]},"l":{"type":"array","items":{"type":"number"}}}})"},
      {"a recursive reference stays open",
       R"({"type":"object","properties":{"root":{"$ref":"#/$defs/Node"}},"$defs":{"Node":{"type":"object","properties":{"next":{"$ref":"#/$defs/Node"}}}}})",
       R"({"type":"object","properties":{"root":{"type":"object","properties":{"next":{}}}}})"},
      {"a property named like a keyword is a name",
       R"({"type":"object","properties":{"$ref":{"type":"string"},"definitions":{"type":"string"}}})",
       R"({"type":"object","properties":{"$ref":{"type":"string"},"definitions":{"type":"string"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = toLlmSchema(Json::parse(c.in));
    ASSERT_TRUE(out.ok()) << out.error().message();
    // Comparing the dumped texts makes key order count, which comparing parsed values as unordered
    // JSON would miss. The expected text is parsed and dumped too, so its spacing does not matter.
    EXPECT_EQ(out->dump(), Json::parse(c.out).dump());
  }
}

// In turn: a schema that is no object, a root of another type, a pointer to a missing definition,
// a reference to another document, and a "$ref" that is not a text. The last three sit inside a
// property, so they also show that a failure deep in the walk reaches the caller.
TEST(McpSchema, RefusesSchemasItCannotUse) {
  for (const char* in :
       {R"("string")", R"({"type":"string"})", R"({"type":"object","properties":{"a":{"$ref":"#/$defs/Missing"}}})",
        R"({"type":"object","properties":{"a":{"$ref":"https://example.com/schema.json"}}})",
        R"({"type":"object","properties":{"a":{"$ref":7}}})"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(toLlmSchema(Json::parse(in)).ok());
  }
}

}  // namespace
