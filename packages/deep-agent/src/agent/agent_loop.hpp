#pragma once
// The agent loop: call the model with the conversation and the tools, run every tool call of
// that response at the same time, hand the results back, and repeat until the model answers
// without tool calls. While it runs it reports an event stream: model text chunks and model
// ends (with usage), tool starts, ends and errors, each with its run id, name and metadata.
//
// Tool failures never end the run; the model reads them as tool messages and may correct
// itself. Arguments are checked against the tool's schema before the tool runs. Firing the
// run's abort signal stops it at once (Errc::Cancelled); tool calls still running are left to
// end on their own and their results are dropped. Everything runs on the caller's executor.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/abort_signal.hpp"
#include "base/result.hpp"
#include "deep_agent/llm/chat_model.hpp"
#include "deep_agent/tools/tool.hpp"

namespace deep_agent::agent {

// One event of a run:
//   "on_chat_model_stream"  data {"chunk": {"content": text}}
//   "on_chat_model_end"     data {"output": {"content": text, "tool_calls": [...], "usage_metadata": {...}}}
//   "on_tool_start"         data {"input": the arguments (an object, or the raw text when not JSON)}
//   "on_tool_end"           data {"output": {"type": "tool", "name", "tool_call_id", "content": text}}
//   "on_tool_error"         data {"error": text}
// `runId` of a tool event is the tool call's id, so start, end and error pair by it.
struct RunEvent {
  std::string event;
  std::string runId;
  std::string name;
  nlohmann::json data = nlohmann::json::object();
  nlohmann::json metadata = nlohmann::json::object();  // {"thread_id", "agent"}
};
using OnRunEvent = std::function<void(const RunEvent&)>;

// What one run shares with its tools: the session and turn it serves, its abort signal and its
// event sink (a tool that runs an agent of its own reports into the same stream).
struct RunContext {
  std::string threadId;
  std::string turnId;
  base::AbortSignalPtr signal;  // may be null
  OnRunEvent emit;              // may be empty
};

// A tool as the loop runs it. `call` gets the arguments after validation and defaults and
// returns the text the model reads, or an error: the model then reads "Error: " and the error's
// message with the fix-it line, and the stream gets an error event instead of an end. An
// exception that escapes it is caught and reported the same way.
struct LoopTool {
  llm::ToolDefinition definition;
  std::function<boost::asio::awaitable<base::Result<std::string>>(nlohmann::json args, RunContext ctx,
                                                                  std::string toolCallId)>
      call;
};

// An agent tool record run through the loop: the result envelope goes to the model as JSON text.
LoopTool toLoopTool(Tool tool);

// Steps a run takes around its model and tool calls; each may be empty.
struct RunHooks {
  // Before each model call, after dangling calls were answered: the conversation to go on with
  // (old arguments cut, old messages folded into a summary). Fails only with Errc::Cancelled.
  std::function<boost::asio::awaitable<base::Result<std::vector<llm::Message>>>(std::vector<llm::Message> messages)>
      beforeModel;
  // What the model reads of a tool's result; the event stream keeps the full text.
  std::function<std::string(const llm::ToolCall& call, std::string text)> forModel;
  // After each step: the model's response, or the answers of its tool calls, were added.
  std::function<void(const std::vector<llm::Message>& messages, size_t added)> afterStep;
};

struct AgentDefinition {
  std::string name = "main";
  llm::ChatModelPtr model;
  std::vector<std::string> system;  // system text parts
  std::vector<LoopTool> tools;
  int maxSteps = 10000;  // model calls per run
  RunHooks hooks = {};
};

struct RunResult {
  std::vector<llm::Message> messages;  // the conversation at the end, input included
  std::string finalText;               // text of the last model response
  llm::Usage lastUsage;                // usage of the last model response
};

// Runs the agent on `messages`. `extraSystem` parts go after the definition's system parts for
// every model call of this run (a running summary, say). Fails with the model's error, with
// Errc::Cancelled when the signal fires, or when `maxSteps` model calls did not end it.
boost::asio::awaitable<base::Result<RunResult>> runAgent(AgentDefinition definition, std::vector<llm::Message> messages,
                                                         RunContext ctx, std::vector<std::string> extraSystem = {});

// Gives every tool call of an assistant message that has no answer a tool message saying it was
// cancelled, and drops tool messages that answer no call. Done before every model call, since
// providers refuse a conversation with either.
std::vector<llm::Message> patchDanglingToolCalls(std::vector<llm::Message> messages);

// The texts the model reads when a call cannot run as asked.
std::string invalidArgumentsText(const std::string& tool, const std::string& argsJson, const std::string& details);
std::string toolErrorText(const std::string& errorText);

}  // namespace deep_agent::agent
