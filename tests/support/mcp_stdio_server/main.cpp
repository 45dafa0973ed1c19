// A fake local MCP server for tests: speaks the protocol on standard input and output, one JSON
// message per line, from the script file named by its first argument (see mcp_fake_logic.hpp).
// It appends to the record file named by its second argument one JSON line at start
// ({"pid", "argv", "env", "cwd"}) and one per message received ({"received": message}).

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/mcp_fake_logic.hpp"

extern char** environ;

namespace {

void record(const std::string& path, const nlohmann::json& line) {
  std::ofstream out(path, std::ios::app);
  out << line.dump() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fake_mcp_stdio_server SCRIPT RECORD [args...]\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  nlohmann::json script = nlohmann::json::parse(in, nullptr, false);
  if (script.is_discarded()) script = nlohmann::json::object();
  const std::string recordPath = argv[2];

  nlohmann::json start = {{"pid", ::getpid()},
                          {"argv", nlohmann::json::array()},
                          {"env", nlohmann::json::array()},
                          {"cwd", std::filesystem::current_path().string()}};
  for (int i = 0; i < argc; ++i) start["argv"].push_back(argv[i]);
  for (char** e = environ; e && *e; ++e) start["env"].push_back(*e);
  record(recordPath, start);

  if (script.value("ignoreTerm", false)) ::signal(SIGTERM, SIG_IGN);
  for (const auto& line : script.value("stderr", nlohmann::json::array()))
    std::fprintf(stderr, "%s\n", line.get<std::string>().c_str());
  std::fflush(stderr);
  if (script.contains("exitAtStart")) return script["exitAtStart"].get<int>();

  support::McpFakeLogic logic(script);
  const bool noise = script.value("noise", false);
  const int exitAfterCalls = script.value("exitAfterCalls", 0);
  const size_t deepResult = script.value("deepResult", size_t{0});
  int calls = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    record(recordPath, {{"received", message.is_discarded() ? nlohmann::json(line) : message}});
    if (message.is_discarded()) continue;
    if (deepResult > 0 && message.is_object() && message.value("method", "") == "tools/call") {
      // Written as text: the value is too deep for this program's own writer as well.
      std::cout << R"({"jsonrpc":"2.0","id":)" << message["id"].dump()
                << R"(,"result":{"content":[{"type":"text","text":"x","extra":)" << std::string(deepResult, '[')
                << std::string(deepResult, ']') << "}]}}\n"
                << std::flush;
      continue;
    }
    for (const auto& out : logic.handle(message)) {
      if (noise) std::cout << "debug: not a protocol line\n";
      std::cout << out.dump() << "\n" << std::flush;
    }
    if (message.is_object() && message.value("method", "") == "tools/call" && ++calls == exitAfterCalls) return 0;
  }
  // A server that outlives its input: only a signal ends it.
  if (script.value("lingerAfterInput", false))
    for (;;) ::pause();
  return 0;
}
