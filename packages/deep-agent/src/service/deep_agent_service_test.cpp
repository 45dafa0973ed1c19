/*
 * Drives the agent service end to end against a scripted fake model server, with the database,
 * settings and MCP server list in a temporary folder. A test builds a Fixture, seeds threads,
 * queues the model's replies, then creates the service inside a coroutine and sends messages
 * through runTurn. Each Turn collects its events and final status, which the test compares with
 * the requests the fake recorded. Queued replies are handed out in request order, so tests with
 * several turns wait for one request to arrive before causing the next. The first test stands
 * apart and checks how the starting configuration is chosen.
 */
#include "deep_agent/service/deep_agent_service.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/spawn.hpp"
#include "deep_agent/persistence/session_store.hpp"
#include "support/http_async.hpp"
#include "support/llm_fake_server.hpp"
#include "support/mcp_stdio_fake.hpp"
#include "support/temp_dir.hpp"

namespace deep_agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Env = std::map<std::string, std::string>;

// The map moves into the closure, so the lookup stays valid after the caller's map is gone. A name
// that is missing gives nullopt, while a name mapped to an empty text would still count as
// present.
llm::EnvLookup lookup(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Each row is one settings file and environment with the configuration expected from the pair. The
// rows cover both sources: a complete section wins, and a section with max_tokens 0 is dropped as
// a whole, so even its provider and model give way to the environment's defaults.
TEST(ResolveConfig, SettingsSectionFirstThenEnvironment) {
  struct Case {
    const char* name;
    const char* settings;  // null: no file
    Env env;
    llm::LlmConfig want;
    // True when the file's OpenAI key must end up in the key table, which happens just for a
    // section that was accepted.
    bool storedKeyLoaded;
  } cases[] = {
      {"complete section with its stored key",
       R"({"agent":{"provider":"openai","model":"gpt-4o","max_tokens":900,"temperature":0.1,"openai_api_key":"sk-stored"}})",
       {},
       {"openai", "gpt-4o", 900, 0.1, std::nullopt},
       true},
      {"max_tokens 0 falls back to the environment, stored keys unread",
       R"({"agent":{"provider":"openai","model":"gpt-4o","max_tokens":0,"openai_api_key":"sk-stored"}})",
       {},
       {"anthropic", "claude-sonnet-4-20250514", 2048, 0.3, 0.9},
       false},
      {"router key wins over anthropic, model stays the default",
       nullptr,
       {{"OPENROUTER_API_KEY", "r"}, {"ANTHROPIC_API_KEY", "a"}},
       {"openrouter", "claude-sonnet-4-20250514", 2048, 0.3, 0.9},
       false},
      {"only an OpenAI key", nullptr, {{"OPENAI_API_KEY", "o"}}, {"openai", "gpt-4o-mini", 2048, 0.3, 0.9}, false},
      {"environment limits",
       nullptr,
       {{"AGENT_MODEL", "m1"}, {"AGENT_MAX_TOKENS", "77"}, {"AGENT_TEMPERATURE", "1"}, {"AGENT_TOP_P", "0.5"}},
       {"anthropic", "m1", 77, 1.0, 0.5},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per row keeps one row's settings file from being read by the next.
    support::TempDir dir;
    auto paths = config::configPathsFor(dir.path);
    if (c.settings) {
      std::filesystem::create_directories(paths.dir);
      // The unnamed stream closes at the end of this statement, so the text is on disk before
      // resolveConfig reads it.
      std::ofstream(paths.file) << c.settings;
    }
    // The key table and resolveConfig get the same environment; otherwise the provider chosen and
    // the keys known could disagree.
    llm::LlmProviders providers(llm::LlmProviders::Options{lookup(c.env), {}, {}});
    auto got = resolveConfig(paths, providers, lookup(c.env));
    EXPECT_EQ(got.provider, c.want.provider);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.maxTokens, c.want.maxTokens);
    EXPECT_EQ(got.temperature, c.want.temperature);
    // In the first row top_p is missing from the file and stays unset: the environment's default
    // of 0.9 is not mixed into a section that was accepted.
    EXPECT_EQ(got.topP, c.want.topP);
    // The key may come from either source. The second row has one in the file but expects false,
    // because its section is rejected; the fourth has none in the file but expects true from
    // OPENAI_API_KEY.
    EXPECT_EQ(providers.hasApiKey("openai"), c.storedKeyLoaded || c.env.count("OPENAI_API_KEY"));
  }
}

// A service on a temp database and settings folder whose providers all point at the fake.
struct Fixture {
  // Members are destroyed in reverse order, so the folder, declared first, goes after the others
  // that may still refer to it.
  support::TempDir dir;
  support::FakeLlmServer llm;
  Env env;
  // The service gets this as a raw pointer and must not outlive it. The tests hold the Fixture
  // outside the coroutine that owns the service.
  std::unique_ptr<llm::LlmProviders> providers;
  // Weak: the tool lives inside the service, so a strong reference would keep both alive forever.
  std::shared_ptr<std::weak_ptr<AgentService>> holder = std::make_shared<std::weak_ptr<AgentService>>();

  explicit Fixture(Env extra) {
    env = std::move(extra);
    // Plain assignment overrides whatever the caller passed, so no test can reach a real model
    // server. The emplace below differs: it keeps a caller's own MCP_CONFIG_PATH.
    for (const char* v : {"TAVIK_ANTHROPIC_BASE_URL", "TAVIK_OPENAI_BASE_URL", "TAVIK_OPENROUTER_BASE_URL"})
      env[v] = llm.url();
    // Never the real home folder's server list.
    env.emplace("MCP_CONFIG_PATH", dir.file("mcp-servers.json"));
    // Built last because lookup copies the map: a variable added to env after this point would not
    // reach the providers.
    providers = std::make_unique<llm::LlmProviders>(llm::LlmProviders::Options{lookup(env), {}, {}});
  }
  std::string db() const { return dir.file("sessions.db"); }

  // Sessions with a turn behind them start no title job, whose model call would race the turn's.
  void seed(std::initializer_list<const char*> threads) {
    // Uses a store of its own on the same file and closes it before the service opens the
    // database. Each seeded thread starts with a message count of 1, which the tests that check
    // counts add to.
    auto store = SessionStore::open(db());
    ASSERT_TRUE(store.ok());
    for (const char* t : threads) {
      ASSERT_TRUE((*store)->ensureSession(t).ok());
      ASSERT_TRUE((*store)->incrementMessageCount(t, 1).ok());
    }
    (*store)->close();
  }

  // An order tool that raises an approval request into the stream of the turn it runs in.
  ToolSets tools() {
    ToolSets sets;
    Tool order;
    order.name = "place_order";
    order.description = "Places an order";
    order.parameters = {{"type", "object"}, {"properties", json::object()}};
    order.handler = [](json) -> asio::awaitable<ToolResult> { co_return ToolResult(); };
    // The closure shares the holder, not the service, because the tools are built before the
    // service exists. The weak pointer is read when the tool is called, by which time create() has
    // filled it.
    order.contextHandler = [holder = holder](json, ToolCallContext ctx) -> asio::awaitable<ToolResult> {
      StreamEventJson ev;
      ev["type"] = "trade_approval_request";
      // The thread is part of the id, so a request raised on thread "visible" is "appr-visible"
      // and can be told from another thread's.
      ev["request"] = {{"id", "appr-" + ctx.threadId}};
      auto service = holder->lock();
      // The turn id, not the thread, picks the receiving stream. The outcome goes into the tool
      // result, so a test can read it from the next model request.
      bool delivered = service && deliverApprovalRequest(*service, ctx.turnId, std::move(ev));
      co_return toolSuccess("place_order", {{"delivered", delivered}});
    };
    sets.trading.push_back(order);
    return sets;
  }

  // Returns null after recording a failure if the service cannot be created. The holder is filled
  // before the service is handed out, so a tool called in the first turn already finds it.
  asio::awaitable<std::shared_ptr<AgentService>> create() {
    DeepAgentServiceOptions o;
    o.dbPath = db();
    o.configPaths = config::configPathsFor(dir.path);
    o.providers = providers.get();
    o.env = lookup(env);
    auto r = co_await createDeepAgentService(tools(), o);
    if (!r.ok()) {
      // The ASSERT macros contain a plain return, which a coroutine does not allow; hence a
      // recorded failure and an explicit co_return.
      ADD_FAILURE() << r.error().report();
      co_return nullptr;
    }
    *holder = *r;
    co_return *r;
  }
};

// Shared between the running coroutine and the test body. An empty status means the turn has not
// ended, which is what the tests poll for, and the separate signal lets a test stop one turn
// without touching the others.
struct Turn {
  std::vector<std::string> events;
  std::optional<base::Status> status;
  base::AbortSignalPtr signal = base::AbortSignal::make();
};

// The parameters are taken by value because a spawned turn outlives the statement that started it,
// and references would dangle at the first suspension.
asio::awaitable<void> runTurn(std::shared_ptr<AgentService> service, std::string thread, std::string message,
                              std::shared_ptr<Turn> turn, std::shared_ptr<std::vector<std::string>> order = nullptr,
                              json history = json::array()) {
  OnStreamEvent onEvent = [turn, order, thread](StreamEventJson e) {
    // The order list is shared by several turns and records how their events interleave, for
    // example "t:token" then "t:done"; the per-turn list alone could not show that.
    if (order) order->push_back(thread + ":" + e["type"].get<std::string>());
    turn->events.push_back(e.dump());
  };
  ChatStreamOptions options;
  options.signal = turn->signal;
  options.threadId = thread;
  turn->status =
      co_await service->chatStream(std::move(message), std::move(history), std::move(onEvent), std::move(options));
}

asio::awaitable<void> sleepMs(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  // With as_tuple a cancelled wait comes back as an error value, which is ignored here, instead of
  // as an exception.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls every 5 ms and gives the loop back between checks, so the turns being waited for can
// advance. The limit counts sleeps, not clock time: 5000 ms means 1000 checks and a last one after
// the loop.
asio::awaitable<bool> until(std::function<bool()> done, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 5) {
    if (done()) co_return true;
    co_await sleepMs(5);
  }
  co_return done();
}

TEST(DeepAgentService, TurnsOfOneThreadRunOneAtATime) {
  Fixture f(Env{{"ANTHROPIC_API_KEY", "k"}});
  f.seed({"t"});
  auto slow = support::LlmTurnScript::says({"first"});
  // The first reply is held back for 200 ms, long enough for the second turn to overtake it if the
  // two ran side by side.
  slow.headDelay = std::chrono::milliseconds(200);
  f.llm.enqueue(slow);
  f.llm.enqueue(support::LlmTurnScript::says({"second"}));
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto service = co_await f.create();
    auto order = std::make_shared<std::vector<std::string>>();
    auto a = std::make_shared<Turn>(), b = std::make_shared<Turn>();
    auto ex = co_await asio::this_coro::executor;
    base::spawn(ex, "turn a", runTurn(service, "t", "one", a, order));
    base::spawn(ex, "turn b", runTurn(service, "t", "two", b, order));
    co_await until([&] { return a->status && b->status; });
    // Overlapping turns would mix the list, for example token, token, done, done.
    EXPECT_EQ(*order, (std::vector<std::string>{"t:token", "t:done", "t:token", "t:done"}));
    // The last event is "done" and carries the whole reply, so this also ties the first queued
    // reply to the turn that was started first.
    EXPECT_NE(a->events.back().find("first"), std::string::npos);
    EXPECT_NE(b->events.back().find("second"), std::string::npos);
    co_return true;
  }());
  // An empty result from run_for counts as a failure too, just like false.
  EXPECT_TRUE(ok.value_or(false));
}

// Two turns are open at once and one raises an approval request; the other must see nothing of it.
TEST(DeepAgentService, ApprovalRequestsReachOnlyTheTurnThatRaisedThem) {
  Fixture f(Env{{"ANTHROPIC_API_KEY", "k"}});
  f.seed({"background", "visible"});
  auto stall = support::LlmTurnScript::says({"waiting"});
  // Keeps the background turn running after its first text, so it is a possible wrong receiver for
  // the whole visible turn.
  stall.stallAfterText = true;
  f.llm.enqueue(stall);
  // The main agent hands the order to the trading subagent, whose tool raises the request.
  f.llm.enqueue(
      support::LlmTurnScript::calls({{"call_0", "task", R"({"description":"buy","subagent_type":"trading"})"}}));
  f.llm.enqueue(support::LlmTurnScript::calls({{"call_1", "place_order", "{}"}}));
  f.llm.enqueue(support::LlmTurnScript::says({"Order placed."}));
  f.llm.enqueue(support::LlmTurnScript::says({"Order sent for approval."}));
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto service = co_await f.create();
    auto bg = std::make_shared<Turn>(), fg = std::make_shared<Turn>();
    auto ex = co_await asio::this_coro::executor;
    base::spawn(ex, "background turn", runTurn(service, "background", "wait", bg));
    // The first event shows that the background turn has taken the stalling reply. Starting the
    // visible turn earlier could hand it that reply instead.
    co_await until([&] { return !bg->events.empty(); });
    co_await runTurn(service, "visible", "buy", fg);
    EXPECT_TRUE(fg->status && fg->status->ok());
    size_t approvals = 0;
    for (const auto& e : fg->events) approvals += e.find("trade_approval_request") != std::string::npos;
    EXPECT_EQ(approvals, 1u);
    for (const auto& e : bg->events) EXPECT_EQ(e.find("trade_approval_request"), std::string::npos) << e;
    // Delivered while the turn ran; once it ended nobody takes a request of that turn any more.
    auto requests = f.llm.chatRequests();
    EXPECT_GE(requests.size(), 4u);
    if (requests.size() >= 4) {
      // Request 0 is the background turn, 1 the main agent's call of the task, 2 the subagent's
      // order call, and 3 the subagent again with the tool's result. The quotes are escaped
      // because the result is JSON inside a JSON string.
      EXPECT_NE(requests[3].body.find(R"(\"delivered\":true)"), std::string::npos) << requests[3].body;
    }
    StreamEventJson late;
    late["type"] = "trade_approval_request";
    EXPECT_FALSE(deliverApprovalRequest(*service, "no-such-turn", late));
    // The stalled turn would not end by itself. It is stopped and awaited so that it does not
    // still run when the test's coroutine returns.
    bg->signal->abort();
    co_await until([&] { return bg->status.has_value(); });
    co_return true;
  }());
  EXPECT_TRUE(ok.value_or(false));
}

// What the front end reads of a turn: each event's type with its tool name or text.
std::vector<std::string> eventSummary(const Turn& t) {
  std::vector<std::string> out;
  for (const auto& line : t.events) {
    json e = json::parse(line);
    std::string type = e["type"];
    // Types not named here are kept as the bare type, so an unexpected event still breaks an exact
    // comparison of the list.
    if (type == "tool_start" || type == "tool_end")
      out.push_back(type + ":" + e["toolName"].get<std::string>());
    else if (type == "token")
      out.push_back("token:" + e["content"].get<std::string>());
    else if (type == "done")
      out.push_back("done:" + e["finalResponse"].get<std::string>());
    else
      out.push_back(type);
  }
  return out;
}

// Follows one request through four model calls: the main agent starts the task, the subagent
// places the order, the subagent reports, and the main agent replies.
TEST(DeepAgentService, ATradingTaskStreamsTheSubagentsToolsInsideTheTaskAndThenTheReply) {
  Fixture f(Env{{"ANTHROPIC_API_KEY", "k"}});
  f.seed({"t"});
  f.llm.enqueue(support::LlmTurnScript::calls(
      {{"toolu_task", "task", R"({"description":"Buy 0.1 BTC","subagent_type":"trading"})", 2}}));
  auto sub = support::LlmTurnScript::calls({{"toolu_order", "place_order", "{}", 1}});
  sub.text = {"Placing the order."};  // the subagent's words never reach the reply
  f.llm.enqueue(sub);
  f.llm.enqueue(support::LlmTurnScript::says({"Order placed."}));
  // Two pieces of text become two token events, while the done event carries them joined.
  f.llm.enqueue(support::LlmTurnScript::says({"Your BTC order ", "is in."}));
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto service = co_await f.create();
    EXPECT_EQ(service->toolsCount(), 1) << "the tool sets' tools; the built-in tools are not counted";
    auto a = std::make_shared<Turn>();
    co_await runTurn(service, "t", "buy 0.1 btc", a);
    EXPECT_TRUE(a->status && a->status->ok());
    EXPECT_EQ(eventSummary(*a),
              (std::vector<std::string>{"tool_start:task", "tool_start:place_order", "trade_approval_request",
                                        "tool_end:place_order", "tool_end:task", "token:Your BTC order ",
                                        "token:is in.", "done:Your BTC order is in."}));
    // Index 4 is tool_end:task in the list above. Its result is the subagent's final text, not the
    // "Placing the order." it said before the tool call.
    json taskEnd = json::parse(a->events[4]);
    EXPECT_EQ(taskEnd["result"], "Order placed.");
    co_return true;
  }());
  EXPECT_TRUE(ok.value_or(false));
}

// Ten old messages are split into the oldest four, m0 to m3, which are summarised, and the newest
// six, m4 to m9, which are sent as they are.
TEST(DeepAgentService, ALongHistoryIsSummarisedAndTheStoredSummaryServesTheNextTurn) {
  Fixture f(Env{{"ANTHROPIC_API_KEY", "k"}});
  f.seed({"t"});
  // The summary request is recognised by its prompt and answered here, so it does not use up a
  // queued reply; nullopt leaves other requests to the queue.
  f.llm.setRouter([](const json& body) -> std::optional<support::LlmTurnScript> {
    if (body.dump().find("Create a concise summary of the conversation below") != std::string::npos)
      return support::LlmTurnScript::says({"User trades SOL."});
    return std::nullopt;
  });
  f.llm.enqueue(support::LlmTurnScript::says({"first"}));
  f.llm.enqueue(support::LlmTurnScript::says({"second"}));
  json history = json::array();
  for (int i = 0; i < 10; ++i)
    history.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "m" + std::to_string(i)}, {"timestamp", i}});
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto service = co_await f.create();
    auto a = std::make_shared<Turn>(), b = std::make_shared<Turn>();
    co_await runTurn(service, "t", "next question", a, nullptr, history);
    // The same ten messages are passed again. A second summary request would make four requests in
    // all, so the count of three shows that the stored summary was used.
    co_await runTurn(service, "t", "and now?", b, nullptr, history);
    EXPECT_TRUE(a->status && a->status->ok() && b->status && b->status->ok());
    auto requests = f.llm.chatRequests();
    EXPECT_EQ(requests.size(), 3u) << "one summary request, then one per turn";
    // The checks below index the list, so a wrong count ends the test here instead of reading past
    // the end.
    if (requests.size() != 3) co_return false;
    json summary = requests[0].json();
    EXPECT_EQ(summary["system"][0]["text"],
              "Create a concise summary of the conversation below (max 200 words). Focus on: decisions made, trades "
              "executed, tokens discussed, user preferences, and any open questions.");
    EXPECT_EQ(summary["messages"][0]["content"][0]["text"], "User: m0\nAssistant: m1\nUser: m2\nAssistant: m3");
    for (size_t i : {1u, 2u}) {
      json turn = requests[i].json();
      EXPECT_EQ(turn["system"].back()["text"], "[Conversation summary so far]\nUser trades SOL.");
      // Six kept messages and the new one make seven; the summary travels in the last system block
      // and adds no message.
      EXPECT_EQ(turn["messages"].size(), 7u) << "the newest 6 and the new message";
      EXPECT_EQ(turn["messages"][0]["content"][0]["text"], "m4");
    }
    co_return true;
  }());
  EXPECT_TRUE(ok.value_or(false));
}

TEST(DeepAgentService, RunningTurnKeepsItsGraphAcrossAProviderSwitch) {
  Fixture f(Env{{"ANTHROPIC_API_KEY", "ka"}, {"OPENAI_API_KEY", "ko"}});
  f.seed({"t"});
  auto first = support::LlmTurnScript::calls({{"call_1", "place_order", "{}"}});
  // Leaves the first request unanswered for 150 ms, the window in which the provider is switched.
  first.headDelay = std::chrono::milliseconds(150);
  f.llm.enqueue(first);
  f.llm.enqueue(support::LlmTurnScript::says({"old graph"}));
  f.llm.enqueue(support::LlmTurnScript::says({"new graph"}));
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto service = co_await f.create();
    auto a = std::make_shared<Turn>();
    auto ex = co_await asio::this_coro::executor;
    base::spawn(ex, "turn", runTurn(service, "t", "go", a));
    // Once the request has arrived the turn is under way with the old graph; switching before that
    // would not test a running turn.
    co_await until([&] { return f.llm.chatRequests().size() == 1; });
    auto st = co_await service->switchProvider("openai", "gpt-4o");
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(service->getConfig().provider, "openai");
    co_await until([&] { return a->status.has_value(); });
    auto b = std::make_shared<Turn>();
    co_await runTurn(service, "t", "again", b);
    auto paths = [&] {
      std::vector<std::string> out;
      for (const auto& r : f.llm.chatRequests()) out.push_back(r.path);
      return out;
    }();
    // The first turn makes two calls, one before and one after its tool, and both go to the
    // Anthropic path although the switch came in between. The next turn uses the OpenAI path.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v1/messages", "/v1/messages", "/v1/chat/completions"}));
    co_return true;
  }());
  EXPECT_TRUE(ok.value_or(false));
}

TEST(DeepAgentService, FailedTurnIsCountedAndSendsNoDone) {
  Fixture f(Env{{"ANTHROPIC_API_KEY", "k"}});
  f.seed({"t"});
  f.llm.enqueue(support::LlmTurnScript::fails(400, "bad request"));
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto service = co_await f.create();
    auto a = std::make_shared<Turn>();
    co_await runTurn(service, "t", "hi", a);
    EXPECT_TRUE(a->status && !a->status->ok());
    // The quotes are part of the search, so it matches the event type in the dumped JSON and not
    // the word inside some other text.
    for (const auto& e : a->events) EXPECT_EQ(e.find("\"done\""), std::string::npos);
    auto sessions = service->listSessions();
    // One from the seed and one for the failed turn.
    EXPECT_TRUE(sessions.ok() && sessions->size() == 1 && (*sessions)[0].messageCount == 2);
    co_return true;
  }());
  EXPECT_TRUE(ok.value_or(false));
}

// One turn holds the thread, a second waits behind it and is stopped while waiting, and a third
// must then run as usual.
TEST(DeepAgentService, TurnStoppedWhileQueuedLeavesTheThreadUsable) {
  Fixture f(Env{{"ANTHROPIC_API_KEY", "k"}});
  f.seed({"t"});
  auto stall = support::LlmTurnScript::says({"busy"});
  stall.stallAfterText = true;
  f.llm.enqueue(stall);
  f.llm.enqueue(support::LlmTurnScript::says({"free again"}));
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto service = co_await f.create();
    auto a = std::make_shared<Turn>(), queued = std::make_shared<Turn>();
    auto ex = co_await asio::this_coro::executor;
    base::spawn(ex, "running turn", runTurn(service, "t", "one", a));
    co_await until([&] { return !a->events.empty(); });
    base::spawn(ex, "queued turn", runTurn(service, "t", "two", queued));
    // Gives the second turn time to reach the queue. Had it run at once, it would have taken the
    // "free again" reply and finished.
    co_await sleepMs(20);
    EXPECT_FALSE(queued->status.has_value()) << "a second turn of the thread ran beside the first";
    queued->signal->abort();
    co_await until([&] { return queued->status.has_value(); });
    // A turn stopped in the queue ends as Cancelled while the first still holds the thread, so the
    // stop does not wait for its place to come up.
    EXPECT_TRUE(queued->status && queued->status->error().code() == base::Errc::Cancelled);
    a->signal->abort();
    co_await until([&] { return a->status.has_value(); });
    auto c = std::make_shared<Turn>();
    co_await runTurn(service, "t", "three", c);
    EXPECT_TRUE(c->status && c->status->ok());
    // The reply is still there for the third turn, so the stopped one made no model call.
    EXPECT_NE(c->events.back().find("free again"), std::string::npos);
    // The queued turn never started, so it was not counted: seed 1, the stopped turn and the last.
    auto sessions = service->listSessions();
    EXPECT_TRUE(sessions.ok() && (*sessions)[0].messageCount == 3);
    co_return true;
  }());
  EXPECT_TRUE(ok.value_or(false));
}

// The thread is deliberately not seeded, since a title job starts just for a session without
// earlier turns.
TEST(DeepAgentService, OnlyTheFirstTurnOfASessionAsksForATitleAlsoWhenItFailed) {
  Fixture f(Env{{"ANTHROPIC_API_KEY", "k"}});
  f.llm.enqueue(support::LlmTurnScript::fails(400, "refused"));
  // The turn and the title job each make a call, in no fixed order. Two equal failures make it
  // irrelevant which of them takes which.
  f.llm.enqueue(support::LlmTurnScript::fails(400, "refused"));
  f.llm.enqueue(support::LlmTurnScript::says({"answer"}));
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto service = co_await f.create();
    auto a = std::make_shared<Turn>();
    co_await runTurn(service, "new-thread", "first message", a);
    // Both failures must be used up before the second turn starts, or the title job could take the
    // "answer" meant for it.
    co_await until([&] { return f.llm.chatRequests().size() == 2; });
    EXPECT_TRUE(a->status && !a->status->ok());
    auto b = std::make_shared<Turn>();
    co_await runTurn(service, "new-thread", "second message", b);
    EXPECT_TRUE(b->status && b->status->ok());
    // A wrongly started second title job runs beside the turn, so it gets a moment to show up
    // before the calls are counted.
    co_await sleepMs(50);
    size_t titleCalls = 0;
    for (const auto& r : f.llm.chatRequests()) titleCalls += r.body.find("User message: ") != std::string::npos;
    EXPECT_EQ(titleCalls, 1u);
    EXPECT_EQ(f.llm.chatRequests().size(), 3u);
    auto sessions = service->listSessions();
    // With the title refused, the session keeps its first name, made from the first eight
    // characters of the thread id: "new-thread" gives "new-thre".
    EXPECT_TRUE(sessions.ok() && (*sessions)[0].name == "session-new-thre");
    co_return true;
  }());
  EXPECT_TRUE(ok.value_or(false));
}

// Without a key at start the MCP tools still join the graph, so the key given later brings a
// model that has them; a provider switch keeps them; close stops the server.
TEST(DeepAgentService, McpToolsJoinInTheBackgroundAndStayAcrossKeyAndProviderChanges) {
  Fixture f(Env{});
  f.seed({"t"});
  support::McpStdioFake server(json{
      {"tools", {{{"name", "docs_search"}, {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}}}}});
  // Written before the service is created, at the path the Fixture put into MCP_CONFIG_PATH,
  // because the background load reads it.
  std::ofstream(f.dir.file("mcp-servers.json")) << json{{"mcpServers", {{"docs-mcp", server.entry()}}}}.dump();
  f.llm.enqueue(support::LlmTurnScript::calls({{"call_1", "docs_search", R"({"q":"fees"})"}}));
  f.llm.enqueue(support::LlmTurnScript::says({"found it"}));
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto service = co_await f.create();
    if (!service) co_return false;
    // Creation returns without waiting for the MCP server, so the tools have to be polled for.
    EXPECT_TRUE(co_await until([&] { return service->mcpEnabled(); }));
    EXPECT_EQ(service->mcpServers(), (std::vector<std::string>{"docs-mcp"}));
    EXPECT_EQ(service->toolsCount(), 2);  // place_order and docs_search

    EXPECT_TRUE((co_await service->setApiKey("anthropic", "k")).ok());
    auto turn = std::make_shared<Turn>();
    co_await runTurn(service, "t", "what are the fees?", turn);
    EXPECT_TRUE(turn->status && turn->status->ok());
    auto requests = f.llm.chatRequests();
    EXPECT_EQ(requests.size(), 2u);
    if (requests.size() == 2) {
      // The first request shows that the tool was offered to the model, the second that the server
      // ran it and its answer came back.
      EXPECT_NE(requests[0].body.find(R"("name":"docs_search")"), std::string::npos);
      EXPECT_NE(requests[1].body.find(R"(docs_search called with {\"q\":\"fees\"})"), std::string::npos)
          << requests[1].body;
    }

    EXPECT_TRUE((co_await service->setApiKey("openai", "ko")).ok());
    EXPECT_TRUE((co_await service->switchProvider("openai", "gpt-4o")).ok());
    EXPECT_EQ(service->mcpServers(), (std::vector<std::string>{"docs-mcp"}));
    EXPECT_EQ(service->toolsCount(), 2);
    EXPECT_TRUE((co_await service->close()).ok());
    co_return true;
  }());
  EXPECT_TRUE(ok.value_or(false));
  // A single process id means that the key change and the provider switch kept the running server
  // and did not start another.
  ASSERT_EQ(server.pids().size(), 1u);
  // Signal 0 sends nothing and just tests whether the process exists, so a nonzero result means it
  // is gone.
  EXPECT_NE(::kill(server.pids()[0], 0), 0) << "the server outlived close";
}

// The core creates the service on a thread of its own and uses it on its loop: the MCP load, which
// replaces the graph, must run on that loop, never beside it on the creating thread.
TEST(DeepAgentService, McpLoadRunsOnTheServicesLoopWhenCreatedOnAnotherThread) {
  Fixture f(Env{});
  f.seed({"t"});
  support::McpStdioFake server(json{
      {"tools", {{{"name", "docs_search"}, {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}}}}});
  std::ofstream(f.dir.file("mcp-servers.json")) << json{{"mcpServers", {{"docs-mcp", server.entry()}}}}.dump();
  auto ok = support::run_for([&]() -> asio::awaitable<bool> {
    auto loop = co_await asio::this_coro::executor;
    std::shared_ptr<AgentService> service;
    {
      asio::thread_pool creator(1);
      // The outer coroutine stays suspended until the creation ends, which keeps the locals
      // captured by reference alive, and then goes on in its own loop.
      auto [e, created] = co_await asio::co_spawn(
          creator,
          [&]() -> asio::awaitable<std::shared_ptr<AgentService>> {
            // The options are filled by hand because Fixture::create() names no loop. The holder
            // stays empty, which does not matter as no order is placed here.
            DeepAgentServiceOptions o;
            o.dbPath = f.db();
            o.configPaths = config::configPathsFor(f.dir.path);
            o.providers = f.providers.get();
            o.env = lookup(f.env);
            o.loop = loop;
            auto r = co_await createDeepAgentService(f.tools(), o);
            co_return r.ok() ? *r : nullptr;
          },
          asio::as_tuple(asio::use_awaitable));
      // A set exception pointer means that the creation threw; this and an error result both end
      // up as null.
      service = e ? nullptr : created;
      creator.stop();  // work left on the creating thread would never run
      creator.join();
    }
    if (!service) co_return false;
    // The creating thread has been joined by now, so the load can finish only if it was put on the
    // named loop.
    EXPECT_TRUE(co_await until([&] { return service->mcpEnabled(); }));
    EXPECT_EQ(service->mcpServers(), (std::vector<std::string>{"docs-mcp"}));
    EXPECT_TRUE((co_await service->close()).ok());
    co_return true;
  }());
  EXPECT_TRUE(ok.value_or(false));
}

}  // namespace
}  // namespace deep_agent
