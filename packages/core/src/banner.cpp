/*
 * Puts the start-up text together as one string and returns it without printing, so the caller
 * decides how it reaches the terminal. Only the listening line is filled in; the method list is
 * fixed text, so a renamed or added method needs an edit here too.
 */
#include "core/banner.hpp"

#include <fmt/format.h>

namespace core {

std::string banner(const std::string& host, int port) {
  std::string out = "\n";
  out += "╔══════════════════════════════════════════════════════════════╗\n";
  out += "║                    TAVIK Core Service                        ║\n";
  out += "╠══════════════════════════════════════════════════════════════╣\n";
  out += fmt::format("║  JSON-RPC Server listening on {}:{}                 ║\n", host, port);
  out += "║                                                              ║\n";
  out += "║  Available Methods:                                          ║\n";
  out += "║    • portfolio.getSpot     - Get spot balances               ║\n";
  out += "║    • portfolio.getPerps    - Get perpetual positions         ║\n";
  out += "║    • agent.chatStream      - Stream chat with history        ║\n";
  out += "║    • agent.createSession   - Create new session              ║\n";
  out += "║    • agent.listSessions    - List all sessions               ║\n";
  out += "║    • agent.status          - Get agent status                ║\n";
  out += "║    • agent.listProviders   - List LLM providers              ║\n";
  out += "║    • agent.getConfig       - Get current LLM config          ║\n";
  out += "║    • agent.switchProvider  - Switch LLM provider/model       ║\n";
  out += "║    • agent.setApiKey       - Set API key for provider        ║\n";
  out += "╚══════════════════════════════════════════════════════════════╝\n";
  out += "  \n";
  return out;
}

}  // namespace core
