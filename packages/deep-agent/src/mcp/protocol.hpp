#pragma once
// The Model Context Protocol's message shapes as this client speaks them: JSON-RPC 2.0 requests,
// notifications and replies, the protocol revisions we can talk, and the sorting of what a server
// sends. Messages keep their key order (ordered_json): servers and the model see it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace deep_agent::mcp {

using Json = nlohmann::ordered_json;

// The revision we offer in `initialize`, and every revision we accept in the server's answer.
inline constexpr const char* kLatestProtocolVersion = "2025-06-18";
extern const std::vector<std::string> kSupportedProtocolVersions;  // newest first
bool isSupportedProtocolVersion(std::string_view version);

inline constexpr const char* kClientName = "tavik";
inline constexpr const char* kClientVersion = "0.1.0";

// JSON-RPC error codes this client sends or reads.
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidRequest = -32600;

Json makeRequest(int64_t id, std::string method, Json params);
Json makeNotification(std::string method, Json params = nullptr);
Json makeResult(Json id, Json result);
Json makeError(Json id, int code, std::string message);

// The `initialize` params: the latest revision, no client capabilities, our name and version.
Json initializeParams();

enum class MessageKind { Request, Notification, Response, Invalid };
// Request: "method" and an "id"; Notification: "method" without "id"; Response: an "id" with
// "result" or "error" and no "method". Anything else is invalid.
MessageKind classify(const Json& message);

// The text of a JSON-RPC error object: its message, with the code when there is one.
std::string errorText(const Json& error);

}  // namespace deep_agent::mcp
