/*
 * Plays a scripted language-model API in three wire formats: Anthropic messages, OpenAI chat
 * completions and the OpenRouter form of the latter. reply() runs on the HTTP server's thread: it
 * serves the model lists, or picks the format from the path, takes a turn from the router or the
 * queue, has render() turn it into server-sent events and sends these as a chunked stream.
 * Failures in mid-stream are made by shortening the finished event list. mu_ guards the scripts,
 * which the setters share.
 */
#include "support/llm_fake_server.hpp"

#include <fmt/format.h>

namespace support {

using nlohmann::json;

namespace {

// One server-sent event; the blank line ends it. dump() writes no line breaks here, so one data
// line is enough. An empty event name leaves the event line out, as the OpenAI formats need.
std::string sse(const std::string& event, const json& data) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

// Splits into at most n pieces, with the step rounded up: 7 bytes with n = 3 give a step of 3 and
// pieces of 3, 3 and 1, while 4 bytes give only two pieces of 2. An empty string gives none, and n
// = 0 counts as 1. The cuts fall on bytes, not on characters.
std::vector<std::string> fragments(const std::string& s, size_t n) {
  std::vector<std::string> out;
  if (n == 0) n = 1;
  size_t step = (s.size() + n - 1) / n;
  if (step == 0) step = 1;
  for (size_t i = 0; i < s.size(); i += step) out.push_back(s.substr(i, step));
  return out;
}

json anthropicError(const std::string& message) {
  return {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}};
}

// Builds the events of a whole turn in order: message start, one text block if there is text, a
// block per tool call, then the stop reason with the final usage. An unset input or final output
// count is left out of its usage object rather than sent as 0.
std::vector<std::string> renderAnthropic(const LlmTurnScript& t, const std::string& model) {
  std::vector<std::string> ev;
  json usage = json::object();
  if (t.inputTokens) usage["input_tokens"] = *t.inputTokens;
  usage["output_tokens"] = 1;
  ev.push_back(sse("message_start", {{"type", "message_start"},
                                     {"message",
                                      {{"id", "msg_fake"},
                                       {"type", "message"},
                                       {"role", "assistant"},
                                       {"model", model},
                                       {"content", json::array()},
                                       {"stop_reason", nullptr},
                                       {"usage", usage}}}}));
  // Blocks are numbered in the order sent: with text, the first tool call is 1, without text 0.
  int index = 0;
  if (!t.text.empty()) {
    ev.push_back(
        sse("content_block_start",
            {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}));
    // reply() counts this ping among the events ahead of the text, so adding or moving one here
    // means changing lead there.
    ev.push_back(sse("ping", {{"type", "ping"}}));
    for (const auto& piece : t.text)
      ev.push_back(sse(
          "content_block_delta",
          {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}}));
    ev.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  for (const auto& c : t.toolCalls) {
    ev.push_back(
        sse("content_block_start",
            {{"type", "content_block_start"},
             {"index", index},
             {"content_block", {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}}}}));
    for (const auto& f : fragments(c.arguments, c.fragments))
      ev.push_back(sse("content_block_delta", {{"type", "content_block_delta"},
                                               {"index", index},
                                               {"delta", {{"type", "input_json_delta"}, {"partial_json", f}}}}));
    ev.push_back(sse("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  }
  json delta_usage = json::object();
  if (t.outputTokens) delta_usage["output_tokens"] = *t.outputTokens;
  ev.push_back(
      sse("message_delta",
          {{"type", "message_delta"},
           {"delta", {{"stop_reason", t.toolCalls.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}}},
           {"usage", delta_usage}}));
  ev.push_back(sse("message_stop", {{"type", "message_stop"}}));
  return ev;
}

json openAiChunk(const std::string& model, json delta, json finish = nullptr) {
  return {
      {"id", "chatcmpl-fake"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", model},
      {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

std::vector<std::string> renderOpenAi(const LlmTurnScript& t, const std::string& model, bool router) {
  std::vector<std::string> ev;
  // A line that starts with a colon is a comment in an event stream, so a client must skip it. It
  // counts towards lead in reply().
  if (router) ev.push_back(": OPENROUTER PROCESSING\n\n");
  ev.push_back(sse("", openAiChunk(model, {{"role", "assistant"}, {"content", ""}})));
  for (const auto& piece : t.text) ev.push_back(sse("", openAiChunk(model, {{"content", piece}})));
  if (router && !t.text.empty()) ev.push_back(": OPENROUTER PROCESSING\n\n");
  for (size_t i = 0; i < t.toolCalls.size(); ++i) {
    const auto& c = t.toolCalls[i];
    // The first chunk of a call carries its id and name with empty arguments; the later ones carry
    // only the index, by which the client finds the call to extend.
    ev.push_back(sse("", openAiChunk(model, {{"tool_calls",
                                              json::array({{{"index", i},
                                                            {"id", c.id},
                                                            {"type", "function"},
                                                            {"function", {{"name", c.name}, {"arguments", ""}}}}})}})));
    for (const auto& f : fragments(c.arguments, c.fragments))
      ev.push_back(sse(
          "", openAiChunk(model, {{"tool_calls", json::array({{{"index", i}, {"function", {{"arguments", f}}}}})}})));
  }
  ev.push_back(sse("", openAiChunk(model, json::object(), t.toolCalls.empty() ? "stop" : "tool_calls")));
  json usage = json::object();
  if (t.inputTokens) usage["prompt_tokens"] = *t.inputTokens;
  if (t.outputTokens) usage["completion_tokens"] = *t.outputTokens;
  if (t.inputTokens && t.outputTokens) usage["total_tokens"] = *t.inputTokens + *t.outputTokens;
  // Usage comes in a chunk of its own after the finish reason, with no choices, so a client must
  // not assume a first choice.
  json last = openAiChunk(model, json::object());
  last["choices"] = json::array();
  last["usage"] = usage;
  ev.push_back(sse("", last));
  ev.push_back("data: [DONE]\n\n");
  return ev;
}

}  // namespace

std::vector<std::string> FakeLlmServer::render(const LlmTurnScript& t, LlmWire wire, const std::string& model) {
  return wire == LlmWire::Anthropic ? renderAnthropic(t, model) : renderOpenAi(t, model, wire == LlmWire::OpenRouter);
}

FakeLlmServer::FakeLlmServer() {
  http_.set_handler([this](const HttpRequestRecord& r) { return reply(r); });
}

void FakeLlmServer::enqueue(LlmTurnScript turn) {
  std::lock_guard lk(mu_);
  turns_.push_back(std::move(turn));
}

void FakeLlmServer::setRouter(Router router) {
  std::lock_guard lk(mu_);
  router_ = std::move(router);
}

void FakeLlmServer::setOpenAiModels(int status, std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  openAiModels_ = {status, std::move(ids)};
}

void FakeLlmServer::setOpenRouterContextLengths(std::map<std::string, int64_t> lengths) {
  std::lock_guard lk(mu_);
  routerContextLengths_ = std::move(lengths);
}

void FakeLlmServer::setOpenRouterModels(int status, std::vector<std::string> ids) {
  std::lock_guard lk(mu_);
  routerModels_ = {status, std::move(ids)};
}

void FakeLlmServer::setModelListDelay(std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  modelListDelay_ = delay;
}

// Matches on the path alone, so requests that were refused with an error are included.
std::vector<HttpRequestRecord> FakeLlmServer::chatRequests() const {
  std::vector<HttpRequestRecord> out;
  for (auto& r : http_.requests())
    if (r.path.ends_with("/chat/completions") || r.path == "/v1/messages") out.push_back(r);
  return out;
}

size_t FakeLlmServer::modelListRequests() const {
  size_t n = 0;
  for (auto& r : http_.requests())
    if (r.path.ends_with("/models")) ++n;
  return n;
}

HttpReply FakeLlmServer::reply(const HttpRequestRecord& r) {
  std::lock_guard lk(mu_);
  if (r.method == "GET" && (r.path == "/v1/models" || r.path == "/api/v1/models")) {
    const auto& [status, ids] = r.path == "/v1/models" ? openAiModels_ : routerModels_;
    HttpReply rep;
    if (status != 200) {
      rep = HttpReply::json(status, {{"error", {{"message", "model list refused"}}}});
    } else {
      json data = json::array();
      for (const auto& id : ids) {
        json entry = {{"id", id}, {"object", "model"}};
        if (auto it = routerContextLengths_.find(id); r.path == "/api/v1/models" && it != routerContextLengths_.end())
          entry["context_length"] = it->second;
        data.push_back(std::move(entry));
      }
      rep = HttpReply::json(200, {{"object", "list"}, {"data", data}});
    }
    rep.head_delay = modelListDelay_;
    return rep;
  }
  LlmWire wire;
  if (r.method == "POST" && r.path == "/v1/messages")
    wire = LlmWire::Anthropic;
  else if (r.method == "POST" && r.path == "/v1/chat/completions")
    wire = LlmWire::OpenAi;
  else if (r.method == "POST" && r.path == "/api/v1/chat/completions")
    wire = LlmWire::OpenRouter;
  else
    return HttpReply::json(404, {{"error", {{"message", "unknown path"}}}});

  json body = r.json();
  std::string model = body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"] : "m";
  std::optional<LlmTurnScript> routed;
  // The router is asked first and runs with mu_ held, on the server's thread. When it returns
  // nothing the queue is used; when it returns a turn, the queue stays untouched.
  if (router_) routed = router_(body);
  if (!routed && turns_.empty()) return HttpReply::json(500, {{"error", {{"message", "no turn scripted"}}}});
  LlmTurnScript t;
  if (routed) {
    t = std::move(*routed);
  } else {
    t = std::move(turns_.front());
    turns_.pop_front();
  }

  if (t.httpStatus != 200) {
    HttpReply rep;
    rep.status = t.httpStatus;
    std::string errBody = t.errorBody;
    // A given errorBody goes out unchanged; otherwise errorMessage is wrapped in the error shape
    // of the wire format.
    if (errBody.empty())
      errBody = wire == LlmWire::Anthropic
                    ? anthropicError(t.errorMessage).dump()
                    : json{{"error", {{"message", t.errorMessage}, {"type", "api_error"}}}}.dump();
    rep.headers = {{"Content-Type", "application/json"}};
    for (auto& h : t.headers) rep.headers.push_back(h);
    rep.parts = {{errBody, {}}};
    rep.head_delay = t.headDelay;
    return rep;
  }

  std::vector<std::string> events = render(t, wire, model);
  // With a failure scripted, the stream stops after the text events.
  if (t.streamError || t.cutAfterText || t.stallAfterText || t.endAfterText) {
    // The events up to and including the last text piece.
    size_t lead = wire == LlmWire::Anthropic ? (t.text.empty() ? 1 : 3) : (wire == LlmWire::OpenRouter ? 2 : 1);
    size_t keep = std::min(events.size(), lead + t.text.size());
    // Taken before resize() removes it; the cut case sends half of it.
    std::string next = events.size() > keep ? events[keep] : "data: {\"type\":\"message_stop\"}\n\n";
    events.resize(keep);
    if (t.streamError) {
      if (wire == LlmWire::Anthropic) {
        events.push_back(
            sse("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", t.errorMessage}}}}));
      } else {
        json chunk = openAiChunk(model, {{"content", ""}}, "error");
        chunk["error"] = {{"code", 502}, {"message", t.errorMessage}};
        events.push_back(sse("", chunk));
        events.push_back("data: [DONE]\n\n");
      }
    } else if (t.cutAfterText) {
      // Half an event lacks its closing blank line, and rep.cut below also holds back the final
      // chunk.
      events.push_back(next.substr(0, next.size() / 2));
    }
  }

  HttpReply rep;
  rep.framing = HttpReply::Framing::Chunked;
  rep.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  for (auto& h : t.headers) rep.headers.push_back(h);
  rep.head_delay = t.headDelay;
  // Each event is a part, and so a chunk, of its own. The gap comes before each one, the first
  // included: 5 events with a gap of 20 ms take at least 100 ms after the head.
  for (auto& e : events) rep.parts.push_back({std::move(e), t.gap});
  rep.cut = t.cutAfterText;
  rep.hang = t.stallAfterText;
  return rep;
}

}  // namespace support
