#include "trading_tools/tool_sets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace trading_tools {
namespace {

std::vector<std::string> names(const ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(ToolSets, BuildersReturnTheirToolsInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(names(getTrendingTools(nullptr)),
            (V{"get_top_gainers", "get_top_losers", "get_highest_volume", "get_dex_trending_pairs"}));
  EXPECT_EQ(names(getMarketTools(nullptr)), (V{"get_ticker", "get_chart", "list_exchanges", "health_check"}));
  EXPECT_EQ(names(getJupiterTools(nullptr)), (V{"preview_swap_by_mint", "swap_by_mint"}));
  EXPECT_EQ(names(getPortfolioTools(nullptr)), (V{"get_spot_portfolio", "get_perps_positions", "get_total_value"}));
  EXPECT_EQ(getSmartMoneyTools().size(), 6u);
  EXPECT_EQ(getMemeRushTools().size(), 11u);
  EXPECT_EQ(getMemeRushTools().back().name, "get_fourmeme_tokens");
  EXPECT_EQ(getBinanceTools(nullptr).size(), 7u);
  EXPECT_EQ(getPerpetualTools(nullptr).size(), 19u);
  EXPECT_EQ(getPerpetualTools(nullptr).back().name, "list_perp_order_history");
}

TEST(ToolSets, HandlersAnswerTheFailureEnvelopeNeverASuccess) {
  boost::asio::io_context io;
  std::vector<deep_agent::ToolResult> replies;
  auto tools = getBinanceTools(nullptr);
  for (const auto& tool : tools) {
    boost::asio::co_spawn(io, tool.handler({}), [&replies](std::exception_ptr, deep_agent::ToolResult r) {
      replies.push_back(std::move(r));
    });
  }
  io.run();
  ASSERT_EQ(replies.size(), 7u);
  EXPECT_EQ(replies[0].dump(),
            R"({"success":false,"tool":"place_market_order","error":"place_market_order is not available in this build"})");
  for (const auto& r : replies) EXPECT_EQ(r["success"], false);
}

}  // namespace
}  // namespace trading_tools
