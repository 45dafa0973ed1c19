#include "service/session_title.hpp"

#include "base/utf8.hpp"
#include "service/turn_runner.hpp"

namespace deep_agent {

const char* const TITLE_PROMPT =
    "Generate a concise session title (max 10 words) for this user request.\n"
    "Rules:\n"
    "- Return only the title text.\n"
    "- No quotes, no punctuation at the end.\n"
    "- Use sentence case.\n"
    "- If unclear, return: General chat";

namespace {

std::string trimmed(std::string_view s) {
  // The same whitespace as the turn's own rules: ASCII and the Unicode spaces.
  size_t b = 0, e = s.size();
  auto cpAt = [&](size_t i, size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
  };
  while (b < e) {
    size_t len;
    if (!isSpaceCodePoint(cpAt(b, len))) break;
    b += len;
  }
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    if (!isSpaceCodePoint(cpAt(start, len))) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string sanitizeTitle(std::string_view raw) {
  size_t units = 0;
  size_t cut = raw.size();
  for (size_t i = 0; i < raw.size();) {
    auto c = static_cast<unsigned char>(raw[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    if (i + len > raw.size()) len = raw.size() - i;
    size_t u = len == 4 ? 2 : 1;  // characters beyond the BMP take a surrogate pair
    if (units + u > MAX_TITLE_LENGTH) {
      cut = i;
      break;
    }
    units += u;
    i += len;
  }
  if (cut == raw.size()) return std::string(raw);
  return trimmed(raw.substr(0, cut));
}

boost::asio::awaitable<base::Result<std::string>> generateSessionTitle(std::string message, llm::LlmConfig config,
                                                                       llm::LlmProviders* providers) {
  llm::LlmConfig titleConfig{config.provider, config.model, config.maxTokens, std::nullopt, std::nullopt};
  auto model = providers->createLlm(titleConfig);
  if (!model.ok()) co_return base::fail(std::move(model).error());
  llm::ChatRequest request;
  request.messages.push_back(llm::Message::user(std::string(TITLE_PROMPT) + "\n\nUser message: " + message));
  auto reply = co_await (*model)->stream(std::move(request), [](const std::string&) {}, nullptr);
  if (!reply.ok()) co_return base::fail(std::move(reply).error());
  co_return sanitizeTitle(extractTextContent(nlohmann::json(reply->text)));
}

}  // namespace deep_agent
