#pragma once
// Our own small model of a streamed LLM chat: messages with tool calls, tool definitions, token
// usage, and the ChatModel interface that each provider's client implements. A client is made
// for one provider, model and key (see providers.hpp) and can serve many calls in turn.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/abort_signal.hpp"
#include "base/result.hpp"
#include "http/sse.hpp"

namespace deep_agent::llm {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text as the model wrote it (may be invalid JSON)
};

enum class Role { User, Assistant, Tool };

struct Message {
  Role role = Role::User;
  std::string content;
  std::vector<ToolCall> toolCalls;  // assistant messages
  std::string toolCallId;           // tool messages: the call this answers
  std::string toolName;             // tool messages

  static Message user(std::string text) { return {Role::User, std::move(text), {}, {}, {}}; }
  static Message assistant(std::string text, std::vector<ToolCall> calls = {}) {
    return {Role::Assistant, std::move(text), std::move(calls), {}, {}};
  }
  static Message tool(std::string callId, std::string name, std::string text) {
    return {Role::Tool, std::move(text), {}, std::move(callId), std::move(name)};
  }
};

struct ToolDefinition {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // JSON schema of the arguments object
};

struct Usage {
  std::optional<int64_t> inputTokens;
  std::optional<int64_t> outputTokens;
  std::optional<int64_t> totalTokens;
  bool empty() const { return !inputTokens && !outputTokens && !totalTokens; }
};

struct ChatRequest {
  // System text parts in order; providers that take one text get them joined as they stand.
  std::vector<std::string> system;
  std::vector<Message> messages;
  std::vector<ToolDefinition> tools;
};

struct ChatResult {
  std::string text;
  std::vector<ToolCall> toolCalls;
  Usage usage;
  std::string stopReason;  // the provider's own word ("end_turn", "tool_use", "stop", ...)
};

// Called for each piece of reply text as it arrives, in order; never with an empty text.
using OnText = std::function<void(const std::string&)>;

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  virtual const std::string& provider() const = 0;
  virtual const std::string& model() const = 0;

  // Streams one model call. Fails on a provider error (HTTP or in-stream), a stream that ends
  // before its end mark, a time-out, or `signal` firing (Errc::Cancelled). Error texts never
  // hold the API key.
  virtual boost::asio::awaitable<base::Result<ChatResult>> stream(ChatRequest request, OnText onText,
                                                                  base::AbortSignalPtr signal) = 0;
};

using ChatModelPtr = std::shared_ptr<ChatModel>;

// What a client is made with.
struct ChatModelOptions {
  std::string provider;  // "anthropic", "openai", "openrouter"
  std::string model;
  int64_t maxTokens = 2048;
  std::optional<double> temperature;
  std::optional<double> topP;
  std::string apiKey;
  std::string baseUrl;  // scheme, host, optional port; the client appends its paths
  // For 429, 5xx and overload replies, and for an overload reported inside the stream before any
  // text or tool call of it arrived.
  int maxRetries = 2;
  std::chrono::milliseconds headTimeout{60000};   // until the response head
  std::chrono::milliseconds idleTimeout{120000};  // between two pieces of the stream
  std::chrono::milliseconds maxRetryDelay{30000};
  std::chrono::milliseconds retryBaseDelay{500};                  // doubled per attempt without a Retry-After
  size_t maxEventBytes = http::SseParser::kDefaultMaxEventBytes;  // one line or event of the stream
};

ChatModelPtr makeAnthropicModel(ChatModelOptions options);
// OpenAI and the OpenAI-compatible router ("openrouter": paths under /api/v1).
ChatModelPtr makeOpenAiModel(ChatModelOptions options);

}  // namespace deep_agent::llm
