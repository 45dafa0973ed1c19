/*
 * Drives a conversation between a chat model and its tools until the model answers without asking
 * for a tool. Each step of runAgent repairs the message list, streams one model reply, appends it,
 * runs the requested tools side by side and appends their answers, so the next step sees them.
 * Failures of a tool become text for the model to read, while an abort, a failing hook or a
 * failing model call ends the run with an error. The tool tasks share one Batch with the step that
 * waits for them.
 */
#include "deep_agent/agent/agent_loop.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json_nesting.hpp"
#include "base/spawn.hpp"
#include "deep_agent/agent/json_schema.hpp"
#include "deep_agent/logger.hpp"

namespace deep_agent::agent {

namespace asio = boost::asio;
using llm::Message;
using llm::Role;
using nlohmann::json;

namespace {

// One id is taken for each model call, so the streamed pieces and the end event of that call carry
// the same one.
std::string nextRunId() {
  static uint64_t counter = 0;
  return fmt::format("run-{}", ++counter);
}

// A count that is absent is left out of the object rather than written as zero.
json usageJson(const llm::Usage& u) {
  json out = json::object();
  if (u.inputTokens) out["input_tokens"] = *u.inputTokens;
  if (u.outputTokens) out["output_tokens"] = *u.outputTokens;
  if (u.totalTokens) out["total_tokens"] = *u.totalTokens;
  return out;
}

// The model's arguments text as JSON; discarded when it does not parse or nests too deeply to be
// copied and written safely.
json parseArguments(const std::string& text) { return base::parse_outside_json<json>(text); }

// Arguments that do not parse are shown as the raw text: {"a": becomes a JSON string, while
// {"a":1} becomes an object.
json toolCallsJson(const std::vector<llm::ToolCall>& calls) {
  json out = json::array();
  for (const auto& c : calls) {
    json args = parseArguments(c.arguments);
    out.push_back({{"id", c.id}, {"name", c.name}, {"args", args.is_discarded() ? json(c.arguments) : args}});
  }
  return out;
}

constexpr const char* kParallelTodos =
    "Error: The `write_todos` tool should never be called multiple times in parallel. Please call it only once per "
    "model invocation to update the todo list.";

using ForModel = std::function<std::string(const llm::ToolCall&, std::string)>;

// A call is known by its id, and every answer must pair with exactly one call. A response that
// repeats a call whole under its id (a provider's replayed fragment) names one call twice: it
// runs once. A different call under an id already used gets an id of its own; else both would
// run and the provider would then refuse the conversation, failing a turn whose orders went out.
void makeCallIdsUnique(std::vector<llm::ToolCall>& calls, uint64_t& counter) {
  // Example: three calls with id x, the second equal to the first and the third with other
  // arguments, leave two calls, x and call_1 if the counter stood at 0.
  std::vector<llm::ToolCall> out;
  std::set<std::string> used;
  for (auto& c : calls) {
    if (used.count(c.id)) {
      bool replayed = std::any_of(out.begin(), out.end(), [&](const llm::ToolCall& o) {
        return o.id == c.id && o.name == c.name && o.arguments == c.arguments;
      });
      if (replayed) continue;
      // A generated id may itself be in use already in this response, so the counter moves on
      // until one is free.
      do c.id = fmt::format("call_{}", ++counter);
      while (used.count(c.id));
    }
    used.insert(c.id);
    out.push_back(std::move(c));
  }
  calls = std::move(out);
}

// The results of one response's tool calls, filled as each call ends.
struct Batch {
  // The timer's expiry is the far end of time, so in practice the waiting coroutine wakes only
  // when someone cancels it.
  Batch(asio::any_io_executor ex, size_t n)
      : wake(ex, asio::steady_timer::time_point::max()), results(n), remaining(n) {}
  asio::steady_timer wake;
  // Slot i belongs to call i, so the answers keep the order of the calls whichever tool ends
  // first.
  std::vector<std::string> results;
  size_t remaining;
  bool abandoned = false;  // the run stopped waiting: nothing more may be reported
};

// Runs one call and leaves its answer, good or bad, in its slot. The parameters are held by value
// or shared pointer because this task can go on after an aborted run has stopped waiting for it.
asio::awaitable<void> runOne(std::shared_ptr<const LoopTool> tool, llm::ToolCall call, RunContext ctx, json meta,
                             std::shared_ptr<Batch> batch, size_t slot, std::string known, ForModel forModel) {
  auto emit = [&](const char* kind, json data) {
    if (batch->abandoned || !ctx.emit) return;
    ctx.emit(RunEvent{kind, call.id, call.name, std::move(data), meta});
  };
  if (!tool) {
    // An unknown tool is answered before any event is sent, so listeners see neither a start nor
    // an error for it.
    batch->results[slot] = fmt::format("Error: {} is not a valid tool, try one of [{}].", call.name, known);
    co_return;
  }
  json args = parseArguments(call.arguments.empty() ? std::string("{}") : call.arguments);
  // Taken before the defaults are filled in, so the events and the error text show what the model
  // sent.
  json input = args.is_discarded() ? json(call.arguments) : args;
  emit("on_tool_start", {{"input", input}});

  std::vector<std::string> problems;
  if (!args.is_object()) {
    problems.push_back(args.is_discarded() ? "arguments are not valid JSON" : "arguments must be a JSON object");
  } else {
    // Defaults go in first, so validation judges the same arguments that the tool will receive.
    applyDefaults(tool->definition.parameters, args);
    problems = validateJson(tool->definition.parameters, args);
  }
  if (!problems.empty()) {
    std::string details;
    for (const auto& p : problems) details += (details.empty() ? "" : "; ") + p;
    std::string text = invalidArgumentsText(call.name, input.dump(), details);
    emit("on_tool_error", {{"error", text}});
    batch->results[slot] = std::move(text);
    co_return;
  }

  std::string text;
  // Every failure text starts with "Error: ", so an empty one means success, even when the tool
  // returned an empty text.
  std::string failure;
  try {
    auto out = co_await tool->call(std::move(args), ctx, call.id);
    if (out.ok())
      text = std::move(out).value();
    else
      failure = "Error: " + out.error().message();
  } catch (const std::exception& e) {
    failure = std::string("Error: ") + e.what();
  } catch (...) {
    failure = "Error: unknown failure";
  }
  if (!failure.empty()) {
    std::string out = toolErrorText(failure);
    emit("on_tool_error", {{"error", out}});
    batch->results[slot] = std::move(out);
    co_return;
  }
  // The event carries the tool's full text; forModel may then put a different text in the slot for
  // the model.
  emit("on_tool_end",
       {{"output", {{"type", "tool"}, {"name", call.name}, {"tool_call_id", call.id}, {"content", text}}}});
  batch->results[slot] = forModel && !batch->abandoned ? forModel(call, std::move(text)) : std::move(text);
}

// Runs every call at once and waits for all of them, or for the abort signal.
asio::awaitable<base::Result<std::vector<Message>>> runToolCalls(
    std::shared_ptr<const std::map<std::string, std::shared_ptr<const LoopTool>>> tools, std::string known,
    std::vector<llm::ToolCall> calls, RunContext ctx, json meta, ForModel forModel) {
  auto ex = co_await asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(ex, calls.size());
  size_t todoCalls = 0;
  for (const auto& c : calls) todoCalls += c.name == "write_todos";

  for (size_t i = 0; i < calls.size(); ++i) {
    // With two or more write_todos calls in one response none of them runs. Each is counted off
    // here because no task will do it.
    if (todoCalls > 1 && calls[i].name == "write_todos") {
      batch->results[i] = kParallelTodos;
      --batch->remaining;
      continue;
    }
    auto it = tools->find(calls[i].name);
    std::shared_ptr<const LoopTool> tool = it == tools->end() ? nullptr : it->second;
    base::spawn(ex, "tool " + calls[i].name, runOne(tool, calls[i], ctx, meta, batch, i, known, forModel), {},
                [batch](const base::TaskEnd& end) {
                  // This runs when the task ends, also by a fault, so a fault cannot keep the step
                  // waiting; its slot then stays empty unless it was already filled.
                  if (!end.fault.empty()) logger().error(end.fault);
                  if (--batch->remaining == 0) batch->wake.cancel();
                });
  }
  if (ctx.signal) {
    // The callback holds the batch weakly, so a signal that outlives this step does not keep the
    // results alive.
    std::weak_ptr<Batch> weak = batch;
    ctx.signal->on_abort([weak] {
      if (auto b = weak.lock()) b->wake.cancel();
    });
  }
  // The conditions are tested before each wait, so tasks that have already ended need no wake-up.
  // A cancelled wait comes back as a value instead of an exception, and the loop tests again.
  while (batch->remaining > 0 && !(ctx.signal && ctx.signal->aborted()))
    co_await batch->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ctx.signal && ctx.signal->aborted()) {
    // An abort wins even if all results are in. Tools still running are not stopped here, but
    // their later events are dropped.
    batch->abandoned = true;
    co_return base::fail("run aborted", base::Errc::Cancelled);
  }
  std::vector<Message> out;
  for (size_t i = 0; i < calls.size(); ++i)
    out.push_back(Message::tool(calls[i].id, calls[i].name, std::move(batch->results[i])));
  co_return out;
}

// Uses the first handler that is set: fallible, then with context, then plain. Only the fallible
// one can return an error; the others can fail only by throwing, which runOne catches.
asio::awaitable<base::Result<std::string>> callAgentTool(Tool tool, json args, RunContext ctx, std::string toolCallId) {
  ToolResult result;
  if (tool.fallibleHandler) {
    ToolCallContext context{ctx.threadId, ctx.turnId, toolCallId, ctx.signal};
    auto outcome = co_await tool.fallibleHandler(std::move(args), std::move(context));
    if (!outcome.ok()) co_return base::fail(std::move(outcome).error());
    result = std::move(outcome).value();
  } else if (tool.contextHandler) {
    // A named value: GCC 12 destroys a braced temporary in a co_await expression twice.
    ToolCallContext context{ctx.threadId, ctx.turnId, toolCallId, ctx.signal};
    result = co_await tool.contextHandler(std::move(args), std::move(context));
  } else {
    result = co_await tool.handler(std::move(args));
  }
  // A string result goes out without JSON quotes; other values are written as JSON text, such as
  // {"n":1}.
  co_return result.is_string() ? result.get<std::string>() : result.dump();
}

}  // namespace

std::string invalidArgumentsText(const std::string& tool, const std::string& argsJson, const std::string& details) {
  return fmt::format("Error invoking tool '{}' with kwargs {} with error: {}\n Please fix the error and try again.",
                     tool, argsJson, details);
}

std::string toolErrorText(const std::string& errorText) { return errorText + "\n Please fix your mistakes."; }

LoopTool toLoopTool(Tool tool) {
  LoopTool out;
  // The definition must be copied before the next statement moves the tool into the closure.
  out.definition = {tool.name, tool.description, tool.parameters};
  out.call = [tool = std::move(tool)](json args, RunContext ctx, std::string id) {
    return callAgentTool(tool, std::move(args), std::move(ctx), std::move(id));
  };
  return out;
}

// Makes every call have an answer and every answer a call. Example: an assistant message asking
// for a and b, then an answer to a, then a user message, gains a cancelled answer for b directly
// after the assistant message. A list already in order comes back unchanged.
std::vector<Message> patchDanglingToolCalls(std::vector<Message> messages) {
  std::set<std::string> answered, asked;
  for (const auto& m : messages) {
    if (m.role == Role::Tool) answered.insert(m.toolCallId);
    if (m.role == Role::Assistant)
      for (const auto& c : m.toolCalls) asked.insert(c.id);
  }
  std::vector<Message> out;
  out.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    Message& m = messages[i];
    // An answer to a call that no assistant message holds is dropped.
    if (m.role == Role::Tool && !asked.count(m.toolCallId)) continue;
    out.push_back(std::move(m));
    if (out.back().role != Role::Assistant) continue;
    // The answers of this message's calls follow it; a call without one gets it here.
    std::vector<llm::ToolCall> calls = out.back().toolCalls;
    // The loop walks a copy of the calls, since adding to out can move the message they came from.
    for (const auto& c : calls) {
      if (answered.count(c.id)) continue;
      out.push_back(Message::tool(
          c.id, c.name,
          fmt::format("Tool call {} with id {} was cancelled - another message came in before it could be completed.",
                      c.name, c.id)));
      answered.insert(c.id);
    }
  }
  return out;
}

asio::awaitable<base::Result<RunResult>> runAgent(AgentDefinition definition, std::vector<Message> messages,
                                                  RunContext ctx, std::vector<std::string> extraSystem) {
  if (!definition.model) co_return base::fail("the agent has no chat model", base::Errc::Unavailable);
  auto aborted = [&] { return ctx.signal && ctx.signal->aborted(); };
  json meta = {{"thread_id", ctx.threadId}, {"agent", definition.name}};
  auto tools = std::make_shared<std::map<std::string, std::shared_ptr<const LoopTool>>>();
  std::string known;
  llm::ChatRequest request;
  request.system = definition.system;
  for (auto& s : extraSystem) request.system.push_back(std::move(s));
  for (auto& t : definition.tools) {
    request.tools.push_back(t.definition);
    known += (known.empty() ? "" : ", ") + t.definition.name;
    // The name is copied out because the tool is moved away in the statement that stores it.
    std::string name = t.definition.name;
    (*tools)[name] = std::make_shared<const LoopTool>(std::move(t));
  }

  RunResult result;
  // Shared by all runs in the process, so generated call ids keep counting up instead of
  // restarting with each run.
  static uint64_t callIds = 0;
  for (int step = 0; step < definition.maxSteps; ++step) {
    if (aborted()) co_return base::fail("run aborted", base::Errc::Cancelled);
    messages = patchDanglingToolCalls(std::move(messages));
    if (definition.hooks.beforeModel) {
      // The hook takes over the whole list, and what it returns replaces it for this step, the
      // later ones and the final result.
      auto next = co_await definition.hooks.beforeModel(std::move(messages));
      if (!next.ok()) co_return base::fail(std::move(next).error());
      messages = std::move(next).value();
      if (aborted()) co_return base::fail("run aborted", base::Errc::Cancelled);
    }
    request.messages = messages;
    std::string modelRun = nextRunId();
    std::string modelName = definition.model->model();
    auto onText = [&](const std::string& text) {
      if (ctx.emit && !aborted())
        ctx.emit(RunEvent{"on_chat_model_stream", modelRun, modelName, {{"chunk", {{"content", text}}}}, meta});
    };
    auto reply = co_await definition.model->stream(request, onText, ctx.signal);
    // Tested before the reply's own error, so an aborted run is reported as cancelled whatever the
    // model call returned.
    if (aborted()) co_return base::fail("run aborted", base::Errc::Cancelled);
    if (!reply.ok()) co_return base::fail(std::move(reply).error());

    llm::ChatResult r = std::move(reply).value();
    // Blank ids are filled before the duplicate check; otherwise two equal calls without ids would
    // pass for a replay and run once.
    for (auto& c : r.toolCalls)
      if (c.id.empty()) c.id = fmt::format("call_{}", ++callIds);
    makeCallIdsUnique(r.toolCalls, callIds);
    if (ctx.emit)
      ctx.emit(RunEvent{
          "on_chat_model_end",
          modelRun,
          modelName,
          {{"output",
            {{"content", r.text}, {"tool_calls", toolCallsJson(r.toolCalls)}, {"usage_metadata", usageJson(r.usage)}}}},
          meta});
    result.finalText = r.text;
    result.lastUsage = r.usage;
    messages.push_back(Message::assistant(r.text, r.toolCalls));
    // The second argument is how many messages were just added at the end: 1 here, the number of
    // answers after the tools.
    if (definition.hooks.afterStep) definition.hooks.afterStep(messages, 1);
    if (r.toolCalls.empty()) {
      result.messages = std::move(messages);
      co_return result;
    }
    auto answers = co_await runToolCalls(tools, known, r.toolCalls, ctx, meta, definition.hooks.forModel);
    if (!answers.ok()) co_return base::fail(std::move(answers).error());
    for (auto& m : answers.value()) messages.push_back(std::move(m));
    if (definition.hooks.afterStep) definition.hooks.afterStep(messages, answers->size());
  }
  // The limit counts model calls. With a limit of 3, the tools asked for by the third reply still
  // run before the run fails.
  co_return base::fail(
      fmt::format("Recursion limit of {} reached without hitting a stop condition.", definition.maxSteps));
}

}  // namespace deep_agent::agent
