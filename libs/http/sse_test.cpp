/*
 * Checks that the parser's output depends on the bytes and not on how they were cut. Table cases
 * pair an input with the events, comments and pending state it must give, and each input is parsed
 * again for every pair of cut points. A second table uses a tiny limit and tries each single cut,
 * since an overflow can be noticed either in an unfinished line or in the collected data.
 */
#include "http/sse.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A comparable copy of an event, so that whole lists can be checked with one assertion.
struct Out {
  std::string event, data, id;
  std::optional<long long> retry;
  bool operator==(const Out&) const = default;
};

// Lets GoogleTest print readable events on failure; a missing retry shows as -1.
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{" << o.event << "|" << o.data << "|" << o.id << "|" << (o.retry ? *o.retry : -1) << "}";
}

// Feeds the input in pieces that end at the given cuts, then the remainder. Cuts must be in
// ascending order and within the input. Two equal cuts feed an empty piece, which must change
// nothing. Either output pointer may be null.
std::vector<Out> parse_split(std::string_view input, std::vector<size_t> cuts, std::vector<std::string>* comments,
                             bool* pending) {
  std::vector<Out> out;
  http::SseParser p(
      [&](http::SseEvent&& e) {
        out.push_back({e.event, e.data, e.id, e.retry});
      },
      [&](std::string_view c) {
        if (comments) comments->emplace_back(c);
      });
  size_t at = 0;
  for (size_t c : cuts) {
    p.feed(input.substr(at, c - at));
    at = c;
  }
  p.feed(input.substr(at));
  if (pending) *pending = p.pending();
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<Out> events;
  std::vector<std::string> comments = {};
  bool pending = false;
};

TEST(SseParser, EventsAreTheSameAtEverySplit) {
  // In "empty data line" two empty lines collect "\n\n", and dropping the last line feed leaves
  // "\n". In "multi-line data" only one space after the colon is removed, so " three" keeps its
  // second.
  const std::vector<Case> cases = {
      {"lf", "data: hello\n\n", {{"message", "hello", "", {}}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"message", "a", "", {}}, {"message", "b", "", {}}}},
      {"cr", "data: a\r\rdata: b\r\r", {{"message", "a", "", {}}, {"message", "b", "", {}}}},
      {"mixed line ends", "data: a\r\ndata: b\rdata: c\n\r\n", {{"message", "a\nb\nc", "", {}}}},
      {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {{"message", "one\ntwo\n three", "", {}}}},
      {"empty data line", "data\ndata:\n\n", {{"message", "\n", "", {}}}},
      {"event type and id",
       "event: message_start\nid: 7\ndata: {\"a\":1}\n\ndata: x\n\n",
       {{"message_start", "{\"a\":1}", "7", {}}, {"message", "x", "7", {}}}},
      {"retry",
       "retry: 1500\ndata: x\n\nretry: 1.5\ndata: y\n\n",
       {{"message", "x", "", 1500}, {"message", "y", "", {}}}},
      {"comments are not events",
       ": OPENROUTER PROCESSING\n\n:keep-alive\ndata: x\n\n",
       {{"message", "x", "", {}}},
       {" OPENROUTER PROCESSING", "keep-alive"}},
      {"event without data is dropped and its type does not carry over",
       "event: ping\n\ndata: x\n\n",
       {{"message", "x", "", {}}}},
      {"unknown fields are ignored", "foo: bar\ndata: x\nbaz\n\n", {{"message", "x", "", {}}}},
      {"value keeps colons", "data: a: b\n\n", {{"message", "a: b", "", {}}}},
      {"cut mid-event", "data: a\n\ndata: b\n", {{"message", "a", "", {}}}, {}, true},
      {"cut mid-line", "data: a\n\ndata: b", {{"message", "a", "", {}}}, {}, true},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {{"message", "x", "", {}}}},
      {"utf-8 kept whole", "data: \xE2\x82\xAC\n\n", {{"message", "\xE2\x82\xAC", "", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two cuts give three pieces, enough to isolate a single byte such as the LF of a CRLF. The 13
    // bytes of the "lf" case give 105 pairs.
    for (size_t i = 0; i <= c.input.size(); ++i) {
      for (size_t j = i; j <= c.input.size(); ++j) {
        SCOPED_TRACE(testing::Message() << "split at " << i << " and " << j);
        std::vector<std::string> comments;
        bool pending = false;
        auto got = parse_split(c.input, {i, j}, &comments, &pending);
        ASSERT_EQ(got, c.events);
        ASSERT_EQ(comments, c.comments);
        ASSERT_EQ(pending, c.pending);
      }
    }
  }
}

// The extreme split, with CRLF and bare CR in one stream. The last event must arrive on its
// closing CR, although an LF could still follow.
TEST(SseParser, ByteAtATime) {
  std::string input = "event: a\r\ndata: 1\r\n\r\nevent: b\rdata: 2\r\r";
  std::vector<std::string> seen;
  http::SseParser p([&](http::SseEvent&& e) { seen.push_back(e.event + "=" + e.data); });
  for (char ch : input) p.feed(std::string_view(&ch, 1));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(p.pending());
}

}  // namespace

namespace {

// A stream that never ends its line or its event stops the parser at the limit; what came before
// is delivered, nothing after.
TEST(SseParser, ALineOrEventBeyondTheLimitStopsTheParser) {
  struct Limit {
    const char* name;
    std::string input;
    std::vector<std::string> data;
    bool overflowed;
  };
  // With the limit of 16 used below, "many data lines" stores 8 bytes for each of the first two
  // lines, which just fits; the third needs 2 more and overflows. The unfinished line of "within"
  // reaches exactly 16 bytes, which is still allowed.
  const Limit cases[] = {
      {"within", "data: 0123456789\n\n", {"0123456789"}, false},
      {"a line without end", "data: a\n\ndata: " + std::string(40, 'x'), {"a"}, true},
      {"many data lines", "data: a\n\ndata: 0123456\ndata: 0123456\ndata: 0\n\n", {"a"}, true},
      {"nothing after the limit", "data: " + std::string(40, 'x') + "\n\ndata: b\n\n", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed at every split, so the limit holds however the stream is cut.
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      std::vector<std::string> got;
      http::SseParser p([&](http::SseEvent&& e) { got.push_back(e.data); }, {}, 16);
      p.feed(std::string_view(c.input).substr(0, cut));
      p.feed(std::string_view(c.input).substr(cut));
      EXPECT_EQ(got, c.data) << "cut at " << cut;
      EXPECT_EQ(p.overflowed(), c.overflowed) << "cut at " << cut;
    }
  }
}

}  // namespace
