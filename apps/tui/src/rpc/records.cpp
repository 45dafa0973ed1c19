/*
 * Converts between JSON values and the typed records of the RPC layer. Reading goes through
 * overloads of read_value: each record overload names its JSON keys on an ObjectReader, pairs them
 * with fields of the output record, and returns the status from finish(). Two overloads decide by
 * string instead: the chat role maps a word to an enumerator, and the stream event picks its
 * payload type from a "type" key. Writing goes the other way through to_json, which covers only
 * chat messages and the parameters for saving them, so the key spellings there must agree with
 * those read here.
 */
#include "rpc/records.hpp"

#include <string_view>

namespace tavik {

using rpc::ObjectReader;

// Gives the wire word for a role and is the inverse of the ChatRole read_value below, so a new
// role needs the same word in both places.
const char* to_string(ChatRole role) {
  switch (role) {
    case ChatRole::User:
      return "user";
    case ChatRole::Assistant:
      return "assistant";
    case ChatRole::Tool:
      return "tool";
  }
  // Reached only when role holds a value outside the three enumerators, for example after a cast.
  // Leaving default out of the switch lets compilers warn when an enumerator is added but not
  // handled.
  return "user";
}

// mcp_servers is the one field in these readers that goes through defaulted rather than required
// or optional.
base::Status read_value(const Value& v, AgentStatus& out) {
  return ObjectReader(v, "AgentStatus")
      .required("connected", out.connected)
      .optional("model", out.model)
      .optional("provider", out.provider)
      .required("tools_count", out.tools_count)
      .optional("init_error", out.init_error)
      .defaulted("mcp_servers", out.mcp_servers)
      .finish();
}

base::Status read_value(const Value& v, LlmConfigResponse& out) {
  return ObjectReader(v, "LlmConfigResponse")
      .required("provider", out.provider)
      .required("model", out.model)
      .required("max_tokens", out.max_tokens)
      .finish();
}

base::Status read_value(const Value& v, ProviderInfo& out) {
  return ObjectReader(v, "ProviderInfo")
      .required("name", out.name)
      .required("display_name", out.display_name)
      .required("models", out.models)
      .required("has_api_key", out.has_api_key)
      .finish();
}

base::Status read_value(const Value& v, ListProvidersResponse& out) {
  return ObjectReader(v, "ListProvidersResponse").required("providers", out.providers).finish();
}

// provider and model are required whatever success says, so a reply reporting failure must still
// carry both; only error may be left out.
base::Status read_value(const Value& v, SwitchProviderResponse& out) {
  return ObjectReader(v, "SwitchProviderResponse")
      .required("success", out.success)
      .required("provider", out.provider)
      .required("model", out.model)
      .optional("error", out.error)
      .finish();
}

base::Status read_value(const Value& v, SetApiKeyResponse& out) {
  return ObjectReader(v, "SetApiKeyResponse")
      .required("success", out.success)
      .required("provider", out.provider)
      .optional("error", out.error)
      .finish();
}

base::Status read_value(const Value& v, SessionInfo& out) {
  return ObjectReader(v, "SessionInfo")
      .required("thread_id", out.thread_id)
      .required("name", out.name)
      .required("created_at", out.created_at)
      .required("message_count", out.message_count)
      .finish();
}

// Accepts only the three exact, case-sensitive words: "tool" gives ChatRole::Tool, while "Tool"
// ends in the unknown-variant error. On either error path out keeps its previous value.
base::Status read_value(const Value& v, ChatRole& out) {
  if (!v.is_string()) return rpc::invalid_type(v, "string or map");
  // The string check above has to come first, because get_ref raises a type error when the stored
  // value is not a string. The reference avoids a copy and stays valid only as long as v does.
  const auto& s = v.get_ref<const std::string&>();
  if (s == "user") {
    out = ChatRole::User;
  } else if (s == "assistant") {
    out = ChatRole::Assistant;
  } else if (s == "tool") {
    out = ChatRole::Tool;
  } else {
    return rpc::unknown_variant(s, {"user", "assistant", "tool"});
  }
  return {};
}

// Each count is optional on its own, so a usage object may carry some counts and lack others. The
// keys are camelCase here, and to_json for a chat message writes the same spellings.
base::Status read_value(const Value& v, TokenUsage& out) {
  return ObjectReader(v, "TokenUsage")
      .optional("inputTokens", out.input_tokens)
      .optional("outputTokens", out.output_tokens)
      .optional("totalTokens", out.total_tokens)
      .finish();
}

// The keys match those written by to_json(const ChatMessageData&), which lets a saved message be
// read back. Renaming a key on one side alone would break that round trip.
base::Status read_value(const Value& v, ChatMessageData& out) {
  return ObjectReader(v, "ChatMessageData")
      .required("role", out.role)
      .required("content", out.content)
      .required("timestamp", out.timestamp)
      .optional("toolName", out.tool_name)
      .optional("toolCallId", out.tool_call_id)
      .optional("isReasoning", out.is_reasoning)
      .optional("completionMeta", out.completion_meta)
      .optional("tokenUsage", out.token_usage)
      .finish();
}

base::Status read_value(const Value& v, ListSessionsResponse& out) {
  return ObjectReader(v, "ListSessionsResponse")
      .required("success", out.success)
      .required("sessions", out.sessions)
      .finish();
}

base::Status read_value(const Value& v, CreateSessionResponse& out) {
  return ObjectReader(v, "CreateSessionResponse")
      .required("success", out.success)
      .required("session", out.session)
      .finish();
}

base::Status read_value(const Value& v, SwitchSessionResponse& out) {
  return ObjectReader(v, "SwitchSessionResponse")
      .required("success", out.success)
      .required("thread_id", out.thread_id)
      .finish();
}

base::Status read_value(const Value& v, DeleteSessionResponse& out) {
  return ObjectReader(v, "DeleteSessionResponse")
      .required("success", out.success)
      .required("thread_id", out.thread_id)
      .finish();
}

// Unlike the reply to creating a session, session is optional here, so callers must handle a
// successful reply that has no session.
base::Status read_value(const Value& v, CurrentSessionResponse& out) {
  return ObjectReader(v, "CurrentSessionResponse")
      .required("success", out.success)
      .optional("session", out.session)
      .finish();
}

base::Status read_value(const Value& v, GetChatHistoryResponse& out) {
  return ObjectReader(v, "GetChatHistoryResponse")
      .required("success", out.success)
      .required("messages", out.messages)
      .finish();
}

// Key styles are mixed across these replies: this one uses camelCase, while the session replies
// use thread_id. No alias is given, so savedRevision and ignoredAsStale are the only spellings
// named.
base::Status read_value(const Value& v, SaveChatHistoryResponse& out) {
  return ObjectReader(v, "SaveChatHistoryResponse")
      .required("success", out.success)
      .required("savedRevision", out.saved_revision)
      .required("ignoredAsStale", out.ignored_as_stale)
      .finish();
}

base::Status read_value(const Value& v, AssetBalance& out) {
  return ObjectReader(v, "AssetBalance")
      .required("symbol", out.symbol)
      .required("amount", out.amount)
      .required("value_usd", out.value_usd)
      .required("network", out.network)
      .optional("exchange", out.exchange)
      .optional("change_24h", out.change_24h)
      .finish();
}

base::Status read_value(const Value& v, PortfolioResponse& out) {
  return ObjectReader(v, "PortfolioResponse")
      .required("total_usd", out.total_usd)
      .required("assets", out.assets)
      .finish();
}

base::Status read_value(const Value& v, PerpsPosition& out) {
  return ObjectReader(v, "PerpsPosition")
      .required("symbol", out.symbol)
      .required("side", out.side)
      .required("size", out.size)
      .required("entry_price", out.entry_price)
      .required("mark_price", out.mark_price)
      .required("pnl", out.pnl)
      .required("pnl_percent", out.pnl_percent)
      .required("leverage", out.leverage)
      .required("exchange", out.exchange)
      .finish();
}

base::Status read_value(const Value& v, PerpsResponse& out) {
  return ObjectReader(v, "PerpsResponse")
      .required("total_pnl", out.total_pnl)
      .required("usdm_total_usd", out.usdm_total_usd)
      .required("coinm_total_usd", out.coinm_total_usd)
      .required("positions", out.positions)
      .finish();
}

base::Status read_value(const Value& v, WatchlistTicker& out) {
  return ObjectReader(v, "WatchlistTicker")
      .required("symbol", out.symbol)
      .required("last", out.last)
      .required("change_24h", out.change_24h)
      .required("volume", out.volume)
      .finish();
}

base::Status read_value(const Value& v, WatchlistResponse& out) {
  return ObjectReader(v, "WatchlistResponse").required("tickers", out.tickers).finish();
}

// Multi-word keys are accepted in camelCase or snake_case. An alias call belongs to the field
// named just before it, so the pair must stay together: moving alias("order_type") below the price
// line would attach it to price.
base::Status read_value(const Value& v, TradeApprovalRequest& out) {
  return ObjectReader(v, "TradeApprovalRequest")
      .required("approvalId", out.approval_id)
      .alias("approval_id")
      .required("exchange", out.exchange)
      .required("symbol", out.symbol)
      .required("side", out.side)
      .required("amount", out.amount)
      .required("orderType", out.order_type)
      .alias("order_type")
      .optional("price", out.price)
      .optional("contractType", out.contract_type)
      .alias("contract_type")
      .optional("leverage", out.leverage)
      .optional("estimatedUsd", out.estimated_usd)
      .alias("estimated_usd")
      .required("toolName", out.tool_name)
      .alias("tool_name")
      .optional("risks", out.risks)
      .finish();
}

base::Status read_value(const Value& v, ResumeTradeApprovalResponse& out) {
  return ObjectReader(v, "ResumeTradeApprovalResponse")
      .required("success", out.success)
      .required("approval_id", out.approval_id)
      .required("approved", out.approved)
      .optional("resolved", out.resolved)
      .finish();
}

namespace {

// Shared tail for every event type. It builds the payload in a local, lets fill declare the
// fields, and runs finish() itself, so a fill callback must only declare fields. Name is the label
// handed to the reader.
template <class Kind, class Fill>
base::Status read_kind(const Value& v, StreamEvent& out, const char* name, Fill fill) {
  Kind kind;
  ObjectReader reader(v, name);
  fill(reader, kind);
  // Returning before the assignment leaves out.kind untouched when a payload is malformed, so a
  // caller never sees a half-filled event.
  if (auto s = reader.finish(); !s) return s;
  out.kind = std::move(kind);
  return {};
}

}  // namespace

// Dispatches on "type", whose payload fields sit beside it in the same object; that is why the
// whole of v goes to read_kind. For example, {"type":"token","content":"Hi"} selects E::Token,
// reads content as "Hi" and moves the result into out.kind.
base::Status read_value(const Value& v, StreamEvent& out) {
  // Without this check a non-object such as an array would be reported as a missing "type" field,
  // since find returns end() for it.
  if (!v.is_object()) return rpc::invalid_type(v, "internally tagged enum StreamEvent");
  auto type = v.find("type");
  if (type == v.end()) return rpc::missing_field("type");
  if (!type->is_string()) return rpc::invalid_type(*type, "a string");
  // The view points into the string stored in v and copies nothing, so it must not outlive v.
  const std::string_view tag = type->get_ref<const std::string&>();
  using E = StreamEvent;
  if (tag == "tool_start") {
    return read_kind<E::ToolStart>(v, out, "ToolStart", [](ObjectReader& r, E::ToolStart& k) {
      r.required("toolName", k.tool_name).alias("tool_name");
      r.required("toolCallId", k.tool_call_id).alias("tool_call_id");
      r.required("args", k.args);
    });
  }
  if (tag == "tool_end") {
    return read_kind<E::ToolEnd>(v, out, "ToolEnd", [](ObjectReader& r, E::ToolEnd& k) {
      r.required("toolName", k.tool_name).alias("tool_name");
      r.required("toolCallId", k.tool_call_id).alias("tool_call_id");
      r.required("result", k.result);
    });
  }
  if (tag == "token") {
    return read_kind<E::Token>(v, out, "Token", [](ObjectReader& r, E::Token& k) { r.required("content", k.content); });
  }
  if (tag == "message") {
    return read_kind<E::Message>(v, out, "Message",
                                 [](ObjectReader& r, E::Message& k) { r.required("message", k.message); });
  }
  if (tag == "done") {
    // The final response is required, but token usage is optional, so an event can finish without
    // any counts.
    return read_kind<E::Done>(v, out, "Done", [](ObjectReader& r, E::Done& k) {
      r.required("finalResponse", k.final_response).alias("final_response");
      r.optional("tokenUsage", k.token_usage).alias("token_usage");
    });
  }
  if (tag == "session_title_updated") {
    return read_kind<E::SessionTitleUpdated>(v, out, "SessionTitleUpdated",
                                             [](ObjectReader& r, E::SessionTitleUpdated& k) {
                                               r.required("threadId", k.thread_id).alias("thread_id");
                                               r.required("title", k.title);
                                             });
  }
  if (tag == "trade_approval_request") {
    // E::TradeApprovalRequest is the event wrapper, distinct from the record of the same name in
    // the enclosing namespace. The trade details sit one level down, under "request".
    return read_kind<E::TradeApprovalRequest>(
        v, out, "TradeApprovalRequest",
        [](ObjectReader& r, E::TradeApprovalRequest& k) { r.required("request", k.request); });
  }
  // This list feeds the error only and is not tied to the branches above, so a new event type must
  // be added in both places.
  return rpc::unknown_variant(
      tag, {"tool_start", "tool_end", "token", "message", "done", "session_title_updated", "trade_approval_request"});
}

// Unset optional fields are left out entirely rather than written as null.
nlohmann::json to_json(const ChatMessageData& m) {
  nlohmann::json j = nlohmann::json::object();
  j["role"] = to_string(m.role);
  j["content"] = m.content;
  j["timestamp"] = m.timestamp;
  if (m.tool_name) j["toolName"] = *m.tool_name;
  if (m.tool_call_id) j["toolCallId"] = *m.tool_call_id;
  if (m.is_reasoning) j["isReasoning"] = *m.is_reasoning;
  if (m.completion_meta) j["completionMeta"] = *m.completion_meta;
  if (m.token_usage) {
    // Inside tokenUsage the rule differs: all three keys are written, with null for an unset
    // count. Counts of 12, unset and 12 give
    // {"inputTokens":12,"outputTokens":null,"totalTokens":12}. Both branches build a json value
    // because the conditional operator needs a common type.
    auto count = [](const std::optional<uint32_t>& c) { return c ? nlohmann::json(*c) : nlohmann::json(nullptr); };
    j["tokenUsage"] = {{"inputTokens", count(m.token_usage->input_tokens)},
                       {"outputTokens", count(m.token_usage->output_tokens)},
                       {"totalTokens", count(m.token_usage->total_tokens)}};
  }
  return j;
}

nlohmann::json to_json(const std::vector<ChatMessageData>& messages) {
  // Starting from an explicit array makes an empty history serialize as [] rather than null.
  // Message order is kept.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : messages) list.push_back(to_json(m));
  return list;
}

nlohmann::json to_json(const SaveChatHistoryParams& params) {
  // The braces become a JSON object because every element is a pair that starts with a string.
  // Note that thread_id is snake_case here, unlike the keys inside each message.
  return {{"messages", to_json(params.messages)}, {"revision", params.revision}, {"thread_id", params.thread_id}};
}

}  // namespace tavik
