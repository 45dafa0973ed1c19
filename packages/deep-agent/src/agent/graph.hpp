#pragma once
// The copilot's agent graph: one main agent that talks to the user and hands specialised work to
// the research, portfolio and trading subagents through the `task` tool. Every agent also has the
// to-do tool and the agent files (builtin_tools.hpp); the main agent's own tools are these, `task`
// and the MCP tools, never the tool sets, which it reaches only through the subagents. Around each
// model call the context steps run (context_steps.hpp); after each step of the main agent the
// thread's state goes to the checkpoint store (thread_checkpoints.hpp).
//
// A subagent runs inside its `task` call on a state of its own: the conversation is the one user
// message holding the task's description, the files are a copy of the caller's (the files it
// writes become the caller's), the to-do list starts empty. Its model and tool events go to the
// same event stream, between the `task` call's start and end.
//
// Thread: the core's event loop. A graph is immutable once built; runs share it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "deep_agent/agent/agent_loop.hpp"
#include "deep_agent/agent/memory_store.hpp"
#include "deep_agent/agent/subagents.hpp"
#include "deep_agent/llm/providers.hpp"
#include "deep_agent/mcp/mcp_load_result.hpp"
#include "deep_agent/persistence/checkpointer.hpp"
#include "deep_agent/tools/tool.hpp"

namespace deep_agent::agent {

// The code of the build failure for a given tool named like a built-in one.
inline constexpr const char* TOOL_NAME_COLLISION = "TOOL_NAME_COLLISION";

struct GraphRunConfig {
  std::string threadId;  // the state is saved and restored under it
  std::string turnId;    // handed to the tools (trade approvals are routed by it)
  base::AbortSignalPtr signal;
  OnRunEvent emit;
  // One more part at the end of the main agent's system message (the running summary block).
  std::optional<std::string> contextPrefix;
};

struct GraphParts;

class DeepAgentGraph {
 public:
  explicit DeepAgentGraph(std::shared_ptr<const GraphParts> parts) : parts_(std::move(parts)) {}

  // Runs the main agent on the turn's conversation. Fails with the model's error, with
  // Errc::Cancelled when the signal fires, or at the step limit.
  boost::asio::awaitable<base::Result<RunResult>> stream(std::vector<llm::Message> input, GraphRunConfig config) const;

  // The main agent's tool names in the order the model sees them, and the `task` description.
  std::vector<std::string> mainToolNames() const;
  const std::string& taskDescription() const;

 private:
  std::shared_ptr<const GraphParts> parts_;
};

struct GraphResult {
  std::shared_ptr<const DeepAgentGraph> agent;  // null: no chat model could be made
  std::string unavailable;                      // why, when agent is null
  ToolList tools;                               // research, portfolio, trading, MCP: the tool count
  std::vector<SubagentSpec> subagents;
  McpLoadResult mcp;
  llm::LlmConfig config;
  std::shared_ptr<CheckpointStore> checkpointer;
  std::shared_ptr<MemoryStore> store;
};

// The research, portfolio and trading tools and the MCP tools, in that order (the tool count;
// the built-in tools are not counted).
ToolList graphTools(const ToolSets& toolSets, const McpLoadResult& mcp);

// Builds the graph for `config`; `store` null makes a new memory store, `checkpointer` null saves
// nothing. Fails with the chat model's creation error (no key, unknown provider) or, for an MCP
// tool named like a built-in tool, with TOOL_NAME_COLLISION (Errc::InvalidParams).
base::Result<GraphResult> createDeepAgentGraph(ToolSets toolSets, std::shared_ptr<CheckpointStore> checkpointer,
                                               std::shared_ptr<MemoryStore> store, McpLoadResult mcp,
                                               llm::LlmConfig config, llm::LlmProviders& providers);

}  // namespace deep_agent::agent
