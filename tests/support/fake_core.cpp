#include "support/fake_core.hpp"

namespace support {

using nlohmann::json;
using S = RpcFakeServer;

namespace {

const char* const kMethods[] = {
    "agent.status",        "portfolio.getSpot",       "portfolio.getPerps",    "market.getWatchlist",
    "agent.getConfig",     "agent.listProviders",     "agent.switchProvider",  "agent.setApiKey",
    "agent.listSessions",  "agent.getCurrentSession", "agent.createSession",   "agent.switchSession",
    "agent.deleteSession", "agent.getChatHistory",    "agent.saveChatHistory", "agent.resumeTradeApproval",
    "agent.chatStream",
};

json providers() {
  return json::array({json{{"name", "openrouter"},
                           {"display_name", "OpenRouter"},
                           {"models", {"openai/gpt-4o", "anthropic/claude-sonnet-4"}},
                           {"has_api_key", true}},
                      json{{"name", "anthropic"},
                           {"display_name", "Anthropic"},
                           {"models", {"claude-sonnet-4"}},
                           {"has_api_key", false}}});
}

}  // namespace

FakeCore::FakeCore() {
  on("agent.status", {{S::result({{"connected", true},
                                  {"tools_count", 12},
                                  {"model", "openai/gpt-4o"},
                                  {"provider", "openrouter"},
                                  {"mcp_servers", json::array()}})}});
  on("portfolio.getSpot",
     {{S::result({{"total_usd", 1250.5},
                  {"assets",
                   {{{"symbol", "BTC"}, {"amount", 0.01}, {"value_usd", 1000.0}, {"network", "binance"}},
                    {{"symbol", "SOL"}, {"amount", 2.0}, {"value_usd", 250.5}, {"network", "solana"}}}}})}});
  on("portfolio.getPerps",
     {{S::result(
         {{"total_pnl", 0.0}, {"usdm_total_usd", 0.0}, {"coinm_total_usd", 0.0}, {"positions", json::array()}})}});
  on("market.getWatchlist",
     {{S::result(
         {{"tickers", {{{"symbol", "BTC/USDT"}, {"last", 100000.0}, {"change_24h", 1.5}, {"volume", 10.0}}}}})}});
  on("agent.getConfig", {{S::result({{"provider", "openrouter"}, {"model", "openai/gpt-4o"}, {"max_tokens", 4096}})}});
  on("agent.listProviders", {{S::result({{"providers", providers()}})}});
  on("agent.switchProvider",
     {{S::result({{"success", true}, {"provider", "anthropic"}, {"model", "claude-sonnet-4"}})}});
  on("agent.setApiKey", {{S::result({{"success", true}, {"provider", "anthropic"}})}});
  on("agent.listSessions", {{S::result({{"success", true}, {"sessions", json::array()}})}});
  on("agent.getCurrentSession", {{S::result({{"success", true}, {"session", nullptr}})}});
  on("agent.createSession", {{S::result({{"success", true}, {"session", session("t-new", "session-t-new")}})}});
  on("agent.switchSession", {{S::result({{"success", true}, {"thread_id", "t-new"}})}});
  on("agent.deleteSession", {{S::result({{"success", true}, {"thread_id", "t-new"}})}});
  on("agent.getChatHistory", {{S::result({{"success", true}, {"messages", json::array()}})}});
  on("agent.saveChatHistory", {{S::result(save_result(1, false))}});
  on("agent.resumeTradeApproval", {{S::result({{"success", true}, {"approval_id", "a"}, {"approved", false}})}});
  script_chat({chat_reply({token("Hello"), done("Hello")})});
}

void FakeCore::hang_all() {
  for (const char* m : kMethods) hang(m);
}

std::vector<json> FakeCore::requests(const std::string& method) const {
  std::vector<json> out;
  for (auto& r : server_.requests()) {
    if (r.value("method", std::string()) == method) out.push_back(r);
  }
  return out;
}

json FakeCore::params(const json& request) {
  auto it = request.find("params");
  if (it == request.end()) return json();
  if (it->is_array() && it->size() == 1) return (*it)[0];
  return *it;
}

FakeCore::Reply FakeCore::chat_reply(const std::vector<json>& events) {
  Reply r;
  for (const auto& e : events) r.push_back(S::event(e));
  r.push_back(S::stream_done());
  return r;
}

json FakeCore::token(std::string content) { return {{"type", "token"}, {"content", std::move(content)}}; }
json FakeCore::done(std::string final_response) {
  return {{"type", "done"},
          {"finalResponse", std::move(final_response)},
          {"tokenUsage", {{"inputTokens", 10}, {"outputTokens", 5}, {"totalTokens", 15}}}};
}
json FakeCore::tool_start(std::string name, std::string args) {
  return {{"type", "tool_start"}, {"toolName", std::move(name)}, {"toolCallId", "c1"}, {"args", std::move(args)}};
}
json FakeCore::tool_end(std::string name, std::string result) {
  return {{"type", "tool_end"}, {"toolName", std::move(name)}, {"toolCallId", "c1"}, {"result", std::move(result)}};
}
json FakeCore::title(std::string thread_id, std::string title) {
  return {{"type", "session_title_updated"}, {"threadId", std::move(thread_id)}, {"title", std::move(title)}};
}
json FakeCore::trade_request(std::string approval_id) {
  return {{"type", "trade_approval_request"},
          {"request",
           {{"approvalId", std::move(approval_id)},
            {"exchange", "binance"},
            {"symbol", "BTC/USDT"},
            {"side", "buy"},
            {"amount", 0.001},
            {"orderType", "market"},
            {"toolName", "place_order"},
            {"risks", json::array()}}}};
}

json FakeCore::session(std::string thread_id, std::string name) {
  return {{"thread_id", std::move(thread_id)},
          {"name", std::move(name)},
          {"created_at", 1700000000000},
          {"message_count", 0}};
}

json FakeCore::save_result(uint64_t saved_revision, bool stale) {
  return {{"success", true}, {"savedRevision", saved_revision}, {"ignoredAsStale", stale}};
}

}  // namespace support
