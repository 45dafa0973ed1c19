/*
 * Posts a request and hands the server-sent events of the reply to a callback, with two separate
 * kinds of retry. postSse repeats the request on a retryable HTTP status, before any event was
 * read, while retryOverloaded repeats a whole caller-supplied try that reports an overload and has
 * delivered nothing. Both count their own attempts and wait through the same abortable pause.
 * Error text from the transport or the provider has the API key replaced before it is returned.
 */
#include "deep_agent/llm/sse_call.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace deep_agent::llm {

namespace asio = boost::asio;
using base::Errc;

namespace {

// Statuses such as 400 or 401 are left out, since the same request would meet the same answer.
bool retryable(int status) { return status == 429 || status == 529 || (status >= 500 && status <= 599); }

// Doubles per attempt up to the cap: a 500 ms base with an 8 s cap gives 500 ms, 1 s, 2 s, 4 s, 8
// s. The exponent stops at 6, so the shift cannot overflow.
std::chrono::milliseconds backoff(int attempt, const ChatModelOptions& o) {
  return std::min(o.retryBaseDelay * (1 << std::min(attempt, 6)), o.maxRetryDelay);
}

std::chrono::milliseconds retryDelay(const http::BodyStream& s, int attempt, const ChatModelOptions& o) {
  std::chrono::milliseconds cap = o.maxRetryDelay;
  std::chrono::milliseconds d = backoff(attempt, o);
  if (auto ra = s.header("retry-after")) {
    long long secs = 0;
    auto [p, ec] = std::from_chars(ra->data(), ra->data() + ra->size(), secs);
    // The header must be a whole number of seconds to its last character. The date form of
    // Retry-After fails this test and leaves the computed backoff in force.
    if (ec == std::errc() && p == ra->data() + ra->size() && secs >= 0) d = std::chrono::seconds(secs);
  }
  return std::min(d, cap);
}

// Sleeps, or returns false early when the signal fires.
asio::awaitable<bool> pause(std::chrono::milliseconds d, base::AbortSignalPtr signal) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, d);
  if (signal) {
    // Held weakly so that the signal's handler does not keep the timer alive after the pause has
    // ended.
    std::weak_ptr<asio::steady_timer> weak = timer;
    signal->on_abort([weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  }
  // as_tuple returns the cancellation error as a value; without it an abort would throw out of the
  // coroutine.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !(signal && signal->aborted());
}

}  // namespace

asio::awaitable<base::Result<ChatResult>> retryOverloaded(SseTry once, ChatModelOptions options,
                                                          base::AbortSignalPtr signal) {
  for (int attempt = 0;; ++attempt) {
    SseAttempt state;
    auto r = co_await once(&state);
    // Once output was delivered, another try would send it twice. Attempts count from 0, so
    // maxRetries of 2 allows three tries.
    if (r.ok() || !state.overloaded || state.delivered || attempt >= options.maxRetries) co_return r;
    if (!co_await pause(backoff(attempt, options), signal))
      co_return base::fail("request cancelled", base::Errc::Cancelled);
  }
}

std::string redact(std::string text, const std::string& secret) {
  // An empty search text matches at every position, so the loop below would never end.
  if (secret.empty()) return text;
  // The search resumes after the three asterisks, so a secret that itself consists of asterisks
  // cannot match its own replacement.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

std::string providerErrorText(const std::string& displayName, int status, const std::string& body,
                              const std::string& apiKey) {
  std::string message;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    // Accepts {"error":{"message":"x"}}, {"error":"x"} and {"message":"x"}; other shapes fall
    // through to the raw body.
    const nlohmann::json* e = j.contains("error") ? &j["error"] : &j;
    if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
      message = (*e)["message"].get<std::string>();
    else if (e->is_string())
      message = e->get<std::string>();
  }
  if (message.empty()) {
    // Scrubbed before the cut, or a key across it would leave its first part in the text.
    message = redact(body, apiKey).substr(0, 300);
    if (message.empty()) message = "no details";
  }
  // Redacted as a whole, because a message taken from the JSON has not been scrubbed yet.
  return redact(fmt::format("{} API error {}: {}", displayName, status, message), apiKey);
}

asio::awaitable<base::Status> postSse(SseCall call, ChatModelOptions options, OnSseEvent onEvent,
                                      base::AbortSignalPtr signal) {
  for (int attempt = 0;; ++attempt) {
    http::Request req;
    req.method = "POST";
    req.url = call.url;
    req.headers = call.headers;
    req.body = call.body;
    req.connect_timeout = options.headTimeout;
    req.idle_timeout = options.idleTimeout;
    req.signal = signal;
    auto opened = co_await http::open(std::move(req));
    // A failure to open is returned at once with its own code; only HTTP statuses are retried
    // here.
    if (!opened.ok()) {
      auto e = std::move(opened).error();
      co_return base::fail(fmt::format("{} request failed: {}", call.displayName, redact(e.message(), call.apiKey)),
                           e.code());
    }
    http::BodyStream& s = opened.value();
    int status = s.status();
    if (status < 200 || status > 299) {
      auto body = co_await s.read_all(1 << 20);
      if (retryable(status) && attempt < options.maxRetries) {
        auto d = retryDelay(s, attempt, options);
        s.close();
        if (!co_await pause(d, signal)) co_return base::fail("request cancelled", Errc::Cancelled);
        continue;
      }
      std::string text = providerErrorText(call.displayName, status, body.ok() ? body.value() : "", call.apiKey);
      co_return base::fail(text, retryable(status) ? Errc::Unavailable : Errc::Other);
    }

    // Carries the callback's failure out of the parser. One piece can hold several events, and
    // those after the failure are skipped.
    base::Status failed;
    http::SseParser parser(
        [&](http::SseEvent&& ev) {
          if (!failed.ok()) return;
          failed = onEvent(std::move(ev));
        },
        {}, options.maxEventBytes);
    for (;;) {
      auto piece = co_await s.read();
      if (!piece.ok()) {
        auto e = std::move(piece).error();
        co_return base::fail(fmt::format("{} stream failed: {}", call.displayName, redact(e.message(), call.apiKey)),
                             e.code());
      }
      // An empty piece marks the end of the body and is the only successful way out of this
      // function.
      if (piece->empty()) co_return base::Status();
      parser.feed(*piece);
      if (!failed.ok()) co_return failed;
      if (parser.overflowed())
        co_return base::fail(
            fmt::format("{} stream sent an event larger than {} bytes", call.displayName, options.maxEventBytes),
            Errc::InvalidInput);
    }
  }
}

}  // namespace deep_agent::llm
