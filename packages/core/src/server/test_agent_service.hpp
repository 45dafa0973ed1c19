/*
 * Lets a test decide what the agent answers. Public fields are preset by the test; the operations
 * first note their call in a mutex-guarded list and then answer from those fields, while the plain
 * getters leave no record. A chat turn plays the script in turn if there is one, otherwise a fixed
 * three-event answer. waitForAbort is meant for such scripts and links the turn's abort signal to
 * a timer. The mutex covers the call list alone, so set the other fields before requests are
 * running.
 */
#pragma once
// A test double of the agent service for tests and benchmarks of the protocol layer: fixed
// getters, sessions kept in memory, every call recorded, and a chat turn played from a script.
// Only the protocol code is under test here; the agent engine has tests of its own.

#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deep_agent/agent_service.hpp"

namespace core::testing {

class TestAgentService : public deep_agent::AgentService {
 public:
  using Turn = std::function<boost::asio::awaitable<base::Status>(std::string message, nlohmann::json history,
                                                                  deep_agent::OnStreamEvent onEvent,
                                                                  deep_agent::ChatStreamOptions options)>;

  // args holds the arguments as an array in parameter order, or null for operations without any.
  struct Call {
    std::string method;
    nlohmann::json args;
  };

  // Getters' values.
  std::string modelName = "claude-test";
  int64_t tools = 42;
  std::vector<std::string> servers;
  deep_agent::LlmConfigView config{"anthropic", "claude-test", 4096};
  std::vector<deep_agent::ProviderEntry> providers{{"anthropic", "Anthropic", {"a1", "a2"}, true},
                                                   {"openai", "OpenAI", {}, false}};

  // Sessions and history.
  std::vector<deep_agent::SessionInfo> sessions;
  std::optional<deep_agent::SessionInfo> current;
  std::vector<deep_agent::ChatMessageData> history;
  deep_agent::SaveResult saveResult{3, false};
  std::optional<std::string> failWith;  // every fallible operation fails with this message

  // The chat turn; the default one streams "Hel", "lo" and done.
  Turn turn;

  // Ids of pending trade approvals that a decision settles; any other id is unknown.
  std::set<std::string> pendingApprovals{"a2"};

  // Returns a copy made under the lock, so a test can inspect it while the server's thread adds
  // calls.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::string model() const override { return modelName; }
  int64_t toolsCount() const override { return tools; }
  // Derived from servers: adding a name there switches this on as well.
  bool mcpEnabled() const override { return !servers.empty(); }
  std::vector<std::string> mcpServers() const override { return servers; }
  deep_agent::LlmConfigView getConfig() const override { return config; }

  boost::asio::awaitable<std::vector<deep_agent::ProviderEntry>> getProviders() override {
    record("getProviders", {});
    co_return providers;
  }
  // Failure is checked before the change, so a refused switch leaves config as it was. model()
  // reads modelName, which a successful switch does not touch; getConfig() shows the new values.
  boost::asio::awaitable<base::Status> switchProvider(std::string provider, std::string model) override {
    record("switchProvider", {provider, model});
    if (failWith) co_return base::fail(*failWith);
    config.provider = provider;
    config.model = model;
    co_return base::Status{};
  }
  boost::asio::awaitable<base::Status> setApiKey(std::string provider, std::string apiKey) override {
    record("setApiKey", {provider, apiKey});
    if (failWith) co_return base::fail(*failWith);
    co_return base::Status{};
  }

  base::Result<std::vector<deep_agent::SessionInfo>> listSessions() override {
    record("listSessions", {});
    if (failWith) return base::fail(*failWith);
    return sessions;
  }
  // The same fixed session each time; it is not added to sessions, so listSessions does not show
  // it.
  base::Result<deep_agent::SessionInfo> createSession() override {
    record("createSession", {});
    if (failWith) return base::fail(*failWith);
    return deep_agent::SessionInfo{"11111111-2222-3333-4444-555555555555", "session-11111111", 1700000000000, 0};
  }
  base::Status switchSession(std::string threadId) override {
    record("switchSession", {threadId});
    if (failWith) return base::fail(*failWith);
    return {};
  }
  base::Result<std::optional<deep_agent::SessionInfo>> getCurrentSession() override {
    record("getCurrentSession", {});
    if (failWith) return base::fail(*failWith);
    return current;
  }
  base::Result<bool> deleteSession(std::string threadId) override {
    record("deleteSession", {threadId});
    if (failWith) return base::fail(*failWith);
    // "abc" is the one id reported as deleted; any other gives false, which is a normal answer and
    // not an error.
    return threadId == "abc";
  }
  base::Result<std::vector<deep_agent::ChatMessageData>> loadChatHistory(std::string threadId) override {
    record("loadChatHistory", {threadId});
    if (failWith) return base::fail(*failWith);
    return history;
  }
  base::Result<deep_agent::SaveResult> saveChatHistory(std::string threadId,
                                                       std::vector<deep_agent::ChatMessageData> messages,
                                                       int64_t revision) override {
    // Notes the number of messages, not their content, and does not store them: loadChatHistory
    // goes on returning history.
    record("saveChatHistory", {threadId, messages.size(), revision});
    if (failWith) return base::fail(*failWith);
    // Works on a copy, so the preset stays unchanged; a request with revision 7 gets savedRevision
    // 7 and the preset's other values.
    auto r = saveResult;
    r.savedRevision = revision;
    return r;
  }

  boost::asio::awaitable<base::Status> chatStream(std::string message, nlohmann::json hist,
                                                  deep_agent::OnStreamEvent onEvent,
                                                  deep_agent::ChatStreamOptions options) override {
    // An absent thread id is recorded as null. failWith has no effect here; a failing turn is
    // scripted through turn.
    record("chatStream", {message, hist, options.threadId ? nlohmann::json(*options.threadId) : nlohmann::json(),
                          options.allowApprovals});
    // The script is called in place, and a coroutine lambda reaches its captures through the
    // stored function, so turn must not be replaced while a turn is running.
    if (turn) co_return co_await turn(std::move(message), std::move(hist), std::move(onEvent), std::move(options));
    onEvent({{"type", "token"}, {"content", "Hel"}});
    onEvent({{"type", "token"}, {"content", "lo"}});
    onEvent({{"type", "done"}, {"finalResponse", "Hello"}});
    co_return base::Status{};
  }

  bool resumeTradeApproval(std::string approvalId, bool approved) override {
    record("resumeTradeApproval", {approvalId, approved});
    // Erasing settles the approval whether it was granted or denied: the first decision on "a2"
    // gives true, a second one false.
    return pendingApprovals.erase(approvalId) > 0;
  }

  boost::asio::awaitable<base::Status> close() override {
    record("close", {});
    co_return base::Status{};
  }

 private:
  void record(std::string method, nlohmann::json args) const {
    std::lock_guard lock(mu_);
    calls_.push_back({std::move(method), std::move(args)});
  }

  // Mutable because calls() and record() are const and still need to lock and append.
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

// Waits until the turn's signal fires (or the time passes), for turns that must be aborted.
inline boost::asio::awaitable<bool> waitForAbort(base::AbortSignalPtr signal, std::chrono::milliseconds limit) {
  // Shared with the abort callback, which the signal may keep after this coroutine has ended.
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, limit);
  // Without a signal nothing can abort the turn, so this answers false at once instead of waiting
  // out the limit.
  if (!signal) co_return false;
  signal->on_abort([timer] { timer->cancel(); });
  // Cancelling the timer completes the wait with an error; as_tuple delivers it as a value, where
  // an exception would otherwise leave the turn.
  co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Asks the signal, not the timer's result, so the answer depends on whether an abort happened
  // and not on what ended the wait.
  co_return signal->aborted();
}

}  // namespace core::testing
