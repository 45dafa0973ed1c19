#pragma once
// The start-up settings check: a lenient look at ~/.tavik/settings.json (never TAVIK_CONFIG_PATH)
// that stops the start only for a file that exists but cannot be read, is not JSON, or names a
// provider the system does not know. A missing file passes (the wizard creates it).

#include <array>

#include "base/result.hpp"

namespace settings {

inline constexpr std::array<const char*, 3> kSupportedProviders = {"anthropic", "openai", "openrouter"};

// "failed to resolve home directory"; the reading error itself; "invalid settings.json: {}";
// "unsupported LLM provider '{}'. Supported: anthropic, openai, openrouter".
base::Status validate_settings();

}  // namespace settings
