#pragma once
// One run of the local fake MCP server (mcp_stdio_server/main.cpp) as a test sets it up: its
// script file and the record file it appends to, in a folder of their own, and the connection
// entry of `mcp-servers.json` that starts it. The test target defines TAVIK_FAKE_MCP_STDIO, the
// path of the built server.

#include <sys/types.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace support {

class McpStdioFake {
 public:
  explicit McpStdioFake(const nlohmann::json& script) { std::ofstream(scriptPath()) << script.dump(); }

  std::string scriptPath() const { return dir_.file("script.json"); }
  std::string recordPath() const { return dir_.file("record.jsonl"); }

  // {"command", "args"} with `extra`'s keys laid over them.
  nlohmann::json entry(const nlohmann::json& extra = nlohmann::json::object()) const {
    nlohmann::json e = {{"command", TAVIK_FAKE_MCP_STDIO}, {"args", {scriptPath(), recordPath()}}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
  }

  // Every record line: one {"pid", "argv", "env", "cwd"} per start, one {"received"} per message.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(recordPath());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> out;
    for (auto& r : records())
      if (r.contains("received")) out.push_back(r["received"]);
    return out;
  }
  // Process ids of every start.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (auto& r : records())
      if (r.contains("pid")) out.push_back(r["pid"].get<pid_t>());
    return out;
  }
  // The environment of the first start, as "NAME=value" texts.
  std::vector<std::string> environment() const {
    for (auto& r : records())
      if (r.contains("env")) return r["env"].get<std::vector<std::string>>();
    return {};
  }

 private:
  support::TempDir dir_;
};

}  // namespace support
