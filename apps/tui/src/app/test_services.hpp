#pragma once
// Deterministic services for the state tests: a clock the test moves by hand, local time shown
// in UTC, a seeded random source, and saves and folder openings that are recorded.

#include <ctime>
#include <memory>
#include <random>

#include "app/state.hpp"

namespace tavik::testing {

struct FakeWorld {
  Instant now{};                     // steady clock
  int64_t epoch_ms = 1700000000000;  // 2023-11-14 22:13:20 UTC
  std::mt19937 rng{42};
  std::vector<size_t> saved_themes;
  std::vector<std::vector<std::string>> saved_watchlists;
  std::vector<std::string> opened_folders;
  bool saves_fail = false;

  void advance(std::chrono::milliseconds d) {
    now += d;
    epoch_ms += d.count();
  }
};

inline std::string utc_time(int64_t ms, const char* format) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
}

inline Services fake_services(std::shared_ptr<FakeWorld> w) {
  Services s;
  s.clock.now = [w] { return w->now; };
  s.clock.epoch_ms = [w] { return w->epoch_ms; };
  s.clock.local_time = utc_time;
  s.random = [w] { return static_cast<uint32_t>(w->rng()); };
  s.save_theme = [w](size_t t) -> base::Status {
    w->saved_themes.push_back(t);
    if (w->saves_fail) return base::fail("disk full");
    return {};
  };
  s.save_watchlist = [w](const std::vector<std::string>& l) -> base::Status {
    w->saved_watchlists.push_back(l);
    if (w->saves_fail) return base::fail("disk full");
    return {};
  };
  s.open_folder = [w](const std::string& f) { w->opened_folders.push_back(f); };
  s.settings_folder = [] { return std::string("/home/u/.tavik"); };
  return s;
}

// An App on a fake world, with the given watchlist.
struct TestApp {
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  App app;
  explicit TestApp(std::vector<std::string> watchlist = {}, std::optional<size_t> theme = std::nullopt)
      : app(fake_services(world), theme, std::move(watchlist)) {}
  App* operator->() { return &app; }
};

}  // namespace tavik::testing
