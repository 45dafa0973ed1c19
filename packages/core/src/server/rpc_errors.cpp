/*
 * Builds error replies in layers: errorObject makes the code and message pair, failureObject fills
 * it from a failure, and errorReply wraps it with the request's id.
 */
#include "core/server/rpc_errors.hpp"

namespace core {

std::string failureText(const base::Error& e) { return e.kind_name() + ": " + e.message(); }

nlohmann::ordered_json errorObject(int code, std::string message) {
  nlohmann::ordered_json e;
  e["code"] = code;
  e["message"] = std::move(message);
  return e;
}

nlohmann::ordered_json failureObject(const base::Error& e) { return errorObject(rpc_code::kFailed, failureText(e)); }

nlohmann::ordered_json errorReply(const nlohmann::json& id, int code, std::string message) {
  nlohmann::ordered_json r;
  r["jsonrpc"] = "2.0";
  // Converted because the reply's type keeps insertion order.
  r["id"] = nlohmann::ordered_json(id);
  r["error"] = errorObject(code, std::move(message));
  return r;
}

}  // namespace core
