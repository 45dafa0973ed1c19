// The OpenAI chat-completions client, also used for the router (same wire format under
// /api/v1). Text arrives as delta content, tool calls as fragments keyed by their index, usage
// in a last chunk without choices, and the stream ends with "[DONE]". The router interleaves
// comment lines (skipped by the SSE parser) and may report a failure inside a 200 stream.

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/json_nesting.hpp"
#include "deep_agent/llm/chat_model.hpp"
#include "deep_agent/llm/sse_call.hpp"

namespace deep_agent::llm {

using base::Errc;
using nlohmann::json;

namespace {

// o1, o3-mini, o4-mini, ... and the gpt-5 family: reasoning models that take
// max_completion_tokens and refuse max_tokens and the sampling settings.
bool isReasoningModel(const std::string& model) {
  // The digit test keeps out other names that start with "o". The cast is needed because
  // std::isdigit is undefined for negative char values.
  bool oSeries = model.size() >= 2 && model[0] == 'o' && std::isdigit(static_cast<unsigned char>(model[1]));
  return oSeries || model.rfind("gpt-5", 0) == 0;
}

// The API takes one system text: the parts become paragraphs. Parts that bring their own
// leading line feeds (the framework's sections) get none added beyond one blank line.
std::string joinParagraphs(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // Skipped before the separator is worked out, so an empty part adds no blank line.
    if (part.empty()) continue;
    if (!out.empty()) {
      // Counts the line feeds already at the seam, up to two, and adds the rest: "a" and "b" get
      // two, "a\n" and "\nb" get none. The cap keeps `2 - have` from wrapping below zero, and a
      // part that brings three keeps all three.
      size_t have = 0;
      for (auto it = out.rbegin(); it != out.rend() && *it == '\n' && have < 2; ++it) ++have;
      for (auto it = part.begin(); it != part.end() && *it == '\n' && have < 2; ++it) ++have;
      out.append(2 - have, '\n');
    }
    out += part;
  }
  return out;
}

// Gives nullopt for a missing, null or non-integer value, so "not reported" stays distinct from a
// count of 0. The contains() test must come first, since operator[] on a const json needs the key
// to exist.
std::optional<int64_t> count(const json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_number_integer()) return obj[key].get<int64_t>();
  return std::nullopt;
}

// A missing key, a null and a wrong type all read as "", so callers only test for empty.
std::string str(const json& obj, const char* key) {
  if (obj.is_object() && obj.contains(key) && obj[key].is_string()) return obj[key].get<std::string>();
  return {};
}

class OpenAiModel final : public ChatModel {
 public:
  explicit OpenAiModel(ChatModelOptions o) : o_(std::move(o)), router_(o_.provider == "openrouter") {}
  const std::string& provider() const override { return o_.provider; }
  const std::string& model() const override { return o_.model; }

  json body(const ChatRequest& req) const {
    json messages = json::array();
    std::string system = joinParagraphs(req.system);
    if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
    for (const auto& m : req.messages) {
      switch (m.role) {
        case Role::User:
          messages.push_back({{"role", "user"}, {"content", m.content}});
          break;
        case Role::Assistant: {
          // A message that holds only tool calls sends null content; one with neither text nor
          // calls sends an empty string.
          json a = {{"role", "assistant"},
                    {"content", m.content.empty() && !m.toolCalls.empty() ? json() : json(m.content)}};
          if (!m.toolCalls.empty()) {
            json calls = json::array();
            for (const auto& c : m.toolCalls)
              calls.push_back(
                  {{"id", c.id},
                   {"type", "function"},
                   {"function", {{"name", c.name}, {"arguments", c.arguments.empty() ? "{}" : c.arguments}}}});
            a["tool_calls"] = calls;
          }
          messages.push_back(std::move(a));
          break;
        }
        case Role::Tool:
          messages.push_back({{"role", "tool"}, {"tool_call_id", m.toolCallId}, {"content", m.content}});
          break;
      }
    }
    json b = {{"model", o_.model}, {"messages", messages}};
    if (!req.tools.empty()) {
      json tools = json::array();
      for (const auto& t : req.tools)
        tools.push_back(
            {{"type", "function"},
             {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
      b["tools"] = tools;
    }
    // The router takes max_tokens for every model and drops settings a model does not support.
    bool reasoning = !router_ && isReasoningModel(o_.model);
    b[reasoning ? "max_completion_tokens" : "max_tokens"] = o_.maxTokens;
    if (!reasoning) {
      if (o_.temperature) b["temperature"] = *o_.temperature;
      if (o_.topP) b["top_p"] = *o_.topP;
    }
    b["stream"] = true;
    // Asks for the usage chunk that once() reads the token counts from.
    b["stream_options"] = {{"include_usage", true}};
    return b;
  }

  // Outside the coroutine: GCC 12 miscompiles braced lists of string literals in a frame.
  SseCall makeCall(const ChatRequest& req, const std::string& display) const {
    SseCall call;
    call.url = o_.baseUrl + (router_ ? "/api/v1/chat/completions" : "/v1/chat/completions");
    call.headers = {{"content-type", "application/json"},
                    {"accept", "text/event-stream"},
                    {"authorization", "Bearer " + o_.apiKey}};
    call.body = body(req).dump();
    call.displayName = display;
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

  // Runs a single attempt. The reply and its tool calls are built in locals, so nothing of a
  // failed attempt leaks into the next; only `state` reports back what happened.
  boost::asio::awaitable<base::Result<ChatResult>> once(ChatRequest req, OnText onText, base::AbortSignalPtr signal,
                                                        SseAttempt* state) {
    std::string display = router_ ? "OpenRouter" : "OpenAI";
    SseCall call = makeCall(req, display);

    // Keyed by the provider's index, so fragments of several calls may arrive interleaved and the
    // calls still come out in index order.
    std::map<int64_t, ToolCall> calls;
    ChatResult result;
    bool done = false;
    bool finished = false;

    auto onEvent = [&](http::SseEvent&& ev) -> base::Status {
      // Tested before parsing, because this end mark is not a JSON object.
      if (ev.data == "[DONE]") {
        done = true;
        return base::Status();
      }
      auto j = base::parse_outside_json<json>(ev.data);
      if (!j.is_object()) return base::fail(display + " stream sent an event that is not JSON", Errc::InvalidInput);
      // A null "error" counts as no error.
      if (j.contains("error") && !j["error"].is_null()) {
        const json& e = j["error"];
        std::string msg = e.is_object() ? str(e, "message") : (e.is_string() ? e.get<std::string>() : "");
        if (msg.empty()) msg = "unknown error";
        state->overloaded = true;  // the router's upstream failed; nothing of it was shown yet
        return base::fail(redact(fmt::format("{} stream error: {}", display, msg), o_.apiKey), Errc::Unavailable);
      }
      // Read before the choices, since the chunk that carries usage may have none. A later count
      // replaces an earlier one rather than adding to it.
      if (j.contains("usage") && j["usage"].is_object()) {
        const json& u = j["usage"];
        if (auto n = count(u, "prompt_tokens")) result.usage.inputTokens = *n;
        if (auto n = count(u, "completion_tokens")) result.usage.outputTokens = *n;
        if (auto n = count(u, "total_tokens")) result.usage.totalTokens = *n;
      }
      if (!j.contains("choices") || !j["choices"].is_array()) return base::Status();
      for (const auto& choice : j["choices"]) {
        if (!choice.is_object()) continue;
        // Chunks in mid-reply have a null or missing finish_reason, which str() turns into "".
        std::string finish = str(choice, "finish_reason");
        if (finish == "error") {
          state->overloaded = true;
          return base::fail(display + " stream ended with an error", Errc::Unavailable);
        }
        // No return here: the same choice may still carry a delta, and the usage chunk can follow
        // later.
        if (!finish.empty()) {
          result.stopReason = finish;
          finished = true;
        }
        // One branch is a temporary, so the expression yields a copy that the reference keeps
        // alive for this pass of the loop. A missing delta becomes null and is skipped below.
        const json& d = choice.contains("delta") ? choice["delta"] : json();
        if (!d.is_object()) continue;
        std::string text = str(d, "content");
        if (!text.empty()) {
          result.text += text;
          // From here on the caller has seen part of the reply, so running the attempt again would
          // show that text twice.
          state->delivered = true;
          if (onText) onText(text);
        }
        if (d.contains("tool_calls") && d["tool_calls"].is_array()) {
          for (const auto& frag : d["tool_calls"]) {
            if (!frag.is_object()) continue;
            // A fragment without an index is numbered by the calls so far: with calls 0 and 1
            // present it becomes 2, a new call.
            int64_t index = frag.contains("index") && frag["index"].is_number_integer() ? frag["index"].get<int64_t>()
                                                                                        : int64_t(calls.size());
            ToolCall& c = calls[index];
            // The id and name come whole, while the arguments come in slices that must be appended
            // in order: `{"q":` and then `"x"}` make `{"q":"x"}`. A later non-empty id replaces
            // the first, but the first name stays.
            if (auto id = str(frag, "id"); !id.empty()) c.id = id;
            const json& f = frag.contains("function") ? frag["function"] : json();
            if (auto name = str(f, "name"); !name.empty() && c.name.empty()) c.name = name;
            c.arguments += str(f, "arguments");
          }
        }
      }
      return base::Status();
    };

    auto st = co_await postSse(std::move(call), o_, onEvent, signal);
    // The partial result is dropped on failure; text already passed to onText can't be taken back.
    if (!st.ok()) co_return base::fail(std::move(st).error());
    // Either the end mark or a finish reason is proof enough of a whole reply. With neither, the
    // text may be cut off, so it is not returned as a success.
    if (!done && !finished)
      co_return base::fail(display + " stream ended before the reply was complete", Errc::ConnectionClosed);
    for (auto& [index, c] : calls) {
      // A call without arguments becomes an empty object, so the text parses as JSON. Other
      // argument text is passed on unchecked.
      if (c.arguments.empty()) c.arguments = "{}";
      result.toolCalls.push_back(std::move(c));
    }
    // The provider's own total wins. Otherwise it is summed only when both parts are known, as in
    // 120 + 30 = 150.
    if (!result.usage.totalTokens && result.usage.inputTokens && result.usage.outputTokens)
      result.usage.totalTokens = *result.usage.inputTokens + *result.usage.outputTokens;
    co_return result;
  }

 private:
  // Must stay declared before router_, whose initialiser reads o_.provider after the options have
  // been moved in.
  ChatModelOptions o_;
  bool router_;
};

}  // namespace

ChatModelPtr makeOpenAiModel(ChatModelOptions options) { return std::make_shared<OpenAiModel>(std::move(options)); }

}  // namespace deep_agent::llm
