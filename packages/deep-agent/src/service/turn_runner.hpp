#pragma once
// One chat turn: runs the agent on the front end's history and the new message, and turns the
// agent loop's run events into the stream events the front end reads ("token", "tool_start",
// "tool_end", and one closing "done" with the whole reply and the last response's usage).
//
// The mapping is kept apart from the run (TurnEventMapper) so it can be fed events directly.
// Everything runs on the core's event loop; the event callback writes synchronously, so the
// order on the wire is the order of the calls.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "deep_agent/agent/agent_loop.hpp"
#include "deep_agent/agent/graph.hpp"
#include "deep_agent/agent_service.hpp"
#include "deep_agent/llm/providers.hpp"
#include "deep_agent/logger.hpp"
#include "deep_agent/persistence/session_store.hpp"
#include "deep_agent/service/history_window.hpp"

namespace deep_agent {

// The text starts with "#"x1..6, or one of "-*+", or digits and ".", followed by whitespace.
bool startsWithBlockMarker(std::string_view text);
// Whether `piece`, glued to the end of `before`, begins a block: it starts with a block marker
// that does not continue the last run of `before` ("**BTC/USDT*" + "* today" closes a bold span,
// "In 202" + "4. Then" ends a number).
bool startsBlockAfter(std::string_view before, std::string_view piece);

// Tool output made fit for the transcript: terminal escapes and control characters removed, line
// ends made line feeds, markdown markers glued to text put on a line of their own, runs of blank
// lines shortened, and the ends trimmed.
std::string sanitizeToolText(std::string_view text);

// The text of a message content: a text as it is, or the text parts of a list joined at their
// boundaries (a blank between two words, a line break before a block marker).
std::string extractTextContent(const nlohmann::json& content);
// The cleaned result text of a tool's output value.
std::string extractToolResult(const nlohmann::json& output);
// The token usage an event carries, when any count can be read from it.
std::optional<TokenUsage> extractTokenUsage(const agent::RunEvent& event);

// The per-turn state of the event mapping. onEvent must stay callable for the mapper's life.
class TurnEventMapper {
 public:
  TurnEventMapper(OnStreamEvent onEvent, Logger log);

  void onRunEvent(const agent::RunEvent& event);
  // Sends a piece of the main agent's reply (dropped while a tool run is open).
  void emitOrBufferToken(const std::string& text);
  // {"type": "done", finalResponse, tokenUsage?}; "No response from agent" for an empty reply.
  StreamEventJson doneEvent() const;

  const std::string& finalResponse() const { return finalResponse_; }
  const std::optional<TokenUsage>& latestUsage() const { return usage_; }
  size_t openToolRuns() const { return open_.size(); }

 private:
  void toolStart(const agent::RunEvent& e);
  void toolEnd(const agent::RunEvent& e);
  void toolError(const agent::RunEvent& e);

  OnStreamEvent onEvent_;
  Logger log_;
  std::map<std::string, std::string> names_;
  std::map<std::string, std::string> held_;
  std::set<std::string> open_;
  std::string finalResponse_;
  std::optional<TokenUsage> usage_;
  size_t toolCount_ = 0;
  size_t subagentCount_ = 0;
};

using GraphPtr = std::shared_ptr<const agent::GraphResult>;

struct TokenOpts {
  std::shared_ptr<SessionStore> summaryStore;
  llm::ChatModelPtr summaryLlm;  // may be null: no summarising this turn
  WindowSettings window;
};

struct TurnInput {
  std::string message;
  nlohmann::json history;
  OnStreamEvent onEvent;
  ChatStreamOptions options;
};

// Runs one turn on `graph`: sends the events, then "done"; fails with the run's error (no "done").
// A graph without a chat model fails the turn with the reason it has none.
boost::asio::awaitable<base::Status> runChatTurn(GraphPtr graph, TokenOpts tokenOpts, TurnInput input);

}  // namespace deep_agent
