#pragma once
// The copilot's fixed instructions: the main agent's system prompt and the system prompts of the
// research, portfolio and trading subagents. The main agent's system message begins with
// SYSTEM_PROMPT; each subagent runs with its own.

#include <string_view>

namespace deep_agent::agent {

extern const std::string_view SYSTEM_PROMPT;
extern const std::string_view RESEARCH_SYSTEM_PROMPT;
extern const std::string_view PORTFOLIO_SYSTEM_PROMPT;
extern const std::string_view TRADING_SYSTEM_PROMPT;

}  // namespace deep_agent::agent
