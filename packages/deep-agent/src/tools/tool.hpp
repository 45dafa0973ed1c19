#pragma once
// An agent tool: what the LLM is told (name, description, JSON schema of its parameters) and the
// handler that runs it. Every handler completes with the `ToolResponse` envelope
// {"success":true,"tool":name,"data":{...}} or {"success":false,"tool":name,"error":"..."} and never
// fails otherwise: a failure is a value the LLM can read and react to. The envelope is ordered
// JSON: the model and the transcript read its keys, at every depth, in the order the tool built them.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/abort_signal.hpp"
#include "base/result.hpp"

namespace deep_agent {

using ToolResult = nlohmann::ordered_json;
using ToolHandler = std::function<boost::asio::awaitable<ToolResult>(nlohmann::json params)>;

// What the agent run tells a tool about the call: whose turn it serves (trade approvals are
// routed by the turn), which call of the model it answers, and the turn's abort signal.
struct ToolCallContext {
  std::string threadId;
  std::string turnId;
  std::string toolCallId;
  base::AbortSignalPtr signal;  // may be null
};
using ContextToolHandler =
    std::function<boost::asio::awaitable<ToolResult>(nlohmann::json params, ToolCallContext context)>;
// A handler whose call can fail (a tool of an MCP server): the agent gives the model the error's
// message as the tool's failure, as it does for a tool that threw.
using FallibleToolHandler =
    std::function<boost::asio::awaitable<base::Result<ToolResult>>(nlohmann::json params, ToolCallContext context)>;

// What an order tool knows of the order a call would place beyond its arguments (the side and size
// that close an open position, say), read just before the user is asked to approve it, so the
// approval describes the real order.
struct OrderFacts {
  std::optional<std::string> side;
  std::optional<double> amount;
  std::optional<double> price;
  // Trigger and attached limit prices as sent, by the argument that asks for them ("trigger_price",
  // "stop_loss", "take_profit_config.limit_price"): the request's lines show these.
  std::map<std::string, double> triggerPrices;
  std::vector<std::string> risks;  // added to the request's own
  // Set when the order would be refused as it stands (an amount below the market's step, say):
  // the call fails with this text and the user is not asked.
  std::optional<std::string> refusal;
};
using OrderDescriber = std::function<boost::asio::awaitable<OrderFacts>(nlohmann::json params)>;

struct Tool {
  std::string name;
  std::string description;
  nlohmann::json parameters;  // JSON schema of the params object
  ToolHandler handler;
  // When set, the agent calls this instead of `handler`.
  ContextToolHandler contextHandler = {};
  // When set, the agent calls this instead of either.
  FallibleToolHandler fallibleHandler = {};
  // When set, the trade approval gate asks it before putting the order before the user.
  OrderDescriber describeOrder = {};
};

using ToolList = std::vector<Tool>;

// The three tool lists handed to the agent: the research, portfolio and trading sub-agents'.
struct ToolSets {
  ToolList research;
  ToolList portfolio;
  ToolList trading;
};

inline ToolResult toolSuccess(const std::string& tool, ToolResult data) {
  return {{"success", true}, {"tool", tool}, {"data", std::move(data)}};
}
inline ToolResult toolFailure(const std::string& tool, std::string error) {
  return {{"success", false}, {"tool", tool}, {"error", std::move(error)}};
}

}  // namespace deep_agent
