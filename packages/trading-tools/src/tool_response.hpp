#pragma once
// The shape every agent tool of this package has (`AgentTool`) and the one envelope each call
// answers (`ToolResponse`): {"success":true,"tool":name,"data":{...}} or
// {"success":false,"tool":name,"error":"..."}, never a failure of the call itself.
//
// Data is ordered JSON: the model reads keys in the order the tool put them. A key whose value is
// `absent()` is left out at any depth, so a tool can copy an optional field without a branch; a
// tool that wants the key kept writes null (`orNull`). Numbers that are not finite become null.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/result.hpp"
#include "deep_agent/tools/tool.hpp"

namespace trading_tools {

using AgentTool = deep_agent::Tool;
using ToolResponse = deep_agent::ToolResult;
using ToolData = nlohmann::ordered_json;

// The marker of a value that is not there: its key is dropped when the envelope is built.
inline ToolData absent() { return ToolData(ToolData::value_t::discarded); }

template <class T>
ToolData orAbsent(const std::optional<T>& v) {
  return v ? ToolData(*v) : absent();
}
template <class T>
ToolData orNull(const std::optional<T>& v) {
  return v ? ToolData(*v) : ToolData(nullptr);
}

// Drops absent keys at every depth (an absent list item becomes null) and writes non-finite
// numbers as null.
ToolData cleanData(ToolData data);

ToolResponse successResponse(const std::string& toolName, ToolData data);
// The error form with the failure's top message.
ToolResponse errorResponse(const std::string& toolName, const base::Error& failure);
ToolResponse errorResponse(const std::string& toolName, std::string message);

// What a tool does with its validated arguments: the data object of its success, or the failure
// whose message the model reads.
using ToolBody = std::function<boost::asio::awaitable<base::Result<ToolData>>(nlohmann::json args)>;

// A tool whose call runs `body` and answers its envelope; an exception that escapes the body (a
// bug, or a JSON value of an unexpected type) is answered as the error envelope too.
// Requires: `body` is not a capturing coroutine lambda; it calls a free coroutine with its values.
AgentTool makeTool(std::string name, std::string description, nlohmann::json parameters, ToolBody body);

}  // namespace trading_tools
