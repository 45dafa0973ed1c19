/*
 * Exercises the application state record: start values, what each tick does, toasts, the activity
 * log, agent status, model choices and rectangle hit tests. Each test builds its own TestApp, so
 * no state carries over between them. Ticks and time are separate inputs: on_tick advances
 * counters, while the clock moves through world->advance, which lets a test run many ticks within
 * a single instant.
 */
#include "app/state.hpp"

#include <gtest/gtest.h>

#include "app/test_services.hpp"

namespace tavik {
namespace {

using testing::TestApp;
using namespace std::chrono_literals;

// Flattens each entry to its level number and text, leaving out the time. The leading digit is the
// ActivityLevel, so "2 tools > MCP disconnected" is an Error entry, not a count of two tools.
std::vector<std::string> activity_texts(const App& app) {
  std::vector<std::string> out;
  for (auto& a : app.activity) out.push_back(std::to_string(int(a.level)) + " " + a.text);
  return out;
}

TEST(AppState, FreshRecordHasItsStartValues) {
  TestApp t({"BTC/USDT"}, 3);
  const App& a = t.app;
  EXPECT_EQ(a.mode, Mode::Normal);
  EXPECT_TRUE(a.input_focused);
  EXPECT_TRUE(a.sidebar_visible);
  EXPECT_EQ(a.model, "loading...");
  EXPECT_EQ(a.hint, "switch to binance exchange");
  EXPECT_EQ(a.particles.size(), 25u);
  EXPECT_EQ(a.approval_button, ApprovalButton::Cancel);
  EXPECT_EQ(a.watchlist_action, WatchlistAction::None);
  EXPECT_EQ(a.chat_generation, 1u);
  EXPECT_EQ(a.chat_scroll, 0u);
  EXPECT_TRUE(a.spot_loading && a.perps_loading && a.watchlist_loading);
  EXPECT_EQ(a.theme, 3u);
  EXPECT_EQ(a.watchlist, std::vector<std::string>{"BTC/USDT"});
  EXPECT_FALSE(a.current_session_id);
  EXPECT_TRUE(a.running);
  // Start positions lie in a field of 80 by 30 with the upper bounds excluded.
  for (auto& p : a.particles) {
    EXPECT_GE(p.x, 0);
    EXPECT_LT(p.x, 80);
    EXPECT_GE(p.y, 0);
    EXPECT_LT(p.y, 30);
    EXPECT_GE(p.speed, 0.05);
    EXPECT_LT(p.speed, 0.3);
    static constexpr char32_t glyphs[] = {U'\u00b7', U'o', U'\u25cf'};
    // ASSERT rather than EXPECT, because kind indexes the three-glyph table on the next line.
    ASSERT_LT(p.kind, 3);
    EXPECT_EQ(p.glyph, glyphs[p.kind]);
  }
}

// Valid indices are 0 to 5, so 6 is the first one out of range; a missing setting gives the same
// result.
TEST(AppState, ThemeOutsideTheSixFallsBackToTheFirst) {
  EXPECT_EQ(TestApp({}, 6).app.theme, 0u);
  EXPECT_EQ(TestApp({}, std::nullopt).app.theme, 0u);
}

// The index is ticks / 600 modulo the 24 hints: 13800 ticks give 23, the last hint, and 14400 give
// 24, which wraps to 0.
TEST(AppState, HintRotatesEvery600TicksAndWraps) {
  struct Case {
    uint64_t ticks;
    size_t hint;
  };
  for (Case c : {Case{599, 0}, Case{600, 1}, Case{1200, 2}, Case{13800, 23}, Case{14400, 0}}) {
    SCOPED_TRACE(c.ticks);
    TestApp t;
    for (uint64_t i = 0; i < c.ticks; ++i) t->on_tick();
    EXPECT_EQ(t->hint_index, c.hint);
    EXPECT_EQ(t->hint, PLACEHOLDER_HINTS[c.hint]);
  }
}

// 1548 ticks make 258 advances; the 8-bit frame counter wraps at 256, leaving 2.
TEST(AppState, SpinnerAdvancesEverySixthTickAndWraps) {
  TestApp t;
  for (int i = 0; i < 6 * 256 + 12; ++i) t->on_tick();
  EXPECT_EQ(t->spinner_frame, 2);
}

TEST(AppState, ParticlesFallEveryOtherTickAndWrapToTheBottom) {
  TestApp t;
  t->particles.resize(1);
  t->particles[0].y = 0.1;
  t->particles[0].speed = 0.2;
  t->on_tick();  // odd tick: no move
  EXPECT_DOUBLE_EQ(t->particles[0].y, 0.1);
  t->on_tick();
  // Movement lowers y: 0.1 - 0.2 is below 0, so the particle restarts at exactly 30 and the
  // remainder is dropped.
  EXPECT_DOUBLE_EQ(t->particles[0].y, 30.0);
}

TEST(AppState, EverySixtiethTickReplacesOneParticleAtTheBottom) {
  TestApp t;
  // With zero speed, a changed position can come only from the replacement.
  for (auto& p : t->particles) p.speed = 0;  // keep the old ones still
  auto before = t->particles;
  for (int i = 0; i < 60; ++i) t->on_tick();
  int changed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i].x != t->particles[i].x || before[i].y != t->particles[i].y) {
      ++changed;
      // Tick 60 is also a moving tick, so exactly 30 means the new particle is not moved in the
      // tick that creates it.
      EXPECT_DOUBLE_EQ(t->particles[i].y, 30.0);
    }
  }
  EXPECT_EQ(changed, 1);
}

// The limit is inclusive: at 1199 ms the toast stays, at 1200 ms it goes.
TEST(AppState, ToastExpiresOnTheFirstTickAtOrAfterItsLifetime) {
  TestApp t;
  t->notify("hello", ToastKind::Info, 1200);
  t.world->advance(1199ms);
  t->on_tick();
  ASSERT_TRUE(t->toast);
  t.world->advance(1ms);
  t->on_tick();
  EXPECT_FALSE(t->toast);
}

// There is one toast slot, and the newcomer wins even though the old toast had longer left to run.
TEST(AppState, NewToastReplacesTheOld) {
  TestApp t;
  t->notify("one", ToastKind::Info, 5000);
  t->notify("two", ToastKind::Error, 100);
  ASSERT_TRUE(t->toast);
  EXPECT_EQ(t->toast->text, "two");
  EXPECT_EQ(t->toast->kind, ToastKind::Error);
}

TEST(AppState, MetricsWindowClosesAfterOneSecond) {
  TestApp t;
  t->frames_in_window = 30;
  t->draw_time_sum = 60;
  // A time sum with no loops counted: the average must come out as 0 instead of dividing by zero.
  t->loops_in_window = 0;
  t->loop_time_sum = 5;
  for (int i = 0; i < 61; ++i) t->on_tick();
  EXPECT_EQ(t->tps, 0u);  // window still open
  t.world->advance(1000ms);
  t->on_tick();
  // The tick that closes the window is counted in it: 61 earlier ticks plus this one.
  EXPECT_EQ(t->tps, 62u);
  EXPECT_EQ(t->fps, 30u);
  EXPECT_DOUBLE_EQ(t->draw_time_avg, 2.0);
  EXPECT_DOUBLE_EQ(t->loop_time_avg, 0.0);  // no loops counted
  EXPECT_EQ(t->ticks_in_window, 0u);
  EXPECT_EQ(t->frames_in_window, 0u);
  EXPECT_EQ(t->draw_time_sum, 0.0);
}

TEST(AppState, ActivityLogKeepsTheLastTwelve) {
  TestApp t;
  for (int i = 1; i <= 13; ++i) t->log_activity(ActivityLevel::Ok, "line " + std::to_string(i));
  ASSERT_EQ(t->activity.size(), 12u);
  EXPECT_EQ(t->activity.front().text, "line 2");
  EXPECT_EQ(t->activity.back().text, "line 13");
  EXPECT_EQ(t->activity.back().time, "22:13");  // local "%H:%M" of the fake clock
}

// Steps run in order on one app and the whole log is compared, so an extra entry fails too. The
// record starts as connected with no tools, which is why a first connected status logs no "MCP
// connected" line while a first disconnected one is logged as a change.
TEST(AppState, AgentStatusLogsWhatChanged) {
  struct Step {
    bool connected;
    uint32_t tools;
    std::vector<std::string> servers;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"first connected status with tools", {{true, 12, {}}}, {"0 tools > 12 available"}},
      {"first status reports disconnected", {{false, 0, {}}}, {"2 tools > MCP disconnected"}},
      {"reconnect",
       {{false, 0, {}}, {true, 5, {}}},
       {"2 tools > MCP disconnected", "0 tools > MCP connected 5 tools", "0 tools > 5 available"}},
      {"new servers", {{true, 0, {"fs", "web"}}}, {"0 MCP > fs, web connected"}},
      {"same servers, new tool count",
       {{true, 3, {"fs"}}, {true, 4, {"fs"}}},
       {"0 MCP > fs connected", "0 tools > 3 available", "0 tools > 4 available"}},
      {"servers while disconnected are not announced", {{false, 0, {"fs"}}}, {"2 tools > MCP disconnected"}},
      {"servers gone logs nothing about them", {{true, 0, {"fs"}}, {true, 0, {}}}, {"0 MCP > fs connected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    for (const auto& s : c.steps) t->apply_agent_status(s.connected, s.tools, std::nullopt, std::nullopt, s.servers);
    EXPECT_EQ(activity_texts(t.app), c.log);
  }
}

// An absent value keeps the current one, so the second call leaves the model alone.
TEST(AppState, AgentStatusChangesModelAndProviderOnlyWhenGiven) {
  TestApp t;
  t->apply_agent_status(true, 0, std::string("gpt-4o"), std::nullopt, {});
  EXPECT_EQ(t->model, "gpt-4o");
  EXPECT_EQ(t->provider, "");
  t->apply_agent_status(true, 0, std::nullopt, std::string("openai"), {});
  EXPECT_EQ(t->model, "gpt-4o");
  EXPECT_EQ(t->provider, "openai");
}

// Each number is the model's index in the provider's full list, not its row after filtering:
// "MINI" matches regardless of case and keeps index 1. The custom entry takes the index one past
// the last model, here 2, and stays whatever the filter.
TEST(AppState, ModelChoicesFilterAndEndWithCustom) {
  using Choices = std::vector<std::pair<size_t, std::string>>;
  struct Case {
    const char* filter;
    size_t selected;
    Choices want;
  };
  const std::vector<Case> cases = {
      {"MINI", 0, {{1, "gpt-4o-mini"}, {2, "Custom model..."}}},
      {"", 0, {{0, "gpt-4o"}, {1, "gpt-4o-mini"}, {2, "Custom model..."}}},
      {"claude", 0, {{2, "Custom model..."}}},
      {"", 5, {}},  // selection past a refreshed, shorter list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    TestApp t;
    t->providers = {ProviderInfo{"openai", "OpenAI", {"gpt-4o", "gpt-4o-mini"}, true}};
    t->model_filter = c.filter;
    t->provider_selected = c.selected;
    EXPECT_EQ(t->model_choices(), c.want);
  }
  // With no providers even the custom entry is absent, as with a selection out of range.
  TestApp empty;
  EXPECT_TRUE(empty->model_choices().empty());
}

// Right and bottom edges are exclusive: 10 + 3 = 13 and 5 + 2 = 7 are already outside.
TEST(Rect, ContainsWithSaturatingEdges) {
  Rect r{10, 5, 3, 2};
  EXPECT_TRUE(r.contains(10, 5));
  EXPECT_TRUE(r.contains(12, 6));
  EXPECT_FALSE(r.contains(13, 5));
  EXPECT_FALSE(r.contains(10, 7));
  EXPECT_FALSE(r.contains(9, 5));
  // 65530 + 100 saturates to 65535, which as an exclusive edge is outside. Wrapping in 16 bits
  // would give 94 and wrongly reject 65534 as well.
  Rect edge{65530, 65530, 100, 100};
  EXPECT_TRUE(edge.contains(65534, 65534));
  EXPECT_FALSE(edge.contains(65535, 65535));
}

}  // namespace
}  // namespace tavik
