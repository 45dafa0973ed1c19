#pragma once
// The JSON-RPC error codes the service answers with, and the one mapping of a failure to an
// error object, shared by the method table, the streamed chat call and the listener, so a
// failure reads the same whichever path reported it.

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace core {

namespace rpc_code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// A call that was understood but failed: agent unavailable, a service's failure.
inline constexpr int kFailed = -32000;
}  // namespace rpc_code

// The text form of a failure: its kind name, ": " and its message ("Error: ..." for a plain one).
std::string failureText(const base::Error& e);

// {"code": code, "message": message}
nlohmann::ordered_json errorObject(int code, std::string message);
// A failed call: kFailed with the failure's text form.
nlohmann::ordered_json failureObject(const base::Error& e);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
nlohmann::ordered_json errorReply(const nlohmann::json& id, int code, std::string message);

}  // namespace core
