#pragma once
// The protocol records the front end reads from the core service's replies and writes into its
// requests. Readers follow rpc/json_reader.hpp: unknown keys are skipped, the first failure fails
// the whole record with the reader's message. Writers produce nlohmann::json, whose keys come out
// in ascending byte order as every object the front end sends must have them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "rpc/json_reader.hpp"

namespace tavik {

using rpc::Value;

// ---- status and provider records ----

struct AgentStatus {
  bool connected = false;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  uint32_t tools_count = 0;
  std::optional<std::string> init_error;
  std::vector<std::string> mcp_servers;  // absent: empty; null fails
};

struct LlmConfigResponse {
  std::string provider;
  std::string model;
  uint32_t max_tokens = 0;
};

struct ProviderInfo {
  std::string name;
  std::string display_name;
  std::vector<std::string> models;
  bool has_api_key = false;
};

struct ListProvidersResponse {
  std::vector<ProviderInfo> providers;
};

struct SwitchProviderResponse {
  bool success = false;
  std::string provider;
  std::string model;
  std::optional<std::string> error;
};

struct SetApiKeyResponse {
  bool success = false;
  std::string provider;
  std::optional<std::string> error;
};

// ---- session and history records ----

struct SessionInfo {
  std::string thread_id;
  std::string name;
  uint64_t created_at = 0;  // milliseconds since the Unix epoch
  uint32_t message_count = 0;
};

// Declared in this order; the transcript's role codes 0, 1, 2 stand for them.
enum class ChatRole : uint8_t { User, Assistant, Tool };
const char* to_string(ChatRole role);

struct TokenUsage {
  std::optional<uint32_t> input_tokens;   // "inputTokens"
  std::optional<uint32_t> output_tokens;  // "outputTokens"
  std::optional<uint32_t> total_tokens;   // "totalTokens"
  bool operator==(const TokenUsage&) const = default;
};

struct ChatMessageData {
  ChatRole role = ChatRole::User;
  std::string content;
  uint64_t timestamp = 0;                      // milliseconds since the Unix epoch
  std::optional<std::string> tool_name;        // "toolName"
  std::optional<std::string> tool_call_id;     // "toolCallId"
  std::optional<bool> is_reasoning;            // "isReasoning"
  std::optional<std::string> completion_meta;  // "completionMeta"
  std::optional<TokenUsage> token_usage;       // "tokenUsage"
  bool operator==(const ChatMessageData&) const = default;
};

struct ListSessionsResponse {
  bool success = false;
  std::vector<SessionInfo> sessions;
};

struct CreateSessionResponse {
  bool success = false;
  SessionInfo session;
};

struct SwitchSessionResponse {
  bool success = false;
  std::string thread_id;
};

struct DeleteSessionResponse {
  bool success = false;
  std::string thread_id;
};

struct CurrentSessionResponse {
  bool success = false;
  std::optional<SessionInfo> session;  // absent or null: no session is current
};

struct GetChatHistoryResponse {
  bool success = false;
  std::vector<ChatMessageData> messages;
};

struct SaveChatHistoryParams {
  std::string thread_id;
  std::vector<ChatMessageData> messages;
  uint64_t revision = 0;
};

struct SaveChatHistoryResponse {
  bool success = false;
  uint64_t saved_revision = 0;    // "savedRevision"
  bool ignored_as_stale = false;  // "ignoredAsStale"
};

// ---- portfolio and market records (every number read as a 64-bit float) ----

struct AssetBalance {
  std::string symbol;
  double amount = 0;
  double value_usd = 0;
  std::string network;
  std::optional<std::string> exchange;
  std::optional<double> change_24h;
};

struct PortfolioResponse {
  double total_usd = 0;
  std::vector<AssetBalance> assets;
};

struct PerpsPosition {
  std::string symbol;
  std::string side;
  double size = 0;
  double entry_price = 0;
  double mark_price = 0;
  double pnl = 0;
  double pnl_percent = 0;
  double leverage = 0;
  std::string exchange;
};

struct PerpsResponse {
  double total_pnl = 0;
  double usdm_total_usd = 0;
  double coinm_total_usd = 0;
  std::vector<PerpsPosition> positions;
};

struct WatchlistTicker {
  std::string symbol;
  double last = 0;
  double change_24h = 0;
  double volume = 0;
};

struct WatchlistResponse {
  std::vector<WatchlistTicker> tickers;
};

// ---- trade approval ----

// Each two-word key is read in camelCase ("approvalId") or snake_case ("approval_id").
struct TradeApprovalRequest {
  std::string approval_id;
  std::string exchange;
  std::string symbol;
  std::string side;
  double amount = 0;
  std::string order_type;
  std::optional<double> price;
  std::optional<std::string> contract_type;
  std::optional<double> leverage;
  std::optional<double> estimated_usd;
  std::string tool_name;
  std::vector<std::string> risks;  // absent or null: empty
};

struct ResumeTradeApprovalResponse {
  bool success = false;
  std::string approval_id;
  bool approved = false;
  // false: no pending request took the decision (it had already ended); absent from older cores.
  bool resolved = true;
};

// ---- stream events ----

// One event of a streamed chat turn, tagged by "type" on the wire. Two-word keys are read in
// camelCase or snake_case; giving both spellings of one key is a duplicate.
struct StreamEvent {
  struct ToolStart {
    std::string tool_name;
    std::string tool_call_id;
    std::string args;
  };
  struct ToolEnd {
    std::string tool_name;
    std::string tool_call_id;
    std::string result;
  };
  struct Token {
    std::string content;
  };
  struct Message {
    ChatMessageData message;
  };
  struct Done {
    std::string final_response;
    std::optional<TokenUsage> token_usage;
  };
  struct SessionTitleUpdated {
    std::string thread_id;
    std::string title;
  };
  struct TradeApprovalRequest {
    tavik::TradeApprovalRequest request;
  };

  std::variant<ToolStart, ToolEnd, Token, Message, Done, SessionTitleUpdated, TradeApprovalRequest> kind;
};

// ---- readers (ADL hooks for rpc::ObjectReader, and the named readers of the typed calls) ----

base::Status read_value(const Value& v, AgentStatus& out);
base::Status read_value(const Value& v, LlmConfigResponse& out);
base::Status read_value(const Value& v, ProviderInfo& out);
base::Status read_value(const Value& v, ListProvidersResponse& out);
base::Status read_value(const Value& v, SwitchProviderResponse& out);
base::Status read_value(const Value& v, SetApiKeyResponse& out);
base::Status read_value(const Value& v, SessionInfo& out);
base::Status read_value(const Value& v, ChatRole& out);
base::Status read_value(const Value& v, TokenUsage& out);
base::Status read_value(const Value& v, ChatMessageData& out);
base::Status read_value(const Value& v, ListSessionsResponse& out);
base::Status read_value(const Value& v, CreateSessionResponse& out);
base::Status read_value(const Value& v, SwitchSessionResponse& out);
base::Status read_value(const Value& v, DeleteSessionResponse& out);
base::Status read_value(const Value& v, CurrentSessionResponse& out);
base::Status read_value(const Value& v, GetChatHistoryResponse& out);
base::Status read_value(const Value& v, SaveChatHistoryResponse& out);
base::Status read_value(const Value& v, AssetBalance& out);
base::Status read_value(const Value& v, PortfolioResponse& out);
base::Status read_value(const Value& v, PerpsPosition& out);
base::Status read_value(const Value& v, PerpsResponse& out);
base::Status read_value(const Value& v, WatchlistTicker& out);
base::Status read_value(const Value& v, WatchlistResponse& out);
base::Status read_value(const Value& v, TradeApprovalRequest& out);
base::Status read_value(const Value& v, ResumeTradeApprovalResponse& out);
// The "event" value of a stream line. Any failure means the line is passed over.
base::Status read_value(const Value& v, StreamEvent& out);

inline base::Result<AgentStatus> parse_agent_status(const Value& v) { return rpc::read_as<AgentStatus>(v); }
inline base::Result<LlmConfigResponse> parse_llm_config_response(const Value& v) {
  return rpc::read_as<LlmConfigResponse>(v);
}
inline base::Result<ProviderInfo> parse_provider_info(const Value& v) { return rpc::read_as<ProviderInfo>(v); }
inline base::Result<ListProvidersResponse> parse_list_providers_response(const Value& v) {
  return rpc::read_as<ListProvidersResponse>(v);
}
inline base::Result<SwitchProviderResponse> parse_switch_provider_response(const Value& v) {
  return rpc::read_as<SwitchProviderResponse>(v);
}
inline base::Result<SetApiKeyResponse> parse_set_api_key_response(const Value& v) {
  return rpc::read_as<SetApiKeyResponse>(v);
}
inline base::Result<StreamEvent> parse_stream_event(const Value& v) { return rpc::read_as<StreamEvent>(v); }

// ---- writers ----

// role, content and timestamp always; the optional keys only when they hold a value (never null);
// tokenUsage with all three counts, a missing count as null.
nlohmann::json to_json(const ChatMessageData& message);
nlohmann::json to_json(const std::vector<ChatMessageData>& messages);
// {"messages": [...], "revision": n, "thread_id": "..."}
nlohmann::json to_json(const SaveChatHistoryParams& params);

}  // namespace tavik
