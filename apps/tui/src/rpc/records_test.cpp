/*
 * Feeds literal JSON through the record readers and compares either the values or the exact error
 * text, then compares what the writers emit byte for byte. Most tests are tables whose rows pair a
 * text with "ok" or the expected message, with outcome folding both results into one string. Tests
 * that look at fields call read directly and assert success before touching the record. Messages
 * are compared whole, so a change of wording in a reader shows up here as a failure.
 */
#include "rpc/records.hpp"

#include <gtest/gtest.h>

namespace tavik {
namespace {

// Reads `text` as a reply result would be read: parsed whole (last duplicate wins), then the record.
template <class T>
base::Result<T> read(std::string_view text) {
  // Repeats of one identical key are settled here, before the record reader sees the object. A
  // "duplicate field" error in these tests therefore comes from two different spellings of one
  // key, which the parser treats as separate keys.
  auto v = rpc::parse_json(text, rpc::Duplicates::LastWins);
  if (!v) return std::move(v).error();
  return rpc::read_as<T>(*v);
}

// Lets a table row check success and failure with a single comparison. "ok" says nothing about the
// values that were read, so a wrongly filled field passes unnoticed here and needs a test that
// inspects the record.
template <class T>
std::string outcome(std::string_view text) {
  auto r = read<T>(text);
  return r.ok() ? "ok" : r.error().message();
}

// Holds owning strings because some rows build their text at run time from kSession or
// message_with. A string_view would be left pointing into a destroyed temporary once the array is
// initialised.
struct Case {
  std::string text;
  std::string want;  // "ok" or the error text
};

TEST(StatusRecords, ReaderOutcomes) {
  // Key matching is case sensitive: "Connected" counts as an unknown key, so `connected` is
  // reported missing. `mcp_enabled` has no member in the record and is skipped. 4294967296 is
  // 2^32, one more than a 32-bit count can hold, and is refused rather than wrapped to 0.
  const Case status[] = {
      {R"({"connected":false,"model":null,"provider":null,"tools_count":0,"mcp_enabled":false,"mcp_servers":[],"init_error":null})",
       "ok"},
      {R"({"connected":true,"tools_count":3})", "ok"},
      {R"({"tools_count":3})", "missing field `connected`"},
      {R"({"connected":true})", "missing field `tools_count`"},
      {R"({"connected":true,"tools_count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"connected":true,"tools_count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"connected":true,"tools_count":2048.5})", "invalid type: floating point `2048.5`, expected u32"},
      {R"({"connected":true,"tools_count":1,"mcp_servers":null})", "invalid type: null, expected a sequence"},
      {R"({"connected":true,"tools_count":1,"mcp_servers":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"connected":"yes","tools_count":1})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"Connected":true,"tools_count":1})", "missing field `connected`"},
      {"null", "invalid type: null, expected struct AgentStatus"},
  };
  for (const auto& c : status) {
    // Adds the row's JSON to any failure below, since the source position alone is the same for
    // each row.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<AgentStatus>(c.text), c.want);
  }
  // The rows serve two record types and are picked by position: 0 to 2 are LlmConfigResponse
  // texts, 3 onwards are ListProvidersResponse texts. A row inserted before index 3 means changing
  // the fixed indices and the start of the loop.
  const Case others[] = {
      {R"({"provider":"openai","model":"m","max_tokens":4096})", "ok"},
      {R"({"provider":"openai","model":"m","max_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"null", "invalid type: null, expected struct LlmConfigResponse"},
      {R"({"providers":{}})", "invalid type: map, expected a sequence"},
      {R"({"providers":[{"name":"a","display_name":"A","models":["x",3],"has_api_key":true}]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"providers":[7]})", "invalid type: integer `7`, expected struct ProviderInfo"},
  };
  EXPECT_EQ(outcome<LlmConfigResponse>(others[0].text), others[0].want);
  EXPECT_EQ(outcome<LlmConfigResponse>(others[1].text), others[1].want);
  EXPECT_EQ(outcome<LlmConfigResponse>(others[2].text), others[2].want);
  for (size_t i = 3; i < std::size(others); ++i) {
    SCOPED_TRACE(others[i].text);
    EXPECT_EQ(outcome<ListProvidersResponse>(others[i].text), others[i].want);
  }
  // `error` is optional in both replies, so leaving it out is accepted.
  EXPECT_EQ(outcome<SwitchProviderResponse>(R"({"success":true,"provider":"p","model":"m"})"), "ok");
  EXPECT_EQ(outcome<SetApiKeyResponse>(R"({"success":true,"provider":"nobody"})"), "ok");
  EXPECT_EQ(outcome<SetApiKeyResponse>("5"), "invalid type: integer `5`, expected struct SetApiKeyResponse");
}

// 4294967295 is the largest accepted `tools_count`, the neighbour of the refused 4294967296 in the
// table above. `extra` holds a nested object and array to show that an unknown key is skipped
// along with its whole value.
TEST(StatusRecords, ReadsValuesAndSkipsUnknownKeys) {
  auto s = read<AgentStatus>(
      R"({"connected":true,"model":"m","provider":"anthropic","tools_count":4294967295,"mcp_enabled":true,"mcp_servers":["fs","web"],"init_error":"boom","extra":{"x":[1]}})");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->connected);
  // Comparing the optional with a plain value fails cleanly when it is empty, so no separate
  // has_value check is needed before these lines.
  EXPECT_EQ(s->model, "m");
  EXPECT_EQ(s->provider, "anthropic");
  EXPECT_EQ(s->tools_count, 4294967295u);
  EXPECT_EQ(s->mcp_servers, (std::vector<std::string>{"fs", "web"}));
  EXPECT_EQ(s->init_error, "boom");
}

// A complete, valid session to splice into larger texts. Being a plain pointer, it can be joined
// with + only where one operand is already a std::string.
constexpr const char* kSession = R"({"thread_id":"t","name":"n","created_at":1,"message_count":0})";

// Puts the given text between the brackets of the messages array. Despite the parameter's name it
// must be whole objects with their braces, not bare fields.
std::string message_with(std::string_view fields) {
  return std::string(R"({"success":true,"messages":[)") + std::string(fields) + "]}";
}

TEST(SessionRecords, ReaderOutcomes) {
  // A current session may be null or absent, but one that is present must be complete: {} fails on
  // its first required key instead of counting as no session.
  const Case current[] = {
      {R"({"success":true,"session":null})", "ok"},
      {R"({"success":true})", "ok"},
      {R"({"success":true,"session":{}})", "missing field `thread_id`"},
      {std::string(R"({"success":true,"session":)") + kSession + "}", "ok"},
  };
  for (const auto& c : current) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<CurrentSessionResponse>(c.text), c.want);
  }
  // Unlike the current-session reply, a created session is not optional, so null is an error here.
  EXPECT_EQ(outcome<CreateSessionResponse>(R"({"success":true,"session":null})"),
            "invalid type: null, expected struct SessionInfo");
  // One bad element fails the entire list. The first two sessions are valid, yet the outcome is
  // the third one's error, with nothing in the message to say which element it came from.
  EXPECT_EQ(outcome<ListSessionsResponse>(std::string(R"({"success":true,"sessions":[)") + kSession + "," + kSession +
                                          R"(,{"thread_id":"t3","name":"n","message_count":0}]})"),
            "missing field `created_at`");
  // The last row puts both numbers at their maximum, 2^64-1 for `created_at` and 2^32-1 for
  // `message_count`. The rows before it step just outside: one above the 32-bit limit, and one
  // below zero.
  const Case sessions[] = {
      {R"({"thread_id":"t","name":"n","created_at":1,"message_count":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"thread_id":"t","name":"n","created_at":-1,"message_count":0})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"thread_id":"t","name":"n","created_at":18446744073709551615,"message_count":4294967295})", "ok"},
  };
  for (const auto& c : sessions) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<SessionInfo>(c.text), c.want);
  }
  // Role names must match exactly, so "User" is as unknown as "system". A role of the wrong type
  // has its own wording, "expected string or map", where ordinary text fields say "expected a
  // string".
  const Case history[] = {
      {message_with(R"({"role":"user","content":"","timestamp":0})"), "ok"},
      {message_with(R"({"role":"system","content":"","timestamp":0})"),
       "unknown variant `system`, expected one of `user`, `assistant`, `tool`"},
      {message_with(R"({"role":"User","content":"","timestamp":0})"),
       "unknown variant `User`, expected one of `user`, `assistant`, `tool`"},
      {message_with(R"({"role":1,"content":"","timestamp":0})"), "invalid type: integer `1`, expected string or map"},
      {message_with(R"({"role":"tool","content":"","timestamp":1.5})"),
       "invalid type: floating point `1.5`, expected u64"},
      {message_with(R"({"role":"tool","content":5,"timestamp":1})"), "invalid type: integer `5`, expected a string"},
      {message_with(R"({"role":"tool","timestamp":1})"), "missing field `content`"},
      {message_with(R"({"role":"tool","content":"","timestamp":1,"tokenUsage":{"inputTokens":-1}})"),
       "invalid value: integer `-1`, expected u32"},
      {message_with(R"({"role":"tool","content":"","timestamp":1,"isReasoning":"yes"})"),
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"success":true,"messages":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : history) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<GetChatHistoryResponse>(c.text), c.want);
  }
  EXPECT_EQ(outcome<SaveChatHistoryResponse>(R"({"success":true,"savedRevision":3,"ignoredAsStale":false})"), "ok");
  // This reply takes only the camelCase key. The snake_case spelling is skipped as unknown, which
  // leaves the required key missing, whereas the stream events below accept either form.
  EXPECT_EQ(outcome<SaveChatHistoryResponse>(R"({"success":true,"saved_revision":3,"ignoredAsStale":false})"),
            "missing field `savedRevision`");
  // `success` being false is still a well-formed record. The reader checks the shape of the reply
  // and leaves its verdict to the caller.
  EXPECT_EQ(outcome<DeleteSessionResponse>(R"({"success":false,"thread_id":"x"})"), "ok");
  EXPECT_EQ(outcome<SwitchSessionResponse>(R"({"success":true})"), "missing field `thread_id`");
}

// The second `content` replaces the first during parsing. The empty `tokenUsage` object must yield
// a present usage with three empty counts, which is different from having no usage at all.
TEST(SessionRecords, MessageFieldsRepeatedKeysAndEmptyUsage) {
  auto r = read<GetChatHistoryResponse>(message_with(
      R"({"role":"assistant","content":"first","content":"last","timestamp":5,"toolName":"x call","toolCallId":"c1",)"
      R"("isReasoning":false,"completionMeta":"m","tokenUsage":{},"unknown":1})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->messages.size(), 1u);
  const auto& m = r->messages[0];
  EXPECT_EQ(m.role, ChatRole::Assistant);
  EXPECT_EQ(m.content, "last");
  EXPECT_EQ(m.timestamp, 5u);
  EXPECT_EQ(m.tool_name, "x call");
  EXPECT_EQ(m.tool_call_id, "c1");
  // Compared with false on purpose: an empty optional is not equal to false, so this also proves
  // that the flag was present. EXPECT_FALSE on the optional would test only for emptiness.
  EXPECT_EQ(m.is_reasoning, false);
  EXPECT_EQ(m.completion_meta, "m");
  EXPECT_EQ(m.token_usage, TokenUsage{});
}

// Pins the key order as well as the values, for example `toolCallId` ahead of `toolName` because C
// sorts before N. With `bare`, the five unset optional members leave no trace in the output.
TEST(ChatMessageWriter, ExactBytes) {
  // The initialisers are positional, so reordering the members of ChatMessageData changes what
  // these lines set: role, content, timestamp, tool name, call id, reasoning flag, completion
  // meta, usage.
  ChatMessageData bare{ChatRole::User, "hi \"you\"\n", 0, {}, {}, {}, {}, {}};
  EXPECT_EQ(to_json(bare).dump(), R"({"content":"hi \"you\"\n","role":"user","timestamp":0})");

  // The usage lacks its middle count, which must come out as null inside `tokenUsage`, while an
  // unset optional of the message itself loses its key entirely.
  ChatMessageData full{ChatRole::Tool, "{}", 1734567890123, "ls call",
                       "id-1",         true, "meta",        TokenUsage{1, std::nullopt, 3}};
  EXPECT_EQ(
      to_json(full).dump(),
      R"({"completionMeta":"meta","content":"{}","isReasoning":true,"role":"tool","timestamp":1734567890123,)"
      R"("tokenUsage":{"inputTokens":1,"outputTokens":null,"totalTokens":3},"toolCallId":"id-1","toolName":"ls call"})");

  // A usage read as {} goes back with three nulls; a false flag read from the service is written
  // as the reader kept it.
  ChatMessageData empty_usage{ChatRole::Assistant, "", 2, {}, {}, {}, {}, TokenUsage{}};
  EXPECT_EQ(
      to_json(empty_usage).dump(),
      R"({"content":"","role":"assistant","timestamp":2,"tokenUsage":{"inputTokens":null,"outputTokens":null,"totalTokens":null}})");

  // The revision is 2^64-1, which a double cannot hold exactly, so the full row of digits in the
  // output shows that it is written as an unsigned integer.
  SaveChatHistoryParams params{"t-1", {bare}, 18446744073709551615u};
  EXPECT_EQ(
      to_json(params).dump(),
      R"({"messages":[{"content":"hi \"you\"\n","role":"user","timestamp":0}],"revision":18446744073709551615,"thread_id":"t-1"})");
}

// The writer leaves out the empty call id and the reader must turn the absent key back into an
// empty optional. The content carries a two-byte UTF-8 character, and the defaulted equality
// compares every member.
TEST(ChatMessageWriter, RoundTripsThroughTheReader) {
  ChatMessageData m{ChatRole::Tool, "caf\xc3\xa9", 9, "t result", {}, true, "meta", TokenUsage{1, 2, 3}};
  auto back = read<ChatMessageData>(to_json(m).dump());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(MarketRecords, ReaderOutcomes) {
  // Whole numbers such as 10 are accepted where a float is expected, but numbers in quotes are
  // not. An asset's `change_24h` may be null or absent.
  const Case spot[] = {
      {R"({"total_usd":10,"assets":[{"symbol":"BTC","amount":1,"value_usd":1.5,"network":"BSC","exchange":"binance","change_24h":null}]})",
       "ok"},
      {R"({"total_usd":10,"assets":[{"symbol":"BTC","amount":1,"value_usd":1,"network":"BSC"}]})", "ok"},
      {R"({"assets":[]})", "missing field `total_usd`"},
      {R"({"total_usd":"1","assets":[]})", "invalid type: string \"1\", expected f64"},
      {R"({"total_usd":1,"assets":[{"symbol":"BTC","amount":1,"network":"BSC"}]})", "missing field `value_usd`"},
  };
  for (const auto& c : spot) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<PortfolioResponse>(c.text), c.want);
  }
  EXPECT_EQ(
      outcome<PerpsResponse>(
          R"({"total_pnl":0,"usdm_total_usd":0,"coinm_total_usd":0,"positions":[{"symbol":"BTC/USDT:USDT [USDM]","side":"long","size":1,"entry_price":1,"mark_price":2,"pnl":1,"pnl_percent":100,"leverage":1,"exchange":"binance"}]})"),
      "ok");
  // The totals are required even when there are no positions.
  EXPECT_EQ(outcome<PerpsResponse>(R"({"total_pnl":0,"usdm_total_usd":0,"positions":[]})"),
            "missing field `coinm_total_usd`");
  EXPECT_EQ(outcome<WatchlistResponse>(R"({"tickers":[{"symbol":"BTC/USDT","last":1,"change_24h":-2.5,"volume":3}]})"),
            "ok");
  // For a ticker `change_24h` is required, although the asset record above treats the same key as
  // optional.
  EXPECT_EQ(outcome<WatchlistResponse>(R"({"tickers":[{"symbol":"BTC/USDT","last":1,"volume":3}]})"),
            "missing field `change_24h`");
  // `resolved` may be absent, but `approval_id` has just this one spelling, unlike the approval
  // request carried by a stream event.
  EXPECT_EQ(outcome<ResumeTradeApprovalResponse>(R"({"success":true,"approval_id":"a","approved":false})"), "ok");
  EXPECT_EQ(outcome<ResumeTradeApprovalResponse>(R"({"success":true,"approvalId":"a","approved":false})"),
            "missing field `approval_id`");
}

std::string event_outcome(std::string_view text) {
  auto r = read<StreamEvent>(text);
  return r.ok() ? "ok" : r.error().message();
}

TEST(StreamEventReader, Outcomes) {
  // One event may mix spellings, as the second row does, but two spellings of the same key fail
  // even when their values agree. Errors name the camelCase form whichever spelling the text used:
  // a `tool_call_id` given second is reported as `toolCallId`.
  const Case cases[] = {
      {R"({"type":"token","content":"\n"})", "ok"},
      {R"({"type":"tool_start","tool_name":"a","toolCallId":"c","args":"{}"})", "ok"},
      {R"({"type":"tool_start","toolName":"a","tool_name":"a","toolCallId":"c","args":"{}"})",
       "duplicate field `toolName`"},
      {R"({"type":"tool_start","toolName":"a","toolCallId":"c","tool_call_id":"d","args":"{}"})",
       "duplicate field `toolCallId`"},
      {R"({"type":"tool_start","toolName":"a","toolCallId":"c","args":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type":"tool_end","toolName":"a","toolCallId":"c"})", "missing field `result`"},
      {R"({"type":"token","content":{}})", "invalid type: map, expected a string"},
      {R"({"type":"done","finalResponse":"x"})", "ok"},
      {R"({"type":"done","finalResponse":"x","tokenUsage":null})", "ok"},
      {R"({"type":"done","final_response":"x","token_usage":{"totalTokens":5},"extra":[1,2]})", "ok"},
      {R"({"type":"done","finalResponse":"x","tokenUsage":{"inputTokens":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"done","finalResponse":"x","tokenUsage":{"inputTokens":-1}})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"done","finalResponse":"x","tokenUsage":{"inputTokens":"1"}})",
       "invalid type: string \"1\", expected u32"},
      {R"({"type":"done","finalResponse":"x","tokenUsage":{},"token_usage":{}})", "duplicate field `tokenUsage`"},
      {R"({"type":"session_title_updated","thread_id":"t","title":"x"})", "ok"},
      {R"({"type":"session_title_updated","threadId":"t"})", "missing field `title`"},
      {R"({"type":"message","message":{"role":"user","content":"c","timestamp":1}})", "ok"},
      {R"({"type":"message","message":{"role":"user","content":"c"}})", "missing field `timestamp`"},
      {R"({"type":"bogus"})",
       "unknown variant `bogus`, expected one of `tool_start`, `tool_end`, `token`, `message`, `done`, "
       "`session_title_updated`, `trade_approval_request`"},
      {R"({"type":"Token","content":"x"})",
       "unknown variant `Token`, expected one of `tool_start`, `tool_end`, "
       "`token`, `message`, `done`, `session_title_updated`, `trade_approval_request`"},
      {R"({"content":"x"})", "missing field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected a string"},
      {R"("token")", "invalid type: string \"token\", expected internally tagged enum StreamEvent"},
      {R"({"type":"trade_approval_request","request":{"approval_id":"a","exchange":"binance","symbol":"BTC/USDT","side":"buy","amount":1,"order_type":"market","tool_name":"place_market_order"}})",
       "ok"},
      {R"({"type":"trade_approval_request","request":{"exchange":"binance","symbol":"BTC/USDT","side":"buy","amount":1,"orderType":"market","toolName":"t"}})",
       "missing field `approvalId`"},
      {R"({"type":"trade_approval_request","request":{"approvalId":"a","exchange":"binance","symbol":"s","side":"buy","amount":"1","orderType":"market","toolName":"t"}})",
       "invalid type: string \"1\", expected f64"},
      {R"({"type":"trade_approval_request"})", "missing field `request`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(event_outcome(c.text), c.want);
  }
}

TEST(StreamEventReader, Values) {
  auto start =
      read<StreamEvent>(R"({"type":"tool_start","tool_name":"ls","toolCallId":"c1","args":"{\n  \"a\": 1\n}"})");
  ASSERT_TRUE(start.ok());
  // std::get throws if the variant holds another alternative, so an event read as the wrong kind
  // fails the test here.
  auto& s = std::get<StreamEvent::ToolStart>(start->kind);
  EXPECT_EQ(s.tool_name, "ls");
  EXPECT_EQ(s.tool_call_id, "c1");
  // `args` is itself JSON carried as a string. The reader undoes one level of escaping and leaves
  // the inner text unparsed, line breaks included.
  EXPECT_EQ(s.args, "{\n  \"a\": 1\n}");

  auto done = read<StreamEvent>(R"({"type":"done","finalResponse":"all","tokenUsage":{"totalTokens":7}})");
  ASSERT_TRUE(done.ok());
  auto& d = std::get<StreamEvent::Done>(done->kind);
  EXPECT_EQ(d.final_response, "all");
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // more macro arguments.
  EXPECT_EQ(d.token_usage, (TokenUsage{std::nullopt, std::nullopt, 7}));

  // Mixes both spellings across keys, with a null price, an integer leverage and an unknown key
  // `x`. The zero amount must arrive as a real value, since `amount` is required and zero is not
  // treated as missing.
  auto approval = read<StreamEvent>(
      R"({"type":"trade_approval_request","request":{"approvalId":"a1","exchange":"binance-futures","symbol":"BTC/USDT",)"
      R"("side":"sell","amount":0,"orderType":"market","price":null,"contract_type":"perpetual","leverage":20,)"
      R"("estimatedUsd":12.5,"toolName":"close_perp_position","risks":["This will close the entire position at market price"],"x":1}})");
  ASSERT_TRUE(approval.ok()) << approval.error().message();
  const auto& req = std::get<StreamEvent::TradeApprovalRequest>(approval->kind).request;
  EXPECT_EQ(req.approval_id, "a1");
  EXPECT_EQ(req.exchange, "binance-futures");
  EXPECT_EQ(req.side, "sell");
  EXPECT_EQ(req.amount, 0.0);
  EXPECT_EQ(req.order_type, "market");
  // Tests that the price is empty, not that it is zero: an optional holding 0.0 would fail here.
  EXPECT_FALSE(req.price);
  EXPECT_EQ(req.contract_type, "perpetual");
  EXPECT_EQ(req.leverage, 20.0);
  EXPECT_EQ(req.estimated_usd, 12.5);
  EXPECT_EQ(req.tool_name, "close_perp_position");
  EXPECT_EQ(req.risks.size(), 1u);

  // Reads the request on its own, outside any event. A null `risks` gives an empty list, in
  // contrast to `mcp_servers`, where null is an error.
  auto no_risks = read<TradeApprovalRequest>(
      R"({"approvalId":"a","exchange":"e","symbol":"s","side":"buy","amount":1,"orderType":"limit","toolName":"t","risks":null})");
  ASSERT_TRUE(no_risks.ok()) << no_risks.error().message();
  EXPECT_TRUE(no_risks->risks.empty());
}

}  // namespace
}  // namespace tavik
