/*
 * Feeds key events to an App and checks both the state they leave behind and the KeyOutcome each
 * key hands back. A test sets up a TestApp, partly through App calls and partly by writing fields
 * directly, then presses keys; t->x reads or sets app state, and t.world holds the surroundings,
 * such as the clock and the recorded saves. Because writing a field skips the key handling, it can
 * reach states that typing would not. Trade requests need one more step: arrows and Enter count
 * only after the popup is marked as drawn and kApprovalArmDelay has passed, which seen() arranges,
 * while Esc needs no such step.
 */
#include "app/input.hpp"

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/test_services.hpp"
#include "base/utf8.hpp"

namespace tavik {
namespace {

using term::KeyCode;
using term::KeyEvent;
using testing::TestApp;

// Shorthands for the two kinds of event. A key such as Enter is a code, while a Ctrl shortcut is
// its plain letter with the control modifier set.
KeyEvent k(KeyCode c) { return KeyEvent::key(c); }
KeyEvent ctrl(char32_t c) { return KeyEvent::character(c, term::kControl); }

// Feeds each key and returns the outcomes that carried something.
std::vector<KeyOutcome> keys(App& app, std::initializer_list<KeyEvent> events) {
  // Outcomes that carry nothing are dropped, so an empty result proves that none of the keys quit
  // or submitted, but a non-empty one does not tell which key was the source.
  std::vector<KeyOutcome> out;
  for (auto& e : events) {
    auto o = app.handle_key(e);
    if (o.quit || o.submit) out.push_back(std::move(o));
  }
  return out;
}

// Types text one character at a time, since a key event carries one code point and not bytes. The
// text must be well-formed UTF-8; nothing here checks the lead or continuation bytes.
void type(App& app, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // The limit of 1 counts characters, not bytes, so piece is one whole character of one or more
    // bytes, and i later moves on by its byte length.
    auto piece = base::utf8::truncate(text.substr(i), 1);
    char32_t cp = 0;
    // decode the one character
    auto b = static_cast<unsigned char>(piece[0]);
    if (piece.size() == 1) {
      cp = b;
    } else {
      // A lead byte keeps fewer payload bits the longer the sequence: the mask is 0x1f for two
      // bytes and 0x0f for three. Each further byte adds six bits. For e2 82 ac that gives 0x2,
      // then 0x82, then 0x20ac, the euro sign.
      cp = b & (0xff >> (piece.size() + 1));
      for (size_t j = 1; j < piece.size(); ++j) cp = (cp << 6) | (static_cast<unsigned char>(piece[j]) & 0x3f);
    }
    auto o = app.handle_key(KeyEvent::character(cp));
    // Plain typing must not quit or submit, whatever mode the app is in, so a test that wants an
    // outcome has to press a key such as Enter separately.
    EXPECT_FALSE(o.quit || o.submit);
    i += piece.size();
  }
}

// Unlike keys(), this returns the outcome even when it is empty, so a caller can check that submit
// is unset.
KeyOutcome press(App& app, KeyCode c) { return app.handle_key(k(c)); }

// No toast reads as an empty text, so a test that expects a message fails on the comparison
// instead of dereferencing an empty toast.
std::string toast_text(const App& app) { return app.toast ? app.toast->text : ""; }

// What a frame records once the request's popup has been on screen whole long enough to act on.
void seen(testing::TestApp& t, const std::string& id) {
  // Both fields are needed: the id ties the drawn popup to one request, and the time is set back
  // by exactly the delay, so the keys act at the current clock without advancing it. The id must
  // be that of the request now pending.
  t->approval_drawn_id = id;
  t->approval_shown_since = t->now() - kApprovalArmDelay;
}

// Requests made here differ in nothing but their id, which is how the tests tell them apart.
TradeApprovalRequest order(std::string id) {
  TradeApprovalRequest r;
  r.approval_id = std::move(id);
  r.symbol = "BTC/USDT";
  r.side = "buy";
  r.amount = 0.001;
  r.order_type = "market";
  r.tool_name = "place_market_order";
  return r;
}

// ---- Normal mode: input line and slash popup ----

TEST(KeysNormal, SlashPopupFiltersAndEnterRunsTheSelectedCommand) {
  TestApp t;
  type(t.app, "/He");
  EXPECT_TRUE(t->slash_popup);
  EXPECT_EQ(t->slash_matches().size(), 4u);
  // The filter ignores case, so "/He" still finds commands. Down moves the selection to the row
  // that opens Help, and Enter runs that row rather than the half-typed text.
  press(t.app, KeyCode::Down);
  EXPECT_TRUE(keys(t.app, {k(KeyCode::Enter)}).empty());
  EXPECT_EQ(t->mode, Mode::Help);
  EXPECT_EQ(t->input.text, "");
  EXPECT_FALSE(t->slash_popup);
}

TEST(KeysNormal, QuitByPopupAndByTypedCommandEvenWhileStreaming) {
  TestApp popup;
  type(popup.app, "/q");
  auto o = press(popup.app, KeyCode::Enter);
  EXPECT_TRUE(o.quit);
  EXPECT_EQ(popup->input.text, "");

  TestApp typed;
  typed->streaming = true;
  // Set directly instead of typed, so the popup stays closed and Enter has to read the line
  // itself. The command is recognised despite its capitals and trailing blank, and before the
  // streaming branch that would queue the line as a message.
  typed->input.text = "/QUIT ";
  typed->input.cursor = 6;
  o = press(typed.app, KeyCode::Enter);
  EXPECT_TRUE(o.quit);
  EXPECT_EQ(typed->input.text, "/QUIT ");  // the input stays
}

TEST(KeysNormal, TextWithLeadingBlanksBeforeASlashIsAChatMessage) {
  TestApp t;
  // The slash must be the very first character to open the popup. The blanks are also kept in the
  // submission, because chat text is not trimmed.
  type(t.app, "  /help");
  EXPECT_FALSE(t->slash_popup);
  auto o = press(t.app, KeyCode::Enter);
  ASSERT_TRUE(o.submit);
  EXPECT_EQ(std::get<ChatSubmission>(*o.submit).text, "  /help");
  EXPECT_EQ(t->mode, Mode::Normal);
}

TEST(KeysNormal, ChatTextThatLooksLikeAnInternalCommandStaysChat) {
  TestApp t;
  t->pending_approval = order("a1");
  t->mode = Mode::Normal;  // the user closed the overlay with the mouse
  // The first text names the id of the request that really is pending. If it were parsed as a
  // command, that request would be decided, which the check after the loop would notice.
  for (const char* text : {"__submit_trade_approval__:a1:true", "__delete_session__:t1", "__set_api_key__:openai:k"}) {
    SCOPED_TRACE(text);
    type(t.app, text);
    auto o = press(t.app, KeyCode::Enter);
    ASSERT_TRUE(o.submit);
    ASSERT_TRUE(std::holds_alternative<ChatSubmission>(*o.submit));
    EXPECT_EQ(std::get<ChatSubmission>(*o.submit).text, text);
  }
  EXPECT_TRUE(t->pending_approval);
}

TEST(KeysNormal, UnknownCommandOnlyAfterThePopupIsClosed) {
  TestApp t;
  type(t.app, "/foo");
  EXPECT_TRUE(t->slash_popup);
  EXPECT_TRUE(keys(t.app, {k(KeyCode::Enter)}).empty());
  EXPECT_EQ(t->input.text, "/foo");  // no rows: nothing happens
  // Esc takes away the popup but not the text. From then on Enter no longer looks for a selected
  // row and reads the whole line as a command, and an unknown one is cleared.
  press(t.app, KeyCode::Esc);
  EXPECT_FALSE(t->slash_popup);
  EXPECT_EQ(t->input.text, "/foo");
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(toast_text(t.app), "Unknown command");
  EXPECT_EQ(t->input.text, "");
}

TEST(KeysNormal, EnterWhileStreamingQueuesForTheCurrentSession) {
  TestApp t;
  t->streaming = true;
  type(t.app, "first");
  // With no session there is no queue to put the message in, so the text stays in the input and is
  // not lost. The next Enter, once a session id is set, queues that same text without retyping.
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(toast_text(t.app), "No active session for queue");
  EXPECT_EQ(t->input.text, "first");

  t->current_session_id = "t1";
  EXPECT_FALSE(press(t.app, KeyCode::Enter).submit);
  EXPECT_EQ(toast_text(t.app), "Message queued (1)");
  type(t.app, "second");
  press(t.app, KeyCode::Enter);
  // The number is the length of the session's queue after adding, and the queue keeps the order of
  // entry.
  EXPECT_EQ(toast_text(t.app), "Message queued (2)");
  ASSERT_TRUE(t->queued_for_current());
  EXPECT_EQ(std::vector<std::string>(t->queued_for_current()->begin(), t->queued_for_current()->end()),
            (std::vector<std::string>{"first", "second"}));
}

TEST(KeysNormal, BlankInputIsClearedAndNotSent) {
  TestApp t;
  type(t.app, "   ");
  EXPECT_FALSE(press(t.app, KeyCode::Enter).submit);
  EXPECT_EQ(t->input.text, "");
}

TEST(KeysNormal, EscStopsAStreamingReplyUnlessThePopupIsOpen) {
  TestApp t;
  t->streaming = true;
  type(t.app, "/s");
  // Esc does one thing per press: an open popup closes first, and the next press asks the
  // streaming reply to stop. With neither popup nor reply, as in the idle app below, it clears the
  // input.
  press(t.app, KeyCode::Esc);
  EXPECT_FALSE(t->slash_popup);
  EXPECT_FALSE(t->stop_requested);
  press(t.app, KeyCode::Esc);
  EXPECT_TRUE(t->stop_requested);
  EXPECT_EQ(toast_text(t.app), "Stopping response...");

  TestApp idle;
  type(idle.app, "draft");
  press(idle.app, KeyCode::Esc);
  EXPECT_EQ(idle->input.text, "");
}

TEST(KeysNormal, CursorEditingCountsCharacters) {
  TestApp t;
  type(t.app, "h\xc3\xa9llo");  // hello with e-acute
  // The text is six bytes but five characters, and the cursor counts characters. Three Lefts move
  // it from 5 to 2, just after the e-acute, so Backspace must remove two bytes and move the cursor
  // by one.
  EXPECT_EQ(t->input.cursor, 5u);
  press(t.app, KeyCode::Left);
  press(t.app, KeyCode::Left);
  press(t.app, KeyCode::Left);
  press(t.app, KeyCode::Backspace);  // removes the e-acute
  EXPECT_EQ(t->input.text, "hllo");
  EXPECT_EQ(t->input.cursor, 1u);
  type(t.app, "\xe2\x82\xac");
  EXPECT_EQ(t->input.text, "h\xe2\x82\xacllo");
  // More presses than there are characters, to show that the cursor stops at 5 on the right and at
  // 0 on the left. Backspace at 0 then removes nothing.
  for (int i = 0; i < 10; ++i) press(t.app, KeyCode::Right);
  EXPECT_EQ(t->input.cursor, 5u);
  for (int i = 0; i < 10; ++i) press(t.app, KeyCode::Left);
  EXPECT_EQ(t->input.cursor, 0u);
  press(t.app, KeyCode::Backspace);
  EXPECT_EQ(t->input.text, "h\xe2\x82\xacllo");
}

TEST(KeysNormal, OnlyPressesAct) {
  TestApp t;
  KeyEvent release = KeyEvent::character('a');
  // Repeats are dropped as well as releases, so an event must be of the press kind to reach the
  // input.
  release.kind = term::KeyKind::Release;
  KeyEvent repeat = KeyEvent::character('b');
  repeat.kind = term::KeyKind::Repeat;
  t->handle_key(release);
  t->handle_key(repeat);
  EXPECT_EQ(t->input.text, "");
}

TEST(KeysNormal, ChatScrollFromFollowAndBounds) {
  TestApp t;
  t->messages.push_back(TranscriptMessage::user("x", t->services.clock));
  // 100 lines in a view of 20 give a largest scroll of 80. Following counts as being at 80, so Up
  // goes to 79, and a page moves 8 lines, to 71. Paging up from 3 stops at 0, and paging down from
  // 78 would reach 86 but stops at 80.
  t->chat_lines = 100;
  t->chat_viewport = 20;
  t->chat_scroll = kFollow;
  press(t.app, KeyCode::Up);
  EXPECT_EQ(t->chat_scroll, 79u);
  press(t.app, KeyCode::PageUp);
  EXPECT_EQ(t->chat_scroll, 71u);
  t->chat_scroll = 3;
  press(t.app, KeyCode::PageUp);
  EXPECT_EQ(t->chat_scroll, 0u);
  t->chat_scroll = 78;
  press(t.app, KeyCode::PageDown);
  EXPECT_EQ(t->chat_scroll, 80u);  // the end, not the follow value
  t->chat_scroll = kFollow;
  press(t.app, KeyCode::Down);
  EXPECT_EQ(t->chat_scroll, 80u);

  TestApp empty;
  // With no messages there is nothing to scroll, so the follow value must survive the key and not
  // turn into a fixed position.
  empty->chat_scroll = kFollow;
  press(empty.app, KeyCode::PageUp);
  EXPECT_EQ(empty->chat_scroll, kFollow);
}

// ---- Ctrl shortcuts ----

TEST(KeysCtrl, ShortcutsActInEveryMode) {
  TestApp t;
  // A mode that ignores ordinary keys shows that the Ctrl shortcuts are handled before the mode is
  // looked at.
  t->mode = Mode::Quitting;
  t->handle_key(ctrl('b'));
  EXPECT_FALSE(t->sidebar_visible);
  EXPECT_EQ(toast_text(t.app), "Sidebar hidden");
  t->handle_key(ctrl('b'));
  EXPECT_EQ(toast_text(t.app), "Sidebar visible");
  t->handle_key(KeyEvent::character('z'));
  EXPECT_EQ(t->input.text, "");  // Quitting takes no other key
}

TEST(KeysCtrl, HidingTheSidebarGivesTheKeysBackToTheInput) {
  // Focus left on a hidden sidebar would swallow typing (and its letters open watchlist
  // overlays) with Tab refusing to bring it back while the sidebar is hidden.
  TestApp t;
  // The list must not be empty, or the test would prove less: with a symbol present and the focus
  // still on the sidebar, the e in "hello" would open the select overlay.
  t->watchlist = {"BTC/USDT"};
  press(t.app, KeyCode::Tab);
  ASSERT_FALSE(t->input_focused);
  t->handle_key(ctrl('b'));
  type(t.app, "hello");
  EXPECT_EQ(t->input.text, "hello");
  EXPECT_EQ(t->mode, Mode::Normal);
  // Showing it again leaves the focus where it is.
  t->handle_key(ctrl('b'));
  EXPECT_TRUE(t->input_focused);
}

TEST(KeysCtrl, CtrlCStopsOnlyAStreamingReplyAndNeverQuits) {
  TestApp t;
  auto o = t->handle_key(ctrl('c'));
  EXPECT_FALSE(o.quit);
  // With no reply streaming the key leaves no message either.
  EXPECT_FALSE(t->toast);
  t->streaming = true;
  o = t->handle_key(ctrl('c'));
  EXPECT_FALSE(o.quit);
  EXPECT_TRUE(t->stop_requested);
}

TEST(KeysCtrl, CtrlPTogglesThePaletteAndOtherCtrlLettersType) {
  TestApp t;
  // Left over from an earlier use, so that opening the palette has something to clear.
  t->palette_query.text = "old";
  t->handle_key(ctrl('p'));
  EXPECT_EQ(t->mode, Mode::CommandPalette);
  EXPECT_EQ(t->palette_query.text, "");
  t->handle_key(ctrl('p'));
  EXPECT_EQ(t->mode, Mode::Normal);
  // A Ctrl letter without a shortcut falls through to the input as the plain letter.
  t->handle_key(ctrl('q'));
  EXPECT_EQ(t->input.text, "q");
}

TEST(KeysCtrl, CtrlXTogglesTheLastRunOfToolEntries) {
  TestApp t;
  t->handle_key(ctrl('x'));
  EXPECT_EQ(toast_text(t.app), "No tool message selected");
  t->begin_exchange("q");
  t->add_tool_call("a", "{}");
  t->add_tool_result("a", "ok");
  t->handle_key(ctrl('x'));
  EXPECT_EQ(toast_text(t.app), "Toggled tool details");
  // Message 0 is the question, 1 the tool call and 2 its result. Call and result form one run, so
  // they open together and the question is left alone.
  EXPECT_TRUE(t->messages[1].group_expanded);
  EXPECT_TRUE(t->messages[2].group_expanded);
  EXPECT_FALSE(t->messages[0].group_expanded);
}

// ---- sidebar focus ----

TEST(KeysSidebar, TabMovesFocusAndLettersEditTheWatchlist) {
  TestApp t;
  press(t.app, KeyCode::Tab);
  EXPECT_FALSE(t->input_focused);
  t->handle_key(KeyEvent::character('d'));
  EXPECT_EQ(toast_text(t.app), "Watchlist is empty");
  EXPECT_EQ(t->mode, Mode::Normal);
  t->handle_key(KeyEvent::character('A'));  // letters match exactly
  EXPECT_EQ(t->mode, Mode::Normal);

  press(t.app, KeyCode::Right);
  press(t.app, KeyCode::Right);
  press(t.app, KeyCode::Right);
  EXPECT_EQ(t->portfolio_tab, PortfolioTab::Spot);
  press(t.app, KeyCode::Left);
  EXPECT_EQ(t->portfolio_tab, PortfolioTab::Predict);

  // Set directly because Ctrl+B would also give the focus back to the input, and this check needs
  // a hidden sidebar with the focus still away.
  t->sidebar_visible = false;
  press(t.app, KeyCode::Tab);
  EXPECT_FALSE(t->input_focused);  // no sidebar to leave
}

TEST(KeysSidebar, AddAndEditSymbols) {
  TestApp t({"BTC/USDT"});
  t->input_focused = false;
  t->handle_key(KeyEvent::character('a'));
  EXPECT_EQ(t->mode, Mode::WatchlistInput);
  // An empty symbol is refused with the overlay left open, so the user can go on typing.
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(toast_text(t.app), "Symbol cannot be empty");
  EXPECT_EQ(t->mode, Mode::WatchlistInput);
  // The blanks are trimmed and the stored symbol becomes ETH/USDT, while the toast repeats the
  // trimmed text as typed. The new row also becomes the selected market.
  type(t.app, " eth ");
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(toast_text(t.app), "Added eth");
  EXPECT_EQ(t->watchlist, (std::vector<std::string>{"BTC/USDT", "ETH/USDT"}));
  EXPECT_EQ(t->market_selected, 1u);
  EXPECT_EQ(t->mode, Mode::Normal);

  // The overlay starts on the selected market, row 1 here, so one Up is needed to reach BTC/USDT.
  t->handle_key(KeyEvent::character('e'));
  EXPECT_EQ(t->mode, Mode::WatchlistSelect);
  EXPECT_EQ(t->watchlist_selected, 1u);
  press(t.app, KeyCode::Up);
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(t->mode, Mode::WatchlistInput);
  EXPECT_EQ(t->watchlist_input.text, "BTC/USDT");
  EXPECT_EQ(t->watchlist_input.cursor, 8u);
  // Editing starts with the old symbol filled in and the cursor behind its eight characters, so
  // eight Backspaces empty it.
  for (int i = 0; i < 8; ++i) press(t.app, KeyCode::Backspace);
  type(t.app, "sol");
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(toast_text(t.app), "Updated sol");
  EXPECT_EQ(t->watchlist, (std::vector<std::string>{"SOL/USDT", "ETH/USDT"}));
  // One save for the add and one for the edit. The refused empty symbol saved nothing.
  EXPECT_EQ(t.world->saved_watchlists.size(), 2u);
}

TEST(KeysSidebar, DeleteThroughTheSelectOverlay) {
  TestApp t({"BTC/USDT", "ETH/USDT"});
  t->input_focused = false;
  t->handle_key(KeyEvent::character('d'));
  press(t.app, KeyCode::Down);  // wraps from 0 to 1
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(toast_text(t.app), "Removed ETH/USDT");
  EXPECT_EQ(t->watchlist, std::vector<std::string>{"BTC/USDT"});
  EXPECT_EQ(t->mode, Mode::Normal);
  // Editing and deleting share the select overlay, so the chosen action must be reset once done
  // and not carry over to the next use.
  EXPECT_EQ(t->watchlist_action, WatchlistAction::None);
}

// ---- overlays ----

TEST(KeysOverlay, ThemePickerMovesSelectionAndSavesOnEnter) {
  TestApp t;
  t.world->saves_fail = true;
  // Commands are run by index: in these tests 0 opens the theme picker, 6 the session picker and 8
  // the provider picker. Reordering the commands changes what these calls open.
  t->run_slash_command(0);
  press(t.app, KeyCode::Up);  // wraps to the last theme
  EXPECT_EQ(t->theme_selected, 5u);
  // Moving the selection does not apply the theme; that waits for Enter. Esc further down
  // therefore leaves theme 5 in place after another Down.
  EXPECT_EQ(t->theme, 0u);
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(t->theme, 5u);  // kept although the save failed
  EXPECT_EQ(t.world->saved_themes, std::vector<size_t>{5});
  EXPECT_EQ(t->mode, Mode::Normal);
  t->run_slash_command(0);
  press(t.app, KeyCode::Down);
  press(t.app, KeyCode::Esc);
  EXPECT_EQ(t->theme, 5u);
}

TEST(KeysOverlay, StatusAndHelpScrollAndClose) {
  TestApp t;
  t->mode = Mode::Help;
  // Already at the top, so the scroll stays at 0 and does not go negative.
  press(t.app, KeyCode::Up);
  EXPECT_EQ(t->overlay_scroll, 0);
  press(t.app, KeyCode::Down);
  press(t.app, KeyCode::Down);
  EXPECT_EQ(t->overlay_scroll, 2);
  press(t.app, KeyCode::Esc);
  EXPECT_EQ(t->mode, Mode::Normal);
  // Closing resets the scroll, so the next overlay does not open part way down.
  EXPECT_EQ(t->overlay_scroll, 0);
}

TEST(KeysOverlay, PaletteTypingEnterAndQuit) {
  TestApp t;
  t->handle_key(ctrl('p'));
  type(t.app, "zzz");
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(toast_text(t.app), "No matching command");
  // The palette stays open after a query without matches, so the query can be corrected.
  EXPECT_EQ(t->mode, Mode::CommandPalette);
  for (int i = 0; i < 3; ++i) press(t.app, KeyCode::Backspace);
  type(t.app, "quit");
  auto o = press(t.app, KeyCode::Enter);
  EXPECT_TRUE(o.quit);
  // Quitting by key travels in the returned outcome; the app's own flag stays unset.
  EXPECT_FALSE(t->quit_requested);

  TestApp help;
  help->handle_key(ctrl('p'));
  type(help.app, "help");
  press(help.app, KeyCode::Enter);
  EXPECT_EQ(help->mode, Mode::Help);
  EXPECT_EQ(help->palette_query.text, "");
}

TEST(KeysOverlay, PaletteSelectionKeepsItsGroupedRowVisible) {
  struct Case {
    int downs;
    uint16_t scroll;
  };
  // Five rows visible; the grouped list: header, 4 Chat, blank, header, 3 Agent, blank, ...
  // The fifth entry (View status) sits on row 7, the seventh (Switch model) on row 9; wrapping
  // back to the first (row 1) scrolls up to it.
  for (Case c : {Case{0, 0}, Case{3, 0}, Case{4, 3}, Case{6, 5}, Case{15, 1}}) {
    SCOPED_TRACE(c.downs);
    TestApp t;
    t->handle_key(ctrl('p'));
    // Set before the Downs, because the scroll follows each move of the selection. A row r is
    // visible from scroll r - 4 on: row 4 still fits at 0, row 7 needs 3 and row 9 needs 5. Going
    // up, the scroll drops only until the row is the top one, so the wrap to row 1 gives 1 and not
    // 0.
    t->overlay_rows = 5;
    for (int i = 0; i < c.downs; ++i) press(t.app, KeyCode::Down);
    EXPECT_EQ(t->overlay_scroll, c.scroll);
  }
}

TEST(KeysOverlay, SessionPickerDeletesTheCurrentSessionAndStaysOpen) {
  TestApp t;
  t->sessions = {SessionInfo{"a", "A", 0, 0}, SessionInfo{"b", "B", 0, 0}};
  t->current_session_id = "b";
  t->current_session_name = "B";
  // The session gets a transcript, a queued message, a saved revision and an open trade request,
  // so that the checks below show the deletion clearing each of them.
  t->begin_exchange("hi");
  t->queue_message("b", "later");
  t->next_save_revision("b");
  t->push_trade_approval("b", order("x1"));
  t->run_slash_command(6);
  // The picker opens on the row of the current session.
  EXPECT_EQ(t->session_selected, 1u);
  auto o = press(t.app, KeyCode::Delete);
  ASSERT_TRUE(o.submit);
  auto& del = std::get<DeleteSessionSubmission>(*o.submit);
  EXPECT_EQ(del.thread_id, "b");
  EXPECT_EQ(del.rejected_approvals, std::vector<std::string>{"x1"});
  EXPECT_EQ(t->mode, Mode::SessionPicker);
  ASSERT_EQ(t->sessions.size(), 1u);
  // The deleted row was the last one, so the selection moves back onto the row that remains.
  EXPECT_EQ(t->session_selected, 0u);
  EXPECT_FALSE(t->current_session_id);
  EXPECT_TRUE(t->messages.empty());
  EXPECT_FALSE(t->pending_approval);
  EXPECT_FALSE(t->session_store.count("b"));
  EXPECT_FALSE(t->pending_queue.count("b"));
  EXPECT_TRUE(t->is_deleted("b"));
}

TEST(KeysOverlay, SessionPickerSurvivesAListThatShrankUnderIt) {
  TestApp t;
  t->mode = Mode::SessionPicker;
  t->sessions = {SessionInfo{"a", "A", 0, 0}};
  // Points past the single entry. Enter must bring it back into range and open "a"; with the list
  // emptied, Delete submits nothing and Enter just closes the picker.
  t->session_selected = 4;
  auto o = press(t.app, KeyCode::Enter);
  ASSERT_TRUE(o.submit);
  EXPECT_EQ(std::get<LoadSessionHistorySubmission>(*o.submit).thread_id, "a");
  t->mode = Mode::SessionPicker;
  t->sessions.clear();
  EXPECT_FALSE(press(t.app, KeyCode::Delete).submit);
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(t->mode, Mode::Normal);
}

TEST(KeysOverlay, SessionPickerEnterOnTheSessionShownKeepsItsLiveTranscript) {
  // The first save of a turn keeps a snapshot of the session while its reply still streams;
  // choosing that same session again must not bring the snapshot back over the finished reply.
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    TestApp t;
    t->sessions = {SessionInfo{"a", "Alpha", 0, 0}, SessionInfo{"b", "Beta", 0, 0}};
    t->current_session_id = "b";
    t->current_session_name = "Beta";
    t->begin_exchange("first");
    // Takes the snapshot while the reply is unfinished. The finish_stream call after it changes
    // the live transcript, so the stored copy is now out of date.
    t->next_save_revision("b");
    t->finish_stream("first answer", std::nullopt);
    // In the second round a new reply is running, and reopening the session must not stop it or
    // move it to the background.
    if (streaming) t->begin_exchange("second");
    auto before = t->messages.size();
    t->run_slash_command(6);
    EXPECT_FALSE(press(t.app, KeyCode::Enter).submit);
    EXPECT_EQ(t->mode, Mode::Normal);
    ASSERT_EQ(t->messages.size(), before);
    EXPECT_EQ(t->messages[1].content, "first answer");
    EXPECT_FALSE(t->messages[1].streaming);
    EXPECT_EQ(t->streaming, streaming);
    EXPECT_EQ(t->current_session_id, "b");
  }
}

TEST(KeysOverlay, SwitchingSessionsBackgroundsAStreamingReply) {
  TestApp t;
  t->sessions = {SessionInfo{"a", "Alpha", 0, 0}, SessionInfo{"b", "Beta", 0, 0}};
  t->current_session_id = "a";
  t->current_session_name = "Alpha";
  t->begin_exchange("long question");
  // A finished run for the session about to be opened, and below it a stored transcript to show.
  t->background_runs["b"] = BackgroundRun{"Beta", std::string("DONE 1.0s"), t->now(), RunStatus::Done};
  t->session_store["b"].messages.push_back(TranscriptMessage::user("old", t->services.clock));
  t->run_slash_command(6);
  press(t.app, KeyCode::Down);
  auto o = press(t.app, KeyCode::Enter);
  ASSERT_TRUE(o.submit);
  // The history is requested even though a stored transcript exists; the stored one is on screen
  // at once, as the checks on messages show.
  EXPECT_EQ(std::get<LoadSessionHistorySubmission>(*o.submit).thread_id, "b");
  EXPECT_EQ(*t->current_session_id, "b");
  EXPECT_EQ(t->current_session_name, "Beta");
  // The reply of "a" goes on, but no longer on screen: its run is listed as Running in the
  // background, and its question and unfinished reply are kept in the session store.
  EXPECT_FALSE(t->streaming);
  ASSERT_EQ(t->messages.size(), 1u);
  EXPECT_EQ(t->messages[0].content, "old");
  EXPECT_FALSE(t->background_runs.count("b"));  // finished run removed on open
  ASSERT_TRUE(t->background_runs.count("a"));
  EXPECT_EQ(t->background_runs["a"].status, RunStatus::Running);
  EXPECT_EQ(t->session_store["a"].messages.size(), 2u);
  EXPECT_EQ(t->activity.back().text, "session > switched to Beta");
  EXPECT_EQ(t->mode, Mode::Normal);

  // Back to the one still running: it streams on screen again.
  t->run_slash_command(6);
  press(t.app, KeyCode::Up);
  press(t.app, KeyCode::Enter);
  EXPECT_TRUE(t->streaming);
  EXPECT_TRUE(t->background_runs.count("a"));
}

TEST(KeysOverlay, ProviderModelAndCustomModelFlow) {
  TestApp t;
  t->providers = {ProviderInfo{"openrouter", "OpenRouter", {"qwen/qwen3:free"}, true},
                  ProviderInfo{"openai", "OpenAI", {"gpt-4o"}, false}};
  t->run_slash_command(8);
  // The first provider already has a key, so Enter leads to its models. A second Enter takes the
  // first model and submits.
  auto o = press(t.app, KeyCode::Enter);
  EXPECT_EQ(t->mode, Mode::ModelPicker);
  o = press(t.app, KeyCode::Enter);
  ASSERT_TRUE(o.submit);
  EXPECT_EQ(std::get<SwitchProviderSubmission>(*o.submit), (SwitchProviderSubmission{"openrouter", "qwen/qwen3:free"}));
  EXPECT_EQ(t->mode, Mode::Normal);

  t->run_slash_command(8);
  press(t.app, KeyCode::Enter);
  press(t.app, KeyCode::Down);  // the "Custom model..." row
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(t->mode, Mode::CustomModelInput);
  // Esc goes back one step at a time, from custom model to model list to provider list, instead of
  // closing everything.
  press(t.app, KeyCode::Esc);
  EXPECT_EQ(t->mode, Mode::ModelPicker);
  press(t.app, KeyCode::Esc);
  EXPECT_EQ(t->mode, Mode::ProviderPicker);

  press(t.app, KeyCode::Enter);
  type(t.app, "zz");  // filters everything out but the custom row
  ASSERT_EQ(t->model_choices().size(), 1u);
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(t->mode, Mode::CustomModelInput);
  // The filter is cleared on leaving the list, so "zz" does not hide the models when the user
  // comes back.
  EXPECT_EQ(t->model_filter, "");
  type(t.app, "   ");
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(toast_text(t.app), "Model name cannot be empty");
  // The refused blanks are still in the input, so it now holds "   my/model ". The submitted name
  // has the blanks trimmed from both ends, unlike the key further down.
  type(t.app, "my/model ");
  o = press(t.app, KeyCode::Enter);
  ASSERT_TRUE(o.submit);
  EXPECT_EQ(std::get<SwitchProviderSubmission>(*o.submit), (SwitchProviderSubmission{"openrouter", "my/model"}));

  // A provider without a key asks for one; the key goes out as typed.
  t->run_slash_command(8);
  press(t.app, KeyCode::Down);
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(t->mode, Mode::ApiKeyInput);
  // An empty key is not submitted, and the entry stays open for the text typed next.
  EXPECT_FALSE(press(t.app, KeyCode::Enter).submit);
  type(t.app, " sk:1 ");
  o = press(t.app, KeyCode::Enter);
  ASSERT_TRUE(o.submit);
  EXPECT_EQ(std::get<SetApiKeySubmission>(*o.submit), (SetApiKeySubmission{"openai", " sk:1 "}));
  // The key is wiped from the input once it has been handed over.
  EXPECT_EQ(t->api_key_input.text, "");
  EXPECT_EQ(t->mode, Mode::Normal);
}

TEST(KeysOverlay, ModelFilterEditing) {
  TestApp t;
  t->providers = {ProviderInfo{"openai", "OpenAI", {"gpt-4o", "gpt-4o-mini"}, true}};
  t->mode = Mode::ModelPicker;
  type(t.app, "min");
  // "min" leaves gpt-4o-mini and the custom row, so Down selects row 1. Changing the filter
  // changes the rows, so Backspace puts the selection back to 0.
  press(t.app, KeyCode::Down);
  EXPECT_EQ(t->model_selected, 1u);
  press(t.app, KeyCode::Backspace);
  EXPECT_EQ(t->model_filter, "mi");
  EXPECT_EQ(t->model_selected, 0u);
}

TEST(KeysTrade, DecisionsGoOutWithTheirRequestAndSession) {
  struct Case {
    std::vector<KeyCode> keys;
    bool approved;
  };
  // The selection starts on Cancel, and with two buttons Left and Right both switch to the other
  // one. Enter alone therefore rejects, either arrow first approves, and Left then Right is back
  // on Cancel. Esc rejects even with Execute selected.
  for (const Case& c : {Case{{KeyCode::Enter}, false}, Case{{KeyCode::Left, KeyCode::Enter}, true},
                        Case{{KeyCode::Right, KeyCode::Enter}, true}, Case{{KeyCode::Left, KeyCode::Esc}, false},
                        Case{{KeyCode::Left, KeyCode::Right, KeyCode::Enter}, false}}) {
    TestApp t;
    t->push_trade_approval("t1", order("a1"));
    // Without this the arrows and Enter would be ignored and the loop below would end with no
    // submission.
    seen(t, "a1");
    EXPECT_EQ(t->mode, Mode::TradeApproval);
    std::optional<KeyOutcome> last;
    for (KeyCode code : c.keys) last = press(t.app, code);
    ASSERT_TRUE(last && last->submit);
    auto& d = std::get<TradeDecisionSubmission>(*last->submit);
    EXPECT_EQ(d.approved, c.approved);
    EXPECT_EQ(d.request.approval_id, "a1");
    EXPECT_EQ(d.thread_id, "t1");
    EXPECT_EQ(t->mode, Mode::Normal);
    EXPECT_FALSE(t->pending_approval);
    // The button goes back to Cancel after each decision, so an earlier Execute is not carried
    // over to the next request.
    EXPECT_EQ(t->approval_button, ApprovalButton::Cancel);
  }
}

// Keys typed for the input line as a request comes up (an arrow, then Enter to send) must not
// pick Execute: arrows and Enter act only once the popup has been on screen for a moment.
TEST(KeysTrade, ArrowsAndEnterWaitUntilTheRequestHasBeenOnScreenForAMoment) {
  TestApp t;
  t->push_trade_approval("t1", order("a1"));
  t->approval_drawn_id = "a1";
  // The popup counts as shown from this moment, so no time has passed yet when the first keys
  // arrive.
  t->approval_shown_since = t->now();
  EXPECT_FALSE(press(t.app, KeyCode::Right).submit);
  EXPECT_EQ(t->approval_button, ApprovalButton::Cancel);
  EXPECT_FALSE(press(t.app, KeyCode::Enter).submit);
  EXPECT_EQ(t->mode, Mode::TradeApproval);
  // One millisecond short of the delay the keys are still ignored; at exactly the delay they act.
  // Ignored keys are dropped, not kept for later, so the button is still on Cancel.
  t.world->advance(kApprovalArmDelay - std::chrono::milliseconds(1));
  EXPECT_FALSE(press(t.app, KeyCode::Left).submit);
  EXPECT_EQ(t->approval_button, ApprovalButton::Cancel);
  t.world->advance(std::chrono::milliseconds(1));
  press(t.app, KeyCode::Left);
  auto o = press(t.app, KeyCode::Enter);
  ASSERT_TRUE(o.submit);
  EXPECT_TRUE(std::get<TradeDecisionSubmission>(*o.submit).approved);

  // Esc rejects at once.
  t->push_trade_approval("t1", order("a2"));
  t->approval_drawn_id = "a2";
  t->approval_shown_since = t->now();
  auto esc = press(t.app, KeyCode::Esc);
  ASSERT_TRUE(esc.submit);
  EXPECT_FALSE(std::get<TradeDecisionSubmission>(*esc.submit).approved);
}

TEST(KeysTrade, SeveralRequestsAreShownOneAfterAnotherInOrder) {
  TestApp t;
  t->push_trade_approval("t1", order("a1"));
  t->push_trade_approval("t1", order("a2"));
  t->push_trade_approval("t1", order("a3"));
  std::vector<std::string> decided;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t->mode, Mode::TradeApproval);
    // Esc needs no drawn popup, so seen() is not called here. Each decision brings up the next
    // waiting request, and after the third the mode returns to Normal.
    auto o = press(t.app, KeyCode::Esc);
    decided.push_back(std::get<TradeDecisionSubmission>(*o.submit).request.approval_id);
  }
  EXPECT_EQ(decided, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(t->mode, Mode::Normal);
  EXPECT_FALSE(press(t.app, KeyCode::Enter).submit);
}

TEST(KeysTrade, ARepeatedEnterDecidesNothingOnTheNextRequestBeforeItIsDrawn) {
  for (bool execute : {true, false}) {
    SCOPED_TRACE(execute ? "after Execute" : "after Cancel");
    TestApp t;
    t->push_trade_approval("t1", order("a1"));
    t->push_trade_approval("t1", order("a2"));
    // Marks a1 alone as drawn. Once a1 is decided and a2 is pending, the drawn id does not match,
    // so the second Enter has no effect until a2 is marked as well.
    seen(t, "a1");
    if (execute) press(t.app, KeyCode::Left);
    auto first = press(t.app, KeyCode::Enter);
    ASSERT_TRUE(first.submit);
    EXPECT_EQ(std::get<TradeDecisionSubmission>(*first.submit).approved, execute);
    // The key's repeat arrives before a frame showed a2.
    EXPECT_FALSE(press(t.app, KeyCode::Enter).submit);
    ASSERT_TRUE(t->pending_approval);
    EXPECT_EQ(t->pending_approval->approval_id, "a2");
    EXPECT_EQ(t->mode, Mode::TradeApproval);
    seen(t, "a2");
    auto second = press(t.app, KeyCode::Enter);
    ASSERT_TRUE(second.submit);
    EXPECT_EQ(std::get<TradeDecisionSubmission>(*second.submit).request.approval_id, "a2");
    // Rejected in both rounds: even after Execute on a1, the button for a2 starts on Cancel.
    EXPECT_FALSE(std::get<TradeDecisionSubmission>(*second.submit).approved);
  }
}

TEST(KeysTrade, OverlayComesBackWhileARequestIsPending) {
  TestApp t;
  t->push_trade_approval("t1", order("a1"));
  t->handle_key(ctrl('p'));
  EXPECT_EQ(t->mode, Mode::CommandPalette);
  // Closing any overlay used here leads back to the open request and not to Normal, so it cannot
  // be lost from view behind the palette or the status screen.
  press(t.app, KeyCode::Esc);
  EXPECT_EQ(t->mode, Mode::TradeApproval);
  t->handle_key(ctrl('p'));
  t->handle_key(ctrl('p'));  // toggled shut again
  EXPECT_EQ(t->mode, Mode::TradeApproval);
  t->handle_key(ctrl('p'));
  type(t.app, "status");
  press(t.app, KeyCode::Enter);
  EXPECT_EQ(t->mode, Mode::Status);
  press(t.app, KeyCode::Esc);
  EXPECT_EQ(t->mode, Mode::TradeApproval);
}

TEST(KeysTrade, StoppedTurnsRequestsAreTakenForRejection) {
  TestApp t;
  t->push_trade_approval("t1", order("a1"));
  t->push_trade_approval("t2", order("b1"));
  t->push_trade_approval("t1", order("a2"));
  // Takes the requests of one session out of the line, both the one shown and those waiting, in
  // their order. The request of t2 stood between them and now moves up to be shown; when it is
  // taken too, nothing is pending and the mode returns to Normal.
  EXPECT_EQ(t->take_trade_approvals_of("t1"), (std::vector<std::string>{"a1", "a2"}));
  ASSERT_TRUE(t->pending_approval);
  EXPECT_EQ(t->pending_approval->approval_id, "b1");
  EXPECT_EQ(t->mode, Mode::TradeApproval);
  EXPECT_EQ(t->take_trade_approvals_of("t2"), std::vector<std::string>{"b1"});
  EXPECT_EQ(t->mode, Mode::Normal);
}

TEST(KeysTrade, ADecisionThatCouldNotBeSentIsShownAgainFirst) {
  TestApp t;
  t->push_trade_approval("t1", order("a1"));
  t->push_trade_approval("t1", order("a2"));
  auto o = press(t.app, KeyCode::Esc);
  auto decision = std::get<TradeDecisionSubmission>(*o.submit);
  EXPECT_EQ(t->pending_approval->approval_id, "a2");
  // By now a2 is on display. Reopening puts a1 in front of it with its session restored, and a2
  // goes back to waiting, so deciding a1 again brings a2 up next.
  t->reopen_trade_approval(decision, "connection refused");
  EXPECT_EQ(t->mode, Mode::TradeApproval);
  EXPECT_EQ(t->pending_approval->approval_id, "a1");
  EXPECT_EQ(t->pending_approval_thread, "t1");
  EXPECT_EQ(toast_text(t.app), "Trade decision not sent: connection refused");
  press(t.app, KeyCode::Esc);
  EXPECT_EQ(t->pending_approval->approval_id, "a2");
}

}  // namespace
}  // namespace tavik
