/*
 * Asks the configured model for a session title and cuts the reply to the title limit. An error in
 * creating the model or in the call goes back to the caller, and no default title is put in its
 * place.
 */
#include "deep_agent/service/session_title.hpp"

#include "base/utf8.hpp"
#include "deep_agent/service/turn_runner.hpp"  // extractTextContent

namespace deep_agent {

const char* const TITLE_PROMPT =
    "Generate a concise session title (max 10 words) for this user request.\n"
    "Rules:\n"
    "- Return only the title text.\n"
    "- No quotes, no punctuation at the end.\n"
    "- Use sentence case.\n"
    "- If unclear, return: General chat";

std::string sanitizeTitle(std::string_view raw) {
  // Counts as UTF-16 does but cuts at byte offsets. After 59 plain letters an emoji would make 59
  // + 2 = 61 units, so the cut falls before it and the title keeps 59.
  size_t units = 0;
  size_t cut = raw.size();
  for (size_t i = 0; i < raw.size();) {
    auto d = base::utf8::decode(raw, i);
    size_t u = d.ok && d.cp >= 0x10000 ? 2 : 1;  // characters beyond the BMP take a surrogate pair
    if (units + u > MAX_TITLE_LENGTH) {
      cut = i;
      break;
    }
    units += u;
    i += d.len;
  }
  if (cut == raw.size()) return std::string(raw);
  return std::string(base::utf8::trim(raw.substr(0, cut)));
}

boost::asio::awaitable<base::Result<std::string>> generateSessionTitle(std::string message, llm::LlmConfig config,
                                                                       llm::LlmProviders* providers) {
  llm::LlmConfig titleConfig{config.provider, config.model, config.maxTokens, std::nullopt, std::nullopt};
  auto model = providers->createLlm(titleConfig);
  if (!model.ok()) co_return base::fail(std::move(model).error());
  llm::ChatRequest request;
  request.messages.push_back(llm::Message::user(std::string(TITLE_PROMPT) + "\n\nUser message: " + message));
  // The streamed pieces are dropped, because the title is taken from the whole reply text.
  auto reply = co_await (*model)->stream(
      std::move(request), [](const std::string&) {}, nullptr);
  if (!reply.ok()) co_return base::fail(std::move(reply).error());
  co_return sanitizeTitle(extractTextContent(nlohmann::json(reply->text)));
}

}  // namespace deep_agent
