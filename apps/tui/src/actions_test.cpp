#include "actions.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "error_lines.hpp"
#include "loop_test_support.hpp"
#include "support/fake_core.hpp"

namespace tavik {
namespace {

using support::FakeCore;
using support::RpcFakeServer;
using testing::run_until;

std::string gone_addr() {
  FakeCore gone;
  return gone.addr();
}

template <class T>
struct Collector {
  boost::asio::io_context& io;
  Inbox<T> inbox;
  explicit Collector(boost::asio::io_context& i) : io(i), inbox(i.get_executor(), 16, make_wake(i.get_executor())) {}
  // The next item; throws (failing the test) when none came in time.
  T next() {
    std::optional<T> got;
    EXPECT_TRUE(run_until(io, [&] { return (got = inbox.try_receive()).has_value(); }));
    return std::move(got).value();
  }
};

TEST(ProviderAction, ReportsExactlyOnceForEveryOutcome) {
  struct Case {
    const char* name;
    bool refused;
    std::vector<RpcFakeServer::Reply> switch_script;
    std::vector<RpcFakeServer::Reply> list_script;
    bool success;
    std::optional<std::string> error;
    bool has_providers;
    size_t list_requests;
  };
  const nlohmann::json ok = {{"success", true}, {"provider", "anthropic"}, {"model", "claude-x"}};
  std::vector<Case> cases = {
      {"accepted", false, {{RpcFakeServer::result(ok)}}, {}, true, std::nullopt, true, 1},
      {"agent starting",
       false,
       {{RpcFakeServer::error(-32000, "Agent unavailable: agent service is still initializing")}},
       {},
       false,
       "Agent unavailable: agent service is still initializing",
       false,
       0},
      {"declined without error",
       false,
       {{RpcFakeServer::result({{"success", false}, {"provider", "x"}, {"model", "y"}})}},
       {},
       false,
       std::nullopt,
       false,
       0},
      {"list fails after success",
       false,
       {{RpcFakeServer::result(ok)}},
       {{RpcFakeServer::error(-32000, "Error: list")}},
       true,
       std::nullopt,
       false,
       1},
      {"service not running", true, {}, {}, false, std::nullopt, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    if (!c.switch_script.empty()) core.on("agent.switchProvider", c.switch_script);
    if (!c.list_script.empty()) core.on("agent.listProviders", c.list_script);
    boost::asio::io_context io;
    Collector<ActionResult> results(io);
    Endpoint ep{c.refused ? gone_addr() : core.addr(), std::nullopt};
    spawn_task(io.get_executor(), "t",
               run_provider_action(ep, ProviderAction{ProviderAction::Switch{"anthropic", "claude-x"}},
                                   results.inbox.sender()));
    auto r = std::get<ActionResult::ProviderSwitched>(results.next().kind);
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.provider, "anthropic");
    EXPECT_EQ(r.model, c.success ? "claude-x" : "claude-x");
    if (c.refused) {
      ASSERT_TRUE(r.error.has_value());  // the connection error's text
      EXPECT_FALSE(r.error->empty());
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(r.providers.has_value(), c.has_providers);
    testing::run_for(io, std::chrono::milliseconds(20));
    EXPECT_EQ(results.inbox.try_receive().has_value(), false);  // exactly one
    if (!c.refused) {
      EXPECT_EQ(core.requests("agent.listProviders").size(), c.list_requests);
      auto sw = core.requests("agent.switchProvider");
      ASSERT_EQ(sw.size(), 1u);
      EXPECT_EQ(sw[0]["params"], (nlohmann::json{{"model", "claude-x"}, {"provider", "anthropic"}}));
    }
  }
}

TEST(ProviderAction, SetKeySendsKeyAndReportsApiKeySet) {
  FakeCore core;
  boost::asio::io_context io;
  Collector<ActionResult> results(io);
  spawn_task(io.get_executor(), "t",
             run_provider_action(Endpoint{core.addr(), std::nullopt},
                                 ProviderAction{ProviderAction::SetKey{"anthropic", "sk-1"}}, results.inbox.sender()));
  auto r = std::get<ActionResult::ApiKeySet>(results.next().kind);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.provider, "anthropic");
  ASSERT_TRUE(r.providers.has_value());
  EXPECT_EQ(r.providers->size(), 2u);
  EXPECT_EQ(core.requests("agent.setApiKey")[0]["params"],
            (nlohmann::json{{"api_key", "sk-1"}, {"provider", "anthropic"}}));
}

std::vector<ChatMessageData> one_message() {
  ChatMessageData m;
  m.role = ChatRole::User;
  m.content = "hi";
  m.timestamp = 1700000000000;
  return {m};
}

TEST(HistorySave, FailureAndTimeOutWriteTheirLines) {
  struct Case {
    const char* name;
    bool refused;
    bool hang;
    std::string prefix;
  };
  const Case cases[] = {
      {"refused", true, false, "save_chat_history failed thread=t1 revision=4 error="},
      {"silent core", false, true, "save_chat_history timed out thread=t1 revision=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCore core;
    if (c.hang) core.hang("agent.saveChatHistory");
    boost::asio::io_context io;
    (void)error_lines().take_recorded();
    auto started = std::chrono::steady_clock::now();
    TaskHandle save = spawn_task(io.get_executor(), "save",
                                 save_history_task(Endpoint{c.refused ? gone_addr() : core.addr(), std::nullopt}, "t1",
                                                   one_message(), 4, std::chrono::milliseconds(300), std::nullopt));
    ASSERT_TRUE(run_until(io, [&] { return save.finished(); }));
    auto took = std::chrono::steady_clock::now() - started;
    auto lines = error_lines().take_recorded();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
    if (c.hang) {
      EXPECT_GE(took, std::chrono::milliseconds(290));
      EXPECT_LT(took, std::chrono::milliseconds(1500));
    }
  }
}

TEST(HistorySave, StaleAnswerIsReportedDuringTheRunAndResavedAboveAtQuit) {
  {
    FakeCore core;
    core.on("agent.saveChatHistory", {{RpcFakeServer::result(FakeCore::save_result(9, true))}});
    boost::asio::io_context io;
    Collector<LoopNotice> notices(io);
    spawn_task(io.get_executor(), "save",
               save_history_task(Endpoint{core.addr(), std::nullopt}, "t1", one_message(), 2,
                                 std::chrono::milliseconds(2000), notices.inbox.sender()));
    auto n = std::get<LoopNotice::SaveIgnored>(notices.next().kind);
    EXPECT_EQ(n.thread_id, "t1");
    EXPECT_EQ(n.response.saved_revision, 9u);
    EXPECT_EQ(core.requests("agent.saveChatHistory").size(), 1u);
  }
  {
    // No loop to tell: the task itself goes again above what the service holds.
    FakeCore core;
    core.on("agent.saveChatHistory", {{RpcFakeServer::result(FakeCore::save_result(9, true))},
                                      {RpcFakeServer::result(FakeCore::save_result(10, false))}});
    boost::asio::io_context io;
    TaskHandle save = spawn_task(io.get_executor(), "save",
                                 save_history_task(Endpoint{core.addr(), std::nullopt}, "t1", one_message(), 2,
                                                   std::chrono::milliseconds(2000), std::nullopt));
    ASSERT_TRUE(run_until(io, [&] { return save.finished(); }));
    auto reqs = core.requests("agent.saveChatHistory");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["params"]["revision"], 2);
    EXPECT_EQ(reqs[1]["params"]["revision"], 10);
    EXPECT_EQ(reqs[1]["params"]["thread_id"], "t1");
    EXPECT_EQ(reqs[1]["params"]["messages"][0]["content"], "hi");
  }
}

TEST(TradeDecision, SentAsGivenAndAnUnsentOneComesBack) {
  TradeDecisionSubmission decision{"t1", TradeApprovalRequest{}, true};
  decision.request.approval_id = "a1";
  {
    FakeCore core;
    boost::asio::io_context io;
    Collector<LoopNotice> notices(io);
    spawn_task(io.get_executor(), "d",
               submit_trade_approval_task(Endpoint{core.addr(), std::nullopt}, decision, notices.inbox.sender()));
    spawn_task(io.get_executor(), "r", auto_reject_trade_approval_task(Endpoint{core.addr(), std::nullopt}, "a2"));
    ASSERT_TRUE(run_until(io, [&] { return core.requests("agent.resumeTradeApproval").size() == 2; }));
    testing::run_for(io, std::chrono::milliseconds(20));
    EXPECT_FALSE(notices.inbox.try_receive().has_value());
    std::map<std::string, bool> sent;
    for (auto& r : core.requests("agent.resumeTradeApproval")) {
      sent[r["params"]["approval_id"]] = r["params"]["approved"];
    }
    EXPECT_EQ(sent, (std::map<std::string, bool>{{"a1", true}, {"a2", false}}));
  }
  {
    boost::asio::io_context io;
    Collector<LoopNotice> notices(io);
    spawn_task(io.get_executor(), "d",
               submit_trade_approval_task(Endpoint{gone_addr(), std::nullopt}, decision, notices.inbox.sender()));
    auto f = std::get<LoopNotice::TradeDecisionFailed>(notices.next().kind);
    EXPECT_EQ(f.decision.request.approval_id, "a1");
    EXPECT_TRUE(f.decision.approved);
    EXPECT_FALSE(f.error.empty());
  }
}

// The core answers "resolved": false when the request had already ended (its turn stopped): the
// approval placed nothing, and the loop is told so; a rejection of an ended request needs no word.
TEST(TradeDecision, AnApprovalNoRequestTookIsReported) {
  for (bool approved : {true, false}) {
    FakeCore core;
    core.on("agent.resumeTradeApproval",
            {{RpcFakeServer::result(
                {{"success", true}, {"approval_id", "a1"}, {"approved", approved}, {"resolved", false}})}});
    TradeDecisionSubmission decision{"t1", TradeApprovalRequest{}, approved};
    decision.request.approval_id = "a1";
    boost::asio::io_context io;
    Collector<LoopNotice> notices(io);
    TaskHandle task =
        spawn_task(io.get_executor(), "d",
                   submit_trade_approval_task(Endpoint{core.addr(), std::nullopt}, decision, notices.inbox.sender()));
    if (approved) {
      auto u = std::get<LoopNotice::TradeApprovalUnresolved>(notices.next().kind);
      EXPECT_EQ(u.approval_id, "a1");
    } else {
      ASSERT_TRUE(run_until(io, [&] { return task.finished(); }));
      EXPECT_FALSE(notices.inbox.try_receive().has_value());
    }
  }
}

}  // namespace
}  // namespace tavik
