/*
 * Keeps track of which chat session is current and passes the other session and message operations
 * on to the session store. The current thread id lives in the store and in a copy in memory:
 * create() loads the copy, and creating, switching to or touching a session changes both through
 * setCurrent. Store errors are handed to the caller unchanged.
 */
#include "deep_agent/service/history.hpp"

namespace deep_agent {

// The current session of the last run is picked up again. If it cannot be read there is no service
// at all, rather than one that wrongly reports no current session.
base::Result<std::unique_ptr<HistoryService>> HistoryService::create(std::shared_ptr<SessionStore> store) {
  auto current = store->getCurrentThreadId();
  if (!current.ok()) return std::move(current).error();
  return std::unique_ptr<HistoryService>(new HistoryService(std::move(store), std::move(current).value()));
}

base::Status HistoryService::setCurrent(std::optional<std::string> threadId) {
  // The file first: memory never claims a current session that a restart would not find.
  TRY_STATUS(store_->setCurrentThreadId(threadId));
  currentThreadId_ = std::move(threadId);
  return {};
}

base::Result<SessionInfo> HistoryService::createSession() {
  auto created = store_->createSession();
  if (!created.ok()) return std::move(created).error();
  auto st = setCurrent(created->threadId);
  if (!st.ok()) return std::move(st).error();
  return toSessionInfo(*created);
}

base::Result<std::vector<SessionInfo>> HistoryService::listSessions() {
  auto sessions = store_->listSessions();
  if (!sessions.ok()) return std::move(sessions).error();
  std::vector<SessionInfo> out;
  out.reserve(sessions->size());
  for (const auto& s : *sessions) out.push_back(toSessionInfo(s));
  return out;
}

// The row is ensured before the id becomes current, so an unknown thread id gets a session instead
// of leaving the current id pointing at nothing.
base::Status HistoryService::switchSession(const std::string& threadId) {
  auto session = store_->ensureSession(threadId);
  if (!session.ok()) return base::fail(std::move(session).error());
  return setCurrent(threadId);
}

// Having no current session and having one whose row is gone both give an empty optional, not an
// error; an error means that the store failed.
base::Result<std::optional<SessionInfo>> HistoryService::getCurrentSession() {
  if (!currentThreadId_) return std::optional<SessionInfo>();
  auto session = store_->getSession(*currentThreadId_);
  if (!session.ok()) return std::move(session).error();
  if (!*session) return std::optional<SessionInfo>();
  return std::optional<SessionInfo>(toSessionInfo(**session));
}

// Makes the thread current just as switchSession does, but also returns the session's data.
base::Result<SessionInfo> HistoryService::touchSession(const std::string& threadId) {
  auto session = store_->ensureSession(threadId);
  if (!session.ok()) return std::move(session).error();
  auto st = setCurrent(threadId);
  if (!st.ok()) return std::move(st).error();
  return toSessionInfo(*session);
}

base::Status HistoryService::incrementMessageCount(const std::string& threadId, int64_t by) {
  return store_->incrementMessageCount(threadId, by);
}

base::Status HistoryService::updateSessionName(const std::string& threadId, const std::string& name) {
  return store_->updateSessionName(threadId, name);
}

base::Result<bool> HistoryService::deleteSession(const std::string& threadId) {
  auto deleted = store_->deleteSession(threadId);
  if (!deleted.ok()) return deleted;
  // The store already dropped the file's record of the current session with the row.
  if (*deleted && currentThreadId_ == threadId) currentThreadId_.reset();
  return deleted;
}

base::Result<SaveResult> HistoryService::saveChatHistory(const std::string& threadId,
                                                         const std::vector<ChatMessageData>& messages,
                                                         int64_t revision) {
  // The revision goes through untouched; the store decides what it means for the save, and the
  // caller learns it from the SaveResult.
  return store_->saveChatMessages(threadId, messages, revision);
}

base::Result<std::vector<ChatMessageData>> HistoryService::loadChatHistory(const std::string& threadId) {
  return store_->loadChatMessages(threadId);
}

}  // namespace deep_agent
