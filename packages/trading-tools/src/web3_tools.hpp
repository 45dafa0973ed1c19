#pragma once
// The tool families of the web3 market-data API at a given host. The factories of tool_sets.hpp
// take the host from the core's environment; tests point these at a fake.

#include "trading_tools/tool_sets.hpp"
#include "trading_tools/web3_client.hpp"

namespace trading_tools {

ToolList getSmartMoneyTools(web3::Web3Options options);
ToolList getTrackingTools(web3::Web3Options options);
ToolList getMemeRushTools(web3::Web3Options options);

}  // namespace trading_tools
