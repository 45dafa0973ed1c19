#pragma once
// A fake LLM provider on 127.0.0.1 for client and end-to-end tests. It speaks the Anthropic
// Messages streaming format at /v1/messages, the OpenAI chat-completions streaming format at
// /v1/chat/completions and, with the router's comment lines, at /api/v1/chat/completions; and
// serves the model lists at /v1/models and /api/v1/models. Chat requests of either format take
// the scripted turns in order; every request is recorded.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_fake_server.hpp"

namespace support {

struct LlmToolCallScript {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text, streamed in `fragments` pieces
  size_t fragments = 3;
};

struct LlmTurnScript {
  std::vector<std::string> text;  // text pieces, one stream event each
  std::vector<LlmToolCallScript> toolCalls;
  std::optional<int> inputTokens = 12;
  std::optional<int> outputTokens = 5;

  // Failures. A status other than 200 answers with `errorBody` (the provider's error JSON
  // when empty) and `headers` (such as Retry-After) instead of a stream.
  int httpStatus = 200;
  std::string errorMessage = "scripted failure";
  std::string errorBody;
  std::vector<std::pair<std::string, std::string>> headers;
  bool streamError = false;     // an error event right after the text, under status 200
  bool cutAfterText = false;    // the connection closes in the middle of the next event
  bool stallAfterText = false;  // the connection stays open, nothing more is sent
  bool endAfterText = false;    // the body ends cleanly, without the stream's end mark
  std::chrono::milliseconds headDelay{0};
  std::chrono::milliseconds gap{0};  // pause before each event

  static LlmTurnScript says(std::vector<std::string> pieces) {
    LlmTurnScript t;
    t.text = std::move(pieces);
    return t;
  }
  static LlmTurnScript calls(std::vector<LlmToolCallScript> calls) {
    LlmTurnScript t;
    t.toolCalls = std::move(calls);
    return t;
  }
  static LlmTurnScript fails(int status, std::string message) {
    LlmTurnScript t;
    t.httpStatus = status;
    t.errorMessage = std::move(message);
    return t;
  }
};

enum class LlmWire { Anthropic, OpenAi, OpenRouter };

class FakeLlmServer {
 public:
  FakeLlmServer();

  std::string url() const { return http_.url(); }
  FakeHttpServer& http() { return http_; }

  void enqueue(LlmTurnScript turn);
  // Consulted first for every chat request (its JSON body): a turn it returns answers that
  // request, none leaves it to the queue. Lets a test answer side calls, such as a title
  // request made beside the chat turn, without depending on which arrives first. Runs on the
  // server's thread.
  using Router = std::function<std::optional<LlmTurnScript>(const nlohmann::json& body)>;
  void setRouter(Router router);
  // The model-list replies; a status other than 200 answers with an error body.
  void setOpenAiModels(int status, std::vector<std::string> ids);
  void setOpenRouterModels(int status, std::vector<std::string> ids);
  // The `context_length` the router's list gives for some of its models.
  void setOpenRouterContextLengths(std::map<std::string, int64_t> lengths);
  // A pause before every model-list reply (a stall when longer than the client waits).
  void setModelListDelay(std::chrono::milliseconds delay);

  std::vector<HttpRequestRecord> requests() const { return http_.requests(); }
  // Requests to the chat paths only, in arrival order.
  std::vector<HttpRequestRecord> chatRequests() const;
  size_t modelListRequests() const;

  // The stream events of a turn as the wire carries them, one text per event.
  static std::vector<std::string> render(const LlmTurnScript& turn, LlmWire wire, const std::string& model);

 private:
  HttpReply reply(const HttpRequestRecord& r);

  mutable std::mutex mu_;
  std::deque<LlmTurnScript> turns_;
  Router router_;
  std::pair<int, std::vector<std::string>> openAiModels_{200, {}};
  std::pair<int, std::vector<std::string>> routerModels_{200, {}};
  std::map<std::string, int64_t> routerContextLengths_;
  std::chrono::milliseconds modelListDelay_{0};
  FakeHttpServer http_;
};

}  // namespace support
