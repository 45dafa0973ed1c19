#include "core/server/line_decoder.hpp"

#include <gtest/gtest.h>

namespace core {
namespace {

std::vector<std::string> feedAll(LineDecoder& d, std::initializer_list<std::string_view> chunks) {
  std::vector<std::string> out;
  for (auto c : chunks) {
    for (auto& item : d.feed(c)) out.push_back(item.kind == LineDecoder::Item::TooLong ? "<too long>" : item.text);
  }
  return out;
}

TEST(LineDecoder, SameLinesWhereverTheInputIsSplit) {
  // Two- and four-byte characters, CRLF, blank and white-space-only lines, an invalid byte, and an
  // unterminated tail that is never a line.
  const std::string input =
      "{\"m\":\"\xC3\xA9\xF0\x9F\x98\x80\"}\r\n\n   \r\n\t{\"x\":1}  \nbad\xFFz\n\xF0\x9F\x98tail";
  const std::vector<std::string> expected = {"{\"m\":\"\xC3\xA9\xF0\x9F\x98\x80\"}", "{\"x\":1}", "bad\xEF\xBF\xBDz"};
  for (size_t a = 0; a <= input.size(); ++a) {
    for (size_t b = a; b <= input.size(); b += 3) {
      SCOPED_TRACE(testing::Message() << "split at " << a << " and " << b);
      LineDecoder d(1024);
      std::string_view in(input);
      EXPECT_EQ(feedAll(d, {in.substr(0, a), in.substr(a, b - a), in.substr(b)}), expected);
    }
  }
}

TEST(LineDecoder, ByteByByteDecodesLikeTheWholeInput) {
  // A truncated sequence followed by a new one: the stream decoder must give U+FFFD once, then the
  // next character intact, exactly as decoding the whole line would.
  const std::string input =
      "a\xE2\x82\xF0\x9F\x98\x80"
      "b\xC3\n";
  LineDecoder whole(64), bytes(64);
  auto expected = feedAll(whole, {input});
  std::vector<std::string> got;
  for (char c : input) {
    for (auto& item : bytes.feed(std::string_view(&c, 1))) got.push_back(item.text);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(expected, (std::vector<std::string>{"a\xEF\xBF\xBD\xF0\x9F\x98\x80"
                                                "b\xEF\xBF\xBD"}));
}

TEST(LineDecoder, OverlongLineIsReportedOnceAndSkippedToItsEnd) {
  LineDecoder d(8);
  EXPECT_EQ(feedAll(d, {"12345", "6789", "0123", "4\nok\n"}), (std::vector<std::string>{"<too long>", "ok"}));
  EXPECT_EQ(feedAll(d, {"123456789\nfine\n"}), (std::vector<std::string>{"<too long>", "fine"}));
  EXPECT_EQ(feedAll(d, {"12345678\n"}), (std::vector<std::string>{"12345678"}));  // at the cap is fine
}

}  // namespace
}  // namespace core
