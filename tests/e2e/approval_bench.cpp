// How long the user waits for the approval overlay once the model has asked for an order: on the
// client's side of the real core, from the order tool's tool_start line to its
// trade_approval_request line, with the fake exchange behind the real client. A close looks the
// open position up first (the request shows its real side and size); a market order does not.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "e2e/agent_core_process.hpp"
#include "support/fake_exchange.hpp"
#include "support/llm_fake_server.hpp"

namespace {

using nlohmann::json;
using support::FakeExchange;
using Clock = std::chrono::steady_clock;

struct Rig {
  support::FakeLlmServer llm;
  FakeExchange venue{[] {
    FakeExchange::Options o;
    o.apiKey = "bench-key";
    o.secret = "bench-secret";
    return o;
  }()};
  std::unique_ptr<agent_e2e::CoreProcess> core;

  bool start() {
    FakeExchange::Position shortPos;
    shortPos.amount = -0.5;
    shortPos.entryPrice = 68000;
    shortPos.markPrice = 67000;
    venue.setPosition(FakeExchange::Api::UsdM, "BTCUSDT", shortPos);
    core = std::make_unique<agent_e2e::CoreProcess>(
        llm.url(), std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "sk-bench"},
                                                      {"BINANCE_API_KEY", "bench-key"},
                                                      {"BINANCE_SECRET", "bench-secret"},
                                                      {"TAVIK_BINANCE_SPOT_BASE_URL", venue.url()},
                                                      {"TAVIK_BINANCE_USDM_BASE_URL", venue.url()},
                                                      {"TAVIK_BINANCE_COINM_BASE_URL", venue.url()}});
    core->seedSession("bench");
    if (!core->start()) return false;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (core->logs().find("warmup ok: binance") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // One turn up to the request; the seconds from the tool's start line to it, or none.
  std::optional<double> oneRequest(const std::string& tool, const json& args) {
    json task = {{"description", "order"}, {"subagent_type", "trading"}};
    llm.enqueue(support::LlmTurnScript::calls({{"toolu_task", "task", task.dump(), 1}}));
    llm.enqueue(support::LlmTurnScript::calls({{"toolu_order", tool, args.dump(), 1}}));
    llm.enqueue(support::LlmTurnScript::says({"ok"}));
    llm.enqueue(support::LlmTurnScript::says({"ok"}));
    auto client = core->connect();
    if (!client.send(agent_e2e::chatRequest("order", "bench"))) return std::nullopt;
    std::optional<Clock::time_point> started;
    std::optional<double> seconds;
    std::string id;
    while (auto line = client.readLine(std::chrono::seconds(10))) {
      if (!started && line->find("\"tool_start\",\"toolName\":\"" + tool + "\"") != std::string::npos)
        started = Clock::now();
      if (line->find("\"trade_approval_request\"") != std::string::npos) {
        if (!started) return std::nullopt;
        seconds = std::chrono::duration<double>(Clock::now() - *started).count();
        id = json::parse(*line)["result"]["event"]["request"]["approvalId"];
        break;
      }
    }
    if (!seconds) return std::nullopt;
    core->call("agent.resumeTradeApproval", {{"approval_id", id}, {"approved", false}});
    agent_e2e::readTurn(client);
    return seconds;
  }
};

void run(benchmark::State& state, const std::string& tool, const json& args) {
  Rig rig;
  if (!rig.start()) {
    state.SkipWithError("core did not start or the exchange did not connect");
    return;
  }
  for (auto _ : state) {
    auto seconds = rig.oneRequest(tool, args);
    if (!seconds) {
      state.SkipWithError("no approval request");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}

void BM_ApprovalRequest_MarketOrder(benchmark::State& state) {
  run(state, "place_market_order", {{"symbol", "BTC/USDT"}, {"side", "buy"}, {"amount", 0.001}});
}
void BM_ApprovalRequest_CloseWithPositionLookup(benchmark::State& state) {
  run(state, "close_perp_position", {{"symbol", "BTC/USDT:USDT"}, {"contract_type", "usdm"}});
}

BENCHMARK(BM_ApprovalRequest_MarketOrder)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_ApprovalRequest_CloseWithPositionLookup)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
