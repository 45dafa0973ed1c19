/*
 * Feeds LineBuffer input cut at different places and checks that the lines do not depend on the
 * cuts, then checks the encoded form of a line byte by byte.
 */
#include "rpc/line_buffer.hpp"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> split_feed(std::string_view input, size_t at, std::string* rest) {
  rpc::LineBuffer buf;
  std::vector<std::string> lines;
  // At either end of the range one part is empty, which also exercises a read of zero bytes.
  for (auto part : {input.substr(0, at), input.substr(at)}) {
    auto room = buf.prepare(part.size());
    std::copy(part.begin(), part.end(), room.begin());
    buf.commit(part.size());
    while (auto line = buf.pop_line()) lines.push_back(*line);
  }
  *rest = buf.take_rest();
  return lines;
}

TEST(LineBuffer, SameLinesAtEverySplitPoint) {
  // Covers an empty line, a kept "\r", a two-byte character that some splits cut in half, and an
  // unterminated tail.
  const std::string input = "{\"a\":1}\n\n  \r\n{\"b\":\"\xc3\xa9\"}\n{\"tail\"";
  const std::vector<std::string> want = {"{\"a\":1}", "", "  \r", "{\"b\":\"\xc3\xa9\"}"};
  for (size_t at = 0; at <= input.size(); ++at) {
    SCOPED_TRACE(at);
    std::string rest;
    EXPECT_EQ(split_feed(input, at, &rest), want);
    EXPECT_EQ(rest, "{\"tail\"");
  }
}

TEST(LineBuffer, LongLinesAcrossManyReadsAndTheLimit) {
  rpc::LineBuffer buf(10000);
  std::string big(9000, 'x');
  for (size_t i = 0; i < big.size(); i += 100) buf.append(std::string_view(big).substr(i, 100));
  EXPECT_FALSE(buf.pop_line());
  EXPECT_FALSE(buf.overflowed());
  buf.append("\nnext");
  EXPECT_EQ(buf.pop_line(), big);
  EXPECT_FALSE(buf.pop_line());
  // "next" is still pending, so the unterminated line is 4 + 10000 = 10004 bytes, over the limit
  // of 10000.
  buf.append(std::string(10000, 'y'));
  EXPECT_TRUE(buf.overflowed());
}

TEST(EncodeLine, CompactSortedAndNeverThrowsOnBadUtf8) {
  nlohmann::json j = {{"params", nlohmann::json::object()},
                      {"method", "m"},
                      {"id", 1},
                      {"jsonrpc", "2.0"},
                      {"Zeta", "\xff"},
                      {"\xc3\xa9", "\n\x01"}};
  // The invalid byte 0xFF becomes U+FFFD, written as EF BF BD, while the valid "é" key stays
  // unescaped.
  EXPECT_EQ(rpc::encode_line(j),
            "{\"Zeta\":\"\xef\xbf\xbd\",\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"m\",\"params\":{},"
            "\"\xc3\xa9\":\"\\n\\u0001\"}\n");
  nlohmann::ordered_json o = {{"jsonrpc", "2.0"}, {"id", nullptr}};
  EXPECT_EQ(rpc::encode_line(o), "{\"jsonrpc\":\"2.0\",\"id\":null}\n");
}

}  // namespace
