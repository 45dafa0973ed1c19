/*
 * Checks how typed slash commands and palette queries become positions in SLASH_COMMANDS and
 * PALETTE_ENTRIES, and what running those positions does to the app. Tests that need state build a
 * fresh TestApp, reach the app through its arrow operator and set fields directly before calling a
 * method. Expected values are raw table positions, such as 10 for /quit, so moving a row in either
 * table changes what these tests must expect.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include "app/test_services.hpp"

namespace tavik {
namespace {

using testing::TestApp;

// Turns positions into names, so a failed comparison prints readable text. The index is used
// unchecked, so kNoSlashCommand must not be passed in.
std::vector<std::string> names(const std::vector<size_t>& commands) {
  std::vector<std::string> out;
  for (size_t c : commands) out.push_back(SLASH_COMMANDS[c].name);
  return out;
}

std::vector<std::string> labels(const std::vector<size_t>& entries) {
  std::vector<std::string> out;
  for (size_t e : entries) out.push_back(PALETTE_ENTRIES[e].label);
  return out;
}

TEST(SlashCommands, ParseIgnoresSlashesCaseAndBlanks) {
  struct Case {
    const char* text;
    size_t want;
  };
  // Once slashes, outer blanks and case are set aside, the whole text must equal a name. "/them"
  // is only a prefix and "/theme dark" has an extra word, so both give kNoSlashCommand, while
  // "theme" without a slash still gives 0.
  for (Case c : {Case{"/theme", 0}, Case{"/Theme", 0}, Case{"//theme", 0}, Case{"  /theme  ", 0}, Case{"/QUIT", 10},
                 Case{"/", kNoSlashCommand}, Case{"/theme dark", kNoSlashCommand}, Case{"/them", kNoSlashCommand},
                 Case{"theme", 0}, Case{"/model", 9}, Case{"", kNoSlashCommand}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_slash_command(c.text), c.want);
  }
}

TEST(SlashCommands, PopupMatchesNamesAndDescriptions) {
  struct Case {
    const char* input;
    std::vector<std::string> want;
  };
  // A row matches when the query occurs anywhere in its text. "he" is inside "/theme" and "/help"
  // but not in the names "/stop" and "/quit", so those two are found by description. Matches stay
  // in table order.
  const std::vector<Case> cases = {
      {"/He", {"/theme", "/help", "/stop", "/quit"}},
      {"/se", {"/stop", "/session", "/new"}},
      {"/q", {"/quit"}},
      {"/zz", {}},
      {"/  MOD ", {"/model"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    TestApp t;
    t->input.text = c.input;
    EXPECT_EQ(names(t->slash_matches()), c.want);
  }
  TestApp all;
  // A bare slash leaves an empty query, which matches all 11 commands.
  all->input.text = "/";
  EXPECT_EQ(all->slash_matches().size(), 11u);
}

TEST(SlashCommands, UpdatePopupOpensOnlyForASlashAndClampsTheSelection) {
  TestApp t;
  t->input.text = "/q";
  // Position 5 stands for a selection left over from a longer list. "/q" has a single match, so
  // the update must pull it back to 0.
  t->slash_selected = 5;
  t->update_slash_popup();
  EXPECT_TRUE(t->slash_popup);
  EXPECT_EQ(t->slash_selected, 0u);
  // The popup needs the slash as the very first character, although parse_slash_command accepts
  // leading blanks.
  t->input.text = " /q";
  t->update_slash_popup();
  EXPECT_FALSE(t->slash_popup);
  t->input.text = "/zz";
  t->update_slash_popup();
  EXPECT_TRUE(t->slash_popup);  // open with no rows
  EXPECT_EQ(t->selected_slash_command(), kNoSlashCommand);
}

TEST(Palette, FilterMatchesLabelDescriptionAndKeywords) {
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // The label "Quit" has no x, and "Switch provider" does not contain "anthropic", so these hits
  // prove that fields besides the label are searched.
  const std::vector<Case> cases = {
      {"SESSION", {"New session", "Switch session"}},
      {"x", {"Quit"}},
      {"anthropic", {"Switch provider"}},
      {"ctrl+b", {"Toggle sidebar"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(labels(palette_filter(c.query)), c.want);
  }
  // A query of blanks filters nothing out, and the result follows PALETTE_ORDER.
  auto all = palette_filter("   ");
  EXPECT_EQ(std::vector<size_t>(all.begin(), all.end()),
            std::vector<size_t>(PALETTE_ORDER.begin(), PALETTE_ORDER.end()));
}

TEST(Palette, GroupsKeepGroupOrderAndLeaveOutEmptyOnes) {
  TestApp t;
  t->palette_query.text = "watch";
  auto groups = t->palette_groups();
  // Each group is a pair: a position in GROUP_NAMES and the matching entries. The assertion guards
  // the groups[0] accesses below.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(std::string(GROUP_NAMES[groups[0].first]), "Watchlist");
  EXPECT_EQ(labels(groups[0].second), (std::vector<std::string>{"Add symbol", "Edit selected", "Delete selected"}));

  t->palette_query.text = "";
  groups = t->palette_groups();
  ASSERT_EQ(groups.size(), 5u);
  std::vector<size_t> sizes;
  for (auto& g : groups) sizes.push_back(g.second.size());
  // An empty query brings back all five groups, and the sizes add up to 15 entries.
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 3, 3, 1, 4}));

  t->palette_query.text = "switch";
  groups = t->palette_groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(labels(groups[0].second), (std::vector<std::string>{"Switch session"}));
  EXPECT_EQ(labels(groups[1].second), (std::vector<std::string>{"Switch provider", "Switch model"}));
}

TEST(Palette, SelectedEntryIsPositionInTheFilteredList) {
  TestApp t;
  t->palette_query.text = "switch";
  // "switch" leaves three rows, so position 2 is the last one and maps to entry 9. Position 3 is
  // one past the end and must give kNoPaletteEntry instead of reading beyond the list.
  t->palette_selected = 2;
  EXPECT_EQ(t->selected_palette_entry(), 9u);
  t->palette_selected = 3;
  EXPECT_EQ(t->selected_palette_entry(), kNoPaletteEntry);
}

TEST(SlashCommands, RunOpensOverlaysAndSelectsCurrentRows) {
  TestApp t;
  // A picker opens on the value in use, so theme 4 must be the selected row and not row 0.
  t->theme = 4;
  t->run_slash_command(0);
  EXPECT_EQ(t->mode, Mode::ThemePicker);
  EXPECT_EQ(t->theme_selected, 4u);

  t->sessions = {SessionInfo{"a", "A", 0, 0}, SessionInfo{"b", "B", 0, 0}};
  t->current_session_id = "b";
  t->run_slash_command(6);
  EXPECT_EQ(t->mode, Mode::SessionPicker);
  EXPECT_EQ(t->session_selected, 1u);

  t->providers = {ProviderInfo{"anthropic", "Anthropic", {"c1"}, true},
                  ProviderInfo{"openai", "OpenAI", {"gpt-4o", "gpt-4o-mini"}, true}};
  // The model row counts within the chosen provider's own list: "openai" is provider 1 and
  // "gpt-4o-mini" is model 1 of its two.
  t->provider = "openai";
  t->model = "gpt-4o-mini";
  t->run_slash_command(9);
  EXPECT_EQ(t->mode, Mode::ModelPicker);
  EXPECT_EQ(t->provider_selected, 1u);
  EXPECT_EQ(t->model_selected, 1u);

  // A current provider that is not in the list falls back to row 0.
  t->provider = "gone";
  t->run_slash_command(8);
  EXPECT_EQ(t->mode, Mode::ProviderPicker);
  EXPECT_EQ(t->provider_selected, 0u);

  t->run_slash_command(1);
  EXPECT_EQ(t.world->opened_folders, std::vector<std::string>{"/home/u/.tavik"});
}

TEST(SlashCommands, ModelWithNoProvidersOpensAnEmptyPicker) {
  TestApp t;
  // With an empty provider list, row 0 does not exist, so model_choices must return an empty list
  // without indexing it.
  t->run_slash_command(9);
  EXPECT_EQ(t->mode, Mode::ModelPicker);
  EXPECT_EQ(t->provider_selected, 0u);
  EXPECT_TRUE(t->model_choices().empty());
}

TEST(SlashCommands, StopRequestsOnlyWhileStreaming) {
  TestApp t;
  t->run_slash_command(5);
  ASSERT_TRUE(t->toast);
  EXPECT_EQ(t->toast->text, "No active response to stop");
  EXPECT_EQ(t->toast->kind, ToastKind::Error);
  // While a reply streams, the command raises stop_requested; apply_stop_request later turns that
  // flag into the abort.
  t->streaming = true;
  t->run_slash_command(5);
  EXPECT_TRUE(t->stop_requested);
  EXPECT_EQ(t->activity.back().text, "chat > stop requested");
  EXPECT_EQ(t->activity.back().level, ActivityLevel::Warning);
}

TEST(SlashCommands, ClearEmptiesChatLogAndInput) {
  TestApp t;
  t->log_activity(ActivityLevel::Ok, "x > y");
  t->begin_exchange("hi");
  t->input.text = "/clear";
  t->input.cursor = 6;
  t->run_slash_command(4);
  EXPECT_TRUE(t->messages.empty());
  EXPECT_TRUE(t->activity.empty());
  EXPECT_EQ(t->input.text, "");
  EXPECT_FALSE(t->streaming);
}

TEST(SlashCommands, NewWhileStreamingMovesTheSessionToTheBackground) {
  TestApp t;
  t->current_session_id = "t1";
  t->current_session_name = "Research";
  // The exchange adds the question and its waiting reply, hence the two stored messages expected
  // below.
  t->begin_exchange("question");
  t->run_slash_command(7);
  EXPECT_FALSE(t->current_session_id);
  EXPECT_EQ(t->current_session_name, "");
  EXPECT_TRUE(t->messages.empty());
  // The assertion comes before the subscript because operator[] on a map would insert an empty run
  // and hide a missing one.
  ASSERT_TRUE(t->background_runs.count("t1"));
  EXPECT_EQ(t->background_runs["t1"].name, "Research");
  ASSERT_TRUE(t->session_store.count("t1"));
  EXPECT_EQ(t->session_store["t1"].messages.size(), 2u);
  ASSERT_EQ(t->activity.size(), 2u);
  EXPECT_EQ(t->activity[0].text, "session > 'Research' moved to background");
  EXPECT_EQ(t->activity[1].text, "session > new session ready");
}

TEST(SlashCommands, NewWhenIdleStoresWithoutABackgroundRun) {
  TestApp t;
  t->current_session_id = "t1";
  // No exchange is open here, so the session is stored but nothing is left to run in the
  // background.
  t->run_slash_command(7);
  EXPECT_TRUE(t->session_store.count("t1"));
  EXPECT_TRUE(t->background_runs.empty());
}

TEST(Palette, RunEntriesCloseThePaletteExceptTheWatchlistOnes) {
  TestApp t;
  t->mode = Mode::CommandPalette;
  t->palette_query.text = "dele";
  t->run_palette_entry(2);  // empty watchlist: the palette stays
  EXPECT_EQ(t->mode, Mode::CommandPalette);
  EXPECT_EQ(t->toast->text, "Watchlist is empty");

  t->watchlist = {"BTC/USDT", "ETH/USDT"};
  // Row 7 lies beyond the two symbols, so the selection must be clamped to 1.
  t->market_selected = 7;
  t->run_palette_entry(1);
  EXPECT_EQ(t->mode, Mode::WatchlistSelect);
  EXPECT_EQ(t->watchlist_selected, 1u);
  EXPECT_EQ(t->watchlist_action, WatchlistAction::Edit);

  t->mode = Mode::CommandPalette;
  t->run_palette_entry(11);
  EXPECT_EQ(t->mode, Mode::Normal);
  EXPECT_EQ(t->palette_query.text, "");
  EXPECT_FALSE(t->sidebar_visible);
  EXPECT_EQ(t->toast->text, "Sidebar hidden");

  t->run_palette_entry(14);
  EXPECT_TRUE(t->quit_requested);
}

}  // namespace
}  // namespace tavik
