/*
 * Runs the six smart-money tools against a fake web3 server and checks both the requests they send
 * and the replies the model would see. Each test loads an answer into the fake, builds tools
 * pointed at it, calls one by name and compares ids or the whole JSON text. The fake records
 * requests in order, so its setup must come before the call and its request list is read
 * afterwards. The fixtures mix numbers, numeric text, unusable text and absent fields to pin down
 * how each case is filtered and ranked.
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

ToolList toolsFor(const FakeWeb3& fake) { return getSmartMoneyTools(testing::optionsFor(fake)); }

// count and gain are JSON values so that a test can give a number, text or nothing. Passing
// nullptr leaves the key out altogether, which tests an absent field and not a null one.
ordered_json signal(std::string id, std::string direction, std::string status, ordered_json count, ordered_json gain) {
  ordered_json s = {{"signalId", std::move(id)}, {"direction", std::move(direction)}, {"status", std::move(status)}};
  if (!count.is_null()) s["smartMoneyCount"] = count;
  if (!gain.is_null()) s["maxGain"] = gain;
  return s;
}

// Works on success replies only: indexing a const JSON object by a key it lacks is undefined
// behaviour, and an error reply has no data.
std::vector<std::string> ids(const ordered_json& reply) {
  std::vector<std::string> out;
  for (const auto& s : reply["data"]["signals"]) out.push_back(s["signalId"]);
  return out;
}

TEST(SmartMoneyTools, ListsInOrderWithTheirSchemas) {
  FakeWeb3 fake;
  auto tools = toolsFor(fake);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"get_smart_money_signals", "get_filtered_smart_money_signals",
                                             "get_active_smart_money_signals", "get_smart_money_top_gainers",
                                             "get_smart_money_buy_signals", "get_smart_money_sell_signals"}));
  // Tools are picked by position here, which relies on the order checked just above: 0 is the
  // basic schema, 1 the filtered one, 3 the top gainers.
  EXPECT_EQ(tools[0].parameters["properties"]["limit"]["maximum"], 100);
  EXPECT_EQ(tools[3].parameters["properties"]["limit"]["maximum"], 50);
  EXPECT_EQ(tools[1].parameters["properties"]["status"]["enum"], json({"active", "timeout", "completed", "all"}));
  // With every parameter optional, the schema leaves out the required key and does not carry an
  // empty list.
  EXPECT_FALSE(tools[0].parameters.contains("required"));
}

TEST(SmartMoneyTools, SignalsPostsThePageAndPassesTheAnswerOn) {
  FakeWeb3 fake;
  ordered_json sent = ordered_json::array({signal("s1", "buy", "active", 3, "12.5")});
  // A field the tools know nothing about, to show that signals are passed on whole.
  sent[0]["extra"] = {{"exitRate", 40}};
  fake.setData(FakeWeb3::SMART_MONEY, sent);
  // The empty chainId must fall back to CT_501, both in the reply and in the request body.
  auto reply = callTool(toolsFor(fake), "get_smart_money_signals", {{"chainId", ""}, {"limit", 5}});
  // Comparing the dumped text also pins the order of the keys, which comparing fields one by one
  // would miss.
  EXPECT_EQ(
      reply.dump(),
      R"({"success":true,"tool":"get_smart_money_signals","data":{"chainId":"CT_501","limit":5,"count":1,"signals":[)"
      R"({"signalId":"s1","direction":"buy","status":"active","smartMoneyCount":3,"maxGain":"12.5","extra":{"exitRate":40}}]}})");
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, FakeWeb3::SMART_MONEY);
  EXPECT_EQ(got[0].body, R"({"smartSignalType":"","page":1,"pageSize":5,"chainId":"CT_501"})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("User-Agent"), "binance-web3/1.0 (Agent)");
  EXPECT_EQ(got[0].header("Accept-Encoding"), "identity");

  // Without a limit the page size falls back to 10. The fake keeps earlier requests, so this one
  // is at index 1.
  callTool(toolsFor(fake), "get_smart_money_signals", {{"chainId", "56"}});
  EXPECT_EQ(fake.requests()[1].body, R"({"smartSignalType":"","page":1,"pageSize":10,"chainId":"56"})");
}

TEST(SmartMoneyTools, ActiveBuyAndSellKeepTheFirstMatchesOfAHundred) {
  FakeWeb3 fake;
  ordered_json list = ordered_json::array();
  // Even numbers are buys and odd ones sells; multiples of 3 are active. The 20th active signal is
  // therefore s57 (19 times 3), and the second buy is s2.
  for (int i = 0; i < 100; ++i)
    list.push_back(signal("s" + std::to_string(i), i % 2 ? "sell" : "buy", i % 3 ? "timeout" : "active", 1, "1"));
  fake.setData(FakeWeb3::SMART_MONEY, list);
  auto tools = toolsFor(fake);

  auto active = callTool(tools, "get_active_smart_money_signals");
  EXPECT_EQ(active["data"]["limit"], 20);
  EXPECT_EQ(active["data"]["count"], 20);
  EXPECT_EQ(ids(active).front(), "s0");
  EXPECT_EQ(ids(active).back(), "s57");
  auto buys = callTool(tools, "get_smart_money_buy_signals");
  EXPECT_EQ(buys["data"]["count"], 15);
  EXPECT_EQ(ids(buys)[1], "s2");
  auto sells = callTool(tools, "get_smart_money_sell_signals", {{"limit", 3}});
  EXPECT_EQ(ids(sells), (std::vector<std::string>{"s1", "s3", "s5"}));
  // The page size stays 100 even for the call with limit 3, since these tools filter after
  // fetching.
  for (const auto& r : fake.requests()) EXPECT_EQ(r.json()["pageSize"], 100);
}

TEST(SmartMoneyTools, FilteredAppliesTheFourTestsInOrder) {
  FakeWeb3 fake;
  fake.setData(
      FakeWeb3::SMART_MONEY,
      ordered_json::array({signal("neg", "buy", "active", 5, "-12.5"), signal("nogain", "buy", "active", 5, nullptr),
                           signal("few", "buy", "active", 1, "50"), signal("nocount", "sell", "completed", "n/a", "3"),
                           signal("ok", "sell", "active", 4, 30.5)}));
  auto tools = toolsFor(fake);
  struct Case {
    json args;
    std::vector<std::string> kept;
  };
  // With minGain 10, "nogain" stays because it has no gain to test, while "nocount" goes because
  // its gain is 3. With limit 2, the rejected "neg" does not use up a place, so two later signals
  // are returned.
  const Case cases[] = {
      {json::object(), {"nogain", "few", "nocount", "ok"}},
      {{{"minGain", 10}}, {"nogain", "few", "ok"}},
      {{{"minSmartMoneyCount", 4}}, {"nogain", "nocount", "ok"}},
      {{{"direction", "sell"}}, {"nocount", "ok"}},
      {{{"status", "active"}, {"direction", "all"}}, {"nogain", "few", "ok"}},
      {{{"limit", 2}}, {"nogain", "few"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = callTool(tools, "get_filtered_smart_money_signals", c.args);
    EXPECT_EQ(ids(reply), c.kept);
  }
  auto reply = callTool(tools, "get_filtered_smart_money_signals", {{"minGain", 0}, {"chainId", "56"}});
  // The signals are copied from the reply itself, so this checks just the fields around them and
  // their order. minGain is sent as the integer 0 but read as a double, so it comes back as 0.0.
  EXPECT_EQ(
      reply["data"].dump(),
      ordered_json({{"chainId", "56"},
                    {"limit", 20},
                    {"filters", {{"direction", "all"}, {"status", "all"}, {"minSmartMoneyCount", 1}, {"minGain", 0.0}}},
                    {"count", 4},
                    {"signals", reply["data"]["signals"]}})
          .dump());
}

TEST(SmartMoneyTools, TopGainersRankByGainWithNonNumbersLast) {
  FakeWeb3 fake;
  fake.setData(
      FakeWeb3::SMART_MONEY,
      ordered_json::array({signal("low", "buy", "active", 1, "5"), signal("bad", "buy", "active", 1, "n/a"),
                           signal("high", "buy", "active", 1, "250.5"), signal("sold", "sell", "active", 1, "900"),
                           signal("none", "buy", "active", 1, nullptr), signal("tieA", "buy", "active", 1, 20),
                           signal("tieB", "buy", "active", 1, "20")}));
  auto tools = toolsFor(fake);
  auto buys = callTool(tools, "get_smart_money_top_gainers");
  // "sold" has the highest gain but is no buy, so the default direction drops it. "tieA" and
  // "tieB" are equal as 20 and "20" and keep their order, as do "bad" and "none" at the end.
  EXPECT_EQ(ids(buys), (std::vector<std::string>{"high", "tieA", "tieB", "low", "bad", "none"}));
  EXPECT_EQ(buys["data"]["direction"], "buy");
  auto all = callTool(tools, "get_smart_money_top_gainers", {{"direction", "all"}, {"limit", 2}});
  EXPECT_EQ(ids(all), (std::vector<std::string>{"sold", "high"}));
}

TEST(SmartMoneyTools, FailuresReachTheModelAsTheirMessages) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The cases cover an HTTP failure, whose body is ignored in favour of the status line, a message
  // from the service, and two answers with no usable message, which share one fallback text.
  const Case cases[] = {
      {500, "oops", "HTTP 500: Internal Server Error"},
      {200, R"({"success":false,"message":"rate limited"})", "rate limited"},
      {200, R"({"success":true,"data":null})", "Unknown API error"},
      {200, R"({"success":false,"message":null})", "Unknown API error"},
  };
  FakeWeb3 fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.setReply(FakeWeb3::SMART_MONEY, c.status, c.body);
    auto reply = callTool(toolsFor(fake), "get_smart_money_buy_signals");
    EXPECT_EQ(reply.dump(),
              ordered_json({{"success", false}, {"tool", "get_smart_money_buy_signals"}, {"error", c.error}}).dump());
  }
}

}  // namespace
}  // namespace trading_tools
