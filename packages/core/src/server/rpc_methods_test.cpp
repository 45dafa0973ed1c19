/*
 * Drives the method table through a JsonRpcDispatcher: each test builds a request line, dispatches
 * it and mostly compares the whole reply as text, so key order and number format are checked along
 * with the values. Portfolio data comes from FixedPortfolio, whose flags switch it to failures or
 * non-finite numbers, and agent data from a TestAgentService that records the calls it gets. The
 * tests cover agent availability, refused params, renamed results, service failures, the batched
 * chat and the market methods.
 */
#include "core/server/rpc_methods.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/server/test_agent_service.hpp"
#include "core/server/test_core_server.hpp"
#include "core/server/test_dispatch.hpp"
#include "exchange/portfolio/portfolio_service.hpp"

namespace core {
namespace {

using exchange::MarketTicker;
using exchange::PerpsPortfolio;
using exchange::SpotPortfolio;
using exchange::Ticker;
using testing::dispatchLine;
using testing::TestAgentService;

// The params text is pasted in as raw JSON, so it must be valid by itself. When it is empty the
// key is left out altogether, which is a different case from sending {} or [].
std::string request(const std::string& method, const std::string& params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"";
  if (!params.empty()) line += ",\"params\":" + params;
  return line + "}";
}
// The keys stand in the order errorReply writes them, because the comparison is by text. The
// message isn't escaped, so it must not contain a quote or a backslash.
std::string errorOf(int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + "\"}}";
}
std::string resultOf(const std::string& result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}"; }

// A portfolio service with fixed data, to check what the market and portfolio methods make of it.
class FixedPortfolio : public PortfolioService {
 public:
  // Passing null for both arguments works because the four methods the tests call are overridden
  // below and use only fixed data.
  FixedPortfolio() : PortfolioService(nullptr, nullptr) {}
  // Affects the spot portfolio and the market list; positions and single tickers ignore it.
  bool failing = false;
  // Affects the spot portfolio and the positions. In the spot method a set failing flag wins over
  // this one.
  bool nonFinite = false;
  boost::asio::awaitable<base::Result<SpotPortfolio>> getSpotPortfolio() override {
    if (failing) co_return base::fail("balances failed for: binance");
    // Mixes good and bad numbers in one asset: 1e308 is huge but finite and must come through
    // unchanged, the infinite total and value must turn into 0, and the NaN change must turn into
    // null.
    if (nonFinite) co_return SpotPortfolio{HUGE_VAL, {{"BTC", 1e308, HUGE_VAL, "BSC", "binance", std::nan("")}}};
    co_return SpotPortfolio{
        12.5, {{"BTC", 0.5, 12.5, "BSC", "binance", std::nullopt}, {"SOL", 2, 0, "SOL", "jupiter", 1.25}}};
  }
  boost::asio::awaitable<base::Result<PerpsPortfolio>> getPerpsPositions() override {
    if (nonFinite) {
      double nan = std::nan("");
      co_return PerpsPortfolio{
          nan, {{"X [USDM]", "long", nan, nan, -HUGE_VAL, nan, nan, nan, "binance"}}, HUGE_VAL, nan};
    }
    // The second optional total is left out on purpose, so the reply has to show it as 0.0.
    co_return PerpsPortfolio{
        -3, {{"BTC/USDT:USDT [USDM]", "buy", 0.1, 100, 70, -3, -30, 10, "binance"}}, 50, std::nullopt};
  }
  // Names its markets its own way (upper case, the venue's id), as a real client may.
  boost::asio::awaitable<base::Result<Ticker>> getTicker(std::string symbol) override {
    // The symbol picks the behaviour: BAD fails, ZERO and NAN give prices that must drop the row,
    // and INF gives a good price with an infinite volume, which must keep the row. Any other
    // symbol is an ordinary ticker.
    if (symbol == "BAD/USDT") co_return base::fail("unknown market");
    double last = symbol == "ZERO/USDT" ? 0.0 : symbol == "NAN/USDT" ? std::nan("") : 2.5;
    double volume = symbol == "INF/USDT" ? HUGE_VAL : 7;
    co_return Ticker{"MARKET:" + symbol, last, 0, 0, volume, -1.5, 0};
  }
  boost::asio::awaitable<base::Result<std::vector<MarketTicker>>> getMarketTickers() override {
    if (failing) co_return base::fail("no tickers");
    std::vector<MarketTicker> all;
    // Fourteen tickers whose volumes cycle through 0 to 4, so that ties are common. T3 has a price
    // of 0 and must be dropped, which leaves thirteen candidates for ten places.
    for (int i = 0; i < 14; ++i) all.push_back({"T" + std::to_string(i), i == 3 ? 0.0 : 1.0, 0.5, 1, double(i % 5)});
    co_return all;
  }
};

TEST(RpcMethods, TableHoldsTheSeventeenMethodsInOrder) {
  // A null portfolio service is enough, as building the table calls no service.
  auto table = createRpcMethods({nullptr, testing::initializingAgent()});
  std::vector<std::string> names;
  for (const auto& [name, h] : table) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "portfolio.getSpot", "portfolio.getPerps", "market.getWatchlist", "agent.status", "agent.listProviders",
                "agent.getConfig", "agent.switchProvider", "agent.setApiKey", "agent.listSessions",
                "agent.createSession", "agent.deleteSession", "agent.switchSession", "agent.getCurrentSession",
                "agent.chatStream", "agent.getChatHistory", "agent.saveChatHistory", "agent.resumeTradeApproval"}));
}

TEST(RpcMethods, AgentMethodsAnswerUnavailableBeforeAnyParameterCheck) {
  // The thirteen methods that need an agent. agent.status is left out because it answers without
  // one.
  const char* methods[] = {"agent.listProviders",      "agent.getConfig",      "agent.switchProvider",
                           "agent.setApiKey",          "agent.listSessions",   "agent.createSession",
                           "agent.deleteSession",      "agent.switchSession",  "agent.getCurrentSession",
                           "agent.chatStream",         "agent.getChatHistory", "agent.saveChatHistory",
                           "agent.resumeTradeApproval"};
  struct State {
    AgentAccess access;
    std::string message;
  };
  // One state per way of having no agent: still starting, or failed with some message. Whatever
  // the message, the text after "Agent unavailable: " is the failure's own.
  const State states[] = {
      {testing::initializingAgent(), "Agent unavailable: agent service is still initializing"},
      {testing::failedAgent("agent engine is not available in this build"),
       "Agent unavailable: agent engine is not available in this build"},
      {testing::failedAgent(""), "Agent unavailable: "},
  };
  // The portfolio check at the end of the loop expects offset 24 because {"jsonrpc":"2.0","id":1,
  // takes up characters 0 to 23. An error reply would have no "result" key to find.
  for (const auto& s : states) {
    JsonRpcDispatcher d(createRpcMethods({std::make_shared<FixedPortfolio>(), s.access}));
    for (const char* m : methods) {
      SCOPED_TRACE(std::string(m) + " / " + s.message);
      // The requests carry no params, and several of these methods have required ones. If a param
      // check ran first, they would answer -32602 instead of the -32000 expected here.
      EXPECT_EQ(dispatchLine(d, request(m)), errorOf(-32000, s.message));
    }
    // The portfolio and market methods do not need the agent.
    EXPECT_EQ(dispatchLine(d, request("portfolio.getPerps", "[]")).find("\"result\""), 24u);
  }
}

TEST(RpcMethods, StatusReportsEachAgentState) {
  auto agent = std::make_shared<TestAgentService>();
  // Two names, to see that the list keeps its order in the reply.
  agent->servers = {"fs", "web"};
  struct Case {
    AgentAccess access;
    std::string result;
  };
  // The first two states differ only in init_error: null while the agent is starting, a text once
  // it has failed.
  const Case cases[] = {
      {testing::initializingAgent(),
       R"({"connected":false,"model":null,"provider":null,"tools_count":0,"mcp_enabled":false,"mcp_servers":[],"init_error":null})"},
      {testing::failedAgent("no key"),
       R"({"connected":false,"model":null,"provider":null,"tools_count":0,"mcp_enabled":false,"mcp_servers":[],"init_error":"no key"})"},
      {testing::readyAgent(agent),
       R"({"connected":true,"model":"claude-test","provider":"anthropic","tools_count":42,"mcp_enabled":true,"mcp_servers":["fs","web"],"init_error":null})"},
  };
  for (const auto& c : cases) {
    // The null portfolio service is never touched by agent.status.
    JsonRpcDispatcher d(createRpcMethods({nullptr, c.access}));
    EXPECT_EQ(dispatchLine(d, request("agent.status", "[]")), resultOf(c.result));
  }
}

TEST(RpcMethods, ParameterErrorsAndNothingInvalidReachesTheAgent) {
  struct Case {
    const char* method;
    const char* params;
    int code;
    const char* message;
  };
  // The messages show which check fired. For switchProvider, 0, false and null count as missing,
  // while 5 and ["m"] are present but not text; a positional list leaves both names missing. For
  // saveChatHistory, revision -1 without a thread_id reports the thread_id, as that is checked
  // first. 9007199254740993 is 2^53 + 1, which a comparison in double would let through, and
  // 18446744073709551616 is 2^64, too large for a 64-bit integer.
  const Case cases[] = {
      {"agent.switchProvider", "{}", -32602, "Missing required fields: provider, model"},
      {"agent.switchProvider", R"(["openai","gpt"])", -32602, "Missing required fields: provider, model"},
      {"agent.switchProvider", R"({"provider":"openai","model":0})", -32602,
       "Missing required fields: provider, model"},
      {"agent.switchProvider", R"({"provider":false,"model":"m"})", -32602, "Missing required fields: provider, model"},
      {"agent.switchProvider", R"({"provider":null,"model":"m"})", -32602, "Missing required fields: provider, model"},
      {"agent.switchProvider", R"({"provider":5,"model":"m"})", -32602, "Invalid params: provider must be a string"},
      {"agent.switchProvider", R"({"provider":"openai","model":["m"]})", -32602,
       "Invalid params: model must be a string"},
      {"agent.setApiKey", R"({"provider":"openai","api_key":""})", -32602,
       "Missing required fields: provider, api_key"},
      {"agent.setApiKey", R"({"api_key":"k"})", -32602, "Missing required fields: provider, api_key"},
      {"agent.setApiKey", R"({"provider":"openai","api_key":{"k":1}})", -32602,
       "Invalid params: api_key must be a string"},
      {"agent.setApiKey", R"({"provider":true,"api_key":"k"})", -32602, "Invalid params: provider must be a string"},
      {"agent.deleteSession", R"({"thread_id":"   "})", -32602, "Missing required field: thread_id"},
      {"agent.deleteSession", R"({"thread_id":42})", -32602, "Invalid params: thread_id must be a string"},
      {"agent.switchSession", "{}", -32602, "Missing required field: thread_id"},
      {"agent.switchSession", R"(["t1"])", -32602, "Missing required field: thread_id"},
      {"agent.getChatHistory", R"({"thread_id":null})", -32602, "Missing required field: thread_id"},
      {"agent.getChatHistory", R"({"thread_id":{"id":"t"}})", -32602, "Invalid params: thread_id must be a string"},
      {"agent.saveChatHistory", R"({"revision":-1})", -32602, "Missing required field: thread_id"},
      {"agent.saveChatHistory", R"({"thread_id":"t","revision":-1})", -32602, "Invalid revision"},
      {"agent.saveChatHistory", R"({"thread_id":"t","revision":9007199254740993})", -32602, "Invalid revision"},
      {"agent.saveChatHistory", R"({"thread_id":"t","revision":18446744073709551616})", -32602, "Invalid revision"},
      {"agent.saveChatHistory", R"({"thread_id":"t","revision":1e300})", -32602, "Invalid revision"},
      {"agent.saveChatHistory", R"({"thread_id":"t","revision":1,"messages":"all"})", -32602,
       "Invalid params: `messages` must be a list"},
      {"agent.saveChatHistory",
       R"({"thread_id":"t","revision":1,"messages":[{"role":"system","content":"x","timestamp":1}]})", -32602,
       "Invalid params: message 0: `role` must be one of `user`, `assistant`, `tool`, not `system`"},
      {"agent.resumeTradeApproval", R"({"approval_id":" "})", -32602, "Missing required field: approval_id"},
      {"agent.resumeTradeApproval", R"({"approval_id":7,"approved":true})", -32602,
       "Invalid params: approval_id must be a string"},
      {"agent.chatStream", R"({"message":"  "})", -32602, "Missing required field: message"},
      {"agent.chatStream", R"({"message":5})", -32602, "Invalid params: message must be a string"},
  };
  auto agent = std::make_shared<TestAgentService>();
  // The agent is ready, so each error must come from a param check and not from the agent rule.
  JsonRpcDispatcher d(createRpcMethods({nullptr, testing::readyAgent(agent)}));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    EXPECT_EQ(dispatchLine(d, request(c.method, c.params)), errorOf(c.code, c.message));
  }
  // Checked once after all the cases: a single refused request that still reached the agent would
  // leave a record here.
  EXPECT_TRUE(agent->calls().empty());
}

TEST(RpcMethods, ResultsCarryTheRenamedRecordsAndTrimmedIds) {
  auto agent = std::make_shared<TestAgentService>();
  // One stored session, whose camelCase fields must come back as thread_id, name, created_at and
  // message_count.
  agent->sessions = {{"t1", "First", 1700000000001, 2}};
  // The four unset optional fields must be left out of the reply, not written as null, whereas the
  // plain false appears as isReasoning.
  agent->history = {{"user", "hi", 5, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt}};
  JsonRpcDispatcher d(createRpcMethods({nullptr, testing::readyAgent(agent)}));
  struct Case {
    const char* method;
    const char* params;
    const char* result;
  };
  // Some inputs differ from what comes back. Ids lose their surrounding spaces or tab; revision
  // 3.9 becomes 3, -0.5 becomes 0, the text "7" counts as no number and gives 0, and 2^53 is the
  // largest value accepted. The text "true" is not the boolean, so that approval is sent on as
  // false. Deleting "zzz" succeeds as a call but reports success false.
  const Case cases[] = {
      {"agent.getConfig", "{}", R"({"provider":"anthropic","model":"claude-test","max_tokens":4096})"},
      {"agent.listProviders", "{}",
       R"({"providers":[{"name":"anthropic","display_name":"Anthropic","models":["a1","a2"],"has_api_key":true},)"
       R"({"name":"openai","display_name":"OpenAI","models":[],"has_api_key":false}]})"},
      {"agent.switchProvider", R"({"model":"gpt-x","provider":"openai"})",
       R"({"success":true,"provider":"openai","model":"gpt-x"})"},
      {"agent.setApiKey", R"({"api_key":"sk-1","provider":"nobody"})", R"({"success":true,"provider":"nobody"})"},
      {"agent.listSessions", "{}",
       R"({"success":true,"sessions":[{"thread_id":"t1","name":"First","created_at":1700000000001,"message_count":2}]})"},
      {"agent.createSession", "{}",
       R"({"success":true,"session":{"thread_id":"11111111-2222-3333-4444-555555555555","name":"session-11111111","created_at":1700000000000,"message_count":0}})"},
      {"agent.getCurrentSession", "{}", R"({"success":true,"session":null})"},
      {"agent.deleteSession", R"({"thread_id":"  abc  "})", R"({"success":true,"thread_id":"abc"})"},
      {"agent.deleteSession", R"({"thread_id":"zzz"})", R"({"success":false,"thread_id":"zzz"})"},
      {"agent.switchSession", R"({"thread_id":"\tt1 "})", R"({"success":true,"thread_id":"t1"})"},
      {"agent.getChatHistory", R"({"thread_id":"t1"})",
       R"({"success":true,"messages":[{"role":"user","content":"hi","timestamp":5,"isReasoning":false}]})"},
      {"agent.saveChatHistory",
       R"({"thread_id":"t1","revision":3.9,"messages":[{"role":"user","content":"a","timestamp":1}]})",
       R"({"success":true,"savedRevision":3,"ignoredAsStale":false})"},
      {"agent.saveChatHistory", R"({"thread_id":"t1","revision":"7"})",
       R"({"success":true,"savedRevision":0,"ignoredAsStale":false})"},
      {"agent.saveChatHistory", R"({"thread_id":"t1","revision":-0.5})",
       R"({"success":true,"savedRevision":0,"ignoredAsStale":false})"},
      {"agent.saveChatHistory", R"({"thread_id":"t1","revision":9007199254740992})",
       R"({"success":true,"savedRevision":9007199254740992,"ignoredAsStale":false})"},
      {"agent.resumeTradeApproval", R"({"approval_id":" a1 ","approved":"true"})",
       R"({"success":true,"approval_id":"a1","approved":false,"resolved":false})"},
      {"agent.resumeTradeApproval", R"({"approval_id":"a2","approved":true})",
       R"({"success":true,"approval_id":"a2","approved":true,"resolved":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    // The cases share one agent and run in order, so the calls it records can be checked by
    // position afterwards.
    EXPECT_EQ(dispatchLine(d, request(c.method, c.params)), resultOf(c.result));
  }
  auto calls = agent->calls();
  // Collects the arguments of every recorded call to one method, in call order. Reading them with
  // at(0) throws when there was none, which fails the test instead of reading past the end.
  auto find = [&](const std::string& m) {
    std::vector<nlohmann::json> out;
    for (const auto& c : calls)
      if (c.method == m) out.push_back(c.args);
    return out;
  };
  EXPECT_EQ(find("deleteSession").at(0), nlohmann::json({"abc"}));
  // The first save in the list above: one message, and revision 3 cut down from 3.9. The reply
  // alone would not show what the agent was given.
  EXPECT_EQ(find("saveChatHistory").at(0), nlohmann::json({"t1", 1, 3}));
  EXPECT_EQ(find("resumeTradeApproval").at(0), nlohmann::json({"a1", false}));
  // The request names api_key before provider, yet the agent must get the provider first.
  EXPECT_EQ(find("setApiKey").at(0), nlohmann::json({"nobody", "sk-1"}));
}

TEST(RpcMethods, OperationFailuresAnswerTheirTextForm) {
  auto agent = std::make_shared<TestAgentService>();
  // Makes the agent's operations fail, so a valid request gets past the param checks and fails in
  // the service.
  agent->failWith = "database is locked";
  JsonRpcDispatcher d(createRpcMethods({nullptr, testing::readyAgent(agent)}));
  // "Error" is the kind name of a plain failure, which failureText puts before the message.
  EXPECT_EQ(dispatchLine(d, request("agent.listSessions")), errorOf(-32000, "Error: database is locked"));
  EXPECT_EQ(dispatchLine(d, request("agent.switchProvider", R"({"model":"m","provider":"p"})")),
            errorOf(-32000, "Error: database is locked"));
  // Only thread_id is sent. The call still gets as far as the agent, because an absent revision is
  // 0 and absent messages are accepted.
  EXPECT_EQ(dispatchLine(d, request("agent.saveChatHistory", R"({"thread_id":"t"})")),
            errorOf(-32000, "Error: database is locked"));
}

TEST(RpcMethods, BatchedChatCollectsTheTurnAndRefusesApprovals) {
  auto agent = std::make_shared<TestAgentService>();
  // A scripted turn with each kind of event the collector handles. The lambda has no captures,
  // which matters for a coroutine: captures would live in the lambda object and not in the
  // coroutine frame.
  agent->turn = [](std::string, nlohmann::json, deep_agent::OnStreamEvent on,
                   deep_agent::ChatStreamOptions) -> boost::asio::awaitable<base::Status> {
    on({{"type", "tool_start"}, {"toolName", "get_ticker"}, {"toolCallId", "c1"}, {"args", {{"symbol", "BTC"}}}});
    on({{"type", "tool_end"}, {"toolName", "get_ticker"}, {"toolCallId", "c1"}, {"result", "42"}});
    // This token must not show up in the answer, because the `done` event below brings a
    // finalResponse that replaces it.
    on({{"type", "token"}, {"content", "partial"}});
    on({{"type", "done"}, {"finalResponse", "BTC is 42"}, {"tokenUsage", {{"inputTokens", 3}}}});
    co_return base::Status{};
  };
  JsonRpcDispatcher d(createRpcMethods({nullptr, testing::readyAgent(agent)}));
  // The brackets make this a batch of one, so the reply is an array as well. It is parsed, not
  // compared as text, because the messages carry the current time.
  auto reply = nlohmann::json::parse(dispatchLine(
      d, R"([{"jsonrpc":"2.0","id":1,"method":"agent.chatStream","params":{"message":" price? ","history":[]}}])"));
  ASSERT_TRUE(reply.is_array()) << reply.dump();
  auto result = reply[0]["result"];
  ASSERT_TRUE(result.is_object()) << reply.dump();
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["final_response"], "BTC is 42");
  // The tool's start, its end and the assistant's answer; the token and `done` events add no
  // messages of their own. A hard assertion, since the lines below index into the list.
  ASSERT_EQ(result["messages"].size(), 3u);
  // The start message holds the call's arguments as an object, not as text.
  EXPECT_EQ(result["messages"][0]["content"], nlohmann::json({{"symbol", "BTC"}}));
  EXPECT_EQ(result["messages"][0]["isReasoning"], true);
  // Only the start of a tool call is marked as reasoning; on the end message the key has to be
  // absent, not false.
  EXPECT_FALSE(result["messages"][1].contains("isReasoning"));
  EXPECT_EQ(result["messages"][2]["role"], "assistant");
  EXPECT_EQ(result["messages"][2]["tokenUsage"], nlohmann::json({{"inputTokens", 3}}));
  // Trimmed message, default session, and no approval can wait inside a batch.
  EXPECT_EQ(agent->calls().at(0).args, nlohmann::json({"price?", nlohmann::json::array(), nullptr, false}));

  // A turn that succeeds without a single event. There is no assistant message, and final_response
  // falls back to its fixed sentence. With an empty message list there is no timestamp, so this
  // reply can be compared as text.
  agent->turn = [](std::string, nlohmann::json, deep_agent::OnStreamEvent,
                   deep_agent::ChatStreamOptions) -> boost::asio::awaitable<base::Status> { co_return base::Status{}; };
  EXPECT_EQ(dispatchLine(d, request("agent.chatStream", R"({"message":"hi"})")),
            resultOf(R"({"success":true,"messages":[],"final_response":"No response from agent"})"));
}

TEST(RpcMethods, PortfolioAndWatchlistRenameTheServiceValues) {
  auto portfolio = std::make_shared<FixedPortfolio>();
  // The agent is still initializing on purpose: these methods must work without it.
  JsonRpcDispatcher d(createRpcMethods({portfolio, testing::initializingAgent()}));
  // Whole numbers appear as 2.0 and 0.0 because the handler writes doubles. The absent change is
  // null, while the known one is kept.
  EXPECT_EQ(
      dispatchLine(d, request("portfolio.getSpot", "[]")),
      resultOf(
          R"({"total_usd":12.5,"assets":[)"
          R"({"symbol":"BTC","amount":0.5,"value_usd":12.5,"network":"BSC","exchange":"binance","change_24h":null},)"
          R"({"symbol":"SOL","amount":2.0,"value_usd":0.0,"network":"SOL","exchange":"jupiter","change_24h":1.25}]})"));
  EXPECT_EQ(
      dispatchLine(d, request("portfolio.getPerps", "[]")),
      resultOf(R"({"total_pnl":-3.0,"usdm_total_usd":50.0,"coinm_total_usd":0.0,"positions":[)"
               R"({"symbol":"BTC/USDT:USDT [USDM]","side":"buy","size":0.1,"entry_price":100.0,"mark_price":70.0,)"
               R"("pnl":-3.0,"pnl_percent":-30.0,"leverage":10.0,"exchange":"binance"}]})"));
  // Symbols: blank and non-text ones skipped, failed lookups and zero or NaN prices dropped, each
  // row named as requested (also twice, also in lower case), in the request's order; a volume that
  // is not finite shows as 0.
  EXPECT_EQ(dispatchLine(d, request("market.getWatchlist",
                                    R"({"symbols":["ETH/USDT"," ",5,"BAD/USDT","ZERO/USDT","NAN/USDT","btc/usdt",)"
                                    R"("INF/USDT","ETH/USDT"]})")),
            resultOf(R"({"tickers":[{"symbol":"ETH/USDT","last":2.5,"change_24h":-1.5,"volume":7.0},)"
                     R"({"symbol":"btc/usdt","last":2.5,"change_24h":-1.5,"volume":7.0},)"
                     R"({"symbol":"INF/USDT","last":2.5,"change_24h":-1.5,"volume":0.0},)"
                     R"({"symbol":"ETH/USDT","last":2.5,"change_24h":-1.5,"volume":7.0}]})"));
  // No symbols: the ten largest by quote volume, ties in the exchange's order, priceless dropped.
  auto top = nlohmann::json::parse(dispatchLine(d, request("market.getWatchlist", "{}")))["result"]["tickers"];
  std::vector<std::string> names;
  for (const auto& t : top) names.push_back(t["symbol"]);
  // Volume 4 gives T4 and T9; volume 3 gives T8 and T13, with T3 gone for its price of 0; volume 2
  // gives T2, T7 and T12; volume 1 gives T1, T6 and T11. That makes ten, so T0, T5 and T10 with
  // volume 0 are cut.
  EXPECT_EQ(names, (std::vector<std::string>{"T4", "T9", "T8", "T13", "T2", "T7", "T12", "T1", "T6", "T11"}));

  // The dispatcher shares this object, so changing a flag affects the next request without
  // building a new table.
  portfolio->nonFinite = true;
  // Numbers that are not finite would be written as null and make the front end refuse the reply.
  EXPECT_EQ(
      dispatchLine(d, request("portfolio.getSpot", "[]")),
      resultOf(
          R"({"total_usd":0.0,"assets":[)"
          R"({"symbol":"BTC","amount":1e+308,"value_usd":0.0,"network":"BSC","exchange":"binance","change_24h":null}]})"));
  // NaN, plus and minus infinity all become 0.0, in the totals as well as in the position; the
  // texts are untouched.
  EXPECT_EQ(dispatchLine(d, request("portfolio.getPerps", "[]")),
            resultOf(R"({"total_pnl":0.0,"usdm_total_usd":0.0,"coinm_total_usd":0.0,"positions":[)"
                     R"({"symbol":"X [USDM]","side":"long","size":0.0,"entry_price":0.0,"mark_price":0.0,)"
                     R"("pnl":0.0,"pnl_percent":0.0,"leverage":0.0,"exchange":"binance"}]})"));

  portfolio->nonFinite = false;
  portfolio->failing = true;
  // The same flag gives two different outcomes: the spot portfolio answers with the error, while
  // the watchlist below hides the failure behind an empty list.
  EXPECT_EQ(dispatchLine(d, request("portfolio.getSpot", "[]")),
            errorOf(-32000, "Error: balances failed for: binance"));
  EXPECT_EQ(dispatchLine(d, request("market.getWatchlist", "{}")), resultOf(R"({"tickers":[]})"));

  // The real service with null arguments instead of the fixed one. Its positions call fails with a
  // message of its own, and its failed ticker lookup just leaves the watchlist without a row.
  JsonRpcDispatcher bare(
      createRpcMethods({std::make_shared<PortfolioService>(nullptr, nullptr), testing::initializingAgent()}));
  EXPECT_EQ(dispatchLine(bare, request("portfolio.getPerps", "[]")), errorOf(-32000, "Error: No active exchange"));
  EXPECT_EQ(dispatchLine(bare, request("market.getWatchlist", R"({"symbols":["BTC/USDT"]})")),
            resultOf(R"({"tickers":[]})"));
}

}  // namespace
}  // namespace core
