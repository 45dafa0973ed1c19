#pragma once
// What an agent does to its conversation around each model call, so a long run stays within the
// model's input: a tool result over 80,000 characters is moved into an agent file and the model
// reads a notice with a preview instead; `write_file` and `edit_file` arguments in messages older
// than the last 20 are cut; and once the request reaches 85 % of the model's input size, the older
// messages are folded into a summary message and kept in full in an agent file.
//
// Every step costs time linear in the conversation.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "deep_agent/agent/file_backend.hpp"
#include "deep_agent/llm/chat_model.hpp"
#include "deep_agent/logger.hpp"

namespace deep_agent::agent {

inline constexpr size_t kLargeToolResultChars = 80'000;
inline constexpr size_t kKeptArgumentMessages = 20;
inline constexpr size_t kLongArgumentChars = 2'000;
inline constexpr double kSummarizeAt = 0.85;       // of the model's input size
inline constexpr double kKeepAfterSummary = 0.10;  // of the model's input size
inline constexpr size_t kKeptMessagesUnknownSize = 6;

// Rough tokens of a text: UTF-16 units / 4, rounded up.
int64_t textTokens(std::string_view text);
// The request's estimated size: system parts, messages (with their tool calls) and tool definitions.
int64_t estimateRequestTokens(const std::vector<std::string>& system, const std::vector<llm::Message>& messages,
                              const std::vector<llm::ToolDefinition>& tools);

// When the text of a tool result is too large for the model: writes it to
// "/large_tool_results/<call id>" and returns the notice the model reads instead; none (the full
// text stays) for a small result, a file tool's result, or a write that failed.
std::optional<std::string> offloadLargeResult(FileBackend& files, const llm::ToolCall& call, const std::string& text);

// Cuts the long string arguments of `write_file` and `edit_file` calls in messages older than the
// last 20 to their first 20 characters and "...(argument truncated)". Returns how many were cut.
size_t truncateOldFileArguments(std::vector<llm::Message>& messages);

struct SummarizationLimits {
  std::optional<int64_t> maxInputTokens;  // the model's, when known
  // The size taken when the model's is not known.
  int64_t fallbackInputTokens = 64'000;
};

// Where the older part ends when the request is over its limit: the index of the first message
// kept, never inside a tool call and its answers; none when nothing needs folding.
std::optional<size_t> summarizationCut(const std::vector<llm::Message>& messages, int64_t requestTokens,
                                       const SummarizationLimits& limits);

// "/conversation_history/session_" and 8 hexadecimal characters of the thread id, ".md".
std::string conversationHistoryPath(const std::string& threadId);

struct SummarizeInput {
  llm::ChatModelPtr model;
  std::string threadId;
  SummarizationLimits limits;
  std::vector<std::string> system;
  std::vector<llm::ToolDefinition> tools;
  Logger log;
};
using BackendFactory = std::function<std::unique_ptr<FileBackend>()>;

// The conversation with its older messages folded into a summary message when the request is
// over its limit; the folded messages are appended to the conversation-history file. A summary
// call that fails leaves the conversation as it was. Fails only when the signal fired.
boost::asio::awaitable<base::Result<std::vector<llm::Message>>> summarizeIfNeeded(SummarizeInput in,
                                                                                  std::vector<llm::Message> messages,
                                                                                  BackendFactory files,
                                                                                  base::AbortSignalPtr signal);

}  // namespace deep_agent::agent
