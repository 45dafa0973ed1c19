/*
 * Checks the UTF-8 helpers on text with one- to four-byte characters and on broken bytes. The
 * inputs are written as hex escapes, so the expected offsets and counts can be worked out from the
 * literals. Truncated, overlong and surrogate forms get their own cases, as each is rejected at a
 * different point of decoding.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, SanitizeReplacesMaximalInvalidSubparts) {
  // After ED the second byte may be at most 9F, so in ED A0 80 the lead fails alone and the other
  // two are strays: three replacements. E2 82 is a valid start cut short and gives just one.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one replacement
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
    // The emoji fills bytes 1 to 4, so cuts at 2, 3 and 4 split it and only the "x" is complete;
    // cuts at 0, 1 and 5 fall on boundaries.
    EXPECT_EQ(p, cut >= 2 && cut < s.size() ? 1u : cut);
  }
  EXPECT_EQ(base::utf8::complete_prefix("a\xFF"), 2u);  // invalid is not "incomplete"
}

TEST(Utf8, TruncateAndLengthCountCodePoints) {
  // Six code points in ten bytes: h, a two-byte e-acute, l, l, o and a four-byte emoji.
  std::string s = "h\xC3\xA9llo\xF0\x9F\x98\x80";
  EXPECT_EQ(base::utf8::length(s), 6u);
  EXPECT_EQ(base::utf8::truncate(s, 2), "h\xC3\xA9");
  EXPECT_EQ(base::utf8::truncate(s, 100), s);
  EXPECT_EQ(base::utf8::utf16_length(s), 7u) << "the emoji takes a surrogate pair";
  // The literal is split because 'a' is a hex digit and would otherwise be read as part of the
  // \xFE escape.
  EXPECT_EQ(base::utf8::utf16_length("\xFF\xFE"
                                     "a"),
            3u);
}

TEST(Utf8, TrimRemovesUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(base::utf8::trim("  a b \t\n"), "a b");
  // U+3000 takes three bytes at the front and U+00A0 two at the back, so both ends must step by
  // whole sequences.
  EXPECT_EQ(base::utf8::trim("\xE3\x80\x80x\xC2\xA0"), "x");
  EXPECT_EQ(base::utf8::trim(""), "");
  // A broken byte is not a space, so it stops the trimming from either side.
  EXPECT_EQ(base::utf8::trim(" \xFF "), "\xFF");
}

TEST(Utf8, DecodeGivesCodePointLengthAndReplacementForBrokenSequences) {
  // C0 A0 would give 0x20 if its bits were simply joined; the lead byte is refused, so the length
  // is 1.
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
    bool ok;
  } cases[] = {
      {"a", U'a', 1, true},           {"\xC3\xA9x", 0xE9, 2, true}, {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\x85", 0xFFFD, 1, false},      // a stray continuation byte is not U+0085
      {"\xE2\x82", 0xFFFD, 2, false},  // truncated: the whole unfinished part
      {"\xC0\xA0", 0xFFFD, 1, false},  // overlong form of a blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = base::utf8::decode(c.in, 0);
    EXPECT_EQ(d.cp, c.cp);
    EXPECT_EQ(d.len, c.len);
    EXPECT_EQ(d.ok, c.ok);
  }
  // Sequences start at offsets 0, 1 and 3, which are the values the steps forwards and back must
  // hit.
  std::string s = "a\xC3\xA9\xF0\x9F\x98\x80";
  size_t i = 0;
  EXPECT_EQ(base::utf8::next(s, i), U'a');
  EXPECT_EQ(base::utf8::next(s, i), char32_t{0xE9});
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(base::utf8::previous(s, s.size()), 3u);
  EXPECT_EQ(base::utf8::previous(s, 3), 1u);
  EXPECT_EQ(base::utf8::previous(s, 1), 0u);
}

TEST(Utf8, JavaScriptSpaceAndUnicodeWhiteSpaceDifferOnlyAtNelAndBom) {
  for (char32_t c :
       {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A},
        char32_t{0x2028}, char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    EXPECT_TRUE(base::utf8::is_js_space(c));
    EXPECT_TRUE(base::utf8::is_white_space(c));
  }
  EXPECT_TRUE(base::utf8::is_white_space(0x85));
  EXPECT_FALSE(base::utf8::is_js_space(0x85));
  EXPECT_TRUE(base::utf8::is_js_space(0xFEFF));
  EXPECT_FALSE(base::utf8::is_white_space(0xFEFF));
  // U+200B lies just past the 0x2000 to 0x200A range, and U+FFFD is what decode() gives for broken
  // input.
  for (char32_t c : {U'a', char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFFFD}}) {
    EXPECT_FALSE(base::utf8::is_js_space(c));
    EXPECT_FALSE(base::utf8::is_white_space(c));
  }
}

}  // namespace
