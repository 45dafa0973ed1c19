#pragma once
// Test helpers of the web3 and web tools: options that point the web3 client at a fake, and a
// call of a tool by name, the way the agent makes it after validation, under a deadline.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deep_agent/tools/tool.hpp"
#include "support/fake_web3.hpp"
#include "support/http_async.hpp"
#include "trading_tools/web3_client.hpp"

namespace trading_tools::testing {

inline web3::Web3Options optionsFor(const support::FakeWeb3& fake) {
  web3::Web3Options o;
  o.baseUrl = fake.url();
  return o;
}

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
