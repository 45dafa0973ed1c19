#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, SanitizeReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // truncated 3-byte sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::utf8::sanitize(c.in), c.out);
  }
}

TEST(Utf8, CompletePrefixHoldsBackOnlyAnUnfinishedTail) {
  std::string s = "x\xF0\x9F\x98\x80";
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto p = base::utf8::complete_prefix(std::string_view(s).substr(0, cut));
    EXPECT_EQ(p, cut >= 2 && cut < s.size() ? 1u : cut);
  }
  EXPECT_EQ(base::utf8::complete_prefix("a\xFF"), 2u);  // invalid is not "incomplete"
}

TEST(Utf8, TruncateAndLengthCountCodePoints) {
  std::string s = "h\xC3\xA9llo\xF0\x9F\x98\x80";
  EXPECT_EQ(base::utf8::length(s), 6u);
  EXPECT_EQ(base::utf8::truncate(s, 2), "h\xC3\xA9");
  EXPECT_EQ(base::utf8::truncate(s, 100), s);
  EXPECT_EQ(base::utf8::utf16_length(s), 7u) << "the emoji takes a surrogate pair";
  EXPECT_EQ(base::utf8::utf16_length("\xFF\xFE" "a"), 3u);
}

TEST(Utf8, TrimRemovesUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(base::utf8::trim("  a b \t\n"), "a b");
  EXPECT_EQ(base::utf8::trim("\xE3\x80\x80x\xC2\xA0"), "x");
  EXPECT_EQ(base::utf8::trim(""), "");
  EXPECT_EQ(base::utf8::trim(" \xFF "), "\xFF");
}

}  // namespace
