/*
 * Wraps a tool body so that its outcome, be it data, a returned failure or an exception, ends as
 * one envelope, with success data cleaned of absent and non-finite values on the way.
 */
#include "trading_tools/tool_response.hpp"

#include <cmath>
#include <exception>

namespace trading_tools {
namespace {

// Takes everything by value, so name, body and arguments live in the coroutine's frame across
// suspensions.
boost::asio::awaitable<ToolResponse> runTool(std::string name, ToolBody body, nlohmann::json args) {
  std::string failure;
  try {
    auto result = co_await body(std::move(args));
    if (!result.ok()) co_return errorResponse(name, result.error());
    co_return successResponse(name, std::move(result).value());
  } catch (const std::exception& e) {
    // Copied because the text belongs to the exception, which is gone after the handler.
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return errorResponse(name, std::move(failure));
}

}  // namespace

ToolData cleanData(ToolData data) {
  if (data.is_object()) {
    ToolData out = ToolData::object();
    for (auto& [key, value] : data.items()) {
      if (value.is_discarded()) continue;
      out[key] = cleanData(std::move(value));
    }
    return out;
  }
  if (data.is_array()) {
    ToolData out = ToolData::array();
    // An absent item becomes null, not a gap, so the later items keep their positions.
    for (auto& value : data) out.push_back(value.is_discarded() ? ToolData(nullptr) : cleanData(std::move(value)));
    return out;
  }
  if (data.is_number_float() && !std::isfinite(data.get<double>())) return nullptr;
  return data;
}

ToolResponse successResponse(const std::string& toolName, ToolData data) {
  // cleanData handles markers inside containers only, so one at the top is turned into null here.
  ToolData clean = data.is_discarded() ? ToolData(nullptr) : cleanData(std::move(data));
  return deep_agent::toolSuccess(toolName, std::move(clean));
}

ToolResponse errorResponse(const std::string& toolName, const base::Error& failure) {
  return deep_agent::toolFailure(toolName, failure.message());
}

ToolResponse errorResponse(const std::string& toolName, std::string message) {
  return deep_agent::toolFailure(toolName, std::move(message));
}

AgentTool makeTool(std::string name, std::string description, nlohmann::json parameters, ToolBody body) {
  AgentTool tool;
  tool.name = name;
  tool.description = std::move(description);
  tool.parameters = std::move(parameters);
  // A plain lambda that hands copies to runTool; the handler can be called again while an earlier
  // call is still running.
  tool.handler = [name = std::move(name), body = std::move(body)](nlohmann::json args) {
    return runTool(name, body, std::move(args));
  };
  return tool;
}

}  // namespace trading_tools
