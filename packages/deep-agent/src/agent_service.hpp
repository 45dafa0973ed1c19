#pragma once
// The agent's interface to the protocol layer of the core service. The method table and the
// streaming handler reach it through the agent runtime once its background creation succeeded.
// All members run on the core's one event-loop thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/abort_signal.hpp"
#include "base/result.hpp"
#include "deep_agent/persistence/session_types.hpp"

namespace deep_agent {

// {provider, model, maxTokens} of the LLM configuration in force.
struct LlmConfigView {
  std::string provider;
  std::string model;
  int64_t maxTokens = 0;
};

struct ProviderEntry {
  std::string name;         // "anthropic", "openai", "openrouter"
  std::string displayName;  // "Anthropic", "OpenAI", "OpenRouter"
  std::vector<std::string> models;
  bool hasApiKey = false;
};

struct ChatStreamOptions {
  base::AbortSignalPtr signal;          // may be null: the turn cannot be aborted
  std::optional<std::string> threadId;  // absent or empty: the session "default"
  std::string turnId;                   // routes this turn's trade approvals
  bool allowApprovals = true;           // false: a gated order is refused at once (nobody can answer)
};

// One stream event as a JSON object tagged by "type", in the key order it is written.
using StreamEventJson = nlohmann::ordered_json;
using OnStreamEvent = std::function<void(StreamEventJson)>;

class AgentService {
 public:
  virtual ~AgentService() = default;

  virtual std::string model() const = 0;
  virtual int64_t toolsCount() const = 0;
  virtual bool mcpEnabled() const = 0;
  virtual std::vector<std::string> mcpServers() const = 0;
  virtual LlmConfigView getConfig() const = 0;

  // Never fails.
  virtual boost::asio::awaitable<std::vector<ProviderEntry>> getProviders() = 0;
  virtual boost::asio::awaitable<base::Status> switchProvider(std::string provider, std::string model) = 0;
  virtual boost::asio::awaitable<base::Status> setApiKey(std::string provider, std::string apiKey) = 0;

  // Passed to the HistoryService unchanged. SQLite calls are short and run on the loop thread.
  virtual base::Result<std::vector<SessionInfo>> listSessions() = 0;
  virtual base::Result<SessionInfo> createSession() = 0;
  virtual base::Status switchSession(std::string threadId) = 0;
  virtual base::Result<std::optional<SessionInfo>> getCurrentSession() = 0;
  virtual base::Result<bool> deleteSession(std::string threadId) = 0;
  virtual base::Result<std::vector<ChatMessageData>> loadChatHistory(std::string threadId) = 0;
  virtual base::Result<SaveResult> saveChatHistory(std::string threadId, std::vector<ChatMessageData> messages,
                                                   int64_t revision) = 0;

  // Runs one chat turn; calls onEvent for each event and completes after the `done` event, or
  // fails with the turn's error (then no `done` is sent).
  virtual boost::asio::awaitable<base::Status> chatStream(std::string message, nlohmann::json history,
                                                          OnStreamEvent onEvent, ChatStreamOptions options) = 0;

  // Returns whether a pending request took the decision.
  virtual bool resumeTradeApproval(std::string approvalId, bool approved) = 0;

  virtual boost::asio::awaitable<base::Status> close() = 0;
};

}  // namespace deep_agent
