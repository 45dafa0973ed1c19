/*
 * Turns chat messages from JSON into checked records, and records back into JSON with a fixed key
 * order. Reading goes field by field and stops at the first problem, so a caller gets either a
 * complete message or one InvalidParams error. The list reader runs the single-message reader on
 * each element and puts the element's index before its error. Small helpers separate a key with no
 * value, which is allowed for optional fields, from a key of the wrong type, which is an error.
 * Writing does no checks and leaves out optional values that are not held.
 */
#include "deep_agent/persistence/session_json.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace deep_agent {
namespace {

using nlohmann::json;

base::Unexpected invalid(std::string message) { return base::fail(std::move(message), base::Errc::InvalidParams); }

// Whole JSON numbers in [0, max]; a fraction, a sign or an out-of-range value is refused.
std::optional<int64_t> wholeNumber(const json& v, uint64_t max) {
  // The parser stores non-negative integers as unsigned and negative ones as signed, while a value
  // built in code from a signed integer is signed even when positive. Both branches are therefore
  // needed. A number such as 1.5 is a float and matches neither.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u <= max) return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned would become 2^64-1.
    if (i >= 0 && static_cast<uint64_t>(i) <= max) return i;
  }
  return std::nullopt;
}

// The result has two layers: the outer one fails on a wrong type, the inner one is empty when the
// key is missing or null. Callers must test the outer layer before taking the inner one.
base::Result<std::optional<std::string>> optionalText(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return invalid(fmt::format("`{}` must be a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

base::Result<std::optional<int64_t>> optionalCount(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<int64_t>();
  auto n = wholeNumber(*it, std::numeric_limits<uint32_t>::max());
  if (!n) return invalid(fmt::format("`tokenUsage.{}` must be an integer from 0 to 4294967295", key));
  return std::optional<int64_t>(*n);
}

}  // namespace

base::Result<ChatMessageData> chatMessageFromJson(const json& value) {
  if (!value.is_object()) return invalid("a chat message must be an object");
  ChatMessageData m;

  auto role = value.find("role");
  if (role == value.end() || role->is_null()) return invalid("missing field `role`");
  if (!role->is_string()) return invalid("`role` must be a string");
  m.role = role->get<std::string>();
  if (m.role != "user" && m.role != "assistant" && m.role != "tool") {
    return invalid(fmt::format("`role` must be one of `user`, `assistant`, `tool`, not `{}`", m.role));
  }

  auto content = value.find("content");
  if (content == value.end() || content->is_null()) return invalid("missing field `content`");
  if (!content->is_string()) return invalid("`content` must be a string");
  m.content = content->get<std::string>();

  auto ts = value.find("timestamp");
  if (ts == value.end() || ts->is_null()) return invalid("missing field `timestamp`");
  // The limit is the largest int64_t, so the cast in wholeNumber cannot overflow:
  // 9223372036854775807 is accepted and 18446744073709551615 is refused.
  auto tsValue = wholeNumber(*ts, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!tsValue) return invalid("`timestamp` must be a whole number of milliseconds from 0");
  m.timestamp = *tsValue;

  auto toolName = optionalText(value, "toolName");
  if (!toolName) return base::fail(std::move(toolName).error());
  m.toolName = std::move(*toolName);
  auto toolCallId = optionalText(value, "toolCallId");
  if (!toolCallId) return base::fail(std::move(toolCallId).error());
  m.toolCallId = std::move(*toolCallId);
  auto meta = optionalText(value, "completionMeta");
  if (!meta) return base::fail(std::move(meta).error());
  m.completionMeta = std::move(*meta);

  auto reasoning = value.find("isReasoning");
  // A missing or null flag leaves the default of the record in place.
  if (reasoning != value.end() && !reasoning->is_null()) {
    if (!reasoning->is_boolean()) return invalid("`isReasoning` must be a boolean");
    m.isReasoning = reasoning->get<bool>();
  }

  auto usage = value.find("tokenUsage");
  if (usage != value.end() && !usage->is_null()) {
    if (!usage->is_object()) return invalid("`tokenUsage` must be an object");
    TokenUsage u;
    auto in = optionalCount(*usage, "inputTokens");
    if (!in) return base::fail(std::move(in).error());
    auto out = optionalCount(*usage, "outputTokens");
    if (!out) return base::fail(std::move(out).error());
    auto total = optionalCount(*usage, "totalTokens");
    if (!total) return base::fail(std::move(total).error());
    u.inputTokens = *in;
    u.outputTokens = *out;
    u.totalTokens = *total;
    // Set even when the object held no counts, as with {}. toJson later drops such a usage, so it
    // does not survive a round trip.
    m.tokenUsage = u;
  }
  return m;
}

base::Result<std::vector<ChatMessageData>> chatMessagesFromJson(const json& value) {
  std::vector<ChatMessageData> out;
  if (value.is_null()) return out;
  if (!value.is_array()) return invalid("`messages` must be a list");
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto m = chatMessageFromJson(value[i]);
    // The index counts from 0, so a bad second element reports "message 1: ...". The messages
    // already read are discarded with the list.
    if (!m) return invalid(fmt::format("message {}: {}", i, m.error().message()));
    out.push_back(std::move(*m));
  }
  return out;
}

// ordered_json keeps keys in the order they are assigned, so moving these lines changes the
// written text.
nlohmann::ordered_json toJson(const ChatMessageData& m) {
  nlohmann::ordered_json j;
  j["role"] = m.role;
  j["content"] = m.content;
  j["timestamp"] = m.timestamp;
  if (m.toolName) j["toolName"] = *m.toolName;
  if (m.toolCallId) j["toolCallId"] = *m.toolCallId;
  j["isReasoning"] = m.isReasoning;
  if (m.completionMeta) j["completionMeta"] = *m.completionMeta;
  if (m.tokenUsage) {
    const auto& u = *m.tokenUsage;
    // Tested before the object is made, so that a usage without counts does not appear as an empty
    // object.
    if (u.inputTokens || u.outputTokens || u.totalTokens) {
      nlohmann::ordered_json usage = nlohmann::ordered_json::object();
      if (u.inputTokens) usage["inputTokens"] = *u.inputTokens;
      if (u.outputTokens) usage["outputTokens"] = *u.outputTokens;
      if (u.totalTokens) usage["totalTokens"] = *u.totalTokens;
      j["tokenUsage"] = std::move(usage);
    }
  }
  return j;
}

nlohmann::ordered_json toJson(const std::vector<ChatMessageData>& messages) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& m : messages) arr.push_back(toJson(m));
  return arr;
}

nlohmann::ordered_json toJson(const SessionInfo& s) {
  nlohmann::ordered_json j;
  j["thread_id"] = s.threadId;
  j["name"] = s.name;
  j["created_at"] = s.createdAt;
  j["message_count"] = s.messageCount;
  return j;
}

}  // namespace deep_agent
