#pragma once
// A tool whose implementation is not in this build: its handler always answers the failure envelope.

#include <initializer_list>
#include <utility>

#include "deep_agent/tools/tool.hpp"

namespace trading_tools {

struct ToolDescription {
  const char* name;
  const char* description;
};

deep_agent::ToolList unavailableTools(std::initializer_list<ToolDescription> tools);

}  // namespace trading_tools
