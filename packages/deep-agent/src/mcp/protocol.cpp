/*
 * Builds the JSON-RPC messages the client sends and sorts the ones it receives. The builders set
 * their keys in a fixed order, which ordered_json keeps. `classify` decides from the keys alone
 * what a message is, so the session can read the fields of that kind afterwards.
 */
#include "deep_agent/mcp/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace deep_agent::mcp {

// Has to contain kLatestProtocolVersion, or a server that agrees to the offered revision would be
// refused.
const std::vector<std::string> kSupportedProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};

bool isSupportedProtocolVersion(std::string_view version) {
  return std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(), version) !=
         kSupportedProtocolVersions.end();
}

Json makeRequest(int64_t id, std::string method, Json params) {
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = std::move(method);
  // Null leaves the key out, while an empty object is still sent as `{}`.
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

Json makeNotification(std::string method, Json params) {
  Json m;
  m["jsonrpc"] = "2.0";
  m["method"] = std::move(method);
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

Json makeResult(Json id, Json result) {
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = std::move(id);
  m["result"] = std::move(result);
  return m;
}

Json makeError(Json id, int code, std::string message) {
  Json m;
  m["jsonrpc"] = "2.0";
  m["id"] = std::move(id);
  m["error"] = Json{{"code", code}, {"message", std::move(message)}};
  return m;
}

Json initializeParams() {
  Json p;
  p["protocolVersion"] = kLatestProtocolVersion;
  p["capabilities"] = Json::object();
  p["clientInfo"] = Json{{"name", kClientName}, {"version", kClientVersion}};
  return p;
}

MessageKind classify(const Json& m) {
  if (!m.is_object()) return MessageKind::Invalid;
  // The id of a request or reply must be a text or an integer. With `"id": null`, a message with a
  // method is Invalid and not a Notification, because the key is there.
  bool hasId = m.contains("id") && (m["id"].is_string() || m["id"].is_number_integer());
  if (m.contains("method")) {
    if (!m["method"].is_string()) return MessageKind::Invalid;
    if (!m.contains("id")) return MessageKind::Notification;
    return hasId ? MessageKind::Request : MessageKind::Invalid;
  }
  if (hasId && (m.contains("result") || m.contains("error"))) return MessageKind::Response;
  return MessageKind::Invalid;
}

std::string errorText(const Json& error) {
  if (!error.is_object()) return error.dump();
  std::string message = error.contains("message") && error["message"].is_string() ? error["message"].get<std::string>()
                                                                                  : std::string("unknown error");
  // `{"code": -32601, "message": "no"}` becomes "no (code -32601)".
  if (error.contains("code") && error["code"].is_number_integer())
    return fmt::format("{} (code {})", message, error["code"].get<int64_t>());
  return message;
}

}  // namespace deep_agent::mcp
