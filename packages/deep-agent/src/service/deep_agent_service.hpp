#pragma once
// The concrete agent service: the session store and checkpoint store on sessions.db, the history
// service, the trade approval gate with its per-turn routing, and the agent graph in force, which
// a provider switch (or a new key for the provider in force) replaces whole. A running turn keeps
// the graph it started with. Turns of one thread run one at a time; turns of different threads
// interleave on the core's one event loop.
//
// A missing API key never keeps the service from existing: the provider, key and model-list
// methods keep working so the user can fix it, and chat turns fail with "No API key found for ...".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "deep_agent/agent_service.hpp"
#include "deep_agent/config/settings_store.hpp"
#include "deep_agent/llm/providers.hpp"
#include "deep_agent/tools/tool.hpp"

namespace deep_agent {

struct DeepAgentServiceOptions {
  std::optional<std::string> dbPath;               // default: getSessionDatabasePath()
  std::optional<config::ConfigPaths> configPaths;  // default: defaultConfigPaths()
  llm::LlmProviders* providers = nullptr;          // default: llmProviders(); must outlive the service
  llm::EnvLookup env;                              // default: the process environment
  // The loop the service lives on, where its background work (the MCP load) runs; default: the
  // executor the creation runs on. A creation run on another thread must name the loop.
  std::optional<boost::asio::any_io_executor> loop;
};

// The LLM configuration at start: the settings file's complete agent section (its stored keys are
// then put into the key table), else the environment (AGENT_MODEL, AGENT_MAX_TOKENS,
// AGENT_TEMPERATURE, AGENT_TOP_P and which provider key is set).
llm::LlmConfig resolveConfig(const config::ConfigPaths& paths, llm::LlmProviders& providers, const llm::EnvLookup& env);

// Fails only when the checkpoint store or the session store cannot be opened.
boost::asio::awaitable<base::Result<std::shared_ptr<AgentService>>> createDeepAgentService(
    ToolSets toolSets, DeepAgentServiceOptions options = {});

// Hands a trade approval request event to the running turn with that id; false when no running
// turn has it (the gate then settles the request as rejected). For the gate's wrapped tools.
bool deliverApprovalRequest(AgentService& service, const std::string& turnId, StreamEventJson event);

}  // namespace deep_agent
