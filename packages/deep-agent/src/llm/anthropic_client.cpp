// The Anthropic Messages API client: one streamed POST to /v1/messages per call. Text arrives
// in text_delta events, tool calls as tool_use blocks whose input comes in input_json_delta
// fragments, usage in message_start (input) and message_delta (output).

#include <algorithm>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "base/json_nesting.hpp"
#include "base/utf8.hpp"
#include "deep_agent/llm/chat_model.hpp"
#include "deep_agent/llm/sse_call.hpp"

namespace deep_agent::llm {

using base::Errc;
using nlohmann::json;

namespace {

constexpr const char* kAnthropicVersion = "2023-06-01";

std::optional<int64_t> count(const json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_number_integer()) return obj[key].get<int64_t>();
  return std::nullopt;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Opus 4.1 and every model from the 4.5 generation on refuse temperature and top_p in one
// request. Their ids name the family, the major and an optional minor version before the date
// ("claude-opus-4-1", "claude-sonnet-4-5-20250929"); ids of the older form ("claude-3-5-sonnet")
// and "claude-sonnet-4-20250514" take both.
bool refusesBothSamplingSettings(std::string_view model) {
  constexpr std::string_view kPrefix = "claude-";
  if (model.substr(0, kPrefix.size()) != kPrefix) return false;
  std::vector<std::string_view> parts;
  for (std::string_view rest = model.substr(kPrefix.size()); !rest.empty();) {
    size_t dash = rest.find('-');
    parts.push_back(rest.substr(0, dash));
    rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
  }
  if (parts.size() < 2 || allDigits(parts[0]) || !allDigits(parts[1]) || parts[1].size() > 2) return false;
  int major = std::stoi(std::string(parts[1]));
  int minor = parts.size() > 2 && allDigits(parts[2]) && parts[2].size() <= 2 ? std::stoi(std::string(parts[2])) : 0;
  return major > 4 || (major == 4 && minor >= 1);
}

json toolInput(const std::string& arguments) {
  auto j = base::json_nesting_within(arguments) ? json::parse(arguments, nullptr, false) : json();
  return j.is_object() ? j : json::object();
}

// The Messages API wants user and assistant turns to alternate and no blank text blocks, so
// consecutive messages of one role (tool results count as the user's) share one turn and a
// message left with no block is left out.
json buildMessages(const std::vector<Message>& messages) {
  json out = json::array();
  for (const auto& m : messages) {
    std::string role = m.role == Role::Assistant ? "assistant" : "user";
    json blocks = json::array();
    if (m.role == Role::Tool) {
      blocks.push_back({{"type", "tool_result"}, {"tool_use_id", m.toolCallId}, {"content", m.content}});
    } else {
      if (!base::utf8::trim(m.content).empty()) blocks.push_back({{"type", "text"}, {"text", m.content}});
      for (const auto& c : m.toolCalls)
        blocks.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", toolInput(c.arguments)}});
    }
    if (blocks.empty()) continue;
    if (!out.empty() && out.back()["role"] == role) {
      for (auto& b : blocks) out.back()["content"].push_back(std::move(b));
    } else {
      out.push_back({{"role", role}, {"content", std::move(blocks)}});
    }
  }
  return out;
}

class AnthropicModel final : public ChatModel {
 public:
  explicit AnthropicModel(ChatModelOptions o) : o_(std::move(o)) {}
  const std::string& provider() const override { return o_.provider; }
  const std::string& model() const override { return o_.model; }

  json body(const ChatRequest& req) const {
    json b = {{"model", o_.model}, {"max_tokens", o_.maxTokens}};
    json system = json::array();
    for (const auto& s : req.system)
      if (!s.empty()) system.push_back({{"type", "text"}, {"text", s}});
    json messages = buildMessages(req.messages);
    // Prompt caching: the provider's ephemeral marker on the last system part and the last
    // block of the conversation, so the next call of the run reads them from its cache.
    if (!system.empty()) system.back()["cache_control"] = {{"type", "ephemeral"}};
    if (!messages.empty() && !messages.back()["content"].empty())
      messages.back()["content"].back()["cache_control"] = {{"type", "ephemeral"}};
    if (!system.empty()) b["system"] = system;
    b["messages"] = messages;
    if (!req.tools.empty()) {
      json tools = json::array();
      for (const auto& t : req.tools)
        tools.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.parameters}});
      b["tools"] = tools;
    }
    if (o_.temperature) b["temperature"] = *o_.temperature;
    if (o_.topP && !(o_.temperature && refusesBothSamplingSettings(o_.model))) b["top_p"] = *o_.topP;
    b["stream"] = true;
    return b;
  }

  // Outside the coroutine: GCC 12 miscompiles braced lists of string literals in a frame.
  SseCall makeCall(const ChatRequest& req) const {
    SseCall call;
    call.url = o_.baseUrl + "/v1/messages";
    call.headers = {{"content-type", "application/json"},
                    {"accept", "text/event-stream"},
                    {"x-api-key", o_.apiKey},
                    {"anthropic-version", kAnthropicVersion}};
    call.body = body(req).dump();
    call.displayName = "Anthropic";
    call.apiKey = o_.apiKey;

    return call;
  }

  boost::asio::awaitable<base::Result<ChatResult>> stream(ChatRequest req, OnText onText,
                                                          base::AbortSignalPtr signal) override {
    // A named value: GCC 12 mishandles temporaries with destructors inside co_await operands.
    SseTry once = [this, req = std::move(req), onText = std::move(onText), signal](SseAttempt* state) {
      return this->once(req, onText, signal, state);
    };
    co_return co_await retryOverloaded(std::move(once), o_, signal);
  }

  boost::asio::awaitable<base::Result<ChatResult>> once(ChatRequest req, OnText onText, base::AbortSignalPtr signal,
                                                        SseAttempt* state) {
    SseCall call = makeCall(req);

    struct Block {
      std::string type;
      ToolCall call;
      std::string json;
    };
    std::map<int64_t, Block> blocks;
    ChatResult result;
    bool stopped = false;
    int64_t inputTokens = 0;
    bool haveInput = false;

    auto handle = [&](http::SseEvent&& ev) -> base::Status {
      auto j = base::parse_outside_json<json>(ev.data);
      if (!j.is_object()) return base::fail("Anthropic stream sent an event that is not JSON", Errc::InvalidInput);
      std::string type = j.value("type", ev.event);
      if (type == "error" || ev.event == "error") {
        const json& e = j.contains("error") ? j["error"] : j;
        std::string msg = e.is_object() ? e.value("message", std::string("unknown error")) : "unknown error";
        std::string kind = e.is_object() ? e.value("type", std::string()) : "";
        state->overloaded = kind == "overloaded_error" || kind == "api_error";
        return base::fail(redact(kind.empty() ? fmt::format("Anthropic stream error: {}", msg)
                                              : fmt::format("Anthropic stream error ({}): {}", kind, msg),
                                 o_.apiKey),
                          kind == "overloaded_error" ? Errc::Unavailable : Errc::Other);
      }
      if (type == "message_start") {
        const json& u = j["message"].is_object() ? j["message"].value("usage", json::object()) : json::object();
        // Cached prompt tokens are reported apart; the prompt's size is their sum.
        for (const char* k : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"})
          if (auto n = count(u, k)) {
            inputTokens += *n;
            haveInput = true;
          }
        if (haveInput) result.usage.inputTokens = inputTokens;
        if (auto n = count(u, "output_tokens")) result.usage.outputTokens = *n;
      } else if (type == "content_block_start") {
        int64_t index = j.value("index", int64_t{0});
        const json& cb = j.value("content_block", json::object());
        Block b;
        b.type = cb.value("type", std::string());
        if (b.type == "tool_use") {
          b.call.id = cb.value("id", std::string());
          b.call.name = cb.value("name", std::string());
          if (cb.contains("input") && cb["input"].is_object() && !cb["input"].empty()) b.json = cb["input"].dump();
        }
        blocks[index] = std::move(b);
      } else if (type == "content_block_delta") {
        int64_t index = j.value("index", int64_t{0});
        const json& d = j.value("delta", json::object());
        std::string dtype = d.value("type", std::string());
        if (dtype == "text_delta") {
          std::string text = d.value("text", std::string());
          if (!text.empty()) {
            result.text += text;
            state->delivered = true;
            if (onText) onText(text);
          }
        } else if (dtype == "input_json_delta") {
          blocks[index].json += d.value("partial_json", std::string());
        }
      } else if (type == "content_block_stop") {
        int64_t index = j.value("index", int64_t{0});
        auto it = blocks.find(index);
        if (it != blocks.end() && it->second.type == "tool_use") {
          it->second.call.arguments = it->second.json.empty() ? "{}" : it->second.json;
          result.toolCalls.push_back(std::move(it->second.call));
          blocks.erase(it);
        }
      } else if (type == "message_delta") {
        if (j.contains("delta") && j["delta"].is_object() && j["delta"].contains("stop_reason") &&
            j["delta"]["stop_reason"].is_string())
          result.stopReason = j["delta"]["stop_reason"];
        if (auto n = count(j.value("usage", json::object()), "output_tokens")) result.usage.outputTokens = *n;
      } else if (type == "message_stop") {
        stopped = true;
      }
      return base::Status();
    };
    // json::value() throws when a field has another type than the one asked for; such an event
    // fails the call instead of unwinding through the stream's coroutine.
    auto onEvent = [&](http::SseEvent&& ev) -> base::Status {
      try {
        return handle(std::move(ev));
      } catch (const json::exception&) {
        return base::fail("Anthropic stream sent a malformed event", Errc::InvalidInput);
      }
    };

    auto st = co_await postSse(std::move(call), o_, onEvent, signal);
    if (!st.ok()) co_return base::fail(std::move(st).error());
    if (!stopped)
      co_return base::fail("Anthropic stream ended before the message was complete", Errc::ConnectionClosed);
    // A tool call whose block never closed would vanish from the reply, which then reads as a
    // plain answer.
    for (const auto& [index, b] : blocks)
      if (b.type == "tool_use") co_return base::fail("Anthropic stream ended inside a tool call", Errc::InvalidInput);
    if (result.usage.inputTokens && result.usage.outputTokens)
      result.usage.totalTokens = *result.usage.inputTokens + *result.usage.outputTokens;
    co_return result;
  }

 private:
  ChatModelOptions o_;
};

}  // namespace

ChatModelPtr makeAnthropicModel(ChatModelOptions options) {
  return std::make_shared<AnthropicModel>(std::move(options));
}

}  // namespace deep_agent::llm
