#pragma once
// The three subagents the main agent hands work to through `task`, each with one of the tool
// sets, and the general-purpose subagent that always exists beside them.

#include <string>
#include <string_view>

#include "deep_agent/tools/tool.hpp"

namespace deep_agent::agent {

struct SubagentSpec {
  std::string name;         // the `subagent_type` that selects it
  std::string description;  // shown to the main agent in the `task` tool's description
  std::string systemPrompt;
  ToolList tools;
};

SubagentSpec createResearchSubagent(ToolList tools);
SubagentSpec createPortfolioSubagent(ToolList tools);
SubagentSpec createTradingSubagent(ToolList tools);

inline constexpr std::string_view GENERAL_PURPOSE_NAME = "general-purpose";
extern const std::string_view GENERAL_PURPOSE_DESCRIPTION;

}  // namespace deep_agent::agent
