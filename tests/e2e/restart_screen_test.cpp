// The real `tavik` in tmux, started twice on one home folder: a chat whose reply came after tool
// steps is shown again in the same order once the program has quit and started anew.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/tmux_session.hpp"
#include "support/llm_fake_server.hpp"
#include "support/startup_temp_home.hpp"

#ifdef TAVIK_BINARY

namespace {

using namespace std::chrono_literals;
using e2e::run;
using e2e::Tmux;
using nlohmann::json;

TEST(Screen, AChatWithToolStepsComesBackInItsOrderAfterARestart) {
  if (run("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  support::StartupTempHome home;
  home.write_settings(R"({"binance": {"api_key": "k", "secret": "s"},
                          "agent": {"provider": "anthropic", "anthropic_api_key": "sk-ant-restart"}})");
  support::FakeLlmServer llm;
  llm.setRouter([](const json& body) -> std::optional<support::LlmTurnScript> {
    if (body.dump().find("Generate a concise session title") != std::string::npos)
      return support::LlmTurnScript::says({"Bitcoin check"});
    return std::nullopt;
  });
  json task = {{"description", "Look up the bitcoin price"}, {"subagent_type", "research"}};
  llm.enqueue(support::LlmTurnScript::calls({{"toolu_task", "task", task.dump(), 1}}));
  llm.enqueue(support::LlmTurnScript::says({"Research notes."}));
  llm.enqueue(support::LlmTurnScript::says({"Bitcoin trades at 67000."}));

  std::string env = fmt::format("TAVIK_ANTHROPIC_BASE_URL={} ", llm.url());
  for (const char* name : {"TAVIK_BINANCE_SPOT_BASE_URL", "TAVIK_BINANCE_USDM_BASE_URL", "TAVIK_BINANCE_COINM_BASE_URL",
                           "TAVIK_DEXSCREENER_BASE_URL", "TAVIK_BINANCE_WEB3_BASE_URL"})
    env += fmt::format("{}=http://127.0.0.1:9 ", name);

  // The tool steps sit above the reply while it streams and when it is done.
  auto inOrder = [](const std::string& screen) {
    size_t steps = screen.find("[+] View (1 tool)"), reply = screen.find("Bitcoin trades at 67000.");
    return steps != std::string::npos && reply != std::string::npos && steps < reply;
  };
  {
    Tmux tmux(home.root().string(), 160, 45, env);
    ASSERT_TRUE(tmux.wait_for({"> Type a message or use / for commands..."})) << tmux.screen();
    tmux.type("what is bitcoin at");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_for({"│ what is bitcoin at", "Bitcoin trades at 67000."})) << tmux.screen();
    EXPECT_TRUE(inOrder(tmux.screen())) << tmux.screen();
    tmux.type("/quit");
    tmux.keys("Enter");
    ASSERT_TRUE(tmux.wait_dead()) << tmux.screen();
  }
  Tmux again(home.root().string(), 160, 45, env);
  ASSERT_TRUE(again.wait_for({"│ what is bitcoin at", "Bitcoin trades at 67000."})) << again.screen();
  EXPECT_TRUE(inOrder(again.screen())) << again.screen();
  again.type("/quit");
  again.keys("Enter");
  EXPECT_TRUE(again.wait_dead()) << again.screen();
}

}  // namespace

#endif
