#include "trading_tools/unavailable_tool.hpp"

#include <fmt/format.h>

namespace trading_tools {
namespace {

// A free coroutine taking its name by value, so the frame never refers into the handler object.
boost::asio::awaitable<deep_agent::ToolResult> answerUnavailable(std::string name) {
  co_return deep_agent::toolFailure(name, fmt::format("{} is not available in this build", name));
}

}  // namespace

deep_agent::ToolList unavailableTools(std::initializer_list<ToolDescription> tools) {
  deep_agent::ToolList out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    std::string name = t.name;
    out.push_back(deep_agent::Tool{
        name, t.description, nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}},
        [name](nlohmann::json) { return answerUnavailable(name); }});
  }
  return out;
}

}  // namespace trading_tools
