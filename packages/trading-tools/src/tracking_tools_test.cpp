/*
 * Runs the four tracking tools against a fake web3 service and checks both sides of each call: the
 * request that went out and the reply the tool made of the answer. A test first stores an answer
 * under a service path, then calls a tool by name, then reads the fake's recorded requests by
 * index, so the number and order of calls within a test matter. Many replies are compared as
 * dumped text, which makes key order part of what is checked.
 */
#include <regex>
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

// Uses the overload that takes options, so getTrackingTools itself does not read the environment
// here.
ToolList toolsFor(const FakeWeb3& fake) { return getTrackingTools(testing::optionsFor(fake)); }

// Positions 0 to 3 are used as indexes below, so the name check also guards the schema checks that
// follow it.
TEST(TrackingTools, ListsInOrderWithTheirRequiredParameters) {
  FakeWeb3 fake;
  auto tools = toolsFor(fake);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"track_wallet_address", "audit_token_security", "search_tokens",
                                             "get_token_market_info"}));
  EXPECT_EQ(tools[0].parameters["required"], json({"address"}));
  EXPECT_EQ(tools[1].parameters["required"], json({"contractAddress"}));
  // The upper bound that the schema announces for search results; the default of 10 is exercised
  // in the search test.
  EXPECT_EQ(tools[2].parameters["properties"]["limit"]["maximum"], 50);
}

TEST(TrackingTools, WalletSumsPriceTimesQuantityOverThePositions) {
  FakeWeb3 fake;
  // One row with both numbers, one without a price and one with a price that is not a number. Only
  // the first adds to the total, 2 times 3.5, yet all three are counted and returned unchanged.
  ordered_json positions = ordered_json::array({{{"symbol", "A"}, {"price", "2"}, {"remainQty", "3.5"}},
                                                {{"symbol", "B"}, {"remainQty", "100"}},
                                                {{"symbol", "C"}, {"price", "x"}, {"remainQty", "1"}}});
  fake.setData(FakeWeb3::WALLET_POSITIONS, {{"list", positions}, {"offset", 0}});
  // The space and the ampersand in the address show that it is percent-encoded in the query but
  // echoed as given in the reply.
  auto reply = callTool(toolsFor(fake), "track_wallet_address", {{"address", "0xAbC 1&2"}});
  EXPECT_EQ(reply["data"].dump(), ordered_json({{"address", "0xAbC 1&2"},
                                                {"chainId", "56"},
                                                {"offset", 0},
                                                {"count", 3},
                                                {"totalValueUsd", 7.0},
                                                {"tokens", positions}})
                                      .dump());
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // Also covers the defaults: chain 56 and offset 0 are sent even though the call gave neither.
  EXPECT_EQ(got[0].target, std::string(FakeWeb3::WALLET_POSITIONS) + "?address=0xAbC%201%262&chainId=56&offset=0");
  EXPECT_EQ(got[0].header("clienttype"), "web");
  EXPECT_EQ(got[0].header("clientversion"), "1.2.0");
  EXPECT_EQ(got[0].header("User-Agent"), "binance-web3/1.0 (Agent)");

  // Second call on the same fake, hence index 1. An explicit chain and offset replace both
  // defaults.
  callTool(toolsFor(fake), "track_wallet_address", {{"address", "So1"}, {"chainId", "CT_501"}, {"offset", 20}});
  EXPECT_EQ(fake.requests()[1].target,
            std::string(FakeWeb3::WALLET_POSITIONS) + "?address=So1&chainId=CT_501&offset=20");
}

TEST(TrackingTools, AuditPostsAFreshRequestIdWithItsOwnHeaders) {
  FakeWeb3 fake;
  // The keys are deliberately out of the reply's order, extraInfo is missing and "unlisted" is
  // extra, so one answer tests reordering, omission and filtering.
  fake.setData(FakeWeb3::TOKEN_AUDIT, {{"requestId", "echo"},
                                       {"riskLevel", 1},
                                       {"hasResult", true},
                                       {"isSupported", true},
                                       {"riskLevelEnum", "LOW"},
                                       {"riskItems", ordered_json::array()},
                                       {"unlisted", "dropped"}});
  auto tools = toolsFor(fake);
  // An empty chainId is treated like a missing one, so both the reply and the request body show
  // 56.
  auto reply = callTool(tools, "audit_token_security", {{"contractAddress", "0xT"}, {"chainId", ""}});
  EXPECT_EQ(reply["data"].dump(),
            R"({"contractAddress":"0xT","chainId":"56","hasResult":true,"isSupported":true,"riskLevelEnum":"LOW",)"
            R"("riskLevel":1,"riskItems":[],"requestId":"echo"})");
  callTool(tools, "audit_token_security", {{"contractAddress", "0xT"}, {"chainId", "8453"}});
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].header("User-Agent"), "binance-web3/1.4 (Agent)");
  EXPECT_EQ(got[0].header("source"), "agent");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // Matches the entire body, key order included. The id must have a 4 at the start of its third
  // group and 8, 9, a or b at the start of its fourth, as a version 4 UUID has.
  const std::regex body(
      R"(^\{"binanceChainId":"56","contractAddress":"0xT","requestId":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\}$)");
  EXPECT_TRUE(std::regex_match(got[0].body, body)) << got[0].body;
  EXPECT_EQ(got[1].json()["binanceChainId"], "8453");
  // Same contract, two calls: a requestId that was reused or fixed would fail here.
  EXPECT_NE(got[0].json()["requestId"], got[1].json()["requestId"]);
}

TEST(TrackingTools, SearchSendsChainIdsOnlyWhenGivenAndKeepsTheFirstResults) {
  FakeWeb3 fake;
  ordered_json found = ordered_json::array();
  // Twelve results, two more than the default limit, so the cut shows in the cases that give no
  // limit.
  for (int i = 0; i < 12; ++i) found.push_back({{"symbol", "T" + std::to_string(i)}});
  fake.setData(FakeWeb3::TOKEN_SEARCH, found);
  auto tools = toolsFor(fake);
  // The query and the echoed chainIds are listed separately because they differ: the first two
  // cases send the same query, but one echoes null and the other "".
  struct Case {
    json args;
    std::string query;
    ordered_json chainIds;
    int count;
  };
  const Case cases[] = {
      {{{"keyword", "pepe"}}, "keyword=pepe&orderBy=volume24h", nullptr, 10},
      {{{"keyword", "pepe"}, {"chainIds", ""}}, "keyword=pepe&orderBy=volume24h", "", 10},
      {{{"keyword", "pe pe"}, {"chainIds", "56,CT_501"}, {"limit", 3}},
       "keyword=pe%20pe&chainIds=56%2CCT_501&orderBy=volume24h",
       "56,CT_501",
       3},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.args.dump());
    auto reply = callTool(tools, "search_tokens", c.args);
    // Each case makes exactly one request on the shared fake, so request i belongs to case i.
    EXPECT_EQ(fake.requests()[i].target, std::string(FakeWeb3::TOKEN_SEARCH) + "?" + c.query);
    EXPECT_EQ(reply["data"]["chainIds"], c.chainIds);
    EXPECT_EQ(reply["data"]["count"], c.count);
    EXPECT_EQ(reply["data"]["tokens"].size(), size_t(c.count));
  }
}

// The service's chainId replaces the requested one without moving from second place, while price
// and holders follow in the order they were sent. The request still carries the default 56.
TEST(TrackingTools, MarketInfoSpreadsTheAnswerAfterItsOwnKeys) {
  FakeWeb3 fake;
  fake.setData(FakeWeb3::TOKEN_INFO, {{"price", "0.5"}, {"chainId", "56-from-service"}, {"holders", 1200}});
  auto reply = callTool(toolsFor(fake), "get_token_market_info", {{"contractAddress", "0xT"}});
  EXPECT_EQ(reply["data"].dump(),
            R"({"contractAddress":"0xT","chainId":"56-from-service","price":"0.5","holders":1200})");
  EXPECT_EQ(fake.requests()[0].target, std::string(FakeWeb3::TOKEN_INFO) + "?chainId=56&contractAddress=0xT");
}

// For each tool, an HTTP failure must quote the status and a service failure must give that tool's
// own sentence.
TEST(TrackingTools, FailuresCarryEachToolsMessage) {
  struct Case {
    const char* tool;
    const char* path;
    json args;
    std::string httpError;
    std::string serviceError;
  };
  const Case cases[] = {
      {"track_wallet_address",
       FakeWeb3::WALLET_POSITIONS,
       {{"address", "a"}},
       "Error fetching wallet data: 502 Bad Gateway",
       "API returned error: Unknown error"},
      {"audit_token_security",
       FakeWeb3::TOKEN_AUDIT,
       {{"contractAddress", "c"}},
       "Error fetching audit data: 502 Bad Gateway",
       "Audit failed: Unable to retrieve security data"},
      {"search_tokens",
       FakeWeb3::TOKEN_SEARCH,
       {{"keyword", "k"}},
       "Error searching tokens: 502 Bad Gateway",
       "Search failed: Unable to retrieve token data"},
      {"get_token_market_info",
       FakeWeb3::TOKEN_INFO,
       {{"contractAddress", "c"}},
       "Error fetching token data: 502 Bad Gateway",
       "Failed to retrieve market data for token"},
  };
  FakeWeb3 fake;
  auto tools = toolsFor(fake);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The body is not JSON, which must not matter: outside the 2xx range the status alone decides
    // the error.
    fake.setReply(c.path, 502, "<html>bad gateway</html>");
    EXPECT_EQ(callTool(tools, c.tool, c.args)["error"], c.httpError);
    // Success is true but data is null, which still counts as a service failure. With no message
    // in the answer, the wallet tool falls back to "Unknown error".
    fake.setReply(c.path, 200, R"({"success":true,"data":null})");
    EXPECT_EQ(callTool(tools, c.tool, c.args)["error"], c.serviceError);
  }
  // The wallet tool is the one whose error repeats the service's message, so it gets this extra
  // case.
  fake.setReply(FakeWeb3::WALLET_POSITIONS, 200, R"({"success":false,"message":"bad address"})");
  EXPECT_EQ(callTool(tools, "track_wallet_address", {{"address", "a"}})["error"], "API returned error: bad address");
}

}  // namespace
}  // namespace trading_tools
