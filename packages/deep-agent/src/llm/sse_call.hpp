#pragma once
// The part both chat clients share: POST a JSON body, retry an overloaded or rate-limited
// provider before any of the stream was read, turn a refusal into an error text without the
// key, and feed a 2xx body through the SSE parser.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/abort_signal.hpp"
#include "base/result.hpp"
#include "http/client.hpp"
#include "http/sse.hpp"
#include "deep_agent/llm/chat_model.hpp"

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

// Waits before retry `attempt` (0 first): the base delay doubled per attempt, at most the cap.
// False when the signal fired meanwhile.
boost::asio::awaitable<bool> retryPause(int attempt, ChatModelOptions options, base::AbortSignalPtr signal);

// "<display> API error <status>: <message>", the message taken from a JSON error body when
// there is one; the key, should the provider echo it, is replaced.
std::string providerErrorText(const std::string& displayName, int status, const std::string& body,
                              const std::string& apiKey);

// Replaces every occurrence of a secret in a text.
std::string redact(std::string text, const std::string& secret);

}  // namespace deep_agent::llm
