/*
 * Finds a model's input window by cutting the id down to what follows its last slash and taking
 * the first table prefix that fits; an id that fits none gives nullopt, which leaves the fallback
 * to the caller.
 */
#include "deep_agent/llm/context_window.hpp"

#include <array>
#include <utility>

namespace deep_agent::llm {

std::optional<int64_t> knownContextWindow(std::string_view model) {
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  // First match wins: longer, more specific prefixes stand before shorter ones.
  static constexpr std::array<std::pair<std::string_view, int64_t>, 19> kTable{{
      {"claude-", 200'000},
      {"gpt-5", 272'000},
      {"gpt-4.1", 1'047'576},
      {"gpt-4o", 128'000},
      {"gpt-4-turbo", 128'000},
      {"gpt-4-32k", 32'768},
      {"gpt-4", 8'192},
      {"gpt-3.5-turbo", 16'385},
      {"o1-mini", 128'000},
      {"o1", 200'000},
      {"o3", 200'000},
      {"o4-mini", 200'000},
      {"gemini-2.5", 1'048'576},
      {"gemini-2.0", 1'048'576},
      {"gemini-1.5-pro", 2'097'152},
      {"gemini-1.5", 1'048'576},
      {"llama-4-maverick", 1'048'576},
      {"deepseek-", 128'000},
      {"mistral-large", 128'000},
  }};
  // "gpt-4o-mini" stops at "gpt-4o" with 128'000, before the shorter "gpt-4" could give 8'192.
  for (const auto& [prefix, tokens] : kTable)
    if (model.starts_with(prefix)) return tokens;
  return std::nullopt;
}

}  // namespace deep_agent::llm
