// The start-up settings check on ~/.tavik/settings.json.

#include "settings/validate.hpp"

#include <gtest/gtest.h>

#include "support/startup_temp_home.hpp"

namespace settings {
namespace {

// Only the provider is judged, so a max_tokens of the wrong type passes here, as do documents that
// are not objects.
TEST(ValidateSettings, PassesAndFailures) {
  struct Case {
    const char* text;   // null: no file
    const char* error;  // null: passes
  };
  const char* unsupported = ". Supported: anthropic, openai, openrouter";
  const std::vector<Case> cases = {
      {nullptr, nullptr},
      {"{}", nullptr},
      {"[]", nullptr},
      {"5", nullptr},
      {"\"text\"", nullptr},
      {R"({"agent": {"provider": null, "max_tokens": "x"}})", nullptr},
      {R"({"agent": {"provider": 3}})", nullptr},
      {R"({"agent": "x"})", nullptr},
      {R"({"agent": {"provider": "openrouter"}})", nullptr},
      {R"({"agent": {"provider": "Anthropic"}})", "unsupported LLM provider 'Anthropic'"},
      {R"({"agent": {"provider": " openai"}})", "unsupported LLM provider ' openai'"},
      {R"({"agent": {"provider": ""}})", "unsupported LLM provider ''"},
      {"", "invalid settings.json: EOF while parsing a value at line 1 column 0"},
      {"{\"agent\": {", "invalid settings.json: EOF while parsing an object at line 1 column 11"},
      {"{} {}", "invalid settings.json: trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // A new home for each case keeps a settings file from carrying over to the next one.
    support::StartupTempHome home;
    if (c.text) home.write_settings(c.text);
    auto st = validate_settings();
    if (!c.error) {
      EXPECT_TRUE(st.ok()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    std::string want = c.error;
    // rfind from position 0 is a prefix test. The provider rows hold only the start of their
    // message and get the shared list added; the JSON rows hold the whole text.
    if (want.rfind("unsupported", 0) == 0) want += unsupported;
    EXPECT_EQ(st.error().message(), want);
  }
}

TEST(ValidateSettings, IgnoresTheConfigPathVariable) {
  support::StartupTempHome home;
  // This provider would be refused if the file were read, so a pass shows that the variable has no
  // effect.
  auto other = home.write("o.json", R"({"agent": {"provider": "nope"}})");
  ::setenv("TAVIK_CONFIG_PATH", other.c_str(), 1);
  EXPECT_TRUE(validate_settings().ok());
  // A directory in place of the file exists for stat but cannot be read, which brings out the
  // reading error without any prefix.
  std::filesystem::create_directories(home.settings());
  auto st = validate_settings();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace settings
