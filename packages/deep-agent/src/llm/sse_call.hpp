#pragma once
// The part both chat clients share: POST a JSON body, retry an overloaded or rate-limited
// provider before any of the stream was read, turn a refusal into an error text without the
// key, and feed a 2xx body through the SSE parser.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/abort_signal.hpp"
#include "base/result.hpp"
#include "deep_agent/llm/chat_model.hpp"
#include "http/client.hpp"
#include "http/sse.hpp"

namespace deep_agent::llm {

struct SseCall {
  std::string url;
  http::Headers headers;
  std::string body;
  std::string displayName;  // "Anthropic", "OpenAI", "OpenRouter"
  std::string apiKey;       // only to scrub it from error texts
};

// Called per event; a failed status ends the call with that error.
using OnSseEvent = std::function<base::Status(http::SseEvent&&)>;

// Completes when the body has ended (the caller decides whether its protocol's end mark came).
boost::asio::awaitable<base::Status> postSse(SseCall call, ChatModelOptions options, OnSseEvent onEvent,
                                             base::AbortSignalPtr signal);

// What one try of a chat call showed: whether any of the reply reached the caller, and whether
// the provider reported an overload inside the stream (worth another try when nothing was
// delivered).
struct SseAttempt {
  bool delivered = false;
  bool overloaded = false;
};
using SseTry = std::function<boost::asio::awaitable<base::Result<ChatResult>>(SseAttempt* state)>;

// Runs `once` and, after an overload reported inside a stream of which nothing was delivered, up
// to options.maxRetries more times, each after the base delay doubled per attempt (at most the
// cap). An abort during a pause ends the call as cancelled.
boost::asio::awaitable<base::Result<ChatResult>> retryOverloaded(SseTry once, ChatModelOptions options,
                                                                 base::AbortSignalPtr signal);

// "<display> API error <status>: <message>", the message taken from a JSON error body when
// there is one; the key, should the provider echo it, is replaced.
std::string providerErrorText(const std::string& displayName, int status, const std::string& body,
                              const std::string& apiKey);

// Replaces every occurrence of a secret in a text.
std::string redact(std::string text, const std::string& secret);

}  // namespace deep_agent::llm
