#pragma once
// Session titles: on the first turn of a session the LLM is asked for a short title from the
// user's first message; the turn renames the session with it and tells the front end.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "deep_agent/llm/providers.hpp"

namespace deep_agent {

extern const char* const TITLE_PROMPT;
inline constexpr size_t MAX_TITLE_LENGTH = 60;  // UTF-16 code units

// A text longer than 60 UTF-16 code units is cut to its first 60 (never inside a character) and
// trimmed; a shorter one is returned unchanged.
std::string sanitizeTitle(std::string_view raw);

// Asks the provider in force for a title (possibly empty); fails with the model's creation or
// call error. Temperature and top-p are not sent.
boost::asio::awaitable<base::Result<std::string>> generateSessionTitle(std::string message, llm::LlmConfig config,
                                                                       llm::LlmProviders* providers);

}  // namespace deep_agent
