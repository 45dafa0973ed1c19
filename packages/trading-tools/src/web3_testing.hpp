#pragma once
// Calls a tool of a list by name, the way the agent does after validation, under a deadline.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deep_agent/tools/tool.hpp"
#include "support/http_async.hpp"

namespace trading_tools::testing {

inline nlohmann::ordered_json callTool(const deep_agent::ToolList& tools, const std::string& name,
                                       nlohmann::json args = nlohmann::json::object()) {
  for (const auto& t : tools)
    if (t.name == name) {
      auto r = support::run_for(t.handler(std::move(args)));
      return r ? *r : nlohmann::ordered_json();
    }
  ADD_FAILURE() << "no tool " << name;
  return {};
}

}  // namespace trading_tools::testing
