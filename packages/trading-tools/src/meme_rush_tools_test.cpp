/*
 * Drives the meme token and topic tools against a fake web3 server and checks both directions: the
 * exact request a tool call sends, and the data or error the model gets back. Two table tests run
 * their rows against one shared fake, where row i must produce recorded request i, so a row that
 * sends no request or two breaks the count. Request bodies, query strings and most replies are
 * compared as text, which makes key order and number format part of what is tested. The remaining
 * tests cover the names added to tokens and topics, the cut to the limit, and how failures turn
 * into messages.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_web3.hpp"
#include "trading_tools/web3_testing.hpp"
#include "trading_tools/web3_tools.hpp"

namespace trading_tools {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using support::FakeWeb3;
using testing::callTool;

// The options built from the fake point the tools at it, so their requests end up in
// fake.requests().
ToolList toolsFor(const FakeWeb3& fake) { return getMemeRushTools(testing::optionsFor(fake)); }

// Calls a tool as the `i`-th request the fake receives and returns that request. With a head, the
// data must be the head, a count of 0 and an empty list under `listKey` (the fake answers none).
support::HttpRequestRecord callAsRequest(const FakeWeb3& fake, const ToolList& tools, const char* tool,
                                         const json& args, size_t i, const ordered_json& head, const char* listKey) {
  auto reply = callTool(tools, tool, args);
  EXPECT_EQ(reply["success"], true) << reply.dump();
  // The record covers the fake's whole life, not just this call, so index i is this call's request
  // only if the earlier i calls sent one each.
  auto got = fake.requests();
  // Indexing got[i] needs this guard. ADD_FAILURE is used because the fatal ASSERT macros cannot
  // return from a function with a result; the empty record returned here then fails the caller's
  // checks as well.
  if (got.size() != i + 1) {
    ADD_FAILURE() << "requests: " << got.size();
    return {};
  }
  // Rows without a head only check the request, usually because a sibling row of the same tool
  // already covers the report.
  if (!head.empty()) {
    // An ordered_json appends new keys at the end, so count and the list must be set after copying
    // the head to land where the tool puts them.
    ordered_json want = head;
    want["count"] = 0;
    want[listKey] = ordered_json::array();
    // Comparing dumps is stricter than comparing values: 95 and 95.0 are equal as JSON numbers but
    // print differently, and so do objects whose keys are in another order.
    EXPECT_EQ(reply["data"].dump(), want.dump());
  }
  return got[i];
}

// The order of the names matters beyond the list itself, since the checks below pick tools by
// index.
TEST(MemeRushTools, ListsElevenToolsWithTheLaunchpadsNamed) {
  FakeWeb3 fake;
  auto tools = toolsFor(fake);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"get_meme_rush_tokens", "get_filtered_meme_tokens",
                                             "get_new_meme_launches", "get_finalizing_memes", "get_migrated_memes",
                                             "get_safe_meme_tokens", "get_topic_rush", "get_filtered_topic_rush",
                                             "get_viral_topics", "get_pumpfun_tokens", "get_fourmeme_tokens"}));
  // With start position 0, rfind matches only at the beginning, so this is a prefix test and the
  // rest of the description stays free.
  EXPECT_EQ(
      tools[0].description.rfind("Get real-time meme token lists from launchpads like Pump.fun, Four.meme, etc.", 0),
      0u);
  // Index 8 is get_viral_topics.
  EXPECT_EQ(tools[8].parameters["properties"]["limit"]["maximum"], 20);
  // Index 3 is get_finalizing_memes. The schema lets the model go down to 80, while a call without
  // minProgress asks for 90, as the table below shows.
  EXPECT_EQ(tools[3].parameters["properties"]["minProgress"]["minimum"], 80);
  EXPECT_EQ(tools[0].parameters["properties"]["chainId"]["enum"], json({"56", "CT_501"}));
  // Index 9 is get_pumpfun_tokens, which is tied to one chain: its request carries CT_501 without
  // any argument for it.
  EXPECT_FALSE(tools[9].parameters["properties"].contains("chainId"));
}

// What each meme tool posts, byte for byte, and the head of what it reports.
TEST(MemeRushTools, PostsTheRankRequestOfEachTool) {
  // One call with the request and report it must give. The body is kept as raw text, so a
  // reordered key or a number sent as a string fails the row.
  struct Case {
    const char* tool;
    json args;
    std::string body;
    ordered_json head;  // the data's keys before count and tokens
  };
  // The rank words map to numbers: new 10, finalizing 20, migrated 30. An empty rankType counts as
  // new and a limit of 0 as the tool's default of 15. Prices and percentages go out as plain
  // decimal strings (1e-5 as "0.00001"), while holdersMin stays a number. A zero is not treated
  // alike everywhere: progressMin 0 is sent as "0", but minLiquidity 0 is left out of the request
  // and still reported. In get_filtered_meme_tokens, excludeDevWashTrading is sent as 1 when
  // absent and dropped when false.
  const Case cases[] = {
      {"get_meme_rush_tokens",
       json::object(),
       R"({"chainId":"CT_501","rankType":10,"limit":20})",
       {{"title", "Meme Rush - New Meme Tokens (Solana)"}, {"chainId", "CT_501"}, {"rankType", "new"}, {"limit", 20}}},
      {"get_meme_rush_tokens",
       {{"chainId", "56"}, {"rankType", "migrated"}, {"limit", 5}},
       R"({"chainId":"56","rankType":30,"limit":5})",
       {{"title", "Meme Rush - Recently Migrated (BSC)"}, {"chainId", "56"}, {"rankType", "migrated"}, {"limit", 5}}},
      {"get_filtered_meme_tokens",
       {{"progressMin", 0},
        {"marketCapMax", 250000.5},
        {"holdersMin", 100},
        {"excludeDevWashTrading", false},
        {"devSoldAll", true},
        {"protocol", json::array()},
        {"rankType", "finalizing"}},
       R"({"chainId":"CT_501","rankType":20,"limit":20,"progressMin":"0","marketCapMax":"250000.5","holdersMin":100,)"
       R"("devPosition":2,"protocol":[]})",
       {{"title", "Filtered Meme Tokens - Finalizing (About to Migrate) (Solana)"},
        {"chainId", "CT_501"},
        {"rankType", "finalizing"},
        {"limit", 20},
        {"filters",
         {{"progressMin", 0},
          {"progressMax", nullptr},
          {"marketCapMin", nullptr},
          {"marketCapMax", 250000.5},
          {"liquidityMin", nullptr},
          {"volumeMin", nullptr},
          {"holdersMin", 100},
          {"excludeDevWashTrading", false},
          {"devSoldAll", true},
          {"protocol", json::array()}}}}},
      {"get_filtered_meme_tokens",
       {{"protocol", {1001, 1004}}, {"liquidityMin", 1e-5}},
       R"({"chainId":"CT_501","rankType":10,"limit":20,"liquidityMin":"0.00001","excludeDevWashTrading":1,"protocol":[1001,1004]})",
       {}},
      {"get_new_meme_launches",
       json::object(),
       R"({"chainId":"CT_501","rankType":10,"limit":15,"excludeDevWashTrading":1})",
       {{"title", "New Meme Launches (Solana)"}, {"chainId", "CT_501"}, {"rankType", "new"}, {"limit", 15}}},
      {"get_finalizing_memes",
       {{"minProgress", 95}, {"limit", 0}},
       R"({"chainId":"CT_501","rankType":20,"limit":15,"progressMin":"95","excludeDevWashTrading":1})",
       {{"title", "Finalizing Memes (95%+ Progress, Solana)"},
        {"chainId", "CT_501"},
        {"rankType", "finalizing"},
        {"limit", 15},
        {"minProgress", 95.0}}},
      {"get_finalizing_memes",
       {{"chainId", "56"}},
       R"({"chainId":"56","rankType":20,"limit":15,"progressMin":"90","excludeDevWashTrading":1})",
       {}},
      {"get_migrated_memes",
       {{"minLiquidity", 0}},
       R"({"chainId":"CT_501","rankType":30,"limit":15,"excludeDevWashTrading":1})",
       {{"title", "Recently Migrated Memes (Solana)"},
        {"chainId", "CT_501"},
        {"rankType", "migrated"},
        {"limit", 15},
        {"minLiquidity", 0}}},
      {"get_migrated_memes",
       {{"minLiquidity", 5000}},
       R"({"chainId":"CT_501","rankType":30,"limit":15,"excludeDevWashTrading":1,"liquidityMin":"5000"})",
       {}},
      {"get_migrated_memes",
       json::object(),
       R"({"chainId":"CT_501","rankType":30,"limit":15,"excludeDevWashTrading":1})",
       {{"title", "Recently Migrated Memes (Solana)"},
        {"chainId", "CT_501"},
        {"rankType", "migrated"},
        {"limit", 15},
        {"minLiquidity", nullptr}}},
      {"get_safe_meme_tokens",
       {{"rankType", ""}},
       R"({"chainId":"CT_501","rankType":10,"limit":15,"devPosition":2,"excludeDevWashTrading":1,"excludeInsiderWashTrading":1})",
       {{"title", "Safer Meme Tokens - Dev Sold (Solana)"}, {"chainId", "CT_501"}, {"rankType", "new"}, {"limit", 15}}},
      {"get_pumpfun_tokens",
       {{"rankType", "finalizing"}},
       R"({"chainId":"CT_501","rankType":20,"limit":20,"protocol":[1001],"excludeDevWashTrading":1})",
       {{"title", "Pump.fun Tokens - Finalizing (About to Migrate)"},
        {"chainId", "CT_501"},
        {"rankType", "finalizing"},
        {"limit", 20}}},
      {"get_fourmeme_tokens",
       {{"limit", 7}},
       R"({"chainId":"56","rankType":10,"limit":7,"protocol":[2001],"excludeDevWashTrading":1})",
       {{"title", "Four.meme Tokens (BSC) - New Meme Tokens"}, {"chainId", "56"}, {"rankType", "new"}, {"limit", 7}}},
  };
  FakeWeb3 fake;
  // An empty list is a successful answer, which gives the count of 0 that callAsRequest expects.
  fake.setData(FakeWeb3::MEME_RANK, ordered_json::array());
  auto tools = toolsFor(fake);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Several rows share a tool, so the trace adds the arguments to tell them apart.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    // The loop index doubles as the request index, so the loop must make no other call on this
    // fake.
    auto got = callAsRequest(fake, tools, c.tool, c.args, i, c.head, "tokens");
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, FakeWeb3::MEME_RANK);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("User-Agent"), "binance-web3/1.0 (Agent)");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
  }
}

TEST(MemeRushTools, TokensGetProtocolAndChainNamesAfterTheirOwnKeys) {
  FakeWeb3 fake;
  // The first row has known codes. The second has unknown ones, which fall back to "Protocol-1099"
  // and to the bare chain id. The third gives its protocol as a string and already has a
  // chainName.
  fake.setData(FakeWeb3::MEME_RANK, ordered_json::array({
                                        {{"symbol", "A"}, {"protocol", 1001}, {"chainId", "CT_501"}},
                                        {{"symbol", "B"}, {"protocol", 1099}, {"chainId", "8453"}},
                                        {{"chainName", "old"}, {"protocol", "2002"}, {"chainId", "56"}, {"x", 1}},
                                    }));
  auto reply = callTool(toolsFor(fake), "get_meme_rush_tokens");
  EXPECT_EQ(reply["data"]["count"], 3);
  // Replacing the value of an existing key keeps its place, so the third token still starts with
  // chainName, now "BSC" instead of "old", while protocolName is appended after x.
  EXPECT_EQ(reply["data"]["tokens"].dump(),
            R"([{"symbol":"A","protocol":1001,"chainId":"CT_501","protocolName":"Pump.fun","chainName":"Solana"},)"
            R"({"symbol":"B","protocol":1099,"chainId":"8453","protocolName":"Protocol-1099","chainName":"8453"},)"
            R"({"chainName":"BSC","protocol":"2002","chainId":"56","x":1,"protocolName":"Flap"}])");
}

// What each topic tool asks, query string byte for byte, and the head of what it reports.
TEST(MemeRushTools, AsksTheTopicRankingOfEachTool) {
  // Only the part after the question mark is stored in query; the loop puts the path in front of
  // it.
  struct Case {
    const char* tool;
    json args;
    std::string query;
    ordered_json head;
  };
  // The rank words map to latest 10, rising 20 and viral 30; the sort words to net_inflow 20 and
  // viral_time 30. Leaving rankType out still ranks by viral but sorts by 10, whereas naming
  // "viral" sorts by 30. The filtered tool sorts by 20 in both rows. Empty or zero filters are
  // missing from the query yet echoed in the report. The limit is reported but not part of any
  // query here.
  const Case cases[] = {
      {"get_topic_rush",
       json::object(),
       "chainId=CT_501&rankType=30&sort=10&asc=false",
       {{"title", "Topic Rush - Viral Hot Topics (Solana)"},
        {"chainId", "CT_501"},
        {"rankType", "viral"},
        {"sortBy", nullptr},
        {"limit", 10}}},
      {"get_topic_rush", {{"rankType", "viral"}}, "chainId=CT_501&rankType=30&sort=30&asc=false", {}},
      {"get_topic_rush",
       {{"rankType", "rising"}, {"sortBy", "net_inflow"}, {"chainId", "56"}},
       "chainId=56&rankType=20&sort=20&asc=false",
       {{"title", "Topic Rush - Rising Hot Topics (BSC)"},
        {"chainId", "56"},
        {"rankType", "rising"},
        {"sortBy", "net_inflow"},
        {"limit", 10}}},
      {"get_topic_rush",
       {{"rankType", "latest"}, {"sortBy", "viral_time"}},
       "chainId=CT_501&rankType=10&sort=30&asc=false",
       {}},
      {"get_filtered_topic_rush",
       {{"keywords", "AI agents"}, {"minNetInflow", 25000.5}, {"minTokens", 3}},
       "chainId=CT_501&rankType=30&sort=20&asc=false&keywords=AI%20agents&netInflowMin=25000.5&tokenSizeMin=3",
       {{"title", "Filtered Topics - Viral Hot Topics (Solana)"},
        {"chainId", "CT_501"},
        {"rankType", "viral"},
        {"limit", 10},
        {"filters", {{"keywords", "AI agents"}, {"minNetInflow", 25000.5}, {"minTokens", 3}}}}},
      {"get_filtered_topic_rush",
       {{"keywords", ""}, {"minNetInflow", 0}, {"minTokens", 0}, {"rankType", "latest"}},
       "chainId=CT_501&rankType=10&sort=20&asc=false",
       {{"title", "Filtered Topics - Latest Hot Topics (Solana)"},
        {"chainId", "CT_501"},
        {"rankType", "latest"},
        {"limit", 10},
        {"filters", {{"keywords", ""}, {"minNetInflow", 0}, {"minTokens", 0}}}}},
      {"get_viral_topics",
       {{"chainId", "56"}},
       "chainId=56&rankType=30&sort=30&asc=false",
       {{"title", "Viral Topics (BSC)"}, {"chainId", "56"}, {"rankType", "viral"}, {"limit", 10}}},
  };
  FakeWeb3 fake;
  fake.setData(FakeWeb3::TOPIC_RANK, ordered_json::array());
  auto tools = toolsFor(fake);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    auto got = callAsRequest(fake, tools, c.tool, c.args, i, c.head, "topics");
    EXPECT_EQ(got.method, "GET");
    // The target holds path and query together, so an extra parameter or different escaping (a
    // space must be %20) fails here.
    EXPECT_EQ(got.target, std::string(FakeWeb3::TOPIC_RANK) + "?" + c.query);
    EXPECT_EQ(got.body, "");
    EXPECT_EQ(got.header("User-Agent"), "binance-web3/1.0 (Agent)");
    EXPECT_EQ(got.header("Accept-Encoding"), "identity");
  }
}

TEST(MemeRushTools, TopicsAreCutToTheLimitAndNamedByChain) {
  FakeWeb3 fake;
  ordered_json topics = ordered_json::array();
  // Even ids are on Solana and odd ones on BSC, so the first three topics already show both chain
  // names.
  for (int i = 0; i < 30; ++i) topics.push_back({{"topicId", i}, {"chainId", i % 2 ? "56" : "CT_501"}});
  fake.setData(FakeWeb3::TOPIC_RANK, topics);
  // The query has no limit, and the fake answers with all 30 topics, so the cut to 3 can only come
  // from the tool. The first ones are kept, in the order received.
  auto reply = callTool(toolsFor(fake), "get_viral_topics", {{"limit", 3}});
  EXPECT_EQ(reply["data"]["count"], 3);
  EXPECT_EQ(reply["data"]["topics"].dump(),
            R"([{"topicId":0,"chainId":"CT_501","chainName":"Solana"},{"topicId":1,"chainId":"56","chainName":"BSC"},)"
            R"({"topicId":2,"chainId":"CT_501","chainName":"Solana"}])");
  // Without a limit argument, 10 of the 30 topics remain.
  EXPECT_EQ(callTool(toolsFor(fake), "get_topic_rush")["data"]["count"], 10);
}

TEST(MemeRushTools, FailuresReachTheModelAsTheirMessages) {
  FakeWeb3 fake;
  auto tools = toolsFor(fake);
  // For an HTTP error the message is built from the status and its standard phrase; the body "slow
  // down" does not appear in it.
  fake.setReply(FakeWeb3::MEME_RANK, 429, "slow down");
  EXPECT_EQ(callTool(tools, "get_new_meme_launches")["error"], "HTTP 429: Too Many Requests");
  // A 200 reply can still be a failure: success false makes the API's own message the tool's
  // error.
  fake.setReply(FakeWeb3::TOPIC_RANK, 200, R"({"success":false,"message":"chain not supported"})");
  EXPECT_EQ(callTool(tools, "get_viral_topics")["error"], "chain not supported");
  // Success without data counts as a failure too. As there is no message to pass on, the fixed
  // text is used.
  fake.setReply(FakeWeb3::TOPIC_RANK, 200, R"({"success":true,"data":null})");
  auto reply = callTool(tools, "get_topic_rush");
  EXPECT_EQ(reply.dump(), R"({"success":false,"tool":"get_topic_rush","error":"Unknown API error"})");
}

}  // namespace
}  // namespace trading_tools
