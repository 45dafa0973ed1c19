#pragma once
// The server side of the Model Context Protocol as our fake MCP servers speak it, apart from any
// transport: it answers `initialize`, `tools/list` (in pages when asked) and `tools/call` from a
// script, can stall, interleave requests and notifications of its own, and records every message
// it received. The stdio fake (a program) and the HTTP fakes share it.
//
// Script keys (all optional):
//   "protocolVersion": the revision answered; default: the client's own
//   "serverInfo":      {"name", "version"}
//   "tools":           the tool objects listed
//   "pageSize":        tools per tools/list page (0: one page); cursors are "page-<n>"
//   "results":         tool name -> the tools/call result; default: one text part
//                      "<name> called with <arguments as JSON>"
//   "hang":            method names ("initialize", "tools/list") or "tools/call:<tool>" never answered
//   "noListMethod":    tools/list answers "Method not found"
//   "serverRequests":  requests sent before each tools/call result (e.g. "ping", "roots/list")
//   "notifications":   notification methods sent before each tools/call result
// Stdio fake only: "noise" (a non-protocol line before every reply), "stderr" (lines written to
// standard error at start), "ignoreTerm" (SIGTERM ignored), "exitAtStart" (exit code, before
// reading anything), "exitAfterCalls" (exit after answering that many tools/call requests),
// "lingerAfterInput" (keep running after standard input ends), "deepResult" (every tools/call
// answered with a result holding arrays nested that many levels deep).
//
// Not thread-safe; each server guards it.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

class McpFakeLogic {
 public:
  explicit McpFakeLogic(nlohmann::json script = nlohmann::json::object());

  // The messages to send back for one received message, in order: the server's own requests and
  // notifications first, then the reply. Nothing for a notification, a reply or a stalled method.
  std::vector<nlohmann::json> handle(const nlohmann::json& message);

  const nlohmann::json& script() const { return script_; }
  const std::vector<nlohmann::json>& received() const { return received_; }

 private:
  nlohmann::json script_;
  std::vector<nlohmann::json> received_;
  int serverIds_ = 0;
};

}  // namespace support
