#pragma once
// Records of the session store as the core service holds them. Names follow the store's own
// fields (camelCase); the protocol keys are written by the method table and by toJson below.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace deep_agent {

// One `sessions` row.
struct StoredSession {
  std::string threadId;
  std::string name;
  int64_t createdAt = 0;
  int64_t messageCount = 0;
  int64_t latestRevision = 0;
};

// What HistoryService returns; the method table writes thread_id, name, created_at, message_count.
struct SessionInfo {
  std::string threadId;
  std::string name;
  int64_t createdAt = 0;
  int64_t messageCount = 0;
};

struct TokenUsage {
  std::optional<int64_t> inputTokens;
  std::optional<int64_t> outputTokens;
  std::optional<int64_t> totalTokens;
};

// One stored chat message (`ChatMessageData` on the protocol).
struct ChatMessageData {
  std::string role;
  std::string content;
  int64_t timestamp = 0;
  std::optional<std::string> toolName;
  std::optional<std::string> toolCallId;
  bool isReasoning = false;
  std::optional<std::string> completionMeta;
  std::optional<TokenUsage> tokenUsage;
};

struct SaveResult {
  int64_t savedRevision = 0;
  bool ignoredAsStale = false;
};

}  // namespace deep_agent
