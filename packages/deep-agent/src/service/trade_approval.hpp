#pragma once
// The gate that holds every order tool until the user decides. A gated call describes its order
// (`TradeApprovalRequest`), hands it as a "trade_approval_request" event to the turn the call runs
// in, and waits, with no time limit, for `agent.resumeTradeApproval`: approved, the real tool runs
// with the same arguments; rejected, the call answers "Trade cancelled by user" and nothing reaches
// the exchange. A request that no running turn can take, and one whose turn ends or is aborted
// while it waits, is settled as rejected: no order runs for a turn that has ended.
//
// Several requests of one turn can wait at once (the tool calls of one model step run together);
// each has its own id from a CSPRNG, and a decision reaches exactly the request of its id, once.
// Everything runs on the core's one event loop; the pending map is touched only there.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deep_agent/agent_service.hpp"
#include "deep_agent/tools/tool.hpp"

namespace deep_agent {

// The order tools that wait for the user's decision.
inline constexpr std::array<std::string_view, 13> TOOLS_REQUIRING_APPROVAL = {
    "place_market_order",         "place_limit_order",    "cancel_order",
    "cancel_all_orders",          "swap_by_mint",         "place_perp_market_order",
    "place_perp_limit_order",     "cancel_perp_order",    "cancel_all_perp_orders",
    "close_perp_position",        "reduce_perp_position", "add_stop_loss_to_position",
    "add_take_profit_to_position"};

bool requiresApproval(std::string_view toolName);

// The order awaiting the decision, as the front end's approval overlay shows it.
struct TradeApprovalRequest {
  std::string approvalId;
  std::string exchange;   // "binance-futures", "jupiter" or "binance"
  std::string symbol;     // market symbol, or "<input>/<output>" of a swap
  std::string side;       // "buy" or "sell"; "unknown" when the position to close could not be read
  double amount = 0;      // 0 when the tool has none
  std::string orderType;  // "limit" or "market"
  std::optional<double> price;
  std::optional<std::string> contractType;  // "perpetual", "spot" or none
  std::optional<double> leverage;
  std::optional<double> estimatedUsd;
  std::string toolName;
  std::vector<std::string> risks;
};

// The request with camelCase keys; absent fields are left out, risks always written.
nlohmann::ordered_json toJson(const TradeApprovalRequest& request);

// The request the arguments describe, with a fresh random id (rules of the gate's table per tool).
TradeApprovalRequest buildApprovalRequest(const std::string& toolName, const nlohmann::json& args);

// Writes a request event into the stream of the running turn `turnId`; false when no running turn
// has that id.
using OnApprovalRequest = std::function<bool(const std::string& turnId, StreamEventJson event)>;
// Looks an environment variable up; none when unset.
using GateEnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

class TradeApprovalGate {
 public:
  // `env` is read once, by wrapTools; empty: the process environment.
  explicit TradeApprovalGate(GateEnvLookup env = {});

  // The same list, each gated tool replaced by its twin (same name, description and schema), every
  // other tool unchanged. With TRADE_APPROVAL_ENABLED exactly "false", the list as given.
  ToolList wrapTools(ToolList tools, OnApprovalRequest onApprovalRequest);

  // Decides the pending request of that id and returns true; false (and a warning in the log) when
  // none is pending: never issued, already decided, or settled with its turn.
  bool resolveApproval(const std::string& approvalId, bool approved);

  // Settles as rejected every request the turn still has pending. Called when a turn ends.
  void settleTurn(const std::string& turnId);

  size_t pendingCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  GateEnvLookup env_;
};

}  // namespace deep_agent
