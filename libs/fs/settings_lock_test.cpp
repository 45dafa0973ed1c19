#include "fs/settings_lock.hpp"

#include <gtest/gtest.h>

#include "support/startup_temp_home.hpp"

namespace files {
namespace {

TEST(SettingsLock, TryAcquireWaitsForNobody) {
  support::StartupTempHome home;
  auto held = SettingsLock::acquire(home.root());
  ASSERT_TRUE(held.ok()) << held.error().report();
  EXPECT_EQ(support::StartupTempHome::mode(SettingsLock::path_in(home.root())), 0600u);

  // flock locks belong to the open file, so a second open in this process contends like another
  // program would.
  auto second = SettingsLock::try_acquire(home.root());
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value()) << "busy while held";
  { auto release = std::move(held).value(); }
  auto third = SettingsLock::try_acquire(home.root());
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third->has_value()) << "free once released";
}

TEST(SettingsLock, AMissingFolderIsAnError) {
  support::StartupTempHome home;
  auto r = SettingsLock::try_acquire(home.root() / "nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), base::Errc::NotFound);
}

}  // namespace
}  // namespace files
