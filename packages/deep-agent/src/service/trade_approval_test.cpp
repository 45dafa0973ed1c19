#include "deep_agent/service/trade_approval.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "deep_agent/logger.hpp"

namespace deep_agent {
namespace {

TEST(TradeApprovalGate, UnknownApprovalIsLoggedAndNotResolved) {
  auto path = (std::filesystem::temp_directory_path() / ("tavik-gate-" + std::to_string(::getpid()) + ".log")).string();
  ASSERT_TRUE(initLogger({path, LogLevel::Debug, false, false}).ok());
  TradeApprovalGate gate;
  EXPECT_FALSE(gate.resolveApproval("a-1", true));
  flushLogger();
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  auto rec = nlohmann::json::parse(line);
  EXPECT_EQ(rec["level"], "warn");
  EXPECT_EQ(rec["module"], "trade-approval");
  EXPECT_EQ(rec["approvalId"], "a-1");
  EXPECT_EQ(rec["msg"], "Trade approval not found (may have expired or already resolved)");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace deep_agent
