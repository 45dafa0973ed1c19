// Orders through the real core: the fake model hands the work to the trading subagent, whose order
// tool waits for the user's decision, which comes over a second connection the way the front end
// sends it. The real exchange client talks to the fake exchange, which records every order it
// accepted (its signature checked), so a test sees exactly what reached the venue.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "e2e/agent_core_process.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_jupiter.hpp"
#include "support/fake_solana_rpc.hpp"
#include "support/llm_fake_server.hpp"
#include "support/wait.hpp"

namespace agent_e2e {
namespace {

using nlohmann::json;
using support::FakeExchange;
using Clock = std::chrono::steady_clock;

constexpr const char* kLlmKey = "sk-ant-e2e-trade-1234";
constexpr const char* kVenueSecret = "venue-secret-for-e2e";

using support::eventually;

class TradeApproval : public ::testing::Test {
 protected:
  TradeApproval() : venue_(venueOptions()) {
    venue_.setTicker(FakeExchange::Api::Spot, "BTCUSDT", {67000, 66990, 67010, 100, 6700000, 1.5});
    venue_.setSpotBalance("USDT", 1000, 0);
  }
  static FakeExchange::Options venueOptions() {
    FakeExchange::Options o;
    o.apiKey = "venue-key";
    o.secret = kVenueSecret;
    return o;
  }

  void startCore(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"ANTHROPIC_API_KEY", kLlmKey},
                                              {"BINANCE_API_KEY", "venue-key"},
                                              {"BINANCE_SECRET", kVenueSecret},
                                              {"TAVIK_BINANCE_SPOT_BASE_URL", venue_.url()},
                                              {"TAVIK_BINANCE_USDM_BASE_URL", venue_.url()},
                                              {"TAVIK_BINANCE_COINM_BASE_URL", venue_.url()}};
    env.merge(extra);
    core_ = std::make_unique<CoreProcess>(llm_.url(), env);
    core_->seedSession("t1");
    ASSERT_TRUE(core_->start()) << core_->logs();
    // The tools never connect a client themselves: the start's warm-up does.
    ASSERT_TRUE(eventually([&] { return core_->logs().find("warmup ok: binance") != std::string::npos; }))
        << core_->logs();
  }
  void TearDown() override {
    if (!core_) return;
    core_->stop();
    for (const char* secret : {kLlmKey, kVenueSecret})
      EXPECT_EQ(core_->logs().find(secret), std::string::npos) << "a secret reached the core's output or log";
  }

  // Main agent → task for the trading subagent → the order tool; then both agents answer.
  void scriptOrder(const std::string& tool, const json& args) {
    json task = {{"description", "Place the user's order"}, {"subagent_type", "trading"}};
    llm_.enqueue(support::LlmTurnScript::calls({{"toolu_task", "task", task.dump(), 1}}));
    llm_.enqueue(support::LlmTurnScript::calls({{"toolu_order", tool, args.dump(), 2}}));
    llm_.enqueue(support::LlmTurnScript::says({"Order handled."}));
    llm_.enqueue(support::LlmTurnScript::says({"Done."}));
  }

  // Sends the chat and reads up to the approval request; the request, or none.
  std::optional<json> requestFrom(test_support::LineClient& client, const std::string& message,
                                  std::vector<std::string>* before = nullptr) {
    if (!client.send(chatRequest(message, "t1"))) return std::nullopt;
    while (auto line = client.readLine(std::chrono::seconds(10))) {
      auto j = json::parse(*line, nullptr, false);
      if (j.is_discarded() || j.contains("error") || j["result"].value("done", false)) return std::nullopt;
      if (j["result"]["event"].value("type", "") == "trade_approval_request") return j["result"]["event"]["request"];
      if (before) before->push_back(*line);
    }
    return std::nullopt;
  }

  json decide(const std::string& id, json approved) {
    auto reply = core_->call("agent.resumeTradeApproval", {{"approval_id", id}, {"approved", approved}});
    return reply ? *reply : json();
  }

  // The tool_end result text of the order tool in a turn's lines.
  static std::string orderResult(const std::vector<std::string>& lines) {
    for (const auto& l : lines) {
      auto j = json::parse(l, nullptr, false);
      if (j.is_discarded()) continue;
      const json& e = j["result"]["event"];
      if (e.value("type", "") == "tool_end" && e.value("toolCallId", "") == "toolu_order") return e.value("result", "");
    }
    return "";
  }

  size_t orderPosts(const std::string& path) const { return venue_.requestsTo("POST", path).size(); }

  // Approves the request, reads the rest of the turn and answers the parameters of the one order
  // posted to `path` (none when not exactly one was).
  std::map<std::string, std::string> approveAndTakeTheOrder(test_support::LineClient& chat, const json& request,
                                                            const std::string& path) {
    decide(request["approvalId"], true);
    auto rest = readTurn(chat);
    EXPECT_NE(orderResult(rest).find("\"success\": true"), std::string::npos) << orderResult(rest);
    auto posts = venue_.requestsTo("POST", path);
    EXPECT_EQ(posts.size(), 1u);
    return posts.size() == 1 ? FakeExchange::paramsOf(posts[0]) : std::map<std::string, std::string>();
  }

  support::FakeLlmServer llm_;
  FakeExchange venue_;
  std::unique_ptr<CoreProcess> core_;
};

const json kMarketBuy = {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.001}};

TEST_F(TradeApproval, AMarketBuyIsDescribedRejectedOverASecondConnectionAndNeverReachesTheVenue) {
  startCore();
  scriptOrder("place_market_order", kMarketBuy);
  auto chat = core_->connect();
  std::vector<std::string> before;
  auto request = requestFrom(chat, "place market buy 0.001 BTC/USDT", &before);
  ASSERT_TRUE(request) << core_->logs();
  ASSERT_TRUE((*request)["approvalId"].is_string());
  const std::string id = (*request)["approvalId"];
  json expected = json::parse(
      R"({"approvalId":"","exchange":"binance","symbol":"BTC/USDT","side":"buy","amount":0.001,"orderType":"market",)"
      R"("contractType":"spot","toolName":"place_market_order",)"
      R"("risks":["Market order — executed at current market price with possible slippage"]})");
  expected["approvalId"] = id;
  EXPECT_EQ(request->dump(), expected.dump());
  ASSERT_FALSE(before.empty());
  EXPECT_NE(before.back().find(R"("type":"tool_start","toolName":"place_market_order")"), std::string::npos);

  json reply = decide(id, false)["result"];
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["approval_id"], id);
  EXPECT_EQ(reply["approved"], false);
  auto rest = readTurn(chat);
  ASSERT_FALSE(rest.empty());
  EXPECT_NE(rest.back().find(R"("done":true)"), std::string::npos) << rest.back();
  EXPECT_EQ(
      orderResult(rest),
      "{\n  \"success\": false,\n  \"tool\": \"place_market_order\",\n  \"error\": \"Trade cancelled by user\"\n}");
  auto calls = llm_.chatRequests();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_NE(calls[2].body.find("Trade cancelled by user"), std::string::npos);
  EXPECT_EQ(orderPosts("/api/v3/order"), 0u);
  EXPECT_TRUE(venue_.orders(FakeExchange::Api::Spot).empty());
  // A second decision for the same id finds nothing and places nothing.
  EXPECT_EQ(decide(id, true)["result"]["success"], true);
  EXPECT_EQ(orderPosts("/api/v3/order"), 0u);
}

TEST_F(TradeApproval, ApprovingPlacesExactlyOneSignedOrderAndADecisionTwiceStillOne) {
  startCore();
  scriptOrder("place_market_order", kMarketBuy);
  auto chat = core_->connect();
  auto request = requestFrom(chat, "place market buy 0.001 BTC/USDT");
  ASSERT_TRUE(request) << core_->logs();
  const std::string id = (*request)["approvalId"];
  EXPECT_EQ(decide(id, true)["result"]["approved"], true);
  auto rest = readTurn(chat);
  ASSERT_FALSE(rest.empty());
  EXPECT_NE(orderResult(rest).find("\"success\": true"), std::string::npos) << orderResult(rest);
  EXPECT_EQ(decide(id, true)["result"]["success"], true);

  auto posts = venue_.requestsTo("POST", "/api/v3/order");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("X-MBX-APIKEY"), "venue-key");
  auto params = FakeExchange::paramsOf(posts[0]);
  EXPECT_EQ(params["symbol"], "BTCUSDT");
  EXPECT_EQ(params["side"], "BUY");
  EXPECT_EQ(params["type"], "MARKET");
  EXPECT_EQ(params["quantity"], "0.001");
  EXPECT_FALSE(params["signature"].empty());
  // The venue took it: its signature and timestamp passed the venue's own checks.
  auto orders = venue_.orders(FakeExchange::Api::Spot);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].status, "FILLED");
}

TEST_F(TradeApproval, OnlyTheJsonValueTrueApproves) {
  startCore();
  for (const json& approved : {json("true"), json(1)}) {
    SCOPED_TRACE(approved.dump());
    scriptOrder("place_market_order", kMarketBuy);
    auto chat = core_->connect();
    auto request = requestFrom(chat, "place market buy 0.001 BTC/USDT");
    ASSERT_TRUE(request) << core_->logs();
    EXPECT_EQ(decide((*request)["approvalId"], approved)["result"]["approved"], false);
    auto rest = readTurn(chat);
    EXPECT_NE(orderResult(rest).find("Trade cancelled by user"), std::string::npos);
  }
  EXPECT_EQ(orderPosts("/api/v3/order"), 0u);
}

TEST_F(TradeApproval, StoppingTheTurnSettlesItsRequestAsRejected) {
  startCore();
  scriptOrder("place_market_order", kMarketBuy);
  std::string id;
  {
    auto chat = core_->connect();
    auto request = requestFrom(chat, "place market buy 0.001 BTC/USDT");
    ASSERT_TRUE(request) << core_->logs();
    id = (*request)["approvalId"];
    chat.close();  // the front end's stop: the stream connection goes
  }
  ASSERT_TRUE(eventually([&] { return core_->logs().find("Trade approval settled as rejected") != std::string::npos; }))
      << core_->logs();
  // Approving after the turn ended finds nothing: no order runs for a turn that has ended.
  EXPECT_EQ(decide(id, true)["result"]["success"], true);
  EXPECT_TRUE(eventually([&] {
    return core_->logs().find("Trade approval not found (may have expired or already resolved)") != std::string::npos;
  }));
  EXPECT_EQ(orderPosts("/api/v3/order"), 0u);
}

TEST_F(TradeApproval, WithApprovalSwitchedOffTheOrderGoesStraightThrough) {
  startCore({{"TRADE_APPROVAL_ENABLED", "false"}});
  scriptOrder("place_market_order", kMarketBuy);
  auto chat = core_->connect();
  ASSERT_TRUE(chat.send(chatRequest("place market buy 0.001 BTC/USDT", "t1")));
  auto lines = readTurn(chat);
  for (const auto& l : lines) EXPECT_EQ(l.find("trade_approval_request"), std::string::npos) << l;
  EXPECT_NE(orderResult(lines).find("\"success\": true"), std::string::npos) << orderResult(lines);
  EXPECT_EQ(orderPosts("/api/v3/order"), 1u);
}

// The order calls of one model step run together: both requests wait at once, each decision
// reaches only its own, and only the approved one reaches the venue.
TEST_F(TradeApproval, TwoOrdersOfOneStepWaitTogetherAndEachDecisionReachesItsOwn) {
  startCore();
  json task = {{"description", "Place both orders"}, {"subagent_type", "trading"}};
  json eth = {{"symbol", "ETH/USDT"}, {"side", "buy"}, {"amount", 0.01}};
  venue_.setTicker(FakeExchange::Api::Spot, "ETHUSDT", {3500, 3499, 3501, 100, 350000, 0.5});
  llm_.enqueue(support::LlmTurnScript::calls({{"toolu_task", "task", task.dump(), 1}}));
  llm_.enqueue(support::LlmTurnScript::calls(
      {{"toolu_btc", "place_market_order", kMarketBuy.dump(), 1}, {"toolu_eth", "place_market_order", eth.dump(), 1}}));
  llm_.enqueue(support::LlmTurnScript::says({"Handled."}));
  llm_.enqueue(support::LlmTurnScript::says({"Done."}));
  auto chat = core_->connect();
  auto first = requestFrom(chat, "buy 0.001 BTC and 0.01 ETH");
  ASSERT_TRUE(first) << core_->logs();
  std::optional<json> second;
  while (auto line = chat.readLine(std::chrono::seconds(10))) {
    auto j = json::parse(*line, nullptr, false);
    if (!j.is_discarded() && j["result"]["event"].value("type", "") == "trade_approval_request") {
      second = j["result"]["event"]["request"];
      break;
    }
  }
  ASSERT_TRUE(second) << "the second order waited for the first decision";
  EXPECT_NE((*first)["approvalId"], (*second)["approvalId"]);
  const json& btc = (*first)["symbol"] == "BTC/USDT" ? *first : *second;
  const json& other = (*first)["symbol"] == "BTC/USDT" ? *second : *first;
  EXPECT_EQ(other["symbol"], "ETH/USDT");
  // Decided in the other order than asked.
  decide(other["approvalId"], false);
  decide(btc["approvalId"], true);
  auto rest = readTurn(chat);
  ASSERT_FALSE(rest.empty());
  EXPECT_NE(rest.back().find(R"("done":true)"), std::string::npos);
  auto posts = venue_.requestsTo("POST", "/api/v3/order");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(FakeExchange::paramsOf(posts[0])["symbol"], "BTCUSDT");
}

// The venue took the order but the answer broke off: the order is not sent again anywhere on the
// way, and the model hears that its outcome is unknown rather than that it failed.
TEST_F(TradeApproval, AnOrderWhoseAnswerIsLostIsSentOnceAndReportedAsOutcomeUnknown) {
  venue_.failNext("POST", "/api/v3/order", FakeExchange::Fault::closedMidAnswer());
  startCore();
  scriptOrder("place_market_order", kMarketBuy);
  auto chat = core_->connect();
  auto request = requestFrom(chat, "place market buy 0.001 BTC/USDT");
  ASSERT_TRUE(request) << core_->logs();
  decide((*request)["approvalId"], true);
  auto rest = readTurn(chat);
  const std::string result = orderResult(rest);
  EXPECT_NE(result.find("\"success\": false"), std::string::npos) << result;
  EXPECT_NE(result.find("outcome unknown"), std::string::npos) << result;
  EXPECT_EQ(orderPosts("/api/v3/order"), 1u);
  EXPECT_EQ(venue_.orders(FakeExchange::Api::Spot).size(), 1u);
}

// The close of a short is a buy of its size, and the request says so before the user decides.
TEST_F(TradeApproval, ClosingAShortIsDescribedAsABuyOfItsSizeAndPlacesThatOrder) {
  FakeExchange::Position shortPos;
  shortPos.amount = -0.5;
  shortPos.entryPrice = 68000;
  shortPos.markPrice = 67000;
  shortPos.unrealizedProfit = 500;
  venue_.setPosition(FakeExchange::Api::UsdM, "BTCUSDT", shortPos);
  venue_.setTicker(FakeExchange::Api::UsdM, "BTCUSDT", {67000, 66990, 67010, 100, 6700000, 1.5});
  startCore();
  scriptOrder("close_perp_position", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}});
  auto chat = core_->connect();
  auto request = requestFrom(chat, "close my BTC short");
  ASSERT_TRUE(request) << core_->logs();
  EXPECT_EQ((*request)["side"], "buy");
  EXPECT_EQ((*request)["amount"], 0.5);
  EXPECT_EQ((*request)["symbol"], "BTC/USDT:USDT");
  EXPECT_EQ((*request)["exchange"], "binance-futures");
  EXPECT_EQ((*request)["risks"], json({"This will close the entire position at market price"}));
  EXPECT_EQ(orderPosts("/fapi/v1/order"), 0u) << "nothing is placed before the decision";

  auto params = approveAndTakeTheOrder(chat, *request, "/fapi/v1/order");
  EXPECT_EQ(params["side"], "BUY");
  EXPECT_EQ(params["quantity"], "0.5");
}

// The user approves the order the venue receives: an amount between the market's steps is shown
// rounded down, as the exchange client sends it, with a line saying so.
TEST_F(TradeApproval, AnAmountBetweenStepsIsApprovedAndPlacedAtTheStep) {
  venue_.setTicker(FakeExchange::Api::UsdM, "BTCUSDT", {67000, 66990, 67010, 100, 6700000, 1.5});
  startCore();
  scriptOrder("place_perp_market_order",
              {{"symbol", "BTC/USDT:USDT"}, {"side", "buy"}, {"amount", 0.0019}, {"contract_type", "usdm"}});
  auto chat = core_->connect();
  auto request = requestFrom(chat, "buy 0.0019 BTC perp");
  ASSERT_TRUE(request) << core_->logs();
  EXPECT_EQ((*request)["amount"], 0.001);
  const json& risks = (*request)["risks"];
  EXPECT_NE(std::find(risks.begin(), risks.end(), json("Amount rounded to the market's step: 0.001 (asked 0.0019)")),
            risks.end())
      << risks.dump();
  EXPECT_EQ(orderPosts("/fapi/v1/order"), 0u) << "nothing is placed before the decision";

  EXPECT_EQ(approveAndTakeTheOrder(chat, *request, "/fapi/v1/order")["quantity"], "0.001");
}

// The venue client finds a position under any spelling of its market ("BTC/USDT", "BTCUSDT"), the
// request only under the position's own symbol. Whatever the request told the user is what runs:
// a request that found no position (and says the order will be refused) places nothing.
TEST_F(TradeApproval, AClosingOrderTheRequestFoundNoPositionForPlacesNothing) {
  FakeExchange::Position shortPos;
  shortPos.amount = -0.5;
  shortPos.entryPrice = 68000;
  shortPos.markPrice = 67000;
  venue_.setPosition(FakeExchange::Api::UsdM, "BTCUSDT", shortPos);
  venue_.setTicker(FakeExchange::Api::UsdM, "BTCUSDT", {67000, 66990, 67010, 100, 6700000, 1.5});
  startCore();
  struct Case {
    const char* tool;
    json args;
  };
  const Case cases[] = {
      {"close_perp_position", {{"symbol", "BTC/USDT"}, {"contract_type", "usdm"}}},
      {"add_stop_loss_to_position", {{"symbol", "BTCUSDT"}, {"contract_type", "usdm"}, {"trigger_price", 69000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    scriptOrder(c.tool, c.args);
    auto chat = core_->connect();
    auto request = requestFrom(chat, "close my BTC short");
    ASSERT_TRUE(request) << core_->logs();
    EXPECT_EQ((*request)["side"], "unknown");
    decide((*request)["approvalId"], true);
    auto rest = readTurn(chat);
    EXPECT_NE(orderResult(rest).find("No open position found for"), std::string::npos) << orderResult(rest);
  }
  EXPECT_EQ(orderPosts("/fapi/v1/order"), 0u);
}

// A swap through the aggregator: the request says which token leaves the wallet (the input), and
// the approved swap is signed by the configured wallet and executed once.
TEST_F(TradeApproval, ASwapIsDescribedAsSellingItsInputAndRunsOnceApproved) {
  // RFC 8032 test 1: the wallet's seed and its public key.
  const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const std::string pub = support::fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  support::Key32 wallet;
  std::copy(pub.begin(), pub.end(), wallet.begin());
  support::FakeJupiter jupiter;
  support::FakeSolanaRpc rpc;
  jupiter.setWallet(wallet);
  jupiter.setPrice("So11111111111111111111111111111111111111112", {{"usdPrice", 150.0}, {"decimals", 9}});
  jupiter.setPrice("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", {{"usdPrice", 1.0}, {"decimals", 6}});
  startCore({{"SOLANA_PRIVATE_KEY", seed},
             {"JUPITER_API_KEY", "jup-key"},
             {"SOLANA_RPC_URL", rpc.url()},
             {"TAVIK_JUPITER_BASE_URL", jupiter.url()},
             {"TAVIK_JUPITER_TOKENS_BASE_URL", jupiter.tokensUrl()}});

  json task = {{"description", "Swap 1 SOL to USDC"}, {"subagent_type", "trading"}};
  json swap = {{"inputMintOrSymbol", "SOL"}, {"outputMintOrSymbol", "USDC"}, {"amount", 1}};
  llm_.enqueue(support::LlmTurnScript::calls({{"toolu_task", "task", task.dump(), 1}}));
  llm_.enqueue(support::LlmTurnScript::calls({{"toolu_switch", "switch_exchange", R"({"exchange":"jupiter"})", 1}}));
  llm_.enqueue(support::LlmTurnScript::calls({{"toolu_order", "swap_by_mint", swap.dump(), 1}}));
  llm_.enqueue(support::LlmTurnScript::says({"Swapped."}));
  llm_.enqueue(support::LlmTurnScript::says({"Done."}));
  auto chat = core_->connect();
  auto request = requestFrom(chat, "swap 1 SOL to USDC");
  ASSERT_TRUE(request) << core_->logs();
  json expected = json::parse(
      R"({"approvalId":"","exchange":"jupiter","symbol":"SOL/USDC","side":"sell","amount":1.0,"orderType":"market",)"
      R"("toolName":"swap_by_mint","risks":["Sells 1 SOL for USDC"]})");
  expected["approvalId"] = (*request)["approvalId"];
  EXPECT_EQ(request->dump(), expected.dump());
  EXPECT_EQ(jupiter.verifiedExecutes(), 0u);

  decide((*request)["approvalId"], true);
  auto rest = readTurn(chat);
  EXPECT_NE(orderResult(rest).find("\"success\": true"), std::string::npos) << orderResult(rest);
  EXPECT_EQ(jupiter.verifiedExecutes(), 1u) << jupiter.lastExecuteFault();
  size_t executes = 0;
  for (const auto& r : jupiter.api().requests()) executes += r.path == "/ultra/v1/execute";
  EXPECT_EQ(executes, 1u);
  EXPECT_EQ(core_->logs().find(seed), std::string::npos);
}

}  // namespace
}  // namespace agent_e2e
