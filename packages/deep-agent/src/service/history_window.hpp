#pragma once
// The model input of a turn from the front end's history: the history as model messages, a
// running summary of its older part kept in the session store, and the rest cut to a token
// budget. The summary records how many of the conversation's first messages it covers, so a
// turn folds in only the messages that came after, in requests of bounded size; a summary call
// that fails leaves the stored summary as it was and never fails the turn.
//
// Thread: the core's event loop.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "deep_agent/llm/chat_model.hpp"
#include "deep_agent/llm/providers.hpp"
#include "deep_agent/logger.hpp"
#include "deep_agent/persistence/session_store.hpp"

namespace deep_agent {

// Read once when the core service loads, from AGENT_MESSAGE_TOKENS, AGENT_SUMMARY_THRESHOLD and
// AGENT_SUMMARY_RECENT_MESSAGES (decimal integers; anything else keeps the default).
struct WindowSettings {
  int64_t messageWindowTokens = 4000;     // MESSAGE_WINDOW_TOKENS
  int64_t summarizeThreshold = 10;        // SUMMARIZE_THRESHOLD
  int64_t summaryRecentMessageCount = 6;  // SUMMARY_RECENT_MESSAGE_COUNT
};
WindowSettings readWindowSettings(const llm::EnvLookup& env);

// At most this many characters of conversation go into one summary request; the rest waits for
// the next turn.
inline constexpr size_t kSummaryInputLimit = 24'000;

// User entries become user messages, assistant entries assistant messages; others, and entries
// whose text is blank, are dropped.
std::vector<llm::Message> historyToMessages(const nlohmann::json& history);
// The front end's history already ends with the message the turn sends; the turn appends it
// after the window, so a last user entry equal to it (trimmed) is dropped here. A history that
// does not end with it (another client) is left whole.
void dropPendingMessage(std::vector<llm::Message>& history, const std::string& message);
// Sum over the messages of ceil(UTF-16 length / 4).
int64_t estimateTokens(const std::vector<llm::Message>& messages);
// The longest run of newest messages within the budget, starting with a user message.
std::vector<llm::Message> trimChatMessages(std::vector<llm::Message> messages, int64_t budget);
bool needsSummarization(size_t count, const WindowSettings& settings);
// "[Conversation summary so far]\n" and the summary; none for no or an empty summary.
std::optional<std::string> buildContextPrefix(const std::optional<std::string>& summary);

struct SummaryPrompt {
  std::string system;
  std::string user;
};
SummaryPrompt buildSummaryPrompt(const std::vector<llm::Message>& messages, const std::optional<std::string>& existing);

struct SummaryResult {
  std::string summary;
  size_t messagesConsumed = 0;
};
// Folds the oldest messages, as many as fit in kSummaryInputLimit characters (at least one, cut
// to the limit), into the existing summary with one call of `llm`. Fails with the model's error.
boost::asio::awaitable<base::Result<SummaryResult>> summarizeMessages(llm::ChatModelPtr llm,
                                                                      std::vector<llm::Message> messages,
                                                                      std::optional<std::string> existing);

// What a turn gives the model of the history.
struct TurnContext {
  std::vector<llm::Message> window;    // the conversation part of the model input
  std::optional<std::string> summary;  // the running summary in force for this turn
  size_t converted = 0;                // messages the history held
};

struct TurnContextInput {
  std::shared_ptr<SessionStore> store;
  llm::ChatModelPtr summaryLlm;  // null: no summarising this turn
  std::string threadId;
  nlohmann::json history;
  WindowSettings settings;
  Logger log;
  std::string message;  // the turn's new message, dropped from the history's end when it is there
};
// Loads the stored summary, folds newer older messages into it when the history is long enough
// and a summary model is there, and builds the window of the messages the summary does not
// cover (with a summary covering all older ones: the newest SUMMARY_RECENT_MESSAGE_COUNT).
boost::asio::awaitable<TurnContext> prepareTurnContext(TurnContextInput input);

}  // namespace deep_agent
