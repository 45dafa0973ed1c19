// Key handling: one terminal key event changes the state and may yield a quit or a submission.
// Global Ctrl shortcuts first, then the keys of the open mode.

#include "app/input.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/chat.hpp"
#include "app/commands.hpp"
#include "app/portfolio.hpp"
#include "app/state.hpp"
#include "base/utf8.hpp"

namespace tavik {
namespace {

using term::KeyCode;

// Byte offset of the character at index `chars` (clamped to the end).
size_t byte_offset(const std::string& s, size_t chars) { return base::utf8::truncate(s, chars).size(); }

// Pulls the index into the list before moving, since the list may have shrunk, then wraps. With n
// = 3, Up from 0 gives (0 + 2) % 3 = 2, and Down from a stale 7 is first cut to 2 and then becomes
// 0. Adding n - 1 avoids going below zero with unsigned numbers. Any key but Up counts as Down, so
// callers check the key first.
void cyclic_move(size_t& selected, size_t n, KeyCode code) {
  if (n == 0) return;
  selected = std::min(selected, n - 1);
  selected = code == KeyCode::Up ? (selected + n - 1) % n : (selected + 1) % n;
}

// Keeps `selected` inside the overlay's visible rows; 16-bit arithmetic as the overlay draws it.
void keep_visible(uint16_t& scroll, uint16_t rows, size_t selected_index, size_t count) {
  // Zero rows count as one, which keeps v - 1 below from wrapping around.
  uint32_t v = std::max<uint16_t>(rows, 1);
  uint32_t sel = static_cast<uint32_t>(std::min<size_t>(selected_index, 0xffff));
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(count, 0xffff));
  uint32_t s = scroll;
  if (sel < s) {
    s = sel;
  } else if (sel >= std::min<uint32_t>(s + v, 0xffff)) {
    // Puts the selection on the last visible row: with 5 rows, scroll 0 and selection 7, the new
    // scroll is 7 - 4 = 3 and rows 3 to 7 show.
    s = sel >= v - 1 ? sel - (v - 1) : 0;
  }
  // Never scrolls past the end: 8 entries in 5 rows allow at most 3. This also corrects an offset
  // left over from a longer list.
  s = std::min(s, n > v ? n - v : 0);
  scroll = static_cast<uint16_t>(s);
}

bool is_up_down(KeyCode c) { return c == KeyCode::Up || c == KeyCode::Down; }

}  // namespace

// Overlays should normally close through here rather than set Normal directly, because of the
// pending order below.
void App::close_overlay() {
  mode = Mode::Normal;
  overlay_scroll = 0;
  // An order still waits for the user: its overlay comes back whenever another one closes.
  if (pending_approval) mode = Mode::TradeApproval;
}

void App::clear_input() {
  input.clear();
  slash_popup = false;
}

void App::toggle_sidebar() {
  sidebar_visible = !sidebar_visible;
  // Keys must not stay with a sidebar that is gone: Tab only moves them while it is shown.
  if (!sidebar_visible) input_focused = true;
  notify(sidebar_visible ? "Sidebar visible" : "Sidebar hidden", ToastKind::Info, 1200);
}

// Turns the stored scroll value into a real top line without changing it. With 100 lines and a
// viewport of 20 the last position is 80; kFollow and anything above 80, such as a value from
// before the text got shorter, both give 80.
uint64_t App::effective_chat_position() const {
  uint64_t max = chat_lines > chat_viewport ? chat_lines - chat_viewport : 0;
  return (chat_scroll == kFollow || chat_scroll > max) ? max : chat_scroll;
}

void App::scroll_chat_up(uint64_t k) {
  if (messages.empty()) return;
  uint64_t e = effective_chat_position();
  // Starts from the effective position, so the first step up leaves the following state for a
  // fixed line: 80 becomes 72 for k = 8. The comparison stops at 0 instead of wrapping.
  chat_scroll = e > k ? e - k : 0;
}

void App::scroll_chat_down(uint64_t k) {
  if (messages.empty()) return;
  uint64_t max = chat_lines > chat_viewport ? chat_lines - chat_viewport : 0;
  uint64_t e = effective_chat_position();  // never above max
  // Compares k with the distance left rather than adding first, so a large k cannot overflow. At
  // 75 of 80, a step of 8 exceeds the remaining 5 and ends at 80.
  chat_scroll = k > max - e ? max : e + k;
}

// Returns at most a quit or a submission; everything else happens as a change to the app. The
// caller has to pass the submission on, as no request is sent from here.
KeyOutcome App::handle_key(const term::KeyEvent& key_in) {
  KeyOutcome out;
  // Terminals that also report key releases would otherwise trigger each action twice.
  if (key_in.kind != term::KeyKind::Press) return out;
  // A copy, because the Ctrl handler may remove the modifier before the key goes on to the handler
  // of the mode.
  term::KeyEvent key = key_in;
  if (handle_ctrl_key(key)) return out;
  switch (mode) {
    case Mode::Normal:
      handle_normal_key(key, out);
      break;
    case Mode::Status:
    case Mode::Help:
      handle_text_overlay_key(key);
      break;
    case Mode::ThemePicker:
      handle_theme_key(key);
      break;
    case Mode::CommandPalette:
      handle_palette_key(key, out);
      break;
    case Mode::WatchlistSelect:
      handle_watchlist_select_key(key);
      break;
    case Mode::WatchlistInput:
      handle_watchlist_input_key(key);
      break;
    case Mode::SessionPicker:
      handle_session_key(key, out);
      break;
    case Mode::ProviderPicker:
      handle_provider_key(key);
      break;
    case Mode::ModelPicker:
      handle_model_key(key, out);
      break;
    case Mode::ApiKeyInput:
      handle_api_key_input_key(key, out);
      break;
    case Mode::CustomModelInput:
      handle_custom_model_key(key, out);
      break;
    case Mode::TradeApproval:
      handle_trade_approval_key(key, out);
      break;
    // Keys have no effect once quitting, except for the Ctrl shortcuts handled above.
    case Mode::Quitting:
      break;
  }
  return out;
}

// Ctrl shortcuts, in every mode; true when the key was one of them.
bool App::handle_ctrl_key(term::KeyEvent& key) {
  if (key.code != KeyCode::Char || !(key.mods & term::kControl)) return false;
  char32_t c = key.ch;
  // With Shift or Caps Lock the letter can arrive in upper case; folding it makes both forms the
  // same shortcut.
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  switch (c) {
    case 'b':
      toggle_sidebar();
      return true;
    case 'c':
      // Only raises a flag that the run loop picks up. Without a reply in progress the key is
      // still consumed, so it neither quits nor types a letter.
      if (streaming) {
        stop_requested = true;
        notify("Stopping response...", ToastKind::Info, 1500);
      }
      return true;
    case 'p':
      slash_popup = false;
      if (mode == Mode::CommandPalette) {
        // A second press closes the palette again, and a pending order gets its overlay back just
        // as in close_overlay().
        mode = pending_approval ? Mode::TradeApproval : Mode::Normal;
      } else {
        palette_query.clear();
        palette_selected = 0;
        mode = Mode::CommandPalette;
      }
      return true;
    case 'x': {
      bool changed = false;
      // A selection decides which tool entry is meant; without one it is the most recent run of
      // tool entries.
      if (selection_anchor) {
        changed = toggle_tool_detail_at_line(selection_anchor->first);
      } else {
        // Walks from the newest message back; the decrement in the condition lets the unsigned
        // index reach 0 without wrapping.
        for (size_t i = messages.size(); i-- > 0;) {
          if (messages[i].role != Role::Tool) continue;
          // Extends back over adjacent tool entries so that they toggle together. For user, tool,
          // tool, assistant the loop stops at i = 2, and start moves to 1.
          size_t start = i;
          while (start > 0 && messages[start - 1].role == Role::Tool) --start;
          changed = toggle_tool_range(start, i);
          break;
        }
      }
      if (changed) {
        notify("Toggled tool details", ToastKind::Info, 1200);
      } else {
        notify("No tool message selected", ToastKind::Error, 1200);
      }
      return true;
    }
    default:
      // The key then continues to the handler of the mode as a plain character.
      key.mods &= static_cast<uint8_t>(~term::kControl);  // any other Ctrl letter types the letter
  }
  return false;
}

void App::handle_normal_key(const term::KeyEvent& key, KeyOutcome& out) {
  // Whether the input line or the sidebar gets the keys; Enter, the arrows, characters and Esc
  // depend on it.
  const bool focused = input_focused;
  switch (key.code) {
    case KeyCode::Backspace:
      if (focused) {
        input.backspace();
        // Has to follow each change of the text, since the popup's matches depend on it.
        update_slash_popup();
      }
      break;
    case KeyCode::Enter:
      // An open popup takes Enter before the input line does, so a half-typed command runs the
      // selected match.
      if (slash_popup) {
        size_t c = selected_slash_command();
        // Nothing matches: popup and text stay, so the user can correct the command.
        if (c == kNoSlashCommand) break;
        slash_popup = false;
        // Quitting has to be reported through the outcome, so it is not passed to
        // run_slash_command().
        if (c == kSlashQuit) {
          clear_input();
          out.quit = true;
        } else {
          run_slash_command(c);
          clear_input();
        }
      } else if (focused) {
        if (base::utf8::trim(input.text).empty()) {
          clear_input();
          break;
        }
        // A copy, because clear_input() empties the field before the text is used below.
        std::string text = input.text;
        // Only a slash in the very first position makes a command; with a space before it the text
        // goes out as chat.
        if (text.front() == '/') {
          std::string lowered(base::utf8::trim(text));
          // std::tolower is undefined for negative values, which bytes of non-ASCII text can have
          // where char is signed.
          for (auto& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          // Typed in full without the popup, quit is recognised in any letter case and with
          // trailing spaces.
          if (lowered == "/quit") {
            out.quit = true;
            break;
          }
          size_t i = parse_slash_command(text);
          if (i == kNoSlashCommand) {
            notify("Unknown command", ToastKind::Error, 1800);
          } else {
            run_slash_command(i);
          }
          clear_input();
        } else if (streaming) {
          // A reply is still running, so the message waits in the queue of its session; dispatch
          // starts it when the turn is done.
          if (!current_session_id) {
            // The text stays in the input here, as there is no session whose queue could hold it.
            notify("No active session for queue", ToastKind::Error, 1800);
            break;
          }
          size_t n = queue_message(*current_session_id, text);
          clear_input();
          notify(fmt::format("Message queued ({})", n), ToastKind::Info, 1500);
        } else {
          clear_input();
          out.submit = ChatSubmission{std::move(text)};
        }
      }
      break;
    case KeyCode::Left:
    case KeyCode::Right:
      if (focused) {
        key.code == KeyCode::Left ? input.move_left() : input.move_right();
      } else if (sidebar_visible) {
        // Cycles through three tabs. Left adds 2 instead of subtracting 1, which is the same
        // modulo 3 but never negative: from tab 0 it gives tab 2.
        portfolio_tab =
            static_cast<PortfolioTab>((static_cast<int>(portfolio_tab) + (key.code == KeyCode::Left ? 2 : 1)) % 3);
        portfolio_scroll = portfolio_selected = 0;
      }
      break;
    case KeyCode::Up:
    case KeyCode::Down:
      if (slash_popup) {
        cyclic_move(slash_selected, slash_matches().size(), key.code);
      } else if (focused) {
        key.code == KeyCode::Up ? scroll_chat_up(1) : scroll_chat_down(1);
      } else if (key.code == KeyCode::Up) {
        // The marked row and the scroll offset move together, each with its own lower bound.
        if (!watchlist.empty() && market_selected > 0) --market_selected;
        if (sidebar_scroll > 0) --sidebar_scroll;
      } else {
        // Stops at the last row instead of wrapping, and an empty watchlist gives 0 rather than
        // size() - 1, which would wrap.
        market_selected = std::min(market_selected + 1, watchlist.empty() ? 0 : watchlist.size() - 1);
        // The offset stays within 16 bits.
        if (sidebar_scroll < 0xffff) ++sidebar_scroll;
      }
      break;
    case KeyCode::PageUp:
      scroll_chat_up(8);
      break;
    case KeyCode::PageDown:
      scroll_chat_down(8);
      break;
    case KeyCode::Tab:
      // Without a sidebar the focus must stay on the input line, so Tab does nothing.
      if (sidebar_visible) {
        input_focused = !input_focused;
        slash_popup = false;
      }
      break;
    case KeyCode::Char:
      // Letters are text while the input line has the focus; otherwise they act on the watchlist,
      // with a for add, e for edit and d for delete.
      if (focused) {
        input.insert(key.ch);
        update_slash_popup();
      } else if (key.ch == 'a') {
        watchlist_input.clear();
        // Tells the symbol field that Enter adds a new entry instead of replacing one.
        watchlist_editing = false;
        mode = Mode::WatchlistInput;
      } else if (key.ch == 'e' || key.ch == 'd') {
        if (watchlist.empty()) {
          notify("Watchlist is empty", ToastKind::Error, 1800);
        } else {
          // Opens on the row marked in the sidebar; size() - 1 is valid because the empty list was
          // handled above.
          watchlist_selected = std::min(market_selected, watchlist.size() - 1);
          watchlist_action = key.ch == 'e' ? WatchlistAction::Edit : WatchlistAction::Delete;
          overlay_scroll = 0;
          mode = Mode::WatchlistSelect;
        }
      }
      break;
    // One press undoes one thing: the popup first, then a running reply, and the typed text only
    // when neither applies.
    case KeyCode::Esc:
      if (slash_popup) {
        slash_popup = false;
      } else if (streaming) {
        stop_requested = true;
        notify("Stopping response...", ToastKind::Info, 1500);
      } else if (focused && !input.text.empty()) {
        clear_input();
      }
      break;
    default:
      break;
  }
}

void App::handle_text_overlay_key(const term::KeyEvent& key) {
  if (key.code == KeyCode::Enter || key.code == KeyCode::Esc) {
    close_overlay();
    clear_input();
  } else if (key.code == KeyCode::Up) {
    if (overlay_scroll > 0) --overlay_scroll;
  } else if (key.code == KeyCode::Down) {
    if (overlay_scroll < 0xffff) ++overlay_scroll;
  }
}

// Moving only changes the selection. The theme takes effect on Enter, so Esc leaves the current
// one as it was.
void App::handle_theme_key(const term::KeyEvent& key) {
  const bool up_down = is_up_down(key.code);
  if (up_down) {
    cyclic_move(theme_selected, kThemeCount, key.code);
  } else if (key.code == KeyCode::Enter) {
    if (theme_selected < kThemeCount) {
      theme = theme_selected;
      (void)services.save_theme(theme);  // a failed save keeps the theme for this run
    }
    close_overlay();
    clear_input();
  } else if (key.code == KeyCode::Esc) {
    close_overlay();
    clear_input();
  }
}

void App::handle_palette_key(const term::KeyEvent& key, KeyOutcome& out) {
  switch (key.code) {
    case KeyCode::Backspace:
      // The filtered list changes with the query, so an old index could point at a different
      // entry.
      if (palette_query.backspace()) palette_selected = 0;
      overlay_scroll = 0;
      break;
    case KeyCode::Enter: {
      size_t e = selected_palette_entry();
      if (e == kNoPaletteEntry) {
        notify("No matching command", ToastKind::Error, 1500);
      } else {
        run_palette_entry(e);
        // An entry can ask to quit through this flag. It is taken and reset here, so one request
        // yields one quit.
        if (quit_requested) {
          quit_requested = false;
          out.quit = true;
        }
      }
      break;
    }
    case KeyCode::Left:
    case KeyCode::Right:
      key.code == KeyCode::Left ? palette_query.move_left() : palette_query.move_right();
      break;
    case KeyCode::Up:
    case KeyCode::Down: {
      // The selection counts entries across all groups, while the scroll offset counts drawn rows,
      // so one has to be converted into the other.
      auto groups = palette_groups();
      size_t filtered = 0;
      for (auto& g : groups) filtered += g.second.size();
      cyclic_move(palette_selected, filtered, key.code);
      // Row of the selection in the grouped list: a header per group, its entries, a blank.
      uint32_t r = 0;
      // `c` is the number of entries before the current group and `r` the row reached. Groups of 2
      // and 3 entries with selection 3: the first group moves r to 4 and c to 2, the header of the
      // second makes r 5, and the row is 5 + (3 - 2) = 6.
      size_t c = 0;
      uint32_t row = 0;
      size_t total = 0;
      bool found = false;
      for (auto& g : groups) {
        total += g.second.size() + 2;
        // The row is known, but the remaining groups still count towards the total that limits
        // scrolling.
        if (found) continue;
        r = std::min<uint32_t>(r + 1, 0xffff);
        if (palette_selected < c + g.second.size()) {
          row = std::min<uint32_t>(r + static_cast<uint32_t>(palette_selected - c), 0xffff);
          found = true;
        } else {
          r = std::min<uint32_t>(r + static_cast<uint32_t>(g.second.size()) + 1, 0xffff);
          c += g.second.size();
        }
      }
      keep_visible(overlay_scroll, overlay_rows, row, total);
      break;
    }
    case KeyCode::Char:
      palette_query.insert(key.ch);
      palette_selected = 0;
      overlay_scroll = 0;
      break;
    case KeyCode::Esc:
      close_overlay();
      palette_query.clear();
      palette_selected = 0;
      break;
    default:
      break;
  }
}

void App::handle_watchlist_select_key(const term::KeyEvent& key) {
  const bool up_down = is_up_down(key.code);
  if (key.code == KeyCode::Enter) {
    // Without a chosen action, Enter has nothing to do with the row.
    if (watchlist_action == WatchlistAction::None) return;
    if (watchlist.empty()) {
      notify("Watchlist is empty", ToastKind::Error, 1800);
      return;
    }
    size_t i = std::min(watchlist_selected, watchlist.size() - 1);
    // Copied before the removal below, because the message still needs the name afterwards.
    std::string s = watchlist[i];
    // The chosen row is passed on through market_selected: an edit replaces the entry at that
    // index later, when the symbol field is confirmed.
    market_selected = i;
    if (watchlist_action == WatchlistAction::Delete) {
      remove_selected_symbol();
      mode = pending_approval ? Mode::TradeApproval : Mode::Normal;
      if (!s.empty()) notify(fmt::format("Removed {}", s), ToastKind::Info, 1400);
    } else {
      watchlist_input.set(s);
      // Makes Enter in the symbol field update this entry instead of adding another one.
      watchlist_editing = true;
      mode = Mode::WatchlistInput;
    }
    watchlist_action = WatchlistAction::None;
    overlay_scroll = 0;
  } else if (up_down) {
    cyclic_move(watchlist_selected, watchlist.size(), key.code);
    keep_visible(overlay_scroll, overlay_rows, watchlist_selected, watchlist.size());
  } else if (key.code == KeyCode::Esc) {
    watchlist_action = WatchlistAction::None;
    close_overlay();
  }
}

void App::handle_watchlist_input_key(const term::KeyEvent& key) {
  if (key.code == KeyCode::Enter) {
    std::string s(base::utf8::trim(watchlist_input.text));
    // An empty or blank symbol keeps the field open so the user can go on typing.
    if (s.empty()) {
      notify("Symbol cannot be empty", ToastKind::Error, 1800);
      return;
    }
    if (watchlist_editing) {
      update_watchlist_symbol(watchlist, market_selected, s, services.save_watchlist);
      notify(fmt::format("Updated {}", s), ToastKind::Info, 1400);
    } else {
      add_watchlist_symbol(s);
      notify(fmt::format("Added {}", s), ToastKind::Info, 1400);
    }
    // Confirming and cancelling both reset text and flag, so an edit does not carry over into a
    // later add.
    watchlist_input.clear();
    watchlist_editing = false;
    close_overlay();
  } else if (key.code == KeyCode::Esc) {
    watchlist_input.clear();
    watchlist_editing = false;
    close_overlay();
  } else {
    watchlist_input.edit(key);
  }
}

void App::handle_session_key(const term::KeyEvent& key, KeyOutcome& out) {
  switch (key.code) {
    case KeyCode::Backspace:
    case KeyCode::Delete: {
      if (sessions.empty()) break;
      // A list refreshed while the picker is open may be shorter: act on its last row.
      size_t at = std::min(session_selected, sessions.size() - 1);
      // Copied because erasing the row destroys the string, and the id is needed until the end of
      // this case.
      std::string id = sessions[at].thread_id;
      sessions.erase(sessions.begin() + static_cast<ptrdiff_t>(at));
      // The index stays, so the next row moves under the cursor; after deleting the last of 3 rows
      // it drops from 2 to 1. The picker remains open for further deletions.
      if (!sessions.empty()) session_selected = std::min(at, sessions.size() - 1);
      // The deleted session was on screen, so the chat must not go on showing it or sending to it.
      if (current_session_id == id) {
        current_session_id.reset();
        current_session_name.clear();
        clear_chat();
      }
      clear_queue(id);
      // Everything this run kept of the session goes with it; the run loop rejects the trade
      // requests its turn still had open.
      auto rejected = forget_session(id);
      // The id is moved only here, after every call that looks it up.
      out.submit = DeleteSessionSubmission{std::move(id), std::move(rejected)};
      break;
    }
    case KeyCode::Enter: {
      if (sessions.empty()) {
        close_overlay();
        clear_input();
        break;
      }
      size_t at = std::min(session_selected, sessions.size() - 1);
      std::string id = sessions[at].thread_id;
      std::string name = sessions[at].name;
      if (current_session_id == id) {
        // The session on screen is live; what the store keeps of it can be an older snapshot
        // (taken while a reply still streamed), so choosing it again only closes the picker.
        close_overlay();
        clear_input();
        break;
      }
      if (current_session_id) {
        // Must come before the id and name change, while the chat on screen still belongs to the
        // old session. A reply in progress then goes on as a background run.
        store_current_session();
        if (streaming) start_background_run(*current_session_id, current_session_name);
      }
      current_session_id = id;
      current_session_name = name;
      // The result of a finished run is about to be seen, so its entry goes; a run still in
      // progress keeps its entry.
      if (auto it = background_runs.find(id); it != background_runs.end() && it->second.status != RunStatus::Running) {
        background_runs.erase(it);
      }
      restore_session(id);
      log_activity(ActivityLevel::Ok, fmt::format("session > switched to {}", name));
      close_overlay();
      clear_input();
      // Asks for the history in every case; dispatch decides whether the kept messages are enough
      // or the service has to be asked.
      out.submit = LoadSessionHistorySubmission{std::move(id)};
      break;
    }
    case KeyCode::Up:
    case KeyCode::Down:
      cyclic_move(session_selected, sessions.size(), key.code);
      keep_visible(overlay_scroll, overlay_rows, session_selected, sessions.size());
      break;
    case KeyCode::Esc:
      close_overlay();
      clear_input();
      break;
    default:
      break;
  }
}

void App::handle_provider_key(const term::KeyEvent& key) {
  const bool up_down = is_up_down(key.code);
  if (key.code == KeyCode::Enter) {
    if (providers.empty()) return;
    // Stores the corrected index, because the model picker reads the provider through it.
    provider_selected = std::min(provider_selected, providers.size() - 1);
    // A provider without a key leads to the key field first; models can be chosen directly only
    // when one is set.
    if (providers[provider_selected].has_api_key) {
      model_selected = 0;
      overlay_scroll = 0;
      mode = Mode::ModelPicker;
    } else {
      api_key_input.clear();
      mode = Mode::ApiKeyInput;
    }
  } else if (up_down) {
    cyclic_move(provider_selected, providers.size(), key.code);
  } else if (key.code == KeyCode::Esc) {
    close_overlay();
    clear_input();
  }
}

void App::handle_model_key(const term::KeyEvent& key, KeyOutcome& out) {
  switch (key.code) {
    case KeyCode::Backspace:
      if (!model_filter.empty()) {
        // Removes a whole character: "é" takes two bytes in UTF-8, and cutting only one would
        // leave broken text.
        size_t n = base::utf8::length(model_filter);
        model_filter.resize(byte_offset(model_filter, n - 1));
        model_selected = 0;
        overlay_scroll = 0;
      }
      break;
    case KeyCode::Char:
      base::utf8::append(model_filter, key.ch);
      model_selected = 0;
      overlay_scroll = 0;
      break;
    case KeyCode::Up:
    case KeyCode::Down: {
      // Counts the choices left by the filter, so the cursor wraps within what matches.
      size_t n = model_choices().size();
      cyclic_move(model_selected, n, key.code);
      keep_visible(overlay_scroll, overlay_rows, model_selected, n);
      break;
    }
    case KeyCode::Enter: {
      auto choices = model_choices();
      if (providers.empty() || choices.empty()) {
        model_filter.clear();
        close_overlay();
        break;
      }
      // `index` is the position in the provider's own model list, which the filter does not
      // change; the cursor only counts the choices that are left.
      const auto& [index, label] = choices[std::min(model_selected, choices.size() - 1)];
      const auto& p = providers[provider_selected];
      // An index past the models is the entry for a custom name: with 3 models, 0 to 2 switch at
      // once and 3 opens the text field.
      if (index < p.models.size()) {
        // Built before the overlay is closed and the inputs are cleared, with its own copies of
        // both names.
        SwitchProviderSubmission sub{p.name, label};
        model_filter.clear();
        close_overlay();
        clear_input();
        out.submit = std::move(sub);
      } else {
        model_filter.clear();
        custom_model_input.clear();
        mode = Mode::CustomModelInput;
      }
      break;
    }
    // Goes back one step to the provider list instead of closing the whole dialog.
    case KeyCode::Esc:
      model_filter.clear();
      mode = Mode::ProviderPicker;
      break;
    default:
      break;
  }
}

void App::handle_api_key_input_key(const term::KeyEvent& key, KeyOutcome& out) {
  if (key.code == KeyCode::Enter) {
    // Only an entirely empty field is ignored; the key is passed on exactly as typed, without
    // trimming.
    if (api_key_input.text.empty() || providers.empty()) return;
    size_t p = std::min(provider_selected, providers.size() - 1);
    SetApiKeySubmission sub{providers[p].name, api_key_input.text};
    // Cleared on both ways out, so the key does not remain in the field when it is opened again.
    api_key_input.clear();
    close_overlay();
    out.submit = std::move(sub);
  } else if (key.code == KeyCode::Esc) {
    api_key_input.clear();
    mode = Mode::ProviderPicker;
  } else {
    api_key_input.edit(key);
  }
}

void App::handle_custom_model_key(const term::KeyEvent& key, KeyOutcome& out) {
  if (key.code == KeyCode::Enter) {
    if (providers.empty()) return;
    // Spaces around the name are dropped, so a blank name counts as empty and keeps the field open
    // with a message.
    std::string m(base::utf8::trim(custom_model_input.text));
    if (m.empty()) {
      notify("Model name cannot be empty", ToastKind::Error, 1800);
      return;
    }
    // The provider list may have changed while the name was typed, so the index is limited again.
    size_t p = std::min(provider_selected, providers.size() - 1);
    SwitchProviderSubmission sub{providers[p].name, std::move(m)};
    custom_model_input.clear();
    close_overlay();
    clear_input();
    out.submit = std::move(sub);
  } else if (key.code == KeyCode::Esc) {
    custom_model_input.clear();
    // Returns to the model list, where the filter is already empty because opening this field
    // cleared it.
    mode = Mode::ModelPicker;
  } else {
    custom_model_input.edit(key);
  }
}

}  // namespace tavik
