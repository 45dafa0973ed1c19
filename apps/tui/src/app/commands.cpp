// Slash commands and palette entries, and what each does to the state.

#include "app/commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "app/state.hpp"
#include "base/utf8.hpp"

namespace tavik {

// The position in this table is the command number: `parse_slash_command` returns it,
// `run_slash_command` switches on it and `kSlashQuit` repeats it. Inserting or moving a row means
// changing those too. Every name needs its leading slash, because matching skips the first
// character.
const std::array<SlashCommand, kSlashCount> SLASH_COMMANDS = {{
    {"/theme", "open theme picker to change UI color theme"},
    {"/config", "open config folder"},
    {"/status", "show core process & RPC connection status"},
    {"/help", "show all available slash commands"},
    {"/clear", "clear chat history, logs, and input field"},
    {"/stop", "stop the currently streaming AI response"},
    {"/session", "browse and switch between saved chat sessions"},
    {"/new", "create new chat session (backgrounds current if active)"},
    {"/provider", "open picker to switch LLM provider"},
    {"/model", "open picker to switch LLM model for current provider"},
    {"/quit", "exit the Tavik TUI application"},
}};

// The position is the entry id used by `PALETTE_ORDER` and `run_palette_entry`, and the last
// number is an index into `GROUP_NAMES`. Keywords must be lower case, as the filter lowers the
// query but not them.
const std::array<PaletteEntry, kPaletteCount> PALETTE_ENTRIES = {{
    {"Add symbol", "Add a symbol to watchlist", {"watchlist", "add", "symbol", "market"}, 2},
    {"Edit selected", "Edit selected symbol", {"watchlist", "edit", "rename", "symbol"}, 2},
    {"Delete selected", "Delete selected symbol", {"watchlist", "delete", "remove", "symbol"}, 2},
    {"New session", "Create a new chat session", {"new", "session", "chat", "fresh", "create"}, 0},
    {"Clear chat", "Clear chat history and logs", {"clear", "reset", "clean", "chat", "history"}, 0},
    {"Stop response", "Stop AI response stream", {"stop", "cancel", "abort", "stream"}, 0},
    {"Switch session", "Browse and switch sessions", {"session", "switch", "list", "browse", "history"}, 0},
    {"View status", "Show connections and model info", {"status", "info", "connection", "mcp", "rpc"}, 1},
    {"Switch provider", "Switch LLM provider", {"provider", "llm", "switch", "api", "anthropic", "openai"}, 1},
    {"Switch model", "Switch LLM model", {"model", "switch", "change", "gpt", "claude", "llm"}, 1},
    {"Change theme", "Open theme picker", {"theme", "color", "appearance", "dark", "light"}, 3},
    {"Toggle sidebar", "Show or hide sidebar (Ctrl+B)", {"sidebar", "toggle", "hide", "show", "panel"}, 4},
    {"Help", "Show all commands and shortcuts", {"help", "commands", "shortcuts", "guide"}, 4},
    {"Open config", "Open config folder", {"config", "settings", "folder", "open"}, 4},
    {"Quit", "Exit the application", {"quit", "exit", "close"}, 4},
}};

// Ids have to run in group order: 3 to 6 are Chat, 7 to 9 Agent, 0 to 2 Watchlist, 10 Appearance,
// 11 to 14 Quick Actions. `palette_selected` counts through this flat order while `palette_groups`
// collects by group, so a different order would make the two disagree about the selected row.
const std::array<size_t, kPaletteCount> PALETTE_ORDER = {3, 4, 5, 6, 7, 8, 9, 0, 1, 2, 10, 11, 12, 13, 14};

const std::array<const char*, 5> GROUP_NAMES = {"Chat", "Agent", "Watchlist", "Appearance", "Quick Actions"};

namespace {

// Changes just the bytes A to Z, so multi-byte UTF-8 characters pass through intact and the locale
// has no influence.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string_view drop_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return s;
}

}  // namespace

// Outer blanks go first, then the slashes, so " //Theme " gives 0. A line without a slash matches
// too: "quit" gives 10. Extra words after the name prevent a match.
size_t parse_slash_command(std::string_view text) {
  std::string q = ascii_lower(drop_slashes(base::utf8::trim(text)));
  for (size_t i = 0; i < kSlashCount; ++i) {
    if (q == SLASH_COMMANDS[i].name + 1) return i;
  }
  return kNoSlashCommand;
}

// Walking `PALETTE_ORDER` rather than the table gives the result its display order without a sort.
// For example, "switch" yields 6, 8, 9.
std::vector<size_t> palette_filter(std::string_view query) {
  std::string q = ascii_lower(base::utf8::trim(query));
  std::vector<size_t> out;
  for (size_t id : PALETTE_ORDER) {
    const auto& e = PALETTE_ENTRIES[id];
    bool match = q.empty() || contains(ascii_lower(e.label), q) || contains(ascii_lower(e.description), q) ||
                 std::any_of(e.keywords.begin(), e.keywords.end(), [&](const char* k) { return contains(k, q); });
    if (match) out.push_back(id);
  }
  return out;
}

// Looser than `parse_slash_command`: part of a name or description is enough. "/session" gives 6
// by name and 7 because its description mentions a session. Slashes are dropped before trimming,
// so "/ model" still matches.
std::vector<size_t> App::slash_matches() const {
  std::string q = ascii_lower(base::utf8::trim(drop_slashes(input.text)));
  std::vector<size_t> out;
  for (size_t i = 0; i < kSlashCount; ++i) {
    const auto& c = SLASH_COMMANDS[i];
    if (q.empty() || contains(c.name + 1, q) || contains(ascii_lower(c.description), q)) out.push_back(i);
  }
  return out;
}

// The bounds check covers an empty match list as well as a selection left over from a longer one.
size_t App::selected_slash_command() const {
  auto m = slash_matches();
  return slash_selected < m.size() ? m[slash_selected] : kNoSlashCommand;
}

void App::update_slash_popup() {
  if (!input.text.empty() && input.text.front() == '/') {
    size_t n = slash_matches().size();
    slash_popup = true;
    // Typing can shrink the list under the selection: with row 8 selected, "/session" leaves two
    // matches and the selection moves to 1. The test for zero keeps the unsigned `n - 1` from
    // wrapping; the popup stays open even with no match.
    slash_selected = std::min(slash_selected, n > 0 ? n - 1 : 0);
  } else {
    slash_popup = false;
    slash_selected = 0;
  }
}

// Raises a request flag and leaves `streaming` and the transcript unchanged, so the reply is still
// marked as running when this returns.
void App::stop_response() {
  if (streaming) {
    stop_requested = true;
    log_activity(ActivityLevel::Warning, "chat > stop requested");
  } else {
    notify("No active response to stop", ToastKind::Error, 2000);
  }
}

// The order matters: the transcript is stored, then a running reply is registered as a background
// run, and after that the visible chat is cleared. The id and name are reset last because the
// earlier steps use them. Without a current id the chat is cleared with nothing stored.
void App::start_new_session() {
  if (current_session_id) {
    store_current_session();
    if (streaming) {
      start_background_run(*current_session_id, current_session_name);
      log_activity(ActivityLevel::Ok, fmt::format("session > '{}' moved to background", current_session_name));
    }
  }
  clear_chat();
  current_session_id.reset();
  current_session_name.clear();
  log_activity(ActivityLevel::Ok, "session > new session ready");
}

void App::run_slash_command(size_t command) {
  // Gives 0 when the current provider is not in the list, so the picker opens on its first row.
  // With an empty list 0 is not a valid index, and callers must check before using it.
  auto provider_index = [&] {
    for (size_t i = 0; i < providers.size(); ++i) {
      if (providers[i].name == provider) return i;
    }
    return size_t{0};
  };
  switch (command) {
    case 0:
      theme_selected = theme;
      mode = Mode::ThemePicker;
      break;
    case 1:
      services.open_folder(services.settings_folder());
      break;
    case 2:
      mode = Mode::Status;
      break;
    case 3:
      mode = Mode::Help;
      break;
    case 4:
      activity.clear();
      clear_input();
      clear_chat();
      break;
    case 5:
      stop_response();
      break;
    case 6: {
      // Starts from the first row, which remains the choice when there is no current session or
      // the list does not contain it.
      session_selected = 0;
      if (current_session_id) {
        for (size_t i = 0; i < sessions.size(); ++i) {
          if (sessions[i].thread_id == *current_session_id) {
            session_selected = i;
            break;
          }
        }
      }
      mode = Mode::SessionPicker;
      break;
    }
    case 7:
      start_new_session();
      break;
    case 8:
      provider_selected = provider_index();
      mode = Mode::ProviderPicker;
      break;
    case 9:
      provider_selected = provider_index();
      // Guards the lookup below, since `provider_selected` is 0 even without providers. In that
      // case the picker still opens and `model_selected` keeps its old value.
      if (!providers.empty()) {
        const auto& models = providers[provider_selected].models;
        auto it = std::find(models.begin(), models.end(), model);
        model_selected = it == models.end() ? 0 : static_cast<size_t>(it - models.begin());
      }
      mode = Mode::ModelPicker;
      break;
    default:
      break;  // /quit is turned into a quit outcome by the key handler
  }
}

// Splits the filtered ids by group, keeping their order and leaving out empty groups. "switch"
// gives Chat with 6, then Agent with 8 and 9; read in sequence, these are the same rows
// `selected_palette_entry` counts through.
std::vector<std::pair<size_t, std::vector<size_t>>> App::palette_groups() const {
  auto filtered = palette_filter(palette_query.text);
  std::vector<std::pair<size_t, std::vector<size_t>>> out;
  for (size_t g = 0; g < GROUP_NAMES.size(); ++g) {
    std::vector<size_t> ids;
    for (size_t id : filtered) {
      if (PALETTE_ENTRIES[id].group == g) ids.push_back(id);
    }
    if (!ids.empty()) out.emplace_back(g, std::move(ids));
  }
  return out;
}

size_t App::selected_palette_entry() const {
  auto filtered = palette_filter(palette_query.text);
  return palette_selected < filtered.size() ? filtered[palette_selected] : kNoPaletteEntry;
}

void App::run_palette_entry(size_t entry) {
  if (entry >= kPaletteCount) return;
  // The overlay closes before the switch so that a mode set below is the one that remains. The
  // watchlist entries 0 to 2 skip this and keep the query and selection; with an empty watchlist,
  // 1 and 2 leave the mode unchanged and show just a notice.
  if (entry > 2) {
    close_overlay();
    palette_query.clear();
    palette_selected = 0;
  }
  switch (entry) {
    case 0:
      watchlist_input.clear();
      watchlist_editing = false;
      watchlist_action = WatchlistAction::None;
      mode = Mode::WatchlistInput;
      break;
    case 1:
    case 2:
      if (watchlist.empty()) {
        notify("Watchlist is empty", ToastKind::Error, 1800);
      } else {
        // Starts at the row selected in the market view, limited to the last symbol. Subtracting 1
        // is valid because the empty list was handled above.
        watchlist_selected = std::min(market_selected, watchlist.size() - 1);
        watchlist_action = entry == 1 ? WatchlistAction::Edit : WatchlistAction::Delete;
        overlay_scroll = 0;
        mode = Mode::WatchlistSelect;
      }
      break;
    case 3:
      // Palette ids and slash command numbers are separate numberings, so each call here
      // translates one to the other: entry 3 is command 7, entry 10 is command 0. Renumbering
      // either table means updating these arguments.
      run_slash_command(7);
      break;
    case 4:
      run_slash_command(4);
      break;
    case 5:
      run_slash_command(5);
      break;
    case 6:
      run_slash_command(6);
      break;
    case 7:
      mode = Mode::Status;
      break;
    case 8:
      run_slash_command(8);
      break;
    case 9:
      run_slash_command(9);
      break;
    case 10:
      run_slash_command(0);
      break;
    case 11:
      toggle_sidebar();
      break;
    case 12:
      mode = Mode::Help;
      break;
    case 13:
      run_slash_command(1);
      break;
    case 14:
      quit_requested = true;
      break;
    default:
      break;
  }
}

}  // namespace tavik
