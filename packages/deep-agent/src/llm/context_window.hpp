#pragma once
// The largest input a model takes, in tokens, for deciding when a long run must fold its older
// messages into a summary. Known model families come from a table; the router's own figure (the
// `context_length` of its model list) wins when the list gave one (LlmProviders::contextWindow).

#include <cstdint>
#include <optional>
#include <string_view>

namespace deep_agent::llm {

// For a model id, with or without a router's vendor prefix ("openai/gpt-4o" reads as "gpt-4o").
std::optional<int64_t> knownContextWindow(std::string_view model);

// Taken for a model of unknown size: small enough for the windows of the models in use, so a
// run is summarised before the provider refuses it.
inline constexpr int64_t kFallbackContextWindow = 64'000;

}  // namespace deep_agent::llm
