/*
 * Builds the main agent and its subagents and runs a conversation turn on them.
 * `createDeepAgentGraph` gathers the model, tools and stores into one GraphParts, which later runs
 * share and do not change. A run restores the thread's state from its checkpoints, saves the
 * input, then lets `runAgent` loop with hooks that shrink the conversation before a model call,
 * offload large tool results and save after a step. The `task` tool starts a nested run on a copy
 * of the caller's files and merges the changes back when it ends.
 */
#include "deep_agent/agent/graph.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "deep_agent/agent/builtin_tools.hpp"
#include "deep_agent/agent/context_steps.hpp"
#include "deep_agent/agent/graph_state.hpp"
#include "deep_agent/agent/prompts.hpp"
#include "deep_agent/agent/thread_checkpoints.hpp"
#include "deep_agent/llm/context_window.hpp"
#include "deep_agent/logger.hpp"

namespace deep_agent::agent {

namespace asio = boost::asio;
using llm::Message;
using nlohmann::json;

// Shared as pointer to const by the runs, their hooks and their tools, so it must be complete
// before the graph is made. `subagents` and `subagentTools` are parallel lists: one index has to
// mean the same subagent in both.
struct GraphParts {
  llm::ChatModelPtr model;
  std::vector<SubagentSpec> subagents;               // research, portfolio, trading
  std::vector<std::vector<LoopTool>> subagentTools;  // their tools, in the same order
  std::vector<LoopTool> mcpTools;
  std::shared_ptr<CheckpointStore> checkpointer;
  std::shared_ptr<MemoryStore> store;
  // A function and not a number: it is asked again before each model call, so a size learned later
  // is used. Empty function or no value leads to the fallback size.
  std::function<std::optional<int64_t>()> maxInputTokens;
  std::string taskDescription;
  int maxSteps = 10000;
};

namespace {

using Parts = std::shared_ptr<const GraphParts>;
using State = std::shared_ptr<AgentState>;

// How much of each completed tool result a failed subagent run reports to its caller.
constexpr size_t kFailedTaskResultChars = 2000;

std::string allowedTypes(const GraphParts& p) {
  std::string out = fmt::format("`{}`", GENERAL_PURPOSE_NAME);
  for (const auto& s : p.subagents) out += fmt::format(", `{}`", s.name);
  return out;
}

// Lists the types by the same names that `runTask` compares with, so what the model reads here is
// what the tool accepts.
std::string taskDescriptionFor(const std::vector<SubagentSpec>& subagents) {
  std::string list = fmt::format("- {}: {}", GENERAL_PURPOSE_NAME, GENERAL_PURPOSE_DESCRIPTION);
  for (const auto& s : subagents) list += fmt::format("\n- {}: {}", s.name, s.description);
  return fmt::format(
      "Launch a short-lived subagent to carry out one self-contained task in a context of its own, and get its final "
      "report back.\n\n"
      "Available subagent types:\n{}\n\n"
      "Set subagent_type to one of the types above and give the whole task in description: the subagent sees "
      "nothing else of the conversation. Several task calls in one response run in parallel. The subagent's report "
      "comes back to you as the tool's result.",
      list);
}

// The json library makes an object of a braced list only if its elements are all pairs that start
// with a string. The two plain strings under "required" therefore become an array, as a schema
// needs.
json taskSchema() {
  return {{"type", "object"},
          {"properties",
           {{"description",
             {{"type", "string"}, {"description", "The complete task for the subagent, with every detail it needs"}}},
            {"subagent_type", {{"type", "string"}, {"description", "The subagent to use: one of the types listed"}}}}},
          {"required", {"description", "subagent_type"}}};
}

// The backend holds raw pointers, so the closure owns the state and the store and keeps both alive
// while it exists.
BackendFactory backendFor(State state, std::shared_ptr<MemoryStore> store) {
  return [state, store] { return createHybridBackend({&state->files, store.get()}); };
}

// A coroutine, so its parameters are taken by value: a reference could dangle once the caller has
// returned and the work is suspended.
asio::awaitable<base::Result<std::vector<Message>>> beforeModelStep(Parts parts, State state, SummarizeInput in,
                                                                    base::AbortSignalPtr signal,
                                                                    std::vector<Message> messages) {
  // Cutting comes before the size check, so text saved here can keep the request under the limit
  // and spare a summary call.
  truncateOldFileArguments(messages);
  in.limits.maxInputTokens = parts->maxInputTokens ? parts->maxInputTokens() : std::nullopt;
  in.limits.fallbackInputTokens = llm::kFallbackContextWindow;
  co_return co_await summarizeIfNeeded(std::move(in), std::move(messages), backendFor(state, parts->store), signal);
}

// The steps around the model calls of one agent run over `state`.
RunHooks contextHooks(Parts parts, State state, std::string threadId, std::vector<std::string> system,
                      const std::vector<LoopTool>& tools, base::AbortSignalPtr signal, Logger log) {
  SummarizeInput in;
  in.model = parts->model;
  in.threadId = std::move(threadId);
  in.system = std::move(system);
  // The tool definitions are sent with the request and count towards its estimated size.
  for (const auto& t : tools) in.tools.push_back(t.definition);
  in.log = std::move(log);
  RunHooks hooks;
  // The lambda passes copies of its captures to the coroutine, whose frame then does not depend on
  // the lambda. The limits set for one call also stay out of the stored `in`.
  hooks.beforeModel = [parts, state, in, signal](std::vector<Message> messages) {
    return beforeModelStep(parts, state, in, signal, std::move(messages));
  };
  hooks.forModel = [parts, state](const llm::ToolCall& call, std::string text) {
    auto backend = createHybridBackend({&state->files, parts->store.get()});
    auto notice = offloadLargeResult(*backend, call, text);
    // Without a notice the text goes through unchanged, which covers small results, file tools and
    // failed writes.
    return notice ? std::move(*notice) : std::move(text);
  };
  return hooks;
}

std::vector<LoopTool> withBuiltins(std::vector<LoopTool> own, State state, std::shared_ptr<MemoryStore> store) {
  std::vector<LoopTool> out;
  out.push_back(writeTodosTool(state));
  for (auto& t : fileTools(state, std::move(store))) out.push_back(std::move(t));
  for (auto& t : own) out.push_back(std::move(t));
  return out;
}

// The subagent `index` (or the general-purpose one) on `child`. Built outside the coroutine:
// GCC 12 mishandles braced lists of temporaries in a coroutine frame.
AgentDefinition subagentDefinition(const Parts& parts, bool general, size_t index, const State& child,
                                   const RunContext& ctx) {
  AgentDefinition definition;
  definition.name = general ? std::string(GENERAL_PURPOSE_NAME) : parts->subagents[index].name;
  definition.model = parts->model;
  definition.system.push_back(general ? std::string(BASE_AGENT_PROMPT) : parts->subagents[index].systemPrompt);
  definition.system.emplace_back(TODO_SECTION);
  definition.system.emplace_back(FILES_SECTION);
  // The general-purpose subagent gets the MCP tools, a named one just its own set. Neither gets
  // `task`, which is added for the main agent alone, so subagents cannot start further subagents.
  // `index` is not read when `general` is true, where it may lie past the end.
  definition.tools = withBuiltins(general ? parts->mcpTools : parts->subagentTools[index], child, parts->store);
  definition.maxSteps = parts->maxSteps;
  // Comes after the prompts and tools are set, because the hooks copy both for the size estimate.
  definition.hooks = contextHooks(parts, child, ctx.threadId, definition.system, definition.tools, ctx.signal,
                                  createThreadLogger(ctx.threadId).child("subagent", definition.name));
  return definition;
}

// Runs one subagent to its end and returns its last text as the tool's result. An unknown type
// fails before any state is copied, with a message naming the valid types so the model can try
// again.
asio::awaitable<base::Result<std::string>> runTask(Parts parts, State parent, json args, RunContext ctx,
                                                   std::string callId) {
  std::string type = args.value("subagent_type", "");
  std::string description = args.value("description", "");
  bool general = type == GENERAL_PURPOSE_NAME;
  // One past the last subagent stands for "not found"; the check below relies on it.
  size_t index = parts->subagents.size();
  for (size_t i = 0; i < parts->subagents.size(); ++i)
    if (parts->subagents[i].name == type) index = i;
  if (!general && index == parts->subagents.size())
    co_return base::fail(
        fmt::format("invoked agent of type {}, the only allowed types are {}", type, allowedTypes(*parts)),
        base::Errc::InvalidParams);

  auto child = std::make_shared<AgentState>();
  // The subagent reads the caller's files as they are now and writes to its own copy, so parallel
  // tasks don't see each other's changes while they run.
  child->files = parent->files;
  // The snapshot shows what this subagent changed. If task A rewrites /a.md while task B runs, B
  // still holds the old text, but it equals B's snapshot and is not copied over A's version. When
  // both change one path, the later to finish wins.
  const FileMap before = child->files;
  AgentDefinition definition = subagentDefinition(parts, general, index, child, ctx);
  createThreadLogger(ctx.threadId)
      .debug({{"toolCallId", callId}, {"subagent", definition.name}}, "Subagent run started");

  // The answers of the subagent's tool calls as they come, so that a run failing half-way still
  // tells the caller what its tools did: an order it placed stays placed.
  auto answered = std::make_shared<std::vector<Message>>();
  // `added` counts the new messages at the end: with 10 messages and 3 added, indexes 7 to 9 are
  // looked at. The min keeps the unsigned subtraction from wrapping when `added` exceeds the size.
  // `answered` is shared because the hooks move into the run while this function reads the list
  // afterwards.
  definition.hooks.afterStep = [answered](const std::vector<Message>& messages, size_t added) {
    for (size_t i = messages.size() - std::min(added, messages.size()); i < messages.size(); ++i)
      if (messages[i].role == llm::Role::Tool) answered->push_back(messages[i]);
  };
  std::vector<Message> conversation;
  conversation.push_back(Message::user(std::move(description)));
  auto result = co_await runAgent(std::move(definition), std::move(conversation), std::move(ctx));
  // What the subagent wrote is the caller's now, also when it failed half-way.
  for (auto& [path, file] : child->files) {
    auto it = before.find(path);
    if (it == before.end() || it->second != file) parent->files[path] = std::move(file);
  }
  if (!result.ok()) {
    base::Error error = std::move(result).error();
    // With no completed tool call there is nothing to add, so the error passes on as it came.
    if (answered->empty()) co_return base::fail(std::move(error));
    std::string text =
        error.message() + "\nTool calls of the subagent that completed before it stopped (what they did stands):";
    for (const auto& m : *answered) {
      // The view points into the message held by `answered`. It is shorter than the content only
      // when something was cut, and that decides whether "..." follows.
      std::string_view shown = base::utf8::truncate(m.content, kFailedTaskResultChars);
      text += fmt::format("\n- {}: {}{}", m.toolName, shown, shown.size() < m.content.size() ? "..." : "");
    }
    // The longer text keeps the original error code, so callers that branch on the code see no
    // difference.
    co_return base::fail(std::move(text), error.code());
  }
  // A run may end without text; the fixed sentence keeps the tool result from being empty.
  co_return result->finalText.empty() ? std::string("Task completed") : std::move(result->finalText);
}

LoopTool taskTool(Parts parts, State state) {
  LoopTool t;
  t.definition = {"task", parts->taskDescription, taskSchema()};
  t.call = [parts, state](json args, RunContext ctx, std::string callId) {
    return runTask(parts, state, std::move(args), std::move(ctx), std::move(callId));
  };
  return t;
}

// The main agent on `state`; the running summary block, when given, is the system message's last part.
AgentDefinition mainDefinition(const Parts& parts, const State& state, const GraphRunConfig& config,
                               std::shared_ptr<ThreadCheckpoints> checkpoints) {
  AgentDefinition definition;
  definition.name = "main";
  definition.model = parts->model;
  definition.system.push_back(std::string(SYSTEM_PROMPT) + "\n\n" + std::string(BASE_AGENT_PROMPT));
  definition.system.emplace_back(TODO_SECTION);
  definition.system.emplace_back(FILES_SECTION);
  definition.system.emplace_back(TASK_SECTION);
  // The MCP tools are copied, not moved, since the shared parts serve later runs and
  // general-purpose subagents too.
  std::vector<LoopTool> own;
  own.push_back(taskTool(parts, state));
  own.insert(own.end(), parts->mcpTools.begin(), parts->mcpTools.end());
  definition.tools = withBuiltins(std::move(own), state, parts->store);
  definition.maxSteps = parts->maxSteps;
  // The prefix is added to this copy for the size estimate only. `runMain` hands the same text to
  // `runAgent` as an extra system part, so putting it in `definition.system` as well would send it
  // twice.
  std::vector<std::string> fullSystem = definition.system;
  if (config.contextPrefix) fullSystem.push_back(*config.contextPrefix);
  definition.hooks = contextHooks(parts, state, config.threadId, std::move(fullSystem), definition.tools, config.signal,
                                  createThreadLogger(config.threadId));
  // Set after `contextHooks`, whose result replaces the whole hooks object and would wipe out an
  // earlier assignment.
  definition.hooks.afterStep = [checkpoints, state](const std::vector<Message>& messages, size_t added) {
    checkpoints->save(messages, added, *state, "loop");
  };
  return definition;
}

asio::awaitable<base::Result<RunResult>> runMain(Parts parts, std::vector<Message> input, GraphRunConfig config) {
  auto checkpoints =
      std::make_shared<ThreadCheckpoints>(parts->checkpointer, config.threadId, createThreadLogger(config.threadId));
  // Restoring comes before the first save, so that save already carries the thread's earlier files
  // and other state.
  auto state = std::make_shared<AgentState>(checkpoints->restore());
  AgentDefinition definition = mainDefinition(parts, state, config, checkpoints);
  // All input messages count as added, and they are stored before the model is called, so they are
  // kept even if the run fails.
  checkpoints->save(input, input.size(), *state, "input");
  std::vector<std::string> extra;
  // The prefix is moved out here, which is allowed only because `mainDefinition` has already taken
  // its copy.
  if (config.contextPrefix) extra.push_back(std::move(*config.contextPrefix));
  RunContext ctx{config.threadId, config.turnId, config.signal, config.emit};
  co_return co_await runAgent(std::move(definition), std::move(input), std::move(ctx), std::move(extra));
}

}  // namespace

asio::awaitable<base::Result<RunResult>> DeepAgentGraph::stream(std::vector<Message> input,
                                                                GraphRunConfig config) const {
  // The coroutine gets its own reference to the parts, so a running turn does not need this graph
  // object to stay alive.
  return runMain(parts_, std::move(input), std::move(config));
}

std::vector<std::string> DeepAgentGraph::mainToolNames() const {
  // Builds the definition a real run would use and reads the names from it, so the two cannot
  // drift apart. The null checkpoints do no harm because the hook that uses them is not called
  // here.
  AgentDefinition definition = mainDefinition(parts_, std::make_shared<AgentState>(), GraphRunConfig{}, nullptr);
  std::vector<std::string> out;
  for (const auto& t : definition.tools) out.push_back(t.definition.name);
  return out;
}

const std::string& DeepAgentGraph::taskDescription() const { return parts_->taskDescription; }

// Keeps the order research, portfolio, trading, MCP, and does not remove duplicates.
ToolList graphTools(const ToolSets& toolSets, const McpLoadResult& mcp) {
  ToolList out;
  for (const ToolList* list : {&toolSets.research, &toolSets.portfolio, &toolSets.trading, &mcp.tools})
    out.insert(out.end(), list->begin(), list->end());
  return out;
}

base::Result<GraphResult> createDeepAgentGraph(ToolSets toolSets, std::shared_ptr<CheckpointStore> checkpointer,
                                               std::shared_ptr<MemoryStore> store, McpLoadResult mcp,
                                               llm::LlmConfig config, llm::LlmProviders& providers) {
  // Clashing names are gathered first so that one error lists them all, and nothing is built when
  // there is one.
  std::vector<std::string> clashes;
  for (const auto& t : mcp.tools)
    if (builtinToolNames().count(t.name)) clashes.push_back(t.name);
  if (!clashes.empty()) {
    std::string names;
    for (const auto& n : clashes) names += (names.empty() ? "" : ", ") + n;
    base::Error e(TOOL_NAME_COLLISION, base::Errc::InvalidParams);
    e.with(
        fmt::format("Tool name(s) [{}] conflict with built-in tools. Rename your custom tools to avoid this.", names));
    return e;
  }

  GraphResult out;
  out.config = config;
  out.checkpointer = checkpointer;
  // Without a store from the caller the graph makes its own, so the /memories/ and /cache/
  // prefixes are always routed.
  out.store = store ? std::move(store) : std::make_shared<MemoryStore>();
  // Has to come before the tool lists and `mcp` are moved from below; afterwards they could be
  // empty.
  out.tools = graphTools(toolSets, mcp);
  out.subagents = {createResearchSubagent(std::move(toolSets.research)),
                   createPortfolioSubagent(std::move(toolSets.portfolio)),
                   createTradingSubagent(std::move(toolSets.trading))};

  auto model = providers.createLlm(config);
  if (!model.ok()) return std::move(model).error();

  auto parts = std::make_shared<GraphParts>();
  parts->model = std::move(model).value();
  parts->subagents = out.subagents;
  // Filled in the order of `subagents`, which keeps the two lists matched by index.
  for (const auto& s : parts->subagents) {
    std::vector<LoopTool> tools;
    for (const auto& t : s.tools) tools.push_back(toLoopTool(t));
    parts->subagentTools.push_back(std::move(tools));
  }
  for (const auto& t : mcp.tools) parts->mcpTools.push_back(toLoopTool(t));
  parts->checkpointer = checkpointer;
  parts->store = out.store;
  // `providers` is captured by reference and must outlive the graph and its runs; the provider and
  // model names are copied.
  parts->maxInputTokens = [&providers, provider = config.provider, model = config.model] {
    return providers.contextWindow(provider, model);
  };
  parts->taskDescription = taskDescriptionFor(parts->subagents);
  out.mcp = std::move(mcp);
  out.agent = std::make_shared<DeepAgentGraph>(std::move(parts));
  return out;
}

}  // namespace deep_agent::agent
