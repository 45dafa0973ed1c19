#pragma once
// Field readers shared by the settings views: each checks one JSON value against its field's type
// and assigns it. Null assigns nothing (the field keeps its absent or default value).

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "settings/json_document.hpp"

namespace settings::detail {

base::Unexpected type_error(const json::Value& v, std::string_view expected);

base::Status read_text(const json::Value& v, std::optional<std::string>& out);
base::Status read_text(const json::Value& v, std::string& out);
base::Status read_u32(const json::Value& v, std::optional<uint32_t>& out);
base::Status read_u32(const json::Value& v, uint32_t& out);
base::Status read_f32(const json::Value& v, std::optional<float>& out);
base::Status read_f32(const json::Value& v, float& out);
base::Status read_bool(const json::Value& v, std::optional<bool>& out);
base::Status read_bool(const json::Value& v, bool& out);
// A list of texts; null is an error unless `null_keeps` is set.
base::Status read_text_list(const json::Value& v, std::vector<std::string>& out, bool null_keeps);

using FieldReader = std::function<base::Status(const json::Value&)>;
struct Field {
  const char* key;
  FieldReader read;
};

// Reads an object with the given fields in document order: unknown keys skipped, a known key
// given twice is "duplicate field `k`". A non-object is an error naming `record`.
base::Status read_record(const json::Value& v, std::string_view record, const std::vector<Field>& fields);

// The fields of the `agent` section, for every view of it: the front end's (optional values) and
// the wizard's (values with defaults) take the same keys and types.
template <class Agent>
std::vector<Field> agent_fields(Agent& a) {
  return {
      {"provider", [&](const json::Value& v) { return read_text(v, a.provider); }},
      {"model", [&](const json::Value& v) { return read_text(v, a.model); }},
      {"max_tokens", [&](const json::Value& v) { return read_u32(v, a.max_tokens); }},
      {"temperature", [&](const json::Value& v) { return read_f32(v, a.temperature); }},
      {"top_p", [&](const json::Value& v) { return read_f32(v, a.top_p); }},
      {"message_tokens", [&](const json::Value& v) { return read_u32(v, a.message_tokens); }},
      {"summary_threshold", [&](const json::Value& v) { return read_u32(v, a.summary_threshold); }},
      {"summary_recent_messages", [&](const json::Value& v) { return read_u32(v, a.summary_recent_messages); }},
      {"summary_provider", [&](const json::Value& v) { return read_text(v, a.summary_provider); }},
      {"summary_model", [&](const json::Value& v) { return read_text(v, a.summary_model); }},
      {"summary_max_tokens", [&](const json::Value& v) { return read_u32(v, a.summary_max_tokens); }},
      {"trade_approval", [&](const json::Value& v) { return read_bool(v, a.trade_approval); }},
      {"anthropic_api_key", [&](const json::Value& v) { return read_text(v, a.anthropic_api_key); }},
      {"openai_api_key", [&](const json::Value& v) { return read_text(v, a.openai_api_key); }},
      {"openrouter_api_key", [&](const json::Value& v) { return read_text(v, a.openrouter_api_key); }},
  };
}

}  // namespace settings::detail
