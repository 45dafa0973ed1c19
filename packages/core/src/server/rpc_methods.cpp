/*
 * Answers the protocol's calls with coroutine handlers that take a service from the context, check
 * the params, call the service and build the reply key by key. createRpcMethods binds each handler
 * to its method name; answer() runs it and turns the returned Answer into an RpcOutcome. A handler
 * returns a refused call as an RpcOutcome of its own and a service's failure as a base::Error,
 * which answer() maps to kFailed. OrderedJson keeps insertion order, so the order of the
 * assignments is the key order of the reply. The handlers keep no state between calls.
 */
#include "core/server/rpc_methods.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/when_all.hpp"
#include "deep_agent/persistence/session_json.hpp"
#include "exchange/portfolio/portfolio_service.hpp"

namespace core {
namespace {

using boost::asio::awaitable;
using exchange::MarketTicker;
using exchange::Ticker;
using nlohmann::json;

using rpc_code::kFailed;
using rpc_code::kInvalidParams;

// Wall-clock time, because the value also goes into chat messages as their timestamp. It is not
// monotonic: if the clock is set during a call, a duration computed from startedAt is off.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a handler hands the table's wrapper: its result, an error reply of its own (the agent
// rule, a refused param), or a service's failure, which the wrapper logs and maps.
using Answer = std::variant<OrderedJson, RpcOutcome, base::Error>;

// Named params only: a list (or nothing) leaves every named parameter absent.
const json* param(const RpcParams& params, const char* key) {
  // The returned pointer refers to an element inside params and is valid only as long as params
  // is. Handlers take params by value, so the coroutine frame keeps the element alive across a
  // co_await.
  if (!params || !params->is_object()) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : &*it;
}

// Absent, null, false, 0 and "" count as missing.
bool missing(const json* v) {
  // An array or object is never missing, even an empty one, and neither is true or a nonzero
  // number. Such values pass on to the caller's string check, so `"provider":5` answers "must be a
  // string" while `"model":0` answers "Missing required fields".
  if (!v || v->is_null()) return true;
  if (v->is_boolean()) return !v->get<bool>();
  if (v->is_number()) return v->get<double>() == 0;
  if (v->is_string()) return v->get_ref<const std::string&>().empty();
  return false;
}

RpcOutcome notAText(const char* field) {
  return RpcOutcome::error(kInvalidParams, fmt::format("Invalid params: {} must be a string", field));
}

// An id or message: absent or null is "", a text is trimmed; anything else is refused, so a
// number or object never reaches the store or a file.
std::optional<std::string> trimmedText(const json* v) {
  // Three outcomes for the caller to tell apart: nullopt means the wrong type, an empty string
  // means absent or blank, and anything else is usable. "  abc  " gives "abc", and "   " gives an
  // empty string.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return std::string(base::utf8::trim(v->get_ref<const std::string&>()));
}

// Returns nullopt when an agent is there, and then out may be used; otherwise the ready-made error
// reply, which the handler must return at once. Handlers call it before they look at any param, so
// an unavailable agent is reported ahead of a bad request. The getter itself may be unset, which
// counts as no agent.
std::optional<RpcOutcome> agentRule(const RpcContext& ctx, AgentServicePtr& out) {
  out = ctx.agent.getAgentService ? ctx.agent.getAgentService() : nullptr;
  if (out) return std::nullopt;
  return RpcOutcome::error(kFailed, agentUnavailableMessage(ctx.agent));
}

// A finite number is truncated toward zero; any other value is 0. Below 0, or beyond 2^53 where
// a number no longer counts saves exactly, is refused.
std::optional<int64_t> revisionOf(const json* v) {
  constexpr double kMaxExact = 9007199254740992.0;  // 2^53
  if (!v || !v->is_number()) return 0;
  // Integers are compared as integers, before any conversion to double: 9007199254740993 is 2^53 +
  // 1 and would round to 2^53 as a double, slipping past the limit. The unsigned test has to come
  // first, because is_number_integer() is also true for unsigned values and reading a huge one as
  // int64_t would change it.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(kMaxExact)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // Negative integers land here, since the parser stores non-negative ones as unsigned.
  if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i < 0 || i > static_cast<int64_t>(kMaxExact)) return std::nullopt;
    return i;
  }
  // Fractions, and integers too large for 64 bits, which the parser stores as doubles. 3.9 becomes
  // 3, while 1e300 exceeds the limit and is refused. Range checks must precede the cast, because
  // casting an out-of-range double to int64_t is undefined.
  double d = std::trunc(v->get<double>());
  if (!std::isfinite(d) || d > kMaxExact) return std::nullopt;
  if (d < 0) return std::nullopt;
  return static_cast<int64_t>(d);  // -0.5 truncates to 0
}

// Starting from array() makes an empty list come out as [] and not as null.
OrderedJson sessionsJson(const std::vector<deep_agent::SessionInfo>& sessions) {
  auto arr = OrderedJson::array();
  for (const auto& s : sessions) arr.push_back(deep_agent::toJson(s));
  return arr;
}

// ---- portfolio and market ----

// A NaN or infinity would be written as null, which the front end refuses for a required number
// and then drops the whole reply: such a value shows as 0 instead.
double finite(double v) { return std::isfinite(v) ? v : 0.0; }

// A failed lookup ends the call with the service's error; there is no partial reply. Each number
// passes through finite() except the 24-hour change, which has a null form of its own.
awaitable<Answer> getSpot(RpcContext ctx, RpcParams) {
  auto r = co_await ctx.portfolioService->getSpotPortfolio();
  if (!r) co_return r.error();
  OrderedJson out;
  out["total_usd"] = finite(r->totalUsd);
  // Set before the loop so that a portfolio without assets still has the key, as an empty list.
  out["assets"] = OrderedJson::array();
  for (const auto& a : r->assets) {
    OrderedJson j;
    j["symbol"] = a.symbol;
    j["amount"] = finite(a.amount);
    j["value_usd"] = finite(a.valueUsd);
    j["network"] = a.network;
    j["exchange"] = a.exchange;
    // Unlike the required numbers, this one may be null: an absent or non-finite change is sent as
    // null, so that "unknown" is not mistaken for a change of 0.
    j["change_24h"] = a.change24h && std::isfinite(*a.change24h) ? OrderedJson(*a.change24h) : OrderedJson();
    out["assets"].push_back(std::move(j));
  }
  co_return std::move(out);
}

awaitable<Answer> getPerps(RpcContext ctx, RpcParams) {
  auto r = co_await ctx.portfolioService->getPerpsPositions();
  if (!r) co_return r.error();
  OrderedJson out;
  out["total_pnl"] = finite(r->totalPnl);
  // A total the service leaves out is sent as 0, so a client can't tell it from a real zero.
  out["usdm_total_usd"] = finite(r->usdmTotalUsd.value_or(0.0));
  out["coinm_total_usd"] = finite(r->coinmTotalUsd.value_or(0.0));
  out["positions"] = OrderedJson::array();
  for (const auto& p : r->positions) {
    OrderedJson j;
    j["symbol"] = p.symbol;
    j["side"] = p.side;
    j["size"] = finite(p.size);
    j["entry_price"] = finite(p.entryPrice);
    j["mark_price"] = finite(p.markPrice);
    j["pnl"] = finite(p.pnl);
    j["pnl_percent"] = finite(p.pnlPercent);
    j["leverage"] = finite(p.leverage);
    j["exchange"] = p.exchange;
    out["positions"].push_back(std::move(j));
  }
  co_return std::move(out);
}

// last is written as it stands, so callers must have passed it through priced() first; the other
// two numbers are made finite here.
OrderedJson tickerRow(const std::string& symbol, double last, double change24h, double volume) {
  OrderedJson j;
  j["symbol"] = symbol;
  j["last"] = last;
  j["change_24h"] = finite(change24h);
  j["volume"] = finite(volume);
  return j;
}

// A last price that is not a finite number above 0 leaves the row out.
bool priced(double last) { return std::isfinite(last) && last > 0; }

// Two modes: with at least one usable symbol each is looked up by itself, otherwise the market's
// ten largest by quote volume are listed. Neither mode reports a service failure: a failed lookup
// loses its row and a failed market list gives an empty `tickers`.
awaitable<Answer> getWatchlist(RpcContext ctx, RpcParams params) {
  std::vector<std::string> symbols;
  if (const json* s = param(params, "symbols"); s && s->is_array()) {
    for (const auto& e : *s) {
      // Trimming only decides whether the entry is blank. The symbol itself is kept untrimmed, so
      // the row can echo exactly what was asked. If no entry survives, the call behaves as if
      // `symbols` had not been sent.
      if (e.is_string() && !base::utf8::trim(e.get_ref<const std::string&>()).empty()) {
        symbols.push_back(e.get<std::string>());
      }
    }
  }
  OrderedJson out;
  out["tickers"] = OrderedJson::array();
  if (!symbols.empty()) {
    // The lookups are collected first and awaited as a group instead of one after another.
    // Position i of the results belongs to position i of symbols, so nothing may be removed from
    // either list before the rows are built. A symbol requested twice is looked up twice.
    std::vector<awaitable<base::Result<Ticker>>> lookups;
    for (const auto& symbol : symbols) lookups.push_back(ctx.portfolioService->getTicker(symbol));
    auto tickers = co_await base::when_all(std::move(lookups));
    // Rows echo the symbol as requested (the client may name its market otherwise), in the
    // request's order whatever order the answers came in.
    for (size_t i = 0; i < symbols.size(); ++i) {
      const auto& t = tickers[i];
      if (t.ok() && priced(t->last)) out["tickers"].push_back(tickerRow(symbols[i], t->last, t->change24h, t->volume));
    }
  } else {
    auto r = co_await ctx.portfolioService->getMarketTickers();
    if (r.ok()) {
      std::vector<MarketTicker> rows;
      for (auto& t : *r) {
        if (priced(t.last)) rows.push_back(std::move(t));
      }
      // Treats a volume that is not finite as 0 for sorting. A NaN compares false with everything,
      // which breaks the strict weak ordering std::stable_sort requires; an infinite volume would
      // otherwise take first place.
      auto volume = [](const MarketTicker& t) { return std::isfinite(t.quoteVolume) ? t.quoteVolume : 0.0; };
      std::stable_sort(rows.begin(), rows.end(),
                       [&](const MarketTicker& a, const MarketTicker& b) { return volume(a) > volume(b); });
      // The size test matters: resize on a shorter list would fill it up to ten with default rows.
      if (rows.size() > 10) rows.resize(10);
      for (const auto& t : rows) out["tickers"].push_back(tickerRow(t.symbol, t.last, t.change24h, t.quoteVolume));
    }
  }
  co_return std::move(out);
}

// ---- agent status and providers ----

awaitable<Answer> status(RpcContext ctx, RpcParams) {
  // Does not use agentRule, because the lack of an agent is itself an answer here. With no service
  // and no init error the agent is still starting; with an init error it has failed. The agent's
  // fields are then null, 0, false or an empty list.
  auto service = ctx.agent.getAgentService ? ctx.agent.getAgentService() : nullptr;
  auto initError = ctx.agent.getAgentInitError ? ctx.agent.getAgentInitError() : std::nullopt;
  OrderedJson out;
  out["connected"] = service != nullptr;
  out["model"] = service ? OrderedJson(service->model()) : OrderedJson();
  out["provider"] = service ? OrderedJson(service->getConfig().provider) : OrderedJson();
  out["tools_count"] = service ? service->toolsCount() : 0;
  out["mcp_enabled"] = service ? service->mcpEnabled() : false;
  out["mcp_servers"] = OrderedJson::array();
  if (service) {
    for (auto& name : service->mcpServers()) out["mcp_servers"].push_back(std::move(name));
  }
  out["init_error"] = initError ? OrderedJson(*initError) : OrderedJson();
  co_return std::move(out);
}

awaitable<Answer> listProviders(RpcContext ctx, RpcParams) {
  AgentServicePtr agent;
  if (auto e = agentRule(ctx, agent)) co_return *e;
  // Yields a plain list and not a Result, so this handler has no service failure to pass on.
  auto providers = co_await agent->getProviders();
  OrderedJson out;
  out["providers"] = OrderedJson::array();
  for (const auto& p : providers) {
    OrderedJson j;
    j["name"] = p.name;
    j["display_name"] = p.displayName;
    j["models"] = p.models;
    j["has_api_key"] = p.hasApiKey;
    out["providers"].push_back(std::move(j));
  }
  co_return std::move(out);
}

OrderedJson configJson(const deep_agent::LlmConfigView& c) {
  OrderedJson out;
  out["provider"] = c.provider;
  out["model"] = c.model;
  out["max_tokens"] = c.maxTokens;
  return out;
}

awaitable<Answer> getConfig(RpcContext ctx, RpcParams) {
  AgentServicePtr agent;
  if (auto e = agentRule(ctx, agent)) co_return *e;
  co_return configJson(agent->getConfig());
}

awaitable<Answer> switchProvider(RpcContext ctx, RpcParams params) {
  AgentServicePtr agent;
  if (auto e = agentRule(ctx, agent)) co_return *e;
  const json* provider = param(params, "provider");
  const json* model = param(params, "model");
  // The missing check runs over both fields before either type check. With provider 5 and no model
  // the client is told about the missing field, not about the number.
  if (missing(provider) || missing(model)) {
    co_return RpcOutcome::error(kInvalidParams, "Missing required fields: provider, model");
  }
  if (!provider->is_string()) co_return notAText("provider");
  if (!model->is_string()) co_return notAText("model");
  auto st = co_await agent->switchProvider(provider->get<std::string>(), model->get<std::string>());
  if (!st) co_return st.error();
  // Read back after the switch, so the reply shows the configuration the agent now holds and not
  // an echo of the params.
  auto c = agent->getConfig();
  OrderedJson out;
  out["success"] = true;
  out["provider"] = c.provider;
  out["model"] = c.model;
  co_return std::move(out);
}

awaitable<Answer> setApiKey(RpcContext ctx, RpcParams params) {
  AgentServicePtr agent;
  if (auto e = agentRule(ctx, agent)) co_return *e;
  const json* provider = param(params, "provider");
  const json* key = param(params, "api_key");
  if (missing(provider) || missing(key)) {
    co_return RpcOutcome::error(kInvalidParams, "Missing required fields: provider, api_key");
  }
  if (!provider->is_string()) co_return notAText("provider");
  if (!key->is_string()) co_return notAText("api_key");
  // Copied because the name is needed twice, for the call and for the reply. The reply leaves the
  // key out.
  std::string name = provider->get<std::string>();
  auto st = co_await agent->setApiKey(name, key->get<std::string>());
  if (!st) co_return st.error();
  OrderedJson out;
  out["success"] = true;
  out["provider"] = name;
  co_return std::move(out);
}

// ---- sessions and history ----

awaitable<Answer> listSessions(RpcContext ctx, RpcParams) {
  AgentServicePtr agent;
  if (auto e = agentRule(ctx, agent)) co_return *e;
  auto r = agent->listSessions();
  if (!r) co_return r.error();
  OrderedJson out;
  out["success"] = true;
  out["sessions"] = sessionsJson(*r);
  co_return std::move(out);
}

awaitable<Answer> createSession(RpcContext ctx, RpcParams) {
  AgentServicePtr agent;
  if (auto e = agentRule(ctx, agent)) co_return *e;
  auto r = agent->createSession();
  if (!r) co_return r.error();
  OrderedJson out;
  out["success"] = true;
  out["session"] = deep_agent::toJson(*r);
  co_return std::move(out);
}

// The agent rule, then a trimmed non-empty `thread_id`.
std::optional<RpcOutcome> threadIdParam(const RpcContext& ctx, const RpcParams& params, AgentServicePtr& agent,
                                        std::string& id) {
  // agent and id are outputs, usable only when nullopt comes back. The checks run in a fixed
  // order: agent, then type, then blank, so 42 is refused as not a string and "   " as missing.
  if (auto e = agentRule(ctx, agent)) return e;
  auto t = trimmedText(param(params, "thread_id"));
  if (!t) return notAText("thread_id");
  if (t->empty()) return RpcOutcome::error(kInvalidParams, "Missing required field: thread_id");
  id = std::move(*t);
  return std::nullopt;
}

awaitable<Answer> deleteSession(RpcContext ctx, RpcParams params) {
  AgentServicePtr agent;
  std::string id;
  if (auto e = threadIdParam(ctx, params, agent, id)) co_return *e;
  auto r = agent->deleteSession(id);
  if (!r) co_return r.error();
  OrderedJson out;
  // The service's own yes or no: false is still a normal result, not an error reply. Only a failed
  // operation takes the error path above.
  out["success"] = *r;
  out["thread_id"] = id;
  co_return std::move(out);
}

awaitable<Answer> switchSession(RpcContext ctx, RpcParams params) {
  AgentServicePtr agent;
  std::string id;
  if (auto e = threadIdParam(ctx, params, agent, id)) co_return *e;
  auto st = agent->switchSession(id);
  if (!st) co_return st.error();
  OrderedJson out;
  out["success"] = true;
  out["thread_id"] = id;
  co_return std::move(out);
}

awaitable<Answer> getCurrentSession(RpcContext ctx, RpcParams) {
  AgentServicePtr agent;
  if (auto e = agentRule(ctx, agent)) co_return *e;
  auto r = agent->getCurrentSession();
  if (!r) co_return r.error();
  OrderedJson out;
  out["success"] = true;
  // The result holds an optional: the outer test above is for a failed read, this one for having
  // no current session, which is sent as null.
  out["session"] = *r ? deep_agent::toJson(**r) : OrderedJson();
  co_return std::move(out);
}

awaitable<Answer> getChatHistory(RpcContext ctx, RpcParams params) {
  AgentServicePtr agent;
  std::string id;
  if (auto e = threadIdParam(ctx, params, agent, id)) co_return *e;
  auto r = agent->loadChatHistory(id);
  if (!r) co_return r.error();
  OrderedJson out;
  out["success"] = true;
  out["messages"] = deep_agent::toJson(*r);
  co_return std::move(out);
}

awaitable<Answer> saveChatHistory(RpcContext ctx, RpcParams params) {
  AgentServicePtr agent;
  std::string id;
  if (auto e = threadIdParam(ctx, params, agent, id)) co_return *e;
  // Validated after thread_id and before messages, so a request with several faults reports the
  // first in that order. An absent or non-numeric revision is 0.
  auto revision = revisionOf(param(params, "revision"));
  if (!revision) co_return RpcOutcome::error(kInvalidParams, "Invalid revision");
  const json* messagesParam = param(params, "messages");
  // An absent list is handed over as null, leaving it to the parser to decide what that means. The
  // parser's own message goes into the reply, since it names the faulty entry.
  auto messages = deep_agent::chatMessagesFromJson(messagesParam ? *messagesParam : json());
  if (!messages) co_return RpcOutcome::error(kInvalidParams, "Invalid params: " + messages.error().message());
  auto r = agent->saveChatHistory(id, std::move(*messages), *revision);
  if (!r) co_return r.error();
  OrderedJson out;
  out["success"] = true;
  out["savedRevision"] = r->savedRevision;
  // A save dropped as stale still answers success; only this flag and savedRevision tell the
  // client that its messages were not stored.
  out["ignoredAsStale"] = r->ignoredAsStale;
  co_return std::move(out);
}

// ---- chat (batched) and trade approval ----

struct ChatCollector {
  // Gathers one turn's events. answer grows token by token until a `done` event replaces it, and
  // messages holds the tool entries in the order they arrived.
  std::string answer;
  OrderedJson tokenUsage;  // null: none kept
  OrderedJson messages = OrderedJson::array();
};

// Folds one stream event into the collector; types not named here are ignored. For example, the
// token "partial" followed by a `done` whose finalResponse is "BTC is 42" leaves "BTC is 42",
// because the final text replaces the tokens and is not appended to them.
void collectEvent(ChatCollector& c, const OrderedJson& ev) {
  auto type = ev.value("type", std::string());
  auto copyIfPresent = [&](OrderedJson& to, const char* key) {
    if (auto it = ev.find(key); it != ev.end()) to[key] = *it;
  };
  if (type == "token") {
    if (auto it = ev.find("content"); it != ev.end() && it->is_string()) c.answer += it->get<std::string>();
  } else if (type == "done") {
    if (auto it = ev.find("finalResponse"); it != ev.end() && it->is_string()) c.answer = it->get<std::string>();
    if (auto it = ev.find("tokenUsage"); it != ev.end()) c.tokenUsage = *it;
  } else if (type == "tool_start" || type == "tool_end") {
    OrderedJson m;
    m["role"] = "tool";
    // A start carries the call's arguments and an end carries its result, so one tool call gives
    // two messages, linked by toolCallId when the events have one. Missing content is written as
    // null.
    auto content = ev.find(type == "tool_start" ? "args" : "result");
    m["content"] = content != ev.end() ? *content : OrderedJson();
    m["timestamp"] = nowMs();
    copyIfPresent(m, "toolName");
    copyIfPresent(m, "toolCallId");
    if (type == "tool_start") m["isReasoning"] = true;
    c.messages.push_back(std::move(m));
  }
}

awaitable<Answer> chatStreamBatched(RpcContext ctx, RpcParams params) {
  AgentServicePtr agent;
  if (auto e = agentRule(ctx, agent)) co_return *e;
  auto message = trimmedText(param(params, "message"));
  if (!message) co_return notAText("message");
  if (message->empty()) co_return RpcOutcome::error(kInvalidParams, "Missing required field: message");
  const json* historyParam = param(params, "history");
  json history = historyParam && !historyParam->is_null() ? *historyParam : json::array();

  // Shared with the callback, which is moved into the agent: the collector stays alive for as long
  // as either side holds it.
  auto collector = std::make_shared<ChatCollector>();
  deep_agent::ChatStreamOptions options;
  // Nothing can answer an approval request inside a batch: a gated order is refused at once
  // instead of holding the whole batch reply forever.
  options.allowApprovals = false;
  // Built as a named value: GCC 12 mishandles temporaries with destructors inside co_await operands.
  deep_agent::OnStreamEvent onEvent = [collector](deep_agent::StreamEventJson ev) { collectEvent(*collector, ev); };
  auto st = co_await agent->chatStream(*message, std::move(history), std::move(onEvent), std::move(options));
  // A failed turn answers with the error alone; whatever was collected before the failure is
  // dropped.
  if (!st) co_return st.error();
  if (!collector->answer.empty()) {
    OrderedJson m;
    m["role"] = "assistant";
    m["content"] = collector->answer;
    m["timestamp"] = nowMs();
    if (!collector->tokenUsage.is_null()) m["tokenUsage"] = collector->tokenUsage;
    collector->messages.push_back(std::move(m));
  }
  OrderedJson out;
  out["success"] = true;
  out["messages"] = std::move(collector->messages);
  out["final_response"] = collector->answer.empty() ? std::string("No response from agent") : collector->answer;
  co_return std::move(out);
}

awaitable<Answer> resumeTradeApproval(RpcContext ctx, RpcParams params) {
  AgentServicePtr agent;
  if (auto e = agentRule(ctx, agent)) co_return *e;
  auto id = trimmedText(param(params, "approval_id"));
  if (!id) co_return notAText("approval_id");
  if (id->empty()) co_return RpcOutcome::error(kInvalidParams, "Missing required field: approval_id");
  const json* approvedParam = param(params, "approved");
  // Only the boolean true approves. An absent value, 1 or the string "true" counts as a refusal,
  // so a malformed request can't release a trade.
  bool approved = approvedParam && approvedParam->is_boolean() && approvedParam->get<bool>();
  // "resolved" tells the front end whether a pending request took the decision (an unknown or
  // already settled id answers false); readers ignore keys they do not know.
  bool resolved = agent->resumeTradeApproval(*id, approved);
  OrderedJson out;
  out["success"] = true;
  out["approval_id"] = *id;
  out["approved"] = approved;
  out["resolved"] = resolved;
  co_return std::move(out);
}

using HandlerFn = awaitable<Answer> (*)(RpcContext, RpcParams);

// Every handler runs inside this one wrapper, which knows its method name for the log.
awaitable<RpcOutcome> answer(RpcContext ctx, std::string method, HandlerFn fn, RpcParams params) {
  auto startedAt = nowMs();
  // ctx and params are moved into the handler's own coroutine frame, so they must not be used
  // after this line. An exception from the handler is not caught here and passes to the caller.
  Answer a = co_await fn(std::move(ctx), std::move(params));
  if (auto* result = std::get_if<OrderedJson>(&a)) {
    logRpcSuccess(method, startedAt);
    co_return RpcOutcome::result(std::move(*result));
  }
  if (auto* e = std::get_if<base::Error>(&a)) {
    auto error = failureObject(*e);
    // Has to come before the return, which moves error away.
    logRpcError(method, startedAt, error["message"].get<std::string>());
    co_return RpcOutcome{false, std::move(error)};
  }
  // A refusal the handler built itself goes out as it is, and neither log hook runs for it.
  co_return std::get<RpcOutcome>(std::move(a));
}

}  // namespace

void logRpcSuccess(const std::string&, int64_t) {}
void logRpcError(const std::string&, int64_t, const std::string&) {}

// The table keeps the order of the entries. Nothing is called on the services here, so the context
// may hold a null service as long as no method that needs it is called.
MethodTable createRpcMethods(RpcContext ctx) {
  const std::pair<const char*, HandlerFn> entries[] = {
      {"portfolio.getSpot", getSpot},
      {"portfolio.getPerps", getPerps},
      {"market.getWatchlist", getWatchlist},
      {"agent.status", status},
      {"agent.listProviders", listProviders},
      {"agent.getConfig", getConfig},
      {"agent.switchProvider", switchProvider},
      {"agent.setApiKey", setApiKey},
      {"agent.listSessions", listSessions},
      {"agent.createSession", createSession},
      {"agent.deleteSession", deleteSession},
      {"agent.switchSession", switchSession},
      {"agent.getCurrentSession", getCurrentSession},
      {"agent.chatStream", chatStreamBatched},
      {"agent.getChatHistory", getChatHistory},
      {"agent.saveChatHistory", saveChatHistory},
      {"agent.resumeTradeApproval", resumeTradeApproval},
  };
  MethodTable table;
  for (const auto& [name, fn] : entries) {
    // The lambda is not a coroutine itself: it calls answer(), whose by-value parameters copy ctx
    // and method into the coroutine frame. A started call therefore doesn't depend on the captures
    // or on the table staying alive.
    table.emplace_back(name, [ctx, method = std::string(name), fn](RpcParams params) {
      return answer(ctx, method, fn, std::move(params));
    });
  }
  return table;
}

}  // namespace core
