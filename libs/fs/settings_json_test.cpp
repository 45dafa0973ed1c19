/*
 * Pins down the number texts and the settings document layout byte by byte. The first two tests
 * run tables through the plain and JavaScript-style forms, for doubles and then for floats. The
 * last one parses a document, writes it back with write_settings_json() and compares the whole
 * text, first in the default number form, then as Float32.
 */
#include "fs/settings_json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fs/number_text.hpp"

namespace files {
namespace {

TEST(NumberText, EachFormFromTheShortestDigits) {
  struct Case {
    double value;
    const char* plain;
    const char* js;
  };
  // The two forms part at the edges: 1e20 is written out in both, while 1e21 and 1e-7 take an
  // exponent in js only. Negative zero keeps its sign only in plain.
  const Case cases[] = {
      {2.0, "2", "2"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {0.001, "0.001", "0.001"},
      {65000.0, "65000", "65000"},
      {123456.789, "123456.789", "123456.789"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1e21, "1000000000000000000000", "1e+21"},
      {1.5e21, "1500000000000000000000", "1.5e+21"},
      {1.25e22, "12500000000000000000000", "1.25e+22"},
      {0.000001, "0.000001", "0.000001"},
      {1e-7, "0.0000001", "1e-7"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {0.0, "0", "0"},
      {-0.0, "-0", "0"},
      {std::numeric_limits<double>::max(), nullptr, "1.7976931348623157e+308"},
      {5e-324, nullptr, "5e-324"},
      {static_cast<double>(0.7f), "0.699999988079071", "0.699999988079071"},
      {std::numeric_limits<double>::infinity(), "inf", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.js);
    // A null plain text marks a value whose plain form is not checked.
    if (c.plain) {
      EXPECT_EQ(plain_number(c.value), c.plain);
    }
    EXPECT_EQ(js_number(c.value), c.js);
  }
}

TEST(NumberText, FloatFormsUseTheFloatsOwnDigits) {
  struct Case {
    float value;
    const char* json;
    const char* plain;
  };
  // 123456789 has no exact float; the shortest digits that identify the nearest one are 12345679,
  // padded with a zero to 123456790.
  const Case cases[] = {
      {1.0f, "1.0", "1"},
      {0.3f, "0.3", "0.3"},
      {0.9f, "0.9", "0.9"},
      {2.0f, "2.0", "2"},
      {0.0f, "0.0", "0"},
      {-1.5f, "-1.5", "-1.5"},
      {0.0000001f, "1e-07", "0.0000001"},
      {123456789.0f, "123456790.0", "123456790"},
      {1e30f, "1e+30", "1000000000000000000000000000000"},
      {0.1f, "0.1", "0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(float_json(c.value), c.json);
    EXPECT_EQ(plain_float(c.value), c.plain);
  }
  EXPECT_EQ(float_json(std::numeric_limits<float>::infinity()), "null");
}

TEST(SettingsJson, DocumentLayout) {
  // ordered_json keeps insertion order, so "z" must stay ahead of "a".
  auto doc = nlohmann::ordered_json::parse(R"({"z": 1, "a": {"list": [1, "two\n", null, true], "empty": {},
      "none": [], "float": 2.0, "neg": -3, "big": 18446744073709551615, "ctl": "\u0001\"\\é/"}})");
  const std::string expected =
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
      "}";
  EXPECT_EQ(write_settings_json(doc), expected);
  EXPECT_EQ(write_settings_json(nlohmann::ordered_json::object()), "{}");

  // The front end's views hold 32-bit floats: 0.3f is written 0.3, 2 as 2.0.
  nlohmann::ordered_json agent;
  // Widened to double, 0.3f is 0.30000001192092896; Float32 has to bring back the short text.
  agent["temperature"] = static_cast<double>(0.3f);
  agent["top_p"] = 2.0;
  EXPECT_EQ(write_settings_json(agent, NumberForm::Float32), "{\n  \"temperature\": 0.3,\n  \"top_p\": 2.0\n}");
}

}  // namespace
}  // namespace files
