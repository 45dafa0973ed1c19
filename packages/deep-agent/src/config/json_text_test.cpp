/*
 * Checks number formatting and document layout against exact text. The number table sits on the
 * points where the notation switches, and the document mixes nesting, empty containers, integer
 * limits and escapes.
 */
#include "deep_agent/config/json_text.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace deep_agent {
namespace {

// The pairs 1e20 and 1e21, and 0.000001 and 1.5e-7, straddle the two switches to exponents. The
// 0.7f case shows that a float widened to double prints the double's digits, not "0.7".
TEST(JsonText, NumbersInTheirShortestJavaScriptForm) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {2.0, "2"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.7, "0.7"},
      {-0.0, "0"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.25e22, "1.25e+22"},
      {0.000001, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {static_cast<double>(0.7f), "0.699999988079071"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(formatJsonNumber(c.in), c.out);
  }
}

TEST(JsonText, DocumentLayout) {
  // In the raw string the backslashes belong to the JSON. Control characters, quotes and
  // backslashes must come out escaped, while é stays as its two UTF-8 bytes and the slash stays
  // bare.
  auto doc = nlohmann::ordered_json::parse(R"({"z": 1, "a": {"list": [1, "two\n", null, true], "empty": {},
      "none": [], "float": 2.0, "neg": -3, "big": 18446744073709551615, "ctl": "\u0001\"\\é/"}})");
  EXPECT_EQ(writeSettingsJson(doc),
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      \"two\\n\",\n"
            "      null,\n"
            "      true\n"
            "    ],\n"
            "    \"empty\": {},\n"
            "    \"none\": [],\n"
            "    \"float\": 2,\n"
            "    \"neg\": -3,\n"
            "    \"big\": 18446744073709551615,\n"
            "    \"ctl\": \"\\u0001\\\"\\\\\xC3\xA9/\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(writeSettingsJson(nlohmann::ordered_json::object()), "{}");
}

}  // namespace
}  // namespace deep_agent
