/*
 * Checks the JSON reader and writer for chat messages and session records, mostly through tables
 * of input and expected text. Accepted messages are parsed, read into a record and written again,
 * so one row covers both directions, including key order and dropped keys. Refused messages are
 * compared by exact error text and by error code, which makes the wording part of what these tests
 * hold fixed. The last two tests cover whole lists and the keys of a session record.
 */
#include "deep_agent/persistence/session_json.hpp"

#include <gtest/gtest.h>

namespace deep_agent {
namespace {

using nlohmann::json;

std::string dumpOf(const nlohmann::ordered_json& j) { return j.dump(); }

// The inputs list their keys in varying order while the outputs share one order, which shows that
// the writer sets the order and not the request. Edge values that must pass are included: empty
// content, timestamp 0, the largest int64_t timestamp and the largest token count.
TEST(SessionJson, ReadsAndWritesAMessageInStoredRowForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"content":"hi","role":"user","timestamp":5})",
       R"({"role":"user","content":"hi","timestamp":5,"isReasoning":false})"},
      {R"({"content":"","role":"tool","timestamp":0,"toolName":"x call","isReasoning":true,"toolCallId":"c1"})",
       R"({"role":"tool","content":"","timestamp":0,"toolName":"x call","toolCallId":"c1","isReasoning":true})"},
      // Null optionals mean no value; unknown keys are dropped.
      {R"({"role":"assistant","content":"a","timestamp":1,"toolName":null,"completionMeta":"m","extra":[1]})",
       R"({"role":"assistant","content":"a","timestamp":1,"isReasoning":false,"completionMeta":"m"})"},
      // tokenUsage keeps only held counts; one without counts disappears.
      {R"({"role":"assistant","content":"a","timestamp":1,"tokenUsage":{"inputTokens":3,"outputTokens":null,"totalTokens":4294967295}})",
       R"({"role":"assistant","content":"a","timestamp":1,"isReasoning":false,"tokenUsage":{"inputTokens":3,"totalTokens":4294967295}})"},
      {R"({"role":"assistant","content":"a","timestamp":1,"tokenUsage":{}})",
       R"({"role":"assistant","content":"a","timestamp":1,"isReasoning":false})"},
      {R"({"role":"user","content":"\u00e9","timestamp":9223372036854775807,"isReasoning":null})",
       "{\"role\":\"user\",\"content\":\"\xC3\xA9\",\"timestamp\":9223372036854775807,\"isReasoning\":false}"},
  };
  for (const auto& c : cases) {
    // Adds the input text to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.in);
    auto m = chatMessageFromJson(json::parse(c.in));
    // A failed ASSERT leaves the whole test, so the rows after the first unreadable one do not
    // run.
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(toJson(*m).dump(-1, ' ', false), c.out);
  }
}

// Each row breaks one rule. The numeric rows sit just outside the limits: -1 is below zero,
// 4294967296 is one above the largest token count, and 18446744073709551615 fits an unsigned
// 64-bit number but not a signed one. "User" is there because roles are compared with case.
TEST(SessionJson, RefusesWhatAReaderCouldNotLoadLater) {
  struct Case {
    const char* in;
    const char* message;
  };
  const Case cases[] = {
      {R"("text")", "a chat message must be an object"},
      {R"({"content":"a","timestamp":1})", "missing field `role`"},
      {R"({"role":"system","content":"a","timestamp":1})",
       "`role` must be one of `user`, `assistant`, `tool`, not `system`"},
      {R"({"role":"User","content":"a","timestamp":1})",
       "`role` must be one of `user`, `assistant`, `tool`, not `User`"},
      {R"({"role":1,"content":"a","timestamp":1})", "`role` must be a string"},
      {R"({"role":"user","content":5,"timestamp":1})", "`content` must be a string"},
      {R"({"role":"user","timestamp":1})", "missing field `content`"},
      {R"({"role":"user","content":"a"})", "missing field `timestamp`"},
      {R"({"role":"user","content":"a","timestamp":1.5})", "`timestamp` must be a whole number of milliseconds from 0"},
      {R"({"role":"user","content":"a","timestamp":-1})", "`timestamp` must be a whole number of milliseconds from 0"},
      {R"({"role":"user","content":"a","timestamp":"1"})", "`timestamp` must be a whole number of milliseconds from 0"},
      {R"({"role":"user","content":"a","timestamp":18446744073709551615})",
       "`timestamp` must be a whole number of milliseconds from 0"},
      {R"({"role":"user","content":"a","timestamp":1,"toolName":3})", "`toolName` must be a string"},
      {R"({"role":"user","content":"a","timestamp":1,"toolCallId":{}})", "`toolCallId` must be a string"},
      {R"({"role":"user","content":"a","timestamp":1,"completionMeta":false})", "`completionMeta` must be a string"},
      {R"({"role":"user","content":"a","timestamp":1,"isReasoning":"true"})", "`isReasoning` must be a boolean"},
      {R"({"role":"user","content":"a","timestamp":1,"tokenUsage":[]})", "`tokenUsage` must be an object"},
      {R"({"role":"user","content":"a","timestamp":1,"tokenUsage":{"inputTokens":4294967296}})",
       "`tokenUsage.inputTokens` must be an integer from 0 to 4294967295"},
      {R"({"role":"user","content":"a","timestamp":1,"tokenUsage":{"totalTokens":-1}})",
       "`tokenUsage.totalTokens` must be an integer from 0 to 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = chatMessageFromJson(json::parse(c.in));
    ASSERT_FALSE(m.ok());
    // Nested keys are reported with their parent, as in `tokenUsage.inputTokens`, so the text
    // shows where the bad value sits.
    EXPECT_EQ(m.error().message(), c.message);
    EXPECT_EQ(m.error().code(), base::Errc::InvalidParams);
  }
}

TEST(SessionJson, ListFailsWholeOnOneBadElement) {
  // A default-built json is null, the form in which an absent `messages` reaches the reader.
  auto none = chatMessagesFromJson(json());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // The first element is valid and only the second has an unknown role, so this shows that one
  // good message does not save the list, and that the index in the error counts from 0.
  auto bad = chatMessagesFromJson(
      json::parse(R"([{"role":"user","content":"a","timestamp":1},{"role":"bot","content":"b","timestamp":2}])"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "message 1: `role` must be one of `user`, `assistant`, `tool`, not `bot`");

  auto notList = chatMessagesFromJson(json::parse(R"({"role":"user"})"));
  ASSERT_FALSE(notList.ok());
  EXPECT_EQ(notList.error().message(), "`messages` must be a list");
}

// Session records use snake_case keys, unlike the camelCase keys of messages.
TEST(SessionJson, WritesSessionInfoUnderProtocolKeys) {
  SessionInfo s{"t-1", "session-t-1", 1700000000000, 4};
  EXPECT_EQ(dumpOf(toJson(s)),
            R"({"thread_id":"t-1","name":"session-t-1","created_at":1700000000000,"message_count":4})");
}

}  // namespace
}  // namespace deep_agent
