/*
 * Drives the provider table against a local fake server, with an environment map and a clock that
 * each test controls. Requests made by the table land on that server, so tests check both the
 * returned lists and what was sent: paths, headers and request counts. Time moves only when a test
 * changes it, which makes cache expiry exact to the millisecond, while request time-outs still run
 * in real time. The remaining tests cover key precedence, the errors of createLlm, the key and
 * host a created model uses, and default hosts.
 */
#include "deep_agent/llm/providers.hpp"

#include <gtest/gtest.h>

#include "deep_agent/llm/context_window.hpp"
#include "support/http_async.hpp"
#include "support/llm_fake_server.hpp"

namespace {

using namespace deep_agent::llm;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// A table over a fake environment and a clock the test moves.
struct Fixture {
  // Members are built in this order, and providers comes last because its callbacks read env and
  // now through this.
  support::FakeLlmServer server;
  std::map<std::string, std::string> env;
  int64_t now = 1'000'000;
  LlmProviders providers;

  Fixture() : Fixture(std::initializer_list<std::pair<const std::string, std::string>>{}) {}
  // The options are positional: environment, clock, client defaults, then a list time-out of 400
  // ms in place of the usual 10 s.
  explicit Fixture(std::initializer_list<std::pair<const std::string, std::string>> vars)
      : env(vars),
        providers(LlmProviders::Options{[this](const std::string& k) -> std::optional<std::string> {
                                          auto it = env.find(k);
                                          if (it == env.end()) return std::nullopt;
                                          return it->second;
                                        },
                                        [this] { return now; },
                                        {},
                                        400}) {
    // Setting these after providers is built still works, because the lookup reads the map at each
    // call.
    env["TAVIK_OPENAI_BASE_URL"] = server.url();
    // The extra slash checks the stripping: without it the path would be "//api/v1/models" and the
    // path checks below would fail.
    env["TAVIK_OPENROUTER_BASE_URL"] = server.url() + "/";
    env["TAVIK_ANTHROPIC_BASE_URL"] = server.url();
  }

  // If the run gives no value, the result is an empty list, so the size and content checks fail
  // instead of the test reading a missing value.
  std::vector<deep_agent::ProviderEntry> list() {
    return support::run_for(providers.getAvailableProvidersAsync(), 5s)
        .value_or(std::vector<deep_agent::ProviderEntry>{});
  }
  // Passes the key in force at this moment, the same way getAvailableProvidersAsync does.
  Strings models(const std::string& provider) {
    return support::run_for(providers.fetchModelsForProvider(provider, providers.getApiKey(provider)), 5s)
        .value_or(Strings{});
  }
};

TEST(ModelLists, WithoutKeysEveryProviderShowsItsFixedList) {
  Fixture f;
  // The router is asked even without a key, so it has to fail here for its fixed list to show.
  f.server.setOpenRouterModels(503, {});
  auto list = f.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "anthropic");
  EXPECT_EQ(list[0].displayName, "Anthropic");
  EXPECT_EQ(list[1].name, "openai");
  EXPECT_EQ(list[2].displayName, "OpenRouter");
  for (const auto& p : list) EXPECT_FALSE(p.hasApiKey) << p.name;
  EXPECT_EQ(list[0].models,
            (Strings{"claude-sonnet-4-20250514", "claude-opus-4-20250514", "claude-3-5-haiku-20241022"}));
  EXPECT_EQ(list[1].models, (Strings{"gpt-4o", "gpt-4o-mini", "o3-mini"}));
  EXPECT_EQ(list[2].models,
            (Strings{"anthropic/claude-sonnet-4", "google/gemini-2.5-pro", "meta-llama/llama-4-maverick"}));
  // Only the router is asked without a key, and without an Authorization header.
  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/v1/models");
  EXPECT_FALSE(reqs[0].header("authorization"));
}

TEST(ModelLists, OpenAiIdsAreFilteredAndCollated) {
  Fixture f({{"OPENAI_API_KEY", "sk-env"}});
  // One id for each filter rule, plus a capitalised one to tell dictionary order from byte order.
  f.server.setOpenAiModels(200, {"gpt-4o-mini", "ft:gpt-4o:acme:1", "text-embedding-3-small", "tts-1", "whisper-1",
                                 "dall-e-3", "gpt-4o", "chatgpt-4o-latest", "Gpt-3.5-turbo"});
  // Byte order would put "Gpt-3.5-turbo" first, since capitals precede small letters; the
  // collation places it after "chatgpt".
  EXPECT_EQ(f.models("openai"), (Strings{"chatgpt-4o-latest", "Gpt-3.5-turbo", "gpt-4o", "gpt-4o-mini"}));
  auto reqs = f.server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-env");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
}

TEST(ModelLists, RouterIdsAreRankedByVendorThenCollated) {
  Fixture f({{"OPENROUTER_API_KEY", "or-key"}});
  f.server.setOpenRouterModels(200, {"qwen/qwen3-235b", "zeta/unknown", "openai/gpt-4o", "anthropic/claude-sonnet-4",
                                     "anthropic/claude-3.5-haiku", "google/gemini-2.5-pro", "aaa/first-alpha"});
  // The ranks are 0, 0, 1, 2, 6, 999 and 999. Inside a rank the collated order holds, so "aaa/"
  // precedes "zeta/" yet follows every listed vendor.
  EXPECT_EQ(f.models("openrouter"),
            (Strings{"anthropic/claude-3.5-haiku", "anthropic/claude-sonnet-4", "openai/gpt-4o",
                     "google/gemini-2.5-pro", "qwen/qwen3-235b", "aaa/first-alpha", "zeta/unknown"}));
  EXPECT_EQ(f.server.requests().at(0).header("authorization"), "Bearer or-key");
}

TEST(ModelLists, AFailedListFallsBackAndIsCachedForAnHour) {
  Fixture f({{"OPENAI_API_KEY", "sk-env"}});
  f.server.setOpenAiModels(401, {});
  EXPECT_EQ(f.models("openai"), (Strings{"gpt-4o", "gpt-4o-mini", "o3-mini"}));
  f.server.setOpenAiModels(200, {"gpt-4.1"});
  // The age now equals CACHE_TTL_MS exactly, which still counts as fresh; the cached fallback
  // hides the server's recovery.
  f.now += CACHE_TTL_MS;  // still within the hour
  EXPECT_EQ(f.models("openai"), (Strings{"gpt-4o", "gpt-4o-mini", "o3-mini"}));
  EXPECT_EQ(f.server.modelListRequests(), 1u);
  // One millisecond more passes the inclusive limit and causes the second request.
  f.now += 1;
  EXPECT_EQ(f.models("openai"), Strings{"gpt-4.1"});
  EXPECT_EQ(f.server.modelListRequests(), 2u);
}

TEST(ModelLists, AStalledListRequestEndsAtItsTimeOutWithTheFixedList) {
  Fixture f({{"OPENAI_API_KEY", "sk-env"}});
  f.server.setOpenAiModels(200, {"gpt-4.1"});
  f.server.setOpenRouterModels(200, {"qwen/qwen3"});
  // Far longer than the fixture's 400 ms time-out. The 750 ms bound below lies between one
  // time-out and the 800 ms that two in a row would take.
  f.server.setModelListDelay(3s);
  auto start = std::chrono::steady_clock::now();
  auto list = f.list();
  // Both requests wait at the same time, so the whole list takes one time-out, not two.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 750ms);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].models, (Strings{"gpt-4o", "gpt-4o-mini", "o3-mini"}));
  EXPECT_EQ(list[2].models,
            (Strings{"anthropic/claude-sonnet-4", "google/gemini-2.5-pro", "meta-llama/llama-4-maverick"}));
  // The flag follows the key alone, so a failed list does not clear it.
  EXPECT_TRUE(list[1].hasApiKey);
}

TEST(ModelLists, ANewKeyFetchesAnewWithIt) {
  Fixture f;
  f.server.setOpenAiModels(200, {"gpt-4.1"});
  EXPECT_EQ(f.models("openai"), (Strings{"gpt-4o", "gpt-4o-mini", "o3-mini"}));  // no key: no request
  EXPECT_EQ(f.server.modelListRequests(), 0u);
  f.providers.setApiKey("openai", "sk-new");
  // Needed because the call without a key cached the fixed list, and the clock does not move in
  // this test.
  f.providers.invalidateModelCache("openai");
  EXPECT_EQ(f.models("openai"), Strings{"gpt-4.1"});
  EXPECT_EQ(f.server.requests().back().header("authorization"), "Bearer sk-new");
}

TEST(ContextWindow, TheRoutersOwnFigureWinsOverTheTable) {
  Fixture f;
  f.server.setOpenRouterModels(200, {"anthropic/claude-sonnet-4", "acme/tiny-8k"});
  f.server.setOpenRouterContextLengths({{"anthropic/claude-sonnet-4", 1'000'000}, {"acme/tiny-8k", 8192}});
  // Before the list was fetched, only the table knows.
  EXPECT_EQ(f.providers.contextWindow("openrouter", "anthropic/claude-sonnet-4"), 200'000);
  EXPECT_EQ(f.providers.contextWindow("openrouter", "acme/tiny-8k"), std::nullopt);
  // Called for its side effect: the fetch stores the context lengths the next checks read.
  f.models("openrouter");
  EXPECT_EQ(f.providers.contextWindow("openrouter", "anthropic/claude-sonnet-4"), 1'000'000);
  EXPECT_EQ(f.providers.contextWindow("openrouter", "acme/tiny-8k"), 8192);
  EXPECT_EQ(f.providers.contextWindow("anthropic", "acme/tiny-8k"), std::nullopt) << "the router's figure is its own";

  // "gpt-4" next to "gpt-4o-mini" checks that a shorter name does not take the figure of a longer
  // one, or the reverse; "openai/gpt-4o" checks that a vendor prefix is accepted.
  struct Case {
    const char* model;
    std::optional<int64_t> want;
  } cases[] = {
      {"claude-sonnet-4-20250514", 200'000}, {"gpt-4o-mini", 128'000}, {"gpt-4", 8'192},
      {"gpt-4.1-mini", 1'047'576},           {"o3-mini", 200'000},     {"openai/gpt-4o", 128'000},
      {"some-new-model", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(knownContextWindow(c.model), c.want);
  }
}

TEST(ApiKeys, TableKeyWinsUnlessEmpty) {
  Fixture f({{"ANTHROPIC_API_KEY", "env-key"}});
  EXPECT_EQ(f.providers.getApiKey("anthropic"), "env-key");
  f.providers.setApiKey("anthropic", "table-key");
  EXPECT_EQ(f.providers.getApiKey("anthropic"), "table-key");
  // An empty table key does not mask the environment; the lookup falls through to it.
  f.providers.setApiKey("anthropic", "");
  EXPECT_EQ(f.providers.getApiKey("anthropic"), "env-key");
  EXPECT_FALSE(f.providers.hasApiKey("openai"));
  // The key is stored, but "mistral" has no environment variable name, so the lookup refuses it
  // before it reads the table.
  f.providers.setApiKey("mistral", "x");
  EXPECT_FALSE(f.providers.getApiKey("mistral"));
}

TEST(CreateLlm, RefusesUnknownProvidersAndMissingKeys) {
  Fixture f;
  // With a key present, the failure can only come from the provider check, which runs before the
  // key check.
  f.providers.setApiKey("cohere", "k");
  auto unknown = f.providers.createLlm({"cohere", "command", 100, {}, {}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Unsupported provider: cohere");
  auto nokey = f.providers.createLlm({"anthropic", "claude-sonnet-4-20250514", 100, {}, {}});
  ASSERT_FALSE(nokey.ok());
  EXPECT_EQ(nokey.error().message(), "No API key found for Anthropic. Set ANTHROPIC_API_KEY or use agent.setApiKey");
  auto openai = f.providers.createLlm({"openai", "gpt-4o", 100, {}, {}});
  EXPECT_EQ(openai.error().message(), "No API key found for OpenAI. Set OPENAI_API_KEY or use agent.setApiKey");
}

TEST(CreateLlm, TheModelTalksToTheConfiguredHostWithTheKeyOfItsCreation) {
  Fixture f;
  f.providers.setApiKey("openrouter", "first");
  auto model = f.providers.createLlm({"openrouter", "anthropic/claude-sonnet-4", 64, {}, {}});
  ASSERT_TRUE(model.ok());
  // Changed after the model was made. The request below must still carry "first", because the key
  // is copied into the model's options at creation.
  f.providers.setApiKey("openrouter", "second");
  f.server.enqueue(support::LlmTurnScript::says({"hi"}));
  // The model is a parameter rather than a capture: parameters are copied into the coroutine
  // frame, while captures live in the lambda object.
  auto task = [](ChatModelPtr m) -> boost::asio::awaitable<base::Result<ChatResult>> {
    ChatRequest r;
    r.messages = {Message::user("hello")};
    co_return co_await m->stream(std::move(r), {}, nullptr);
  };
  auto r = support::run_for(task(*model), 5s);
  // The first test is that the run finished in time, the second that the stream itself succeeded.
  ASSERT_TRUE(r && r->ok());
  auto req = f.server.chatRequests().at(0);
  EXPECT_EQ(req.path, "/api/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer first");
  // A temperature left unset must be absent from the body.
  EXPECT_FALSE(req.json().contains("temperature"));
}

TEST(ProviderBaseUrl, DefaultsToThePublicHosts) {
  EnvLookup none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(providerBaseUrl("anthropic", none), "https://api.anthropic.com");
  EXPECT_EQ(providerBaseUrl("openai", none), "https://api.openai.com");
  EXPECT_EQ(providerBaseUrl("openrouter", none), "https://openrouter.ai");
  // A variable that is set but empty must not wipe out the default host.
  EnvLookup empty = [](const std::string&) -> std::optional<std::string> { return ""; };
  EXPECT_EQ(providerBaseUrl("openai", empty), "https://api.openai.com");
}

}  // namespace
