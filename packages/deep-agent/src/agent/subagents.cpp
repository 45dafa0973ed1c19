/*
 * Builds the specs of the research, portfolio and trading subagents. Each factory joins a fixed
 * name and description with its prompt constant and the tool list the caller hands in, and does
 * not check or filter that list.
 */
#include "deep_agent/agent/subagents.hpp"

#include "deep_agent/agent/prompts.hpp"

namespace deep_agent::agent {

// A const at namespace scope is private to its source file by default; the extern declaration in
// the included header is what lets other files link to it.
const std::string_view GENERAL_PURPOSE_DESCRIPTION =
    "General-purpose agent for researching complex questions, searching for files and content, and executing "
    "multi-step tasks. When you are searching for a keyword or file and are not confident that you will find the "
    "right match in the first few tries use this agent to perform the search for you. This agent has access to all "
    "tools as the main agent.";

// The prompt is copied into a string the spec owns, while the tool list is moved.
SubagentSpec createResearchSubagent(ToolList tools) {
  return {"research",
          "Market research specialist for token discovery, trending analysis, smart money signals, and meme token "
          "tracking. Use for any market analysis or research tasks.",
          std::string(RESEARCH_SYSTEM_PROMPT), std::move(tools)};
}

SubagentSpec createPortfolioSubagent(ToolList tools) {
  return {"portfolio",
          "Portfolio management specialist for viewing balances, positions, and tracking wallet addresses. Use for "
          "portfolio overview, balance checks, position monitoring, wallet tracking, and token security audits.",
          std::string(PORTFOLIO_SYSTEM_PROMPT), std::move(tools)};
}

SubagentSpec createTradingSubagent(ToolList tools) {
  return {"trading",
          "Order execution specialist for spot and perpetual trading. Use for placing orders, canceling orders, "
          "managing positions, setting leverage/margin, and Jupiter DEX swaps.",
          std::string(TRADING_SYSTEM_PROMPT), std::move(tools)};
}

}  // namespace deep_agent::agent
