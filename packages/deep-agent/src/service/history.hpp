#pragma once
// The history service over the session store: the session and history operations of the protocol
// and of the agent's turns, plus the current session, held in memory and mirrored into the store
// at once so that it survives restarts.
//
// Thread: the core's event loop; calls are synchronous. Errors: those of SessionStore, unchanged.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "deep_agent/persistence/session_store.hpp"

namespace deep_agent {

class HistoryService {
 public:
  // Requires: store not null. Reads the current id from the store once.
  static base::Result<std::unique_ptr<HistoryService>> create(std::shared_ptr<SessionStore> store);

  // A new session, which becomes current.
  base::Result<SessionInfo> createSession();
  base::Result<std::vector<SessionInfo>> listSessions();
  // Creates the session when missing; it becomes current.
  base::Status switchSession(const std::string& threadId);
  // None when no session is current or its row is gone.
  base::Result<std::optional<SessionInfo>> getCurrentSession();
  // Creates the session when missing and makes it current; returns it as it stood before the turn.
  base::Result<SessionInfo> touchSession(const std::string& threadId);
  // Plain updates: a session deleted meanwhile stays deleted.
  base::Status incrementMessageCount(const std::string& threadId, int64_t by = 1);
  base::Status updateSessionName(const std::string& threadId, const std::string& name);
  // Deleting the current session leaves no session current.
  base::Result<bool> deleteSession(const std::string& threadId);
  base::Result<SaveResult> saveChatHistory(const std::string& threadId, const std::vector<ChatMessageData>& messages,
                                           int64_t revision);
  base::Result<std::vector<ChatMessageData>> loadChatHistory(const std::string& threadId);

  const std::optional<std::string>& currentThreadId() const { return currentThreadId_; }
  SessionStore& store() { return *store_; }

 private:
  HistoryService(std::shared_ptr<SessionStore> store, std::optional<std::string> current)
      : store_(std::move(store)), currentThreadId_(std::move(current)) {}
  base::Status setCurrent(std::optional<std::string> threadId);

  std::shared_ptr<SessionStore> store_;
  std::optional<std::string> currentThreadId_;
};

inline base::Result<std::unique_ptr<HistoryService>> createHistoryService(std::shared_ptr<SessionStore> store) {
  return HistoryService::create(std::move(store));
}

}  // namespace deep_agent
