#include "deep_agent/service/trade_approval.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deep_agent/logger.hpp"
#include "deep_agent/persistence/uuid.hpp"
#include "fs/number_text.hpp"

namespace deep_agent {

namespace asio = boost::asio;
using nlohmann::json;

bool requiresApproval(std::string_view toolName) {
  return std::find(TOOLS_REQUIRING_APPROVAL.begin(), TOOLS_REQUIRING_APPROVAL.end(), toolName) !=
         TOOLS_REQUIRING_APPROVAL.end();
}

nlohmann::ordered_json toJson(const TradeApprovalRequest& r) {
  nlohmann::ordered_json out;
  out["approvalId"] = r.approvalId;
  out["exchange"] = r.exchange;
  out["symbol"] = r.symbol;
  out["side"] = r.side;
  out["amount"] = r.amount;
  out["orderType"] = r.orderType;
  if (r.price) out["price"] = *r.price;
  if (r.contractType) out["contractType"] = *r.contractType;
  if (r.leverage) out["leverage"] = *r.leverage;
  if (r.estimatedUsd) out["estimatedUsd"] = *r.estimatedUsd;
  out["toolName"] = r.toolName;
  out["risks"] = r.risks;
  return out;
}

namespace {

bool has(const std::string& name, std::string_view part) { return name.find(part) != std::string::npos; }

std::optional<std::string> textOf(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}
std::optional<double> numberOf(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number()) return std::nullopt;
  return args[key].get<double>();
}

std::string inferExchange(const std::string& name) {
  if (has(name, "perp")) return "binance-futures";
  if (name == "swap_by_mint") return "jupiter";
  return "binance";
}

std::string inferSymbol(const json& args) {
  if (auto s = textOf(args, "symbol")) return *s;
  auto in = textOf(args, "inputMintOrSymbol");
  auto out = textOf(args, "outputMintOrSymbol");
  if (in && out) return *in + "/" + *out;
  return "unknown";
}

std::string inferSide(const std::string& name, const json& args) {
  if (auto s = textOf(args, "side"); s && (*s == "buy" || *s == "sell")) return *s;
  // A swap spends an exact amount of its input: it sells the first token of "<input>/<output>".
  if (name == "swap_by_mint") return "sell";
  for (const char* part : {"close", "reduce", "cancel", "stop_loss", "take_profit"})
    if (has(name, part)) return "sell";
  return "buy";
}

double inferAmount(const json& args) {
  if (auto a = numberOf(args, "amount")) return *a;
  if (auto q = numberOf(args, "quantity")) return *q;
  return 0;
}

std::string inferOrderType(const std::string& name, const json& args) {
  if (has(name, "limit")) return "limit";
  if (has(name, "market")) return "market";
  if (args.is_object() && args.contains("limit_price")) {
    const json& lp = args["limit_price"];
    bool zero = lp.is_null() || (lp.is_number() && lp.get<double>() == 0) || (lp.is_boolean() && !lp.get<bool>()) ||
                (lp.is_string() && lp.get<std::string>().empty());
    if (!zero) return "limit";
  }
  return "market";
}

std::optional<std::string> inferContractType(const std::string& name) {
  if (has(name, "perp")) return "perpetual";
  if (name == "swap_by_mint") return std::nullopt;
  if (has(name, "market_order") || has(name, "limit_order")) return "spot";
  return std::nullopt;
}

using SentPrices = std::map<std::string, double>;

// A trigger or attached limit price as the order sends it, with what was asked when the market's
// tick moved it: the user approves the price the venue will get.
// Written out in full: "{}" would give a meme token's 0.00001234 as 1.234e-05.
std::string shownPrice(double asked, const SentPrices& sent, const std::string& key) {
  auto it = sent.find(key);
  if (it == sent.end() || it->second == asked) return files::plain_number(asked);
  return fmt::format("{} (asked {})", files::plain_number(it->second), files::plain_number(asked));
}

std::vector<std::string> inferRisks(const std::string& name, const json& args, const SentPrices& sent) {
  std::vector<std::string> out;
  if (has(name, "cancel_all")) out.emplace_back("This will cancel ALL open orders for the symbol");
  if (has(name, "close_perp")) out.emplace_back("This will close the entire position at market price");
  if (has(name, "market")) out.emplace_back("Market order — executed at current market price with possible slippage");
  if (auto lev = numberOf(args, "leverage"); lev && *lev > 10) out.push_back(fmt::format("High leverage: {}x", *lev));
  // What else the order does that the request's fields cannot show: the user approves all of it.
  if (auto trigger = numberOf(args, "trigger_price"))
    out.push_back("Triggers at " + shownPrice(*trigger, sent, "trigger_price"));
  if (args.is_object() && args.contains("reduce_only") && args["reduce_only"] == true)
    out.emplace_back("Reduce-only: only reduces the open position");
  if (auto side = textOf(args, "position_side"); side && (*side == "long" || *side == "short"))
    out.push_back(fmt::format("Acts on the {} position (hedge mode)", *side));
  for (auto [plain, config, label] : {std::tuple{"stop_loss", "stop_loss_config", "stop-loss"},
                                      std::tuple{"take_profit", "take_profit_config", "take-profit"}}) {
    // As the order placer does: an advanced configuration wins over the plain trigger price.
    if (args.is_object() && args.contains(config) && args[config].is_object()) {
      const json& c = args[config];
      auto trigger = numberOf(c, "trigger_price");
      auto limit = numberOf(c, "limit_price");
      if (!trigger) continue;
      std::string key = std::string(config) + ".";
      std::string at = shownPrice(*trigger, sent, key + "trigger_price");
      out.push_back(limit ? fmt::format("Also places a {} triggered at {} (limit {})", label, at,
                                        shownPrice(*limit, sent, key + "limit_price"))
                          : fmt::format("Also places a {} triggered at {} (market)", label, at));
    } else if (auto trigger = numberOf(args, plain); trigger && *trigger != 0) {
      out.push_back(fmt::format("Also places a {} triggered at {} (market)", label, shownPrice(*trigger, sent, plain)));
    }
  }
  // Spelled out: a pair symbol alone does not say which token leaves the wallet.
  if (name == "swap_by_mint") {
    auto in = textOf(args, "inputMintOrSymbol"), outToken = textOf(args, "outputMintOrSymbol");
    auto amount = numberOf(args, "amount");
    if (in && outToken && amount)
      out.push_back(fmt::format("Sells {} {} for {}", files::plain_number(*amount), *in, *outToken));
  }
  return out;
}

}  // namespace

TradeApprovalRequest buildApprovalRequest(const std::string& name, const json& args) {
  TradeApprovalRequest r;
  r.approvalId = randomUuid();
  r.exchange = inferExchange(name);
  r.symbol = inferSymbol(args);
  r.side = inferSide(name, args);
  r.amount = inferAmount(args);
  r.orderType = inferOrderType(name, args);
  // A market order fills at the market's price whatever its arguments hold: a stray "price" beside
  // it would read as a limit the order does not have.
  if (r.orderType == "limit") {
    r.price = numberOf(args, "price");
    if (!r.price) r.price = numberOf(args, "limit_price");
  }
  r.contractType = inferContractType(name);
  r.leverage = numberOf(args, "leverage");
  r.estimatedUsd = numberOf(args, "estimatedUsd");
  r.toolName = name;
  r.risks = inferRisks(name, args, {});
  return r;
}

// ---- the gate ----

namespace {

constexpr const char* kCancelled = "Trade cancelled by user";

// The paused call's side of a pending entry: its decision and the timer it sleeps on.
struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::optional<bool> decision;

  void decide(bool approved) {
    if (decision) return;
    decision = approved;
    wake.cancel();
  }
};

struct PendingApproval {
  std::function<void(bool)> resolve;
  TradeApprovalRequest request;
  std::string turnId;
};

}  // namespace

struct TradeApprovalGate::State {
  std::map<std::string, PendingApproval> pending;
  Logger log = createLogger("trade-approval");

  // Removes the entry and rejects it; false when it was not pending.
  bool settle(const std::string& id, const char* why) {
    auto it = pending.find(id);
    if (it == pending.end()) return false;
    PendingApproval entry = std::move(it->second);
    pending.erase(it);
    log.info({{"approvalId", id}, {"toolName", entry.request.toolName}, {"reason", why}},
             "Trade approval settled as rejected");
    entry.resolve(false);
    return true;
  }
};

namespace {

using GateState = TradeApprovalGate::State;

// Removes the entry when the paused call ends in any way, its coroutine destroyed included, so no
// decision can ever reach a call that is gone.
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<GateState> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
  ~PendingGuard() { state_->pending.erase(id_); }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  std::shared_ptr<GateState> state_;
  std::string id_;
};

asio::awaitable<ToolResult> runInner(const Tool& inner, json args, ToolCallContext ctx) {
  if (inner.contextHandler) co_return co_await inner.contextHandler(std::move(args), std::move(ctx));
  co_return co_await inner.handler(std::move(args));
}

struct Described {
  TradeApprovalRequest request;
  std::optional<std::string> refusal;
};

// The request for these arguments, with what the tool reads of the order beyond them (the side and
// size an open position gives it, the amount and price at the market's step and tick).
asio::awaitable<Described> describe(const Tool& inner, json args) {
  Described out{buildApprovalRequest(inner.name, args), std::nullopt};
  TradeApprovalRequest& request = out.request;
  if (inner.describeOrder) {
    OrderFacts facts = co_await inner.describeOrder(args);
    if (facts.side) request.side = *facts.side;
    if (facts.amount) request.amount = *facts.amount;
    if (facts.price) request.price = *facts.price;
    // The lines that spell the amount and prices out show them as sent.
    if (!facts.triggerPrices.empty() || facts.amount) {
      json shown = args;
      if (facts.amount && shown.is_object() && shown.contains("amount")) shown["amount"] = *facts.amount;
      request.risks = inferRisks(inner.name, shown, facts.triggerPrices);
    }
    for (auto& r : facts.risks) request.risks.push_back(std::move(r));
    out.refusal = std::move(facts.refusal);
  }
  co_return out;
}

asio::awaitable<ToolResult> gatedCall(std::shared_ptr<GateState> state, Tool inner, OnApprovalRequest onRequest,
                                      json args, ToolCallContext ctx) {
  Described described = co_await describe(inner, args);
  TradeApprovalRequest request = std::move(described.request);
  // The turn may have been stopped while the order was being described: nobody is there to ask.
  if (ctx.signal && ctx.signal->aborted()) co_return toolFailure(inner.name, kCancelled);
  // An order the exchange client would refuse is not put before the user to approve in vain.
  if (described.refusal) {
    state->log.info({{"toolName", inner.name}, {"symbol", request.symbol}}, "Trade refused before approval");
    co_return toolFailure(inner.name, *described.refusal);
  }

  const std::string id = request.approvalId;
  state->log.info({{"approvalId", id}, {"toolName", inner.name}, {"symbol", request.symbol}},
                  "Trade approval requested — pausing tool execution");
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  std::weak_ptr<Waiter> weak = waiter;
  state->pending[id] = PendingApproval{[weak](bool approved) {
                                         if (auto w = weak.lock()) w->decide(approved);
                                       },
                                       request, ctx.turnId};
  PendingGuard guard(state, id);
  if (ctx.signal) {
    std::weak_ptr<GateState> weakState = state;
    ctx.signal->on_abort([weakState, id] {
      if (auto s = weakState.lock()) s->settle(id, "turn aborted");
    });
  }

  StreamEventJson event;
  event["type"] = "trade_approval_request";
  event["request"] = toJson(request);
  if (!onRequest || !onRequest(ctx.turnId, std::move(event))) state->settle(id, "no active stream");

  while (!waiter->decision) co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));

  if (!*waiter->decision) {
    state->log.info({{"approvalId", id}, {"toolName", inner.name}}, "Trade rejected by user");
    co_return toolFailure(inner.name, kCancelled);
  }
  // A decision can take minutes, and the position an order acts on can change meanwhile (a fill, a
  // liquidation, another session): the order then placed would not be the one approved.
  if (inner.describeOrder) {
    Described again = co_await describe(inner, args);
    if (again.refusal) co_return toolFailure(inner.name, *again.refusal);
    const TradeApprovalRequest& now = again.request;
    // A swap acts on no position: what can read otherwise is the amount it spends (its input
    // token's decimals read again, or not).
    if (inner.name == "swap_by_mint" && now.amount != request.amount) {
      state->log.warn({{"approvalId", id}, {"toolName", inner.name}}, "Trade approved but its amount changed");
      co_return toolFailure(inner.name,
                            fmt::format("The amount the swap would spend changed while it waited for "
                                        "approval ({} approved, now {}); nothing was placed",
                                        files::plain_number(request.amount), files::plain_number(now.amount)));
    }
    if (now.side != request.side || now.amount != request.amount) {
      state->log.warn({{"approvalId", id}, {"toolName", inner.name}}, "Trade approved but its position changed");
      co_return toolFailure(
          inner.name,
          fmt::format("The position changed while the order waited for approval ({} {} approved, "
                      "now {} {}); nothing was placed",
                      request.side, files::plain_number(request.amount), now.side, files::plain_number(now.amount)));
    }
    // The market's tick can change too (a reloaded market map): the price sent would differ.
    if (now.price != request.price) {
      state->log.warn({{"approvalId", id}, {"toolName", inner.name}}, "Trade approved but its price changed");
      co_return toolFailure(inner.name, fmt::format("The order's price changed while it waited for approval ({} "
                                                    "approved, now {}); nothing was placed",
                                                    files::plain_number(request.price.value_or(0)),
                                                    files::plain_number(now.price.value_or(0))));
    }
  }
  // The turn may have ended between the approval and this point (the stream closed in the same
  // moment): nobody would hear of the order's outcome, so it is not placed.
  if (ctx.signal && ctx.signal->aborted()) co_return toolFailure(inner.name, kCancelled);
  state->log.info({{"approvalId", id}, {"toolName", inner.name}}, "Trade approved by user — executing");
  co_return co_await runInner(inner, std::move(args), std::move(ctx));
}

Tool createWrappedTool(std::shared_ptr<GateState> state, Tool inner, OnApprovalRequest onRequest) {
  Tool twin;
  twin.name = inner.name;
  twin.description = inner.description;
  twin.parameters = inner.parameters;
  auto shared = std::make_shared<const Tool>(std::move(inner));
  // A call without a turn (no context) has nobody to ask: it is settled as rejected.
  twin.handler = [state, shared, onRequest](json args) {
    return gatedCall(state, *shared, onRequest, std::move(args), ToolCallContext{});
  };
  twin.contextHandler = [state, shared, onRequest](json args, ToolCallContext ctx) {
    return gatedCall(state, *shared, onRequest, std::move(args), std::move(ctx));
  };
  return twin;
}

}  // namespace

TradeApprovalGate::TradeApprovalGate(GateEnvLookup env) : state_(std::make_shared<State>()), env_(std::move(env)) {}

ToolList TradeApprovalGate::wrapTools(ToolList tools, OnApprovalRequest onApprovalRequest) {
  std::optional<std::string> setting;
  if (env_) {
    setting = env_("TRADE_APPROVAL_ENABLED");
  } else if (const char* v = std::getenv("TRADE_APPROVAL_ENABLED")) {
    setting = v;
  }
  if (setting == std::optional<std::string>("false")) {
    state_->log.info("Trade approval disabled via settings — HITL bypass active");
    return tools;
  }
  for (auto& t : tools)
    if (requiresApproval(t.name)) t = createWrappedTool(state_, std::move(t), onApprovalRequest);
  return tools;
}

bool TradeApprovalGate::resolveApproval(const std::string& approvalId, bool approved) {
  auto it = state_->pending.find(approvalId);
  if (it == state_->pending.end()) {
    state_->log.warn({{"approvalId", approvalId}}, "Trade approval not found (may have expired or already resolved)");
    return false;
  }
  PendingApproval entry = std::move(it->second);
  state_->pending.erase(it);
  state_->log.info({{"approvalId", approvalId}, {"approved", approved}, {"toolName", entry.request.toolName}},
                   "Trade approval resolved");
  entry.resolve(approved);
  return true;
}

void TradeApprovalGate::settleTurn(const std::string& turnId) {
  std::vector<std::string> ids;
  for (const auto& [id, entry] : state_->pending)
    if (entry.turnId == turnId) ids.push_back(id);
  for (const auto& id : ids) state_->settle(id, "turn ended");
}

size_t TradeApprovalGate::pendingCount() const { return state_->pending.size(); }

}  // namespace deep_agent
