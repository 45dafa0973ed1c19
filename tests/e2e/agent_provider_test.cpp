// Provider switches and API keys through the real core: a core started without any key still
// takes a key and a switch, the settings file is written only for a switch that works, and a
// new key for the provider in force is used by the next turn.

#include <gtest/gtest.h>

#include "e2e/agent_core_process.hpp"
#include "support/llm_fake_server.hpp"

namespace agent_e2e {
namespace {

using nlohmann::json;

std::string errorMessage(const std::optional<json>& reply) {
  if (!reply || !reply->contains("error")) return "";
  return (*reply)["error"].value("message", "");
}

TEST(AgentProvider, CoreWithoutKeyIsNotLockedOut) {
  support::FakeLlmServer llm;
  CoreProcess core(llm.url(), {});
  core.seedSession("t1");
  ASSERT_TRUE(core.start()) << core.logs();

  auto config = core.call("agent.getConfig", json::object());
  ASSERT_TRUE(config && config->contains("result")) << (config ? config->dump() : "no reply");
  EXPECT_EQ((*config)["result"]["provider"], "anthropic");

  auto client = core.connect();
  ASSERT_TRUE(client.send(chatRequest("Hi", "t1")));
  auto lines = readTurn(client);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("No API key found for Anthropic. Set ANTHROPIC_API_KEY or use agent.setApiKey"),
            std::string::npos)
      << lines[0];

  auto providers = core.call("agent.listProviders", json::object());
  ASSERT_TRUE(providers && providers->contains("result")) << (providers ? providers->dump() : "");
  for (const auto& p : (*providers)["result"]["providers"]) EXPECT_FALSE(p["has_api_key"].get<bool>()) << p.dump();

  // A switch to a provider without a key fails and leaves the settings file alone.
  auto sw = core.call("agent.switchProvider", {{"provider", "openai"}, {"model", "gpt-4o"}});
  EXPECT_NE(errorMessage(sw).find("No API key found for OpenAI"), std::string::npos) << (sw ? sw->dump() : "");
  EXPECT_FALSE(std::filesystem::exists(core.settingsPath()));

  const std::string key = "sk-ant-new-key-0815";
  auto set = core.call("agent.setApiKey", {{"provider", "anthropic"}, {"api_key", key}});
  ASSERT_TRUE(set && set->contains("result")) << (set ? set->dump() : "");
  EXPECT_EQ((*set)["result"], json({{"success", true}, {"provider", "anthropic"}}));
  EXPECT_NE(core.settingsText().find(key), std::string::npos);

  // The provider in force was rebuilt with the key: the next turn works and sends it.
  llm.enqueue(support::LlmTurnScript::says({"Hello"}));
  auto again = core.connect();
  ASSERT_TRUE(again.send(chatRequest("Hi", "t1")));
  auto turn = readTurn(again);
  ASSERT_FALSE(turn.empty());
  EXPECT_NE(turn.back().find(R"("done":true)"), std::string::npos) << turn.back();
  ASSERT_EQ(llm.chatRequests().size(), 1u);
  EXPECT_EQ(llm.chatRequests()[0].header("x-api-key").value_or(""), key);

  core.stop();
  EXPECT_EQ(core.logs().find(key), std::string::npos) << "the key reached the core's output or log";
}

TEST(AgentProvider, SwitchRebuildsAndSavesOnlyOnSuccess) {
  support::FakeLlmServer llm;
  const std::string openaiKey = "sk-openai-e2e-1234";
  CoreProcess core(llm.url(), {{"ANTHROPIC_API_KEY", "sk-ant-e2e-5678"}, {"OPENAI_API_KEY", openaiKey}});
  core.seedSession("t1");
  ASSERT_TRUE(core.start()) << core.logs();

  auto bad = core.call("agent.switchProvider", {{"provider", "mistral"}, {"model", "large"}});
  EXPECT_NE(errorMessage(bad).find("Unsupported provider: mistral"), std::string::npos) << (bad ? bad->dump() : "");
  EXPECT_FALSE(std::filesystem::exists(core.settingsPath()));

  auto sw = core.call("agent.switchProvider", {{"provider", "openai"}, {"model", "gpt-4o"}});
  ASSERT_TRUE(sw && sw->contains("result")) << (sw ? sw->dump() : "");
  EXPECT_EQ((*sw)["result"], json({{"success", true}, {"provider", "openai"}, {"model", "gpt-4o"}}));
  json settings = json::parse(core.settingsText(), nullptr, false);
  ASSERT_TRUE(settings.is_object());
  EXPECT_EQ(settings["agent"]["provider"], "openai");
  EXPECT_EQ(settings["agent"]["model"], "gpt-4o");
  EXPECT_EQ(settings["agent"]["max_tokens"], 2048);
  EXPECT_FALSE(settings["agent"].contains("temperature"));
  EXPECT_FALSE(settings["agent"].contains("top_p"));

  auto status = core.call("agent.status", json::array());
  ASSERT_TRUE(status && status->contains("result"));
  EXPECT_EQ((*status)["result"]["model"], "gpt-4o");

  llm.enqueue(support::LlmTurnScript::says({"From OpenAI"}));
  auto client = core.connect();
  ASSERT_TRUE(client.send(chatRequest("Hi", "t1")));
  auto lines = readTurn(client);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(R"("done":true)"), std::string::npos) << lines.back();
  auto requests = llm.chatRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization").value_or(""), "Bearer " + openaiKey);
  json body = requests[0].json();
  EXPECT_EQ(body.value("model", ""), "gpt-4o");
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("top_p"));
}

std::map<std::string, std::vector<std::string>> modelsByProvider(const std::optional<json>& reply) {
  std::map<std::string, std::vector<std::string>> out;
  if (!reply || !reply->contains("result")) return out;
  for (const auto& p : (*reply)["result"]["providers"]) out[p["name"]] = p["models"].get<std::vector<std::string>>();
  return out;
}

TEST(AgentProvider, ModelListsAreFilteredOrderedCachedAndRefetchedForANewKey) {
  support::FakeLlmServer llm;
  llm.setOpenAiModels(
      200, {"whisper-1", "gpt-4o-mini", "text-embedding-3-small", "gpt-4o", "ft:gpt-4o:me", "gpt-3.5-turbo"});
  llm.setOpenRouterModels(200, {"zeta/model", "openai/gpt-4o", "anthropic/claude-sonnet-4", "google/gemini-2.5-pro"});
  CoreProcess core(llm.url(), {{"OPENAI_API_KEY", "sk-openai-list-1"}});
  ASSERT_TRUE(core.start()) << core.logs();

  auto first = modelsByProvider(core.call("agent.listProviders", json::object()));
  EXPECT_EQ(first["anthropic"], (std::vector<std::string>{"claude-sonnet-4-20250514", "claude-opus-4-20250514",
                                                          "claude-3-5-haiku-20241022"}));
  EXPECT_EQ(first["openai"], (std::vector<std::string>{"gpt-3.5-turbo", "gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(first["openrouter"], (std::vector<std::string>{"anthropic/claude-sonnet-4", "openai/gpt-4o",
                                                           "google/gemini-2.5-pro", "zeta/model"}));
  size_t fetched = llm.modelListRequests();
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(modelsByProvider(core.call("agent.listProviders", json::object())), first);
  EXPECT_EQ(llm.modelListRequests(), fetched) << "the second listing was not served from the cache";

  // A new key drops that provider's list; the refetch fails, so the fixed list stands in.
  llm.setOpenAiModels(500, {});
  auto set = core.call("agent.setApiKey", {{"provider", "openai"}, {"api_key", "sk-openai-list-2"}});
  ASSERT_TRUE(set && set->contains("result")) << (set ? set->dump() : "");
  auto after = modelsByProvider(core.call("agent.listProviders", json::object()));
  EXPECT_EQ(after["openai"], (std::vector<std::string>{"gpt-4o", "gpt-4o-mini", "o3-mini"}));
  EXPECT_EQ(after["openrouter"], first["openrouter"]);
  ASSERT_EQ(llm.modelListRequests(), fetched + 1);
  auto requests = llm.requests();
  EXPECT_EQ(requests.back().path, "/v1/models");
  EXPECT_EQ(requests.back().header("authorization").value_or(""), "Bearer sk-openai-list-2");
}

}  // namespace
}  // namespace agent_e2e
