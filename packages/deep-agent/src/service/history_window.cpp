/*
 * Turns a front end's history into what the model sees in one turn: an optional running summary
 * and a window of recent messages. prepareTurnContext drives it: it converts the history, drops
 * the pending message, loads the stored summary, folds uncovered older messages into it when the
 * history is long enough, and trims the rest to the token budget. The covered count links the
 * turns. It is an index into the converted messages, so it keeps its meaning only while the front
 * of the conversation stays the same and the same entries are filtered out.
 */
#include "deep_agent/service/history_window.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace deep_agent {

using nlohmann::json;
namespace asio = boost::asio;

namespace {

std::optional<int64_t> envCount(const llm::EnvLookup& env, const char* name) {
  auto v = env ? env(name) : std::nullopt;
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v->c_str(), &end, 10);
  // No digits read, or a negative number: the caller keeps its default. Zero passes, and for the
  // recent count it has a meaning of its own.
  if (end == v->c_str() || n < 0) return std::nullopt;
  return n;
}

int64_t messageTokens(const llm::Message& m) {
  // Adding 3 before the integer division rounds up: 4 units give 1 token, 5 give 2, and none give
  // 0.
  return static_cast<int64_t>((base::utf8::utf16_length(m.content) + 3) / 4);
}

// Used both to measure a message and to write it into the prompt, so the size limit is checked
// against the text that is sent.
std::string conversationLine(const llm::Message& m) {
  return (m.role == llm::Role::User ? "User: " : "Assistant: ") + m.content;
}

}  // namespace

WindowSettings readWindowSettings(const llm::EnvLookup& env) {
  WindowSettings s;
  s.messageWindowTokens = envCount(env, "AGENT_MESSAGE_TOKENS").value_or(s.messageWindowTokens);
  s.summarizeThreshold = envCount(env, "AGENT_SUMMARY_THRESHOLD").value_or(s.summarizeThreshold);
  s.summaryRecentMessageCount = envCount(env, "AGENT_SUMMARY_RECENT_MESSAGES").value_or(s.summaryRecentMessageCount);
  return s;
}

std::vector<llm::Message> historyToMessages(const json& history) {
  std::vector<llm::Message> out;
  if (!history.is_array()) return out;
  out.reserve(history.size());
  for (const auto& entry : history) {
    if (!entry.is_object()) continue;
    auto role = entry.find("role");
    if (role == entry.end() || !role->is_string()) continue;
    auto content = entry.find("content");
    // Missing or non-string content becomes an empty text, which the blank check below then drops.
    std::string text = content != entry.end() && content->is_string() ? content->get<std::string>() : std::string();
    // A blank entry (a reply that failed before its first word) tells the model nothing, and
    // the Messages API refuses a conversation that holds one.
    if (base::utf8::trim(text).empty()) continue;
    // The text is stored untrimmed. An entry with another role, such as a tool entry, adds
    // nothing, so positions in the result can differ from positions in the JSON.
    if (*role == "user")
      out.push_back(llm::Message::user(std::move(text)));
    else if (*role == "assistant")
      out.push_back(llm::Message::assistant(std::move(text)));
  }
  return out;
}

void dropPendingMessage(std::vector<llm::Message>& history, const std::string& message) {
  if (history.empty() || history.back().role != llm::Role::User) return;
  // Removes one message at most, so an earlier message with the same text stays.
  if (base::utf8::trim(history.back().content) == base::utf8::trim(message)) history.pop_back();
}

int64_t estimateTokens(const std::vector<llm::Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += messageTokens(m);
  return total;
}

std::vector<llm::Message> trimChatMessages(std::vector<llm::Message> messages, int64_t budget) {
  // A history that fits is returned as it is, even when it starts or ends with an assistant
  // message; the rules below apply only to one over budget.
  if (messages.empty() || estimateTokens(messages) <= budget) return messages;
  // A tool message would end a window as well, but a history holds none.
  size_t end = messages.size();
  while (end > 0 && messages[end - 1].role != llm::Role::User && messages[end - 1].role != llm::Role::Tool) --end;
  // From here the window grows backwards from `end` while whole messages fit, then its start moves
  // forward to a user message. With a budget of 4000 and messages of 1001, 1000, 1001, 1000 and 1
  // tokens, user and assistant in turn, the last four take 3002 and the first would make 4003. The
  // run then starts with an assistant message, which is skipped, leaving three. If the newest
  // message alone is too big, the result is empty.
  size_t begin = end;
  int64_t used = 0;
  while (begin > 0 && used + messageTokens(messages[begin - 1]) <= budget) used += messageTokens(messages[--begin]);
  while (begin < end && messages[begin].role != llm::Role::User) ++begin;
  return std::vector<llm::Message>(std::make_move_iterator(messages.begin() + begin),
                                   std::make_move_iterator(messages.begin() + end));
}

bool needsSummarization(size_t count, const WindowSettings& settings) {
  // Reaching the threshold is enough. The count is cast to signed so that both sides compare as
  // int64_t.
  return static_cast<int64_t>(count) >= settings.summarizeThreshold;
}

std::optional<std::string> buildContextPrefix(const std::optional<std::string>& summary) {
  if (!summary || summary->empty()) return std::nullopt;
  return "[Conversation summary so far]\n" + *summary;
}

SummaryPrompt buildSummaryPrompt(const std::vector<llm::Message>& messages,
                                 const std::optional<std::string>& existing) {
  SummaryPrompt p;
  if (existing && !existing->empty()) {
    p.system = "Existing summary:\n" + *existing + "\n" + " Extend the summary with the new messages below." +
               " Keep it under 200 words. Focus on: decisions made, trades executed," +
               " tokens discussed, user preferences, and any open questions.";
  } else {
    p.system =
        "Create a concise summary of the conversation below (max 200 words). Focus on: decisions made, trades "
        "executed, tokens discussed, user preferences, and any open questions.";
  }
  // The newline goes between lines, not before the first, which matches the extra 1 that
  // summarizeMessages adds from the second message on.
  for (size_t i = 0; i < messages.size(); ++i) p.user += (i ? "\n" : "") + conversationLine(messages[i]);
  return p;
}

asio::awaitable<base::Result<SummaryResult>> summarizeMessages(llm::ChatModelPtr llm,
                                                               std::vector<llm::Message> messages,
                                                               std::optional<std::string> existing) {
  if (messages.empty()) co_return SummaryResult{existing.value_or(""), 0};
  Logger log = createLogger("summarization");
  // One request takes the oldest messages that fit the limit; the first is cut to it if need be.
  size_t take = 0, used = 0;
  while (take < messages.size()) {
    size_t cost = base::utf8::length(conversationLine(messages[take])) + (take ? 1 : 0);
    // The first message is taken whatever its size, so each call makes progress; otherwise one
    // huge message would block the summary for good.
    if (take > 0 && used + cost > kSummaryInputLimit) break;
    used += cost;
    ++take;
  }
  messages.resize(take);
  // Such a message went alone, since it had already used up the limit.
  if (base::utf8::length(messages[0].content) > kSummaryInputLimit)
    messages[0].content = std::string(base::utf8::truncate(messages[0].content, kSummaryInputLimit));

  bool hadSummary = existing && !existing->empty();
  log.info({{"messageCount", take}, {"hasExistingSummary", hadSummary}}, "Generating conversation summary");
  SummaryPrompt prompt = buildSummaryPrompt(messages, existing);
  llm::ChatRequest request;
  request.system = {prompt.system};
  request.messages = {llm::Message::user(prompt.user)};
  // The streamed pieces are ignored; the summary is read from the finished reply.
  auto reply = co_await llm->stream(
      std::move(request), [](const std::string&) {}, nullptr);
  if (!reply.ok()) co_return base::fail(std::move(reply).error());
  SummaryResult out{std::move(reply->text), take};
  log.info({{"summaryLength", out.summary.size()}, {"messagesConsumed", take}}, "Summary generated");
  co_return out;
}

asio::awaitable<TurnContext> prepareTurnContext(TurnContextInput in) {
  TurnContext out;
  std::vector<llm::Message> converted = historyToMessages(in.history);
  // Must come before the counting below, or the pending message would take one of the `recent`
  // places.
  dropPendingMessage(converted, in.message);
  out.converted = converted.size();
  size_t n = converted.size();
  size_t recent = static_cast<size_t>(in.settings.summaryRecentMessageCount);
  // The older part: everything but the newest `recent`; all of it when `recent` is 0.
  size_t recentStart = recent == 0 ? 0 : (n > recent ? n - recent : 0);
  // With 12 messages and `recent` 6, both bounds are 6: messages 0 to 5 are older and 6 to 11
  // recent. With `recent` 0 they part: the older part ends at 12, while the window may still start
  // at 0.
  size_t olderEnd = recent == 0 ? n : recentStart;

  std::optional<std::string> summary;
  size_t covered = 0;
  if (in.store) {
    auto record = in.store->loadSummaryRecord(in.threadId);
    // The turn goes on as if no summary existed, with nothing covered.
    if (!record.ok()) {
      in.log.warn({{"error", record.error().message()}}, "Could not load the conversation summary");
    } else if (*record && !(*record)->text.empty()) {
      summary = (*record)->text;
      // A summary stored without its count is taken to cover the whole older part.
      covered = static_cast<size_t>((*record)->coveredMessages.value_or(static_cast<int64_t>(olderEnd)));
    }
  }

  // The threshold counts raw entries, including tool entries, blank ones and the pending message,
  // while the ranges use converted messages only.
  size_t entries = in.history.is_array() ? in.history.size() : 0;
  if (in.summaryLlm && needsSummarization(entries, in.settings)) {
    size_t from = std::min(covered, olderEnd);
    if (from < olderEnd) {
      // A copy, because the window is still cut from `converted` if the summary fails.
      std::vector<llm::Message> fresh(converted.begin() + from, converted.begin() + olderEnd);
      auto result = co_await summarizeMessages(in.summaryLlm, std::move(fresh), summary);
      base::Status saved;
      if (result.ok())
        saved = in.store ? in.store->saveSummary(in.threadId, result->summary, from + result->messagesConsumed)
                         : base::Status{};
      // The summary and its count change together, and only once the model has answered and the
      // save has succeeded. Otherwise both keep their old values, so the messages that were not
      // folded in stay in the window.
      if (!result.ok() || !saved.ok()) {
        in.log.warn({{"error", result.ok() ? saved.error().message() : result.error().message()}},
                    "Summarisation failed – falling back to windowing only");
      } else {
        summary = result->summary;
        covered = from + result->messagesConsumed;
        in.log.info({{"threadId", in.threadId}, {"summaryLength", summary->size()}},
                    "Conversation summarised for token optimisation");
      }
    }
  }
  // An empty text counts as no summary, so the window starts at the first message rather than
  // after the covered ones.
  if (summary && summary->empty()) summary.reset();

  // What the summary does not cover goes to the window; with no summary, everything.
  size_t windowStart = summary ? std::min(covered, recentStart) : 0;
  out.window = trimChatMessages(std::vector<llm::Message>(converted.begin() + windowStart, converted.end()),
                                in.settings.messageWindowTokens);
  out.summary = std::move(summary);
  co_return out;
}

}  // namespace deep_agent
