/*
 * Keeps a conversation within the model's input in three ways: a long tool result is moved into an
 * agent file and replaced by a preview, long arguments of old file calls are shortened, and the
 * early part of the conversation is folded into a summary. Sizes are estimated from text length,
 * and that estimate decides whether and where summarizeIfNeeded cuts. Text that is folded or moved
 * is written to the agent files, and the replacement message names the path so the model can read
 * it again. Where a step can't be done, the conversation goes on with the text it had.
 */
#include "deep_agent/agent/context_steps.hpp"

#include <fmt/format.h>

#include "base/json_nesting.hpp"
#include "base/utf8.hpp"
#include "deep_agent/agent/builtin_tools.hpp"

namespace deep_agent::agent {

namespace asio = boost::asio;
using llm::Message;
using llm::Role;
using nlohmann::json;

namespace {

// Each text is rounded up on its own, so a message with several calls comes out slightly higher
// than its joined text would.
int64_t messageTokens(const Message& m) {
  int64_t n = textTokens(m.content);
  for (const auto& c : m.toolCalls) n += textTokens(c.name) + textTokens(c.arguments);
  return n;
}

constexpr std::string_view kSummaryInstruction =
    "You fold the earlier part of a conversation between a user and an AI crypto trading copilot into a summary "
    "from which the copilot can carry on the work. Keep every decision, order, symbol, amount, price, tool result "
    "that still matters and open question; leave out small talk. Answer with the summary only.";

// User and tool messages return from the switch; an assistant message leaves it so that its calls
// can be added, one per line, since its content alone would not show which tools it ran.
std::string transcriptLine(const Message& m) {
  switch (m.role) {
    case Role::User:
      return "User: " + m.content;
    case Role::Tool:
      return fmt::format("Tool result ({}): {}", m.toolName, m.content);
    case Role::Assistant:
      break;
  }
  std::string out = "Assistant: " + m.content;
  for (const auto& c : m.toolCalls) out += fmt::format("\n[called {} with {}]", c.name, c.arguments);
  return out;
}

std::string historySection(const std::vector<Message>& older, size_t count) {
  std::string out = "## Summarized at " + isoNow() + "\n";
  for (size_t i = 0; i < count; ++i) {
    const Message& m = older[i];
    const char* who = m.role == Role::User ? "User" : m.role == Role::Tool ? "Tool" : "Assistant";
    // The heading already names the speaker, so the label from transcriptLine is cut off: 6
    // characters for "User: ", 11 for "Assistant: ". Tool text keeps its label because that holds
    // the tool's name. A changed label in transcriptLine must be matched here.
    out += fmt::format("\n### {}\n\n{}\n", who,
                       transcriptLine(m).substr(m.role == Role::Tool ? 0 : std::string(who).size() + 2));
  }
  return out;
}

// Makes a call id usable as one path segment: "a/b:1" becomes "a_b_1", so a slash can't open
// another folder. It works on bytes, so a two-byte character turns into two underscores.
std::string safeFileName(const std::string& id) {
  std::string out;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(ok ? c : '_');
  }
  return out.empty() ? std::string("call") : out;
}

}  // namespace

// Counts four UTF-16 units as one token, rounded up: 5 units give 2, an empty text gives 0.
int64_t textTokens(std::string_view text) { return static_cast<int64_t>((base::utf8::utf16_length(text) + 3) / 4); }

// Tool definitions count too, with their parameters as JSON text, because they take up model input
// beside the messages.
int64_t estimateRequestTokens(const std::vector<std::string>& system, const std::vector<Message>& messages,
                              const std::vector<llm::ToolDefinition>& tools) {
  int64_t n = 0;
  for (const auto& s : system) n += textTokens(s);
  for (const auto& m : messages) n += messageTokens(m);
  for (const auto& t : tools) n += textTokens(t.name) + textTokens(t.description) + textTokens(t.parameters.dump());
  return n;
}

// Returns the text to put in place of the result, or nullopt when the result is to stay as it is.
// Leaving out the file tools lets the model read a moved result back without that answer being
// moved in turn.
std::optional<std::string> offloadLargeResult(FileBackend& files, const llm::ToolCall& call, const std::string& text) {
  // Cheap test first: a text of at most that many bytes has at most that many characters.
  if (isFileTool(call.name) || text.size() <= kLargeToolResultChars ||
      base::utf8::length(text) <= kLargeToolResultChars)
    return std::nullopt;
  auto path = normalizeAgentPath("/large_tool_results/" + safeFileName(call.id));
  if (!path.ok()) return std::nullopt;
  std::vector<std::string> lines = splitLines(text);
  std::string now = isoNow();
  files.put(*path, FileData{lines, now, now});
  // Reading the file back confirms it was stored; otherwise the answer would point to a missing
  // file and the full result would be lost.
  if (!files.get(*path)) return std::nullopt;

  std::string preview;
  if (lines.size() <= 10) {
    preview = numberedLines(lines, 1, 1000, false);
  } else {
    // With 12 lines the head is 1 to 5, two lines are left out, and the tail is numbered from 12 -
    // 4 = 8. Ten lines or fewer took the other branch, where head and tail would meet or overlap.
    std::vector<std::string> head(lines.begin(), lines.begin() + 5), tail(lines.end() - 5, lines.end());
    preview = numberedLines(head, 1, 1000, false) + fmt::format("\n... [{} lines truncated] ...\n", lines.size() - 10) +
              numberedLines(tail, lines.size() - 4, 1000, false);
  }
  return fmt::format(
      "Tool result too large, the result of this tool call {} was saved in the agent files at this path: {}\n"
      "Read it in parts with the read_file tool, giving an offset and a limit (for example offset 0 and limit 100 "
      "for the first 100 lines), never all at once.\n\n"
      "Here is a preview of the result, its first 5 and last 5 lines:\n\n{}",
      call.id, *path, preview);
}

// Edits the messages in place and returns how many argument values were cut, leaving the newest
// kKeptArgumentMessages messages alone. The early return also keeps the unsigned subtraction below
// from wrapping.
size_t truncateOldFileArguments(std::vector<Message>& messages) {
  size_t cut = 0;
  if (messages.size() <= kKeptArgumentMessages) return 0;
  size_t end = messages.size() - kKeptArgumentMessages;
  for (size_t i = 0; i < end; ++i) {
    for (auto& call : messages[i].toolCalls) {
      if ((call.name != "write_file" && call.name != "edit_file") || call.arguments.size() <= kLongArgumentChars)
        continue;
      // Arguments nested too deeply to write back out are left as they are.
      if (!base::json_nesting_within(call.arguments)) continue;
      // With exceptions off, malformed JSON gives a discarded value, which is not an object, so
      // such arguments are skipped unchanged.
      json args = json::parse(call.arguments, nullptr, false);
      if (!args.is_object()) continue;
      bool changed = false;
      for (auto& [key, value] : args.items()) {
        if (!value.is_string()) continue;
        const auto& s = value.get_ref<const std::string&>();
        if (base::utf8::length(s) <= kLongArgumentChars) continue;
        // `s` refers to the string inside `value`, so the shortened copy has to be complete before
        // the assignment replaces it.
        value = std::string(base::utf8::truncate(s, 20)) + "...(argument truncated)";
        changed = true;
        ++cut;
      }
      // Writing back only after a cut keeps the other arguments exactly as the model wrote them,
      // spacing and key order included.
      if (changed) call.arguments = args.dump();
    }
  }
  return cut;
}

// Returns the index of the first message to keep, with everything before it to be folded, or
// nullopt when nothing should be. Fewer than two messages can't be cut, as the newest one stays.
std::optional<size_t> summarizationCut(const std::vector<Message>& messages, int64_t requestTokens,
                                       const SummarizationLimits& limits) {
  int64_t size = limits.maxInputTokens.value_or(limits.fallbackInputTokens);
  if (messages.size() < 2 || static_cast<double>(requestTokens) < kSummarizeAt * static_cast<double>(size))
    return std::nullopt;
  size_t start;
  // Walks back from the newest message while whole messages fit the budget. With a budget of 100
  // and sizes 60, 30, 50, the last two make 80 and the first would make 140, so the cut is at 1.
  if (limits.maxInputTokens) {
    auto budget = static_cast<int64_t>(kKeepAfterSummary * static_cast<double>(*limits.maxInputTokens));
    start = messages.size();
    int64_t used = 0;
    while (start > 0 && used + messageTokens(messages[start - 1]) <= budget) used += messageTokens(messages[--start]);
  } else {
    start = messages.size() > kKeptMessagesUnknownSize ? messages.size() - kKeptMessagesUnknownSize : 0;
  }
  // The newest message always stays; tool answers stay with the call they answer.
  start = std::min(start, messages.size() - 1);
  while (start > 0 && messages[start].role == Role::Tool) --start;
  // A cut at 0 would leave no older part to summarize.
  if (start == 0) return std::nullopt;
  return start;
}

std::string conversationHistoryPath(const std::string& threadId) {
  uint32_t h = 2166136261u;  // FNV-1a: stable across runs, so one thread keeps appending to one file
  // The unsigned type matters: a signed char above 127 would be sign-extended and give another
  // hash, hence another file. Overflow of the 32-bit product wraps by definition.
  for (unsigned char c : threadId) h = (h ^ c) * 16777619u;
  return fmt::format("/conversation_history/session_{:08x}.md", h);
}

// The only error it returns is cancellation; with no need, no model or a failed summary, the
// caller gets its messages back unchanged.
asio::awaitable<base::Result<std::vector<Message>>> summarizeIfNeeded(SummarizeInput in, std::vector<Message> messages,
                                                                      BackendFactory files,
                                                                      base::AbortSignalPtr signal) {
  int64_t tokens = estimateRequestTokens(in.system, messages, in.tools);
  auto cut = summarizationCut(messages, tokens, in.limits);
  if (!cut || !in.model) co_return messages;
  in.log.info({{"messages", messages.size()}, {"folded", *cut}, {"estimatedTokens", tokens}},
              "Summarizing the conversation to stay within the model's input");

  llm::ChatRequest request;
  request.system = {std::string(kSummaryInstruction)};
  std::string transcript;
  // The older part is sent as text in a single user message, so the model gets it as material to
  // condense and not as turns to answer.
  for (size_t i = 0; i < *cut; ++i) transcript += (i ? "\n\n" : "") + transcriptLine(messages[i]);
  request.messages = {Message::user(std::move(transcript))};
  auto reply = co_await in.model->stream(
      std::move(request), [](const std::string&) {}, signal);
  // Comes before the check of the reply, or an aborted run would count as a failed summary and go
  // on.
  if (signal && signal->aborted()) co_return base::fail("run aborted", base::Errc::Cancelled);
  if (!reply.ok() || reply->text.empty()) {
    in.log.warn({{"error", reply.ok() ? std::string("empty summary") : reply.error().message()}},
                "Conversation summary failed - going on with the whole conversation");
    co_return messages;
  }

  std::string path = conversationHistoryPath(in.threadId);
  auto backend = files();
  // An existing history file is extended, so sections of earlier summaries stay above the new one.
  FileData file = backend->get(path).value_or(FileData{{}, isoNow(), isoNow()});
  std::vector<std::string> section = splitLines(historySection(messages, *cut));
  if (!file.content.empty()) file.content.push_back("");
  file.content.insert(file.content.end(), section.begin(), section.end());
  file.modified_at = isoNow();
  backend->put(path, std::move(file));

  std::vector<Message> out;
  out.reserve(messages.size() - *cut + 1);
  out.push_back(Message::user(fmt::format(
      "You are in the middle of a conversation that has been summarized.\n\n"
      "The full conversation history has been saved to {} should you need to refer back to it for details.\n\n"
      "A condensed summary follows:\n\n{}",
      path, reply->text)));
  // Moving is possible because the transcript and the history section have already been built from
  // `messages`. With 40 messages and a cut at 30, the result is the summary plus 10.
  for (size_t i = *cut; i < messages.size(); ++i) out.push_back(std::move(messages[i]));
  co_return out;
}

}  // namespace deep_agent::agent
