/*
 * Builds the modal popups of the terminal UI as lists of styled lines and paints the current one
 * over the screen. build_overlay picks a builder by app.mode and only reads App; the builder fills
 * an OverlayContent with lines and, where needed, line indices for the cursor, the palette rows
 * and the approval buttons. draw_overlay then sizes and centres the box, chooses which lines are
 * visible, and turns those indices into screen positions. It writes the resulting rectangles, the
 * clamped scroll offset and the approval's drawn state back into App. Line indices and column
 * offsets are a contract between the builders, overlay_shape and draw_overlay, so a line added to
 * a popup's head can need a change in all three.
 */
#include "ui/overlays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "app/commands.hpp"
#include "base/utf8.hpp"
#include "fs/number_text.hpp"
#include "ui/footer.hpp"
#include "ui/layout.hpp"
#include "ui/theme.hpp"

namespace tavik::ui {

using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;
namespace utf8 = base::utf8;

namespace {

// n counts copies, not bytes: "─" takes three bytes in UTF-8, so a rule of 37 columns reserves
// 111.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

Line rule(size_t n) { return Line(repeat("─", n), fg(color::border_inactive)); }

Line title(const Palette&, const char* icon, tui::Color icon_color, const std::string& text) {
  return Line(std::vector<Span>{Span(icon, fg_bold(icon_color)), Span(" " + text, fg_bold(color::text_normal))});
}

// The parts alternate key, description, key and so on, starting with a key; the colour follows
// position alone. Leaving one out would swap the colours of all that follow.
Line hints(const Palette& p, std::initializer_list<const char*> parts) {
  Line l;
  bool key = true;
  for (const char* s : parts) {
    l.spans.emplace_back(s, fg(key ? p.accent : color::muted));
    key = !key;
  }
  return l;
}

// The glyph itself picks the colour: "●" turns green, anything else takes the accent. Callers pass
// " " for an unmarked row so that names stay aligned.
Span marker(const Palette& p, const char* m) {
  return Span(fmt::format("{} ", m), fg(std::string_view(m) == "●" ? color::green : p.accent));
}

// The visible slice of an entry field. column counts from the start of the whole line, so it
// already includes the four columns of the "  > " prompt.
struct Window {
  std::string text;
  size_t column;
};

// The text window of an entry line after "  > ": avail characters around the cursor.
Window text_window(const std::string& text, size_t cursor, size_t rule_width) {
  // Four columns go to the prompt. The floor of 1 keeps avail - 1 below from wrapping round on a
  // very narrow popup.
  const size_t avail = std::max<size_t>(rule_width > 4 ? rule_width - 4 : 0, 1);
  const size_t m = utf8::length(text), c = std::min(cursor, m);
  // Scrolls just far enough to keep the cursor in the last column. With rule_width 37, avail is
  // 33; a cursor at 40 in a text of 45 characters gives start 8, end 41 and column 4 + 40 - 8 =
  // 36, the last column of the rule.
  const size_t start = c > avail - 1 ? c - (avail - 1) : 0;
  const size_t end = std::min(start + avail, m);
  return {char_slice(text, start, end - start), 4 + c - start};
}

// Same formula as avail in text_window, used to trim placeholders. Change both together, or the
// placeholder and the typed text will fill different widths.
size_t avail_of(size_t rule_width) { return std::max<size_t>(rule_width > 4 ? rule_width - 4 : 0, 1); }

// Gives null when the index is past the end, which includes an empty provider list. The pointer
// refers into app.providers, so it must not outlive a change to that vector.
const ProviderInfo* selected_provider(const App& app) {
  return app.provider_selected < app.providers.size() ? &app.providers[app.provider_selected] : nullptr;
}

// Words of `text` laid out greedily into lines of at most `max` characters; words longer than
// `hard` are split so nothing is cut off at the popup's edge.
std::vector<std::string> wrap_words(std::string_view text, size_t max, size_t hard) {
  // Works in two passes: the text is first cut into words, with overlong ones split, and then the
  // words are joined into lines. Runs of whitespace, newlines included, collapse to a single
  // space.
  std::vector<std::string> words, out;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      std::string w(text.substr(i, j - i));
      // Takes pieces of hard characters off the front until the rest fits; length counts
      // characters while erase needs the byte size of the piece. A hard of 0 turns splitting off,
      // since no non-empty word could ever get down to that length and the loop would not end.
      while (hard > 0 && utf8::length(w) > hard) {
        std::string head(utf8::truncate(w, hard));
        words.push_back(head);
        w.erase(0, head.size());
      }
      words.push_back(std::move(w));
    }
    i = j;
  }
  bool have = false;
  // The 1 in the length test is the joining space. With max 10, "price may move fast" gives "price
  // may" (9), as adding "move" would make 14, and then "move fast". A word longer than max but
  // within hard gets a line of its own that exceeds max.
  for (auto& w : words) {
    if (!have) {
      cur = std::move(w);
      have = true;
    } else if (utf8::length(cur) + 1 + utf8::length(w) > max) {
      out.push_back(std::move(cur));
      cur = std::move(w);
    } else {
      cur += " " + w;
    }
  }
  if (have && !cur.empty()) out.push_back(std::move(cur));
  return out;
}

void theme_picker(const App& app, const Palette& p, OverlayContent& o) {
  auto& L = o.lines;
  L.push_back(title(p, " ◐ ", p.accent, "Theme"));
  L.emplace_back();
  for (size_t i = 0; i < kThemes; ++i) {
    bool sel = i == app.theme_selected;
    // The square uses the accent of the theme on that row, not of the current one, so the list
    // doubles as a colour preview.
    L.push_back(
        Line(std::vector<Span>{Span(sel ? "▸ " : "  ", fg(p.accent)), Span("▪", fg(palette(i).accent)),
                               Span(std::string("  ") + THEME_NAMES[i], fg(sel ? color::text_bright : color::muted))}));
  }
  L.emplace_back();
  L.push_back(hints(p, {"↑↓ ", "select  ", "↵ ", "apply  ", "esc ", "cancel"}));
}

void command_palette(const App& app, const Palette& p, Rect area, OverlayContent& o) {
  auto& L = o.lines;
  // Two columns are left for the border; the rule never grows past 56 even on a wide screen.
  const size_t rw = std::min<size_t>(tui::sat_sub(area.width, 2), 56);
  L.push_back(title(p, " ⌘ ", p.accent, "Command Center"));
  L.push_back(rule(rw));
  Line search(Span("  > ", fg(p.accent)));
  if (app.palette_query.text.empty()) {
    search.spans.emplace_back(truncate_label("Search commands...", avail_of(rw)), fg(color::muted));
    o.cursor = {2, 4};
  } else {
    Window w = text_window(app.palette_query.text, app.palette_query.cursor, rw);
    search.spans.emplace_back(w.text, fg(color::text_normal));
    o.cursor = {2, w.column};
  }
  L.push_back(std::move(search));
  L.push_back(rule(rw));
  auto groups = app.palette_groups();
  // Counts entries across all groups and skips headings and blank lines, so palette_selected is a
  // position in the flat list of entries shown, not an index into PALETTE_ENTRIES.
  size_t k = 0;
  bool any = false;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    if (gi > 0) L.emplace_back();
    L.push_back(Line(std::string("  ") + GROUP_NAMES[groups[gi].first], fg_bold(p.accent)));
    for (size_t e : groups[gi].second) {
      any = true;
      bool sel = k++ == app.palette_selected;
      Style lead = sel ? fg(p.accent).background(color::selected_row) : fg(color::text_normal);
      // Taken before the push, so L.size() is the index the row is about to get. draw_overlay
      // later turns these pairs into screen rectangles; a push in between would shift each of them
      // by one.
      o.palette_rows.emplace_back(L.size(), e);
      L.push_back(Line(std::vector<Span>{
          Span(sel ? "▸ " : "  ", lead), Span(fmt::format("{:<15}", PALETTE_ENTRIES[e].label), lead),
          Span(std::string(" ") + PALETTE_ENTRIES[e].description, fg(sel ? color::text_normal : color::muted))}));
    }
  }
  if (!any) {
    // Groups can be present yet hold no entries. Cutting back to the four head lines drops their
    // headings and spacers before the message goes in.
    L.resize(4);
    L.push_back(Line("  No matching groups or commands", fg(color::muted)));
  }
  L.push_back(rule(rw));
  L.push_back(hints(p, {"↑↓ ", "move  ", "↵ ", "run  ", "esc ", "close"}));
}

void watchlist_select(const App& app, const Palette& p, Rect area, OverlayContent& o) {
  auto& L = o.lines;
  const size_t rw = std::min<size_t>(tui::sat_sub(area.width, 2), 37);
  L.push_back(title(p, " ★ ", p.accent, "Watchlist"));
  L.push_back(rule(rw));
  const char* prompt = app.watchlist_action == WatchlistAction::None     ? "Select symbol"
                       : app.watchlist_action == WatchlistAction::Delete ? "Select symbol to delete"
                                                                         : "Select symbol to edit";
  L.push_back(Line(std::string("  ") + prompt, fg(color::muted)));
  L.push_back(rule(rw));
  if (app.watchlist.empty()) {
    L.push_back(Line("  No symbols in watchlist", fg(color::muted)));
  } else {
    // A selection left past the end falls on the last row. The subtraction relies on the empty
    // list having been handled by the branch above.
    const size_t sel = std::min(app.watchlist_selected, app.watchlist.size() - 1);
    for (size_t i = 0; i < app.watchlist.size(); ++i) {
      Style s = i == sel ? fg(p.accent).background(color::selected_row) : fg(color::text_normal);
      L.push_back(Line(std::vector<Span>{Span(i == sel ? "▸ " : "  ", s), Span(app.watchlist[i], s)}));
    }
  }
  L.push_back(rule(rw));
  const char* verb = app.watchlist_action == WatchlistAction::None     ? "select"
                     : app.watchlist_action == WatchlistAction::Delete ? "delete"
                                                                       : "edit";
  // The list stops on a key, so the verb that follows takes the muted colour of a description; the
  // remaining spans continue the same alternation by hand.
  Line h = hints(p, {"↑↓ ", "select  ", "↵ "});
  h.spans.emplace_back(verb, fg(color::muted));
  h.spans.emplace_back("  esc ", fg(p.accent));
  h.spans.emplace_back("back", fg(color::muted));
  L.push_back(std::move(h));
}

void session_picker(const App& app, const Palette& p, OverlayContent& o) {
  auto& L = o.lines;
  L.push_back(title(p, " 📋 ", p.accent, "Sessions"));
  L.push_back(rule(37));
  if (app.sessions.empty()) L.push_back(Line("  No sessions yet", fg(color::muted)));
  for (size_t i = 0; i < app.sessions.size(); ++i) {
    const SessionInfo& s = app.sessions[i];
    const bool current = app.current_session_id && *app.current_session_id == s.thread_id;
    const bool sel = i == app.session_selected;
    // Names over 50 characters keep 47 and gain three dots, so the result is 50 again; a name of
    // exactly 50 stays whole.
    std::string name = utf8::length(s.name) > 50 ? std::string(utf8::truncate(s.name, 47)) + "..." : s.name;
    // The dot for the current session wins over the arrow, so when the two fall on the same row
    // the selection shows only in the brighter name.
    Line l(std::vector<Span>{marker(p, current ? "●"
                                       : sel   ? "▸"
                                               : " "),
                             Span(std::move(name), fg(sel ? color::text_bright : color::text_normal))});
    // Adds the state of a background run, if the session has one. A run that is neither running
    // nor failed shows its status text, or nothing when it has none.
    if (auto it = app.background_runs.find(s.thread_id); it != app.background_runs.end()) {
      const BackgroundRun& r = it->second;
      if (r.status == RunStatus::Running)
        l.spans.emplace_back(" RUNNING", fg(color::yellow));
      else if (r.status == RunStatus::Failed)
        l.spans.emplace_back(" FAILED", fg(color::red));
      else if (r.status_text)
        l.spans.emplace_back(" " + *r.status_text, fg(color::green));
    }
    L.push_back(std::move(l));
  }
  L.push_back(rule(37));
  L.push_back(hints(p, {"↑↓ ", "select  ", "↵ ", "switch  ", "del ", "delete  ", "esc ", "cancel"}));
}

void provider_picker(const App& app, const Palette& p, OverlayContent& o) {
  auto& L = o.lines;
  L.push_back(title(p, " 🔑 ", p.accent, "Provider"));
  L.push_back(rule(37));
  // An empty list is taken to mean that the providers have not arrived yet, so it reads as
  // loading, not as an error.
  if (app.providers.empty()) L.push_back(Line("  Loading providers...", fg(color::muted)));
  for (size_t i = 0; i < app.providers.size(); ++i) {
    const ProviderInfo& pi = app.providers[i];
    const bool sel = i == app.provider_selected;
    L.push_back(
        Line(std::vector<Span>{marker(p, pi.name == app.provider ? "●"
                                         : sel                   ? "▸"
                                                                 : " "),
                               Span(pi.display_name, fg(sel ? color::text_bright : color::text_normal)),
                               pi.has_api_key ? Span("  ✓ ", fg(color::green)) : Span("  ✗ ", fg(color::red))}));
  }
  L.push_back(rule(37));
  L.push_back(hints(p, {"↑↓ ", "select  ", "↵ ", "choose  ", "esc ", "cancel"}));
}

void model_picker(const App& app, const Palette& p, OverlayContent& o) {
  auto& L = o.lines;
  const ProviderInfo* pi = selected_provider(app);
  Line t = title(p, " 🤖 ", p.accent, "Model");
  if (pi) t.spans.emplace_back(" (" + pi->display_name + ")", fg(color::muted));
  L.push_back(std::move(t));
  // Toggles every 30 ticks: on for ticks 0 to 29, off for 30 to 59. This popup draws its own
  // cursor glyph in the text and leaves o.cursor unset, so the terminal cursor stays hidden.
  const bool blink_on = (app.tick_count / 30) % 2 == 0;
  L.push_back(
      Line(fmt::format(" search: {}{}", app.model_filter.empty() ? "___" : app.model_filter, blink_on ? "▌" : " "),
           fg(app.model_filter.empty() ? color::faint : color::text_normal)));
  L.emplace_back();
  if (app.providers.empty() || !pi) {
    L.push_back(Line("  No provider selected", fg(color::muted)));
  } else {
    auto choices = app.model_choices();
    // With a filter set, one of the choices is not counted as a match: a single remaining choice
    // reads as no result, and the total further down is size - 1, so four choices show "3
    // results".
    if (choices.empty() || (choices.size() == 1 && !app.model_filter.empty())) {
      L.push_back(Line("  No models matching \"" + app.model_filter + "\"", fg(color::muted)));
    } else {
      for (size_t i = 0; i < choices.size(); ++i) {
        const bool sel = i == app.model_selected;
        // Both provider and model must agree, because the same model id may be offered by more
        // than one provider.
        const bool current = pi->name == app.provider && choices[i].second == app.model;
        L.push_back(
            Line(std::vector<Span>{marker(p, current ? "●"
                                             : sel   ? "▸"
                                                     : " "),
                                   Span(choices[i].second, fg(sel ? color::text_bright : color::text_normal))}));
      }
      if (!app.model_filter.empty() && choices.size() > 1)
        L.push_back(Line(fmt::format("  {} results", choices.size() - 1), fg(color::faint)));
    }
  }
  L.emplace_back();
  L.push_back(hints(p, {"↑↓ ", "nav  ", "type ", "search  ", "↵ ", "select  ", "esc ", "back"}));
}

// The provider line is optional, so the entry line has no fixed index. That is why the cursor
// takes L.size() just before the push here, where other popups can use a constant.
void api_key_input(const App& app, const Palette& p, Rect area, OverlayContent& o) {
  auto& L = o.lines;
  const size_t rw = std::min<size_t>(tui::sat_sub(area.width, 2), 37);
  L.push_back(title(p, " 🔑 ", p.accent, "API Key"));
  L.push_back(rule(rw));
  if (const ProviderInfo* pi = selected_provider(app))
    L.push_back(
        Line(std::vector<Span>{Span("  Provider: ", fg(color::muted)),
                               Span(truncate_label(pi->display_name, rw > 12 ? rw - 12 : 0), fg(color::blue))}));
  L.push_back(rule(rw));
  Line in(Span("  > ", fg(p.accent)));
  if (app.api_key_input.text.empty()) {
    in.spans.emplace_back(truncate_label("Enter API key...", avail_of(rw)), fg(color::muted));
    o.cursor = {L.size(), 4};
  } else {
    // Only a star per character: the key itself never reaches the screen.
    Window w = text_window(app.api_key_input.text, app.api_key_input.cursor, rw);
    // One star per character, not per byte, keeps the stars in step with w.column, which is
    // counted in characters too.
    in.spans.emplace_back(std::string(utf8::length(w.text), '*'), fg(color::text_normal));
    o.cursor = {L.size(), w.column};
  }
  L.push_back(std::move(in));
  L.push_back(rule(rw));
  L.push_back(hints(p, {"↵ ", "save  ", "esc ", "cancel"}));
}

// The id goes in whole rather than through text_window, so the popup widens with it until
// draw_overlay stops at the screen's width.
void custom_model_input(const App& app, const Palette& p, OverlayContent& o) {
  auto& L = o.lines;
  L.push_back(title(p, " ✎ ", p.accent, "Custom Model"));
  L.push_back(rule(37));
  if (const ProviderInfo* pi = selected_provider(app))
    L.push_back(
        Line(std::vector<Span>{Span("  Provider: ", fg(color::muted)), Span(pi->display_name, fg(color::blue))}));
  L.push_back(rule(37));
  Line in(Span("  > ", fg(p.accent)));
  if (app.custom_model_input.text.empty())
    in.spans.emplace_back("Enter model id...", fg(color::muted));
  else
    in.spans.emplace_back(app.custom_model_input.text, fg(color::text_normal));
  L.push_back(std::move(in));
  L.push_back(rule(37));
  L.push_back(hints(p, {"↵ ", "switch  ", "esc ", "back"}));
}

void watchlist_input(const App& app, const Palette& p, Rect area, OverlayContent& o) {
  auto& L = o.lines;
  const size_t rw = std::min<size_t>(tui::sat_sub(area.width, 2), 37);
  L.push_back(title(p, " ★ ", p.accent, "Watchlist"));
  L.push_back(rule(rw));
  L.push_back(
      Line(app.watchlist_editing ? "  Edit symbol (e.g. BTC/USDT)" : "  Add symbol (e.g. BTC/USDT)", fg(color::muted)));
  L.push_back(rule(rw));
  Line in(Span("  > ", fg(p.accent)));
  if (app.watchlist_input.text.empty()) {
    in.spans.emplace_back(truncate_label("BTC/USDT", avail_of(rw)), fg(color::muted));
    o.cursor = {4, 4};
  } else {
    Window w = text_window(app.watchlist_input.text, app.watchlist_input.cursor, rw);
    in.spans.emplace_back(w.text, fg(color::text_normal));
    o.cursor = {4, w.column};
  }
  L.push_back(std::move(in));
  L.push_back(rule(rw));
  L.push_back(hints(p, {"↵ ", "save  ", "esc ", "cancel"}));
}

void trade_approval(const App& app, const Palette& p, Rect area, OverlayContent& o) {
  auto& L = o.lines;
  // rw is the usual width of the rules and the measure for wrapping risks; room is the outer
  // limit. Long values may use all of room and so make the popup wider than rw.
  const size_t rw = std::min<size_t>(tui::sat_sub(area.width, 2), 52);
  const size_t room = tui::sat_sub(area.width, 2);  // the widest inner width the screen allows
  L.push_back(title(p, " ⚠ ", p.warn, "Trade Approval"));
  L.push_back(rule(rw));
  if (!app.pending_approval) {
    L.push_back(Line("  No trade data available", fg(color::muted)));
  } else {
    const TradeApprovalRequest& r = *app.pending_approval;
    // A value too long for the screen (a swap's mint address) continues on the next lines under
    // itself instead of being cut at the popup's edge.
    auto field = [&](const char* label, const std::string& value, Style style) {
      // The labels passed in are 14 columns wide, as is the blank one used for continuation rows.
      // On a screen 40 wide, room is 38 and chunk 24, so a 44-character address takes rows of 24
      // and 20. With room at 14 or less the row still needs 15 columns, which draw_overlay detects
      // as too wide, showing the notice instead.
      const size_t chunk = room > 14 ? room - 14 : 1;
      std::string rest = value;
      bool first = true;
      // The test comes last so that an empty value still produces one row with its label.
      do {
        std::string part(utf8::truncate(rest, chunk));
        rest.erase(0, part.size());
        L.push_back(
            Line(std::vector<Span>{Span(first ? label : "              ", fg(color::muted)), Span(part, style)}));
        first = false;
      } while (!rest.empty());
    };
    // The side is compared in lower case and shown in upper case, so "Buy" and "BUY" look alike.
    // Anything other than "buy" is coloured red.
    std::string lower = r.side, upper = r.side;
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    field("  exchange    ", r.exchange, fg(color::text_normal));
    field("  action      ", r.tool_name, fg(color::blue));
    field("  symbol      ", r.symbol, fg_bold(color::text_normal));
    field("  side        ", upper, fg_bold(lower == "buy" ? color::green : color::red));
    field("  amount      ", files::plain_number(r.amount), fg(color::text_normal));
    field("  order type  ", r.order_type, fg(color::text_normal));
    // Price, contract, leverage and the estimate are optional; a missing one leaves out its row
    // instead of showing a zero that could pass for a real value.
    if (r.price) field("  price       ", files::plain_number(*r.price), fg(color::text_normal));
    if (r.contract_type) field("  contract    ", *r.contract_type, fg(color::text_normal));
    if (r.leverage) field("  leverage    ", files::plain_number(*r.leverage) + "x", fg_bold(p.warn));
    if (r.estimated_usd) field("  est. USD    ", fmt::format("${:.2f}", *r.estimated_usd), fg_bold(color::text_normal));
    if (!r.risks.empty()) {
      L.push_back(rule(rw));
      const size_t max = rw > 4 ? rw - 4 : 0;
      for (const auto& risk : r.risks) {
        // The four columns are the "  ⚠ " lead. On a screen 80 wide, max is 48 and hard is 74: a
        // longer risk wraps at 48, while a single word of 60 characters stays whole and widens the
        // popup. Below a room of 5, room - 4 would be zero or wrap round, so the risk stays on one
        // line.
        if (room >= 5 && utf8::length(risk) > max) {
          bool first = true;
          for (auto& line : wrap_words(risk, max, room - 4)) {
            L.push_back(Line(std::vector<Span>{first ? Span("  ⚠ ", fg_bold(p.warn)) : Span("    "),
                                               Span(std::move(line), fg(p.warn))}));
            first = false;
          }
        } else {
          L.push_back(Line(std::vector<Span>{Span("  ⚠ ", fg_bold(p.warn)), Span(risk, fg(p.warn))}));
        }
      }
    }
  }
  L.push_back(rule(rw));
  const bool exec = app.approval_button == ApprovalButton::Execute;
  // Recorded before the push so that it names the button row itself; the number of lines above
  // varies with the optional fields and the risks.
  o.buttons_line = L.size();
  // draw_overlay places the click areas by the widths used here: 2 blanks, 9 for " Execute ", 4
  // blanks, then 8 for " Cancel ", which puts Cancel at column 15. Changing a label or a gap means
  // changing those numbers too.
  L.push_back(Line(std::vector<Span>{
      Span("  "),
      Span(" Execute ",
           exec ? Style().foreground(tui::colors::Black).background(color::green).add_modifier(tui::Modifier::Bold)
                : fg(color::green)),
      Span("    "),
      Span(" Cancel ",
           exec ? fg(color::red)
                : Style().foreground(tui::colors::Black).background(color::red).add_modifier(tui::Modifier::Bold))}));
  L.emplace_back();
  L.push_back(hints(p, {"←→ ", "select  ", "↵ ", "confirm  ", "esc ", "cancel"}));
}

void status(const App& app, const Palette& p, OverlayContent& o) {
  auto& L = o.lines;
  L.push_back(title(p, " i ", p.accent, "Status"));
  L.emplace_back();
  L.push_back(
      Line(std::vector<Span>{Span("theme  ", fg(color::muted)), Span(theme_name(app.theme), fg(color::text_normal))}));
  if (app.agent_connected) {
    L.push_back(Line(std::vector<Span>{Span("mcp    ", fg(color::muted)), Span("✓", fg(color::green)),
                                       Span(fmt::format(" ({} tools)", app.tools_count), fg(color::muted))}));
    // Copies each name, because the loop shortens it. The suffix is removed as often as it occurs
    // at the end, so "data-mcp-mcp" becomes "data".
    for (std::string name : app.mcp_servers) {
      while (name.size() >= 4 && name.compare(name.size() - 4, 4, "-mcp") == 0) name.resize(name.size() - 4);
      L.push_back(Line(std::vector<Span>{Span("        ", fg(color::muted)), Span("●", fg_bold(color::green)),
                                         Span(" " + name, fg(color::text_normal))}));
    }
  } else {
    L.push_back(Line(std::vector<Span>{Span("mcp    ", fg(color::muted)), Span("✗", fg(color::red)),
                                       Span(" disconnected", fg(color::muted))}));
  }
  L.push_back(Line(std::vector<Span>{Span("rpc    ", fg(color::muted)),
                                     app.rpc_connected ? Span("✓", fg(color::green)) : Span("✗", fg(color::red))}));
  L.push_back(Line(std::vector<Span>{Span("model  ", fg(color::muted)), Span(app.model, fg(color::text_normal))}));
  L.emplace_back();
  L.push_back(hints(p, {"↵ esc ", "close"}));
}

void help(const Palette& p, OverlayContent& o) {
  auto& L = o.lines;
  L.push_back(title(p, " ⌘ ", p.accent, "Commands"));
  L.emplace_back();
  for (const auto& c : SLASH_COMMANDS)
    L.push_back(Line(std::vector<Span>{Span(fmt::format("{:<12}", c.name), fg(color::blue)),
                                       Span(c.description, fg(color::muted))}));
  L.emplace_back();
  L.push_back(hints(p, {"↵ esc ", "close"}));
}

// Has no hint line, as no key is offered here. The dot alternates every 12 ticks to show that the
// program is still alive.
void quitting(const App& app, const Palette& p, OverlayContent& o) {
  auto& L = o.lines;
  L.push_back(title(p, " ◌ ", p.warn, "Quitting"));
  L.push_back(rule(28));
  L.push_back(Line(std::vector<Span>{Span((app.tick_count / 12) % 2 == 0 ? "● " : "○ ", fg_bold(p.warn)),
                                     Span("Saving session...", fg(color::text_bright))}));
  L.push_back(Line(" Please wait a moment", fg(color::muted)));
}

// The notice in place of an approval popup the screen cannot hold.
void approval_notice(tui::Frame& frame, App& app, Rect area) {
  if (area.empty()) return;
  // The middle row of the area, rounded up towards the top: in a height of 24 it is row 11. The
  // subtraction needs the height to be non-zero, which the check above ensures.
  Rect row{area.x, uint16_t(area.y + (area.height - 1) / 2), area.width, 1};
  tui::Buffer& buf = frame.buffer();
  tui::Clear().render(row, buf);
  buf.set_style(row, Style().background(color::panel));
  buf.set_line(row.x, row.y, Line(kApprovalPending, fg_bold(palette(app.theme).warn)), row.width);
  // Covers the notice's single row; the button rectangles stay empty, as draw_overlay cleared them
  // before it could get here.
  app.overlay_rect = from_tui(row);
}

// What differs between the popups' frames, one row per mode.
struct OverlayShape {
  uint64_t max_height = 0;  // rows at most, borders included; 0: the screen's height less 4
  size_t top_rule = 0;      // line index of the rule under the title, drawn full width with the
                            // one above the footer (line n-2); 0: no rules
  size_t header_lines = 0;  // lines that stay on top while the body scrolls; 0: all scroll
};

// The values are maximum height, top rule and header lines. The last two are indices and counts
// into what the builder pushes, e.g. 4 for the palette's title, rule, search and rule. For the
// model picker, status and help, the builder leaves blank lines where the two rules go, and
// draw_overlay replaces them.
OverlayShape overlay_shape(Mode mode) {
  switch (mode) {
    case Mode::CommandPalette:
      return {18, 0, 4};
    case Mode::WatchlistSelect:
      return {12, 0, 4};
    case Mode::SessionPicker:
      return {12, 1, 2};
    case Mode::ModelPicker:
      return {25, 2, 3};
    case Mode::Status:
    case Mode::Help:
      return {0, 1, 0};
    default:
      return {};
  }
}

}  // namespace

// Leaves App untouched and returns content by line index only, with no screen coordinates.
// Mode::Normal gives an empty result. The switch has no default, so a compiler can warn when a new
// mode is not handled.
OverlayContent build_overlay(const App& app, Rect area) {
  const Palette& p = palette(app.theme);
  OverlayContent o;
  switch (app.mode) {
    case Mode::ThemePicker:
      theme_picker(app, p, o);
      break;
    case Mode::Status:
      status(app, p, o);
      break;
    case Mode::Help:
      help(p, o);
      break;
    case Mode::CommandPalette:
      command_palette(app, p, area, o);
      break;
    case Mode::WatchlistSelect:
      watchlist_select(app, p, area, o);
      break;
    case Mode::SessionPicker:
      session_picker(app, p, o);
      break;
    case Mode::ProviderPicker:
      provider_picker(app, p, o);
      break;
    case Mode::ModelPicker:
      model_picker(app, p, o);
      break;
    case Mode::ApiKeyInput:
      api_key_input(app, p, area, o);
      break;
    case Mode::CustomModelInput:
      custom_model_input(app, p, o);
      break;
    case Mode::WatchlistInput:
      watchlist_input(app, p, area, o);
      break;
    case Mode::TradeApproval:
      trade_approval(app, p, area, o);
      break;
    case Mode::Quitting:
      quitting(app, p, o);
      break;
    case Mode::Normal:
      break;
  }
  return o;
}

// Runs in a fixed order: drop last frame's hit areas, build, measure, choose the visible lines,
// paint, then publish the new positions. The early returns rely on the clearing having come first,
// so that no stale button can be hit.
void draw_overlay(tui::Frame& frame, App& app, Rect area) {
  app.palette_row_rects.clear();
  // Must be copied before the resets below; the end of the method compares it with the id drawn
  // now to tell a repeated frame from a newly shown approval.
  const std::optional<std::string> drawn_before = app.approval_drawn_id;
  if (app.mode != Mode::TradeApproval) {
    app.approval_drawn_id.reset();
    app.approval_shown_since.reset();
  }
  app.approval_execute_rect = app.approval_cancel_rect = {};
  if (app.mode == Mode::Normal) {
    app.overlay_rect = {};
    return;
  }
  // The input line's cursor must not blink through a popup; a text field puts its own back.
  frame.hide_cursor();
  // Cleared on each frame and set again only once the buttons are painted. A frame that ends in
  // the notice therefore leaves it empty, and the next full drawing counts as new and restarts the
  // display time.
  if (app.mode == Mode::TradeApproval) app.approval_drawn_id.reset();

  OverlayContent o = build_overlay(app, area);
  auto& lines = o.lines;
  const size_t n = lines.size();
  size_t widest = 0;
  for (const auto& l : lines) widest = std::max(widest, l.width());

  const OverlayShape shape = overlay_shape(app.mode);
  const uint64_t h4 = area.height > 4 ? area.height - 4u : 0;
  uint64_t cap = shape.max_height ? std::min<uint64_t>(h4, shape.max_height) : h4;
  // The farewell popup ignores the four-row margin and asks for all its lines plus borders, so it
  // appears on very low screens too. The limit keeps the value within 16 bits for the casts
  // further down.
  if (app.mode == Mode::Quitting) cap = std::min<uint64_t>(n + 2, 65535);
  const uint64_t height = std::min<uint64_t>(n + 2, cap);
  // Sized by the widest line plus two border columns, measured before any rule is redrawn, and
  // held to the screen's width.
  const uint64_t width = n == 0 ? std::min<uint64_t>(area.width, 2) : std::min<uint64_t>(area.width, widest + 2);
  const uint64_t inner_h = height > 2 ? height - 2 : 0;

  if (area.width == 0 || cap == 0) {
    if (app.mode == Mode::TradeApproval) approval_notice(frame, app, area);
    return;
  }

  auto widen = [&](size_t i) {
    if (i < n) lines[i] = rule(width > 2 ? width - 2 : 0);
  };
  // The builders cannot know the final width, so these two lines are replaced once it is settled.
  // The test makes sure that line n-2 lies below the top rule and is not the same line.
  if (shape.top_rule && n > shape.top_rule + 2) {
    widen(shape.top_rule);
    widen(n - 2);
  }

  const size_t H = shape.header_lines;
  // Keeps the head and the last two lines in place and scrolls what lies between. It needs at
  // least one body line and five inner rows; otherwise the whole content scrolls as one.
  const bool header_mode = H > 0 && inner_h >= 5 && n > H + 2;
  std::vector<size_t> shown;  // line indices, top to bottom
  std::optional<tui::ScrollbarState> bar;
  uint64_t s = 0;
  size_t body_visible = 0;
  if (header_mode) {
    // For a palette of 30 lines on a tall screen, the cap of 18 leaves 16 inner rows: the body has
    // 30 - 4 - 2 = 24 lines, of which 16 - 4 - 2 = 10 are visible, so the offset can reach 14.
    const size_t body = n - H - 2;
    body_visible = std::max<size_t>(inner_h - H - 2, 1);
    app.overlay_rows = tui::clamp16(body_visible);
    s = std::min<uint64_t>(app.overlay_scroll, body > body_visible ? body - body_visible : 0);
    // Stores the clamped offset, so scrolling past the end does not pile up: a stored 40 becomes
    // 14, and the next step back moves the list at once.
    app.overlay_scroll = uint16_t(s);
    for (size_t i = 0; i < H; ++i) shown.push_back(i);
    for (size_t b = s; b < std::min<size_t>(s + body_visible, body); ++b) shown.push_back(H + b);
    shown.push_back(n - 2);
    shown.push_back(n - 1);
    if (body_visible < body) bar = tui::ScrollbarState{body, body_visible, s};
  } else {
    const size_t visible = std::max<size_t>(inner_h, 1);
    app.overlay_rows = tui::clamp16(visible);
    s = std::min<uint64_t>(app.overlay_scroll, n > visible ? n - visible : 0);
    app.overlay_scroll = uint16_t(s);
    if (inner_h < n) {
      for (size_t i = s; i < std::min<size_t>(s + inner_h, n); ++i) shown.push_back(i);
      bar = tui::ScrollbarState{n, visible, s};
    } else {
      for (size_t i = 0; i < n; ++i) shown.push_back(i);
    }
  }

  // A trade approval is shown only whole: every field, risk and both buttons, nothing cut.
  if (app.mode == Mode::TradeApproval && (bar || area.height < height || width < widest + 2)) {
    // A scrollbar means that some lines would be out of view; the other tests catch a popup higher
    // or wider than the screen. Returning here leaves the drawn id and the button rectangles
    // empty, so App does not record the approval as displayed.
    approval_notice(frame, app, area);
    return;
  }

  // Matters for the farewell popup, whose height may exceed the screen. With h and width both held
  // to the area, the centring below cannot go negative: a 54 by 20 popup in 80 by 24 starts 13
  // columns in and 2 rows down.
  const uint16_t h = uint16_t(std::min<uint64_t>(height, area.height));
  const Rect popup{uint16_t(area.x + (area.width - width) / 2), uint16_t(area.y + (area.height - h) / 2),
                   uint16_t(width), h};
  tui::Buffer& buf = frame.buffer();
  // Clears the cells first, so text from the view underneath does not show between the popup's own
  // characters.
  tui::Clear().render(popup, buf);
  tui::Block block = tui::Block::bordered();
  block.border_style = fg(palette(app.theme).accent);
  block.style = Style().background(color::panel);
  block.render(popup, buf);
  const Rect in = block.inner(popup, buf);
  for (size_t r = 0; r < shown.size() && r < in.height; ++r)
    buf.set_line(in.x, uint16_t(in.y + r), lines[shown[r]], in.width);

  // Where line L sits among the shown rows, if it does.
  auto row_of = [&](size_t L) -> std::optional<size_t> {
    for (size_t r = 0; r < shown.size(); ++r)
      if (shown[r] == L) return r;
    return std::nullopt;
  };
  if (o.cursor && !in.empty()) {
    // The builder gave a line index; if that line is scrolled out of view, the cursor stays
    // hidden.
    if (auto r = row_of(o.cursor->first)) {
      // Added in 64 bits and then held to the last inner cell, so a large column can neither wrap
      // round 16 bits nor land on the border.
      frame.set_cursor(uint16_t(std::min<uint64_t>(uint64_t(in.x) + o.cursor->second, uint64_t(in.x) + in.width - 1)),
                       uint16_t(std::min<uint64_t>(uint64_t(in.y) + *r, uint64_t(in.y) + in.height - 1)));
    }
  }
  if (bar && !in.empty()) {
    tui::Scrollbar sb;
    sb.thumb_symbol = "┃";
    sb.track_symbol = " ";
    sb.thumb_style = fg(palette(app.theme).accent);
    // Drawn after the text, in the last inner column, so it covers whatever reached that far.
    sb.render(Rect{uint16_t(in.x + in.width - 1), in.y, 1, in.height}, buf, *bar);
  }
  app.overlay_rect = from_tui(popup);

  if (app.mode == Mode::CommandPalette) {
    for (const auto& [L, e] : o.palette_rows) {
      auto r = row_of(L);
      // Entries scrolled out of view get no rectangle, so only rows actually painted are listed.
      if (!r || *r >= in.height) continue;
      app.palette_row_rects.emplace_back(e, tavik::Rect{in.x, uint16_t(in.y + *r), in.width, 1});
    }
  }
  if (app.mode == Mode::TradeApproval && o.buttons_line) {
    if (auto r = row_of(*o.buttons_line); r && *r < in.height) {
      const uint16_t y = uint16_t(in.y + *r);
      // Columns 2 and 15 and widths 9 and 8 mirror the spans in trade_approval. The additions
      // saturate so that a popup far to the right cannot wrap round to column 0.
      app.approval_execute_rect = tavik::Rect{tui::sat_add(in.x, 2), y, 9, 1};
      app.approval_cancel_rect = tavik::Rect{tui::sat_add(in.x, 15), y, 8, 1};
      // Set only after the button row has been found among the painted rows, so a set id means
      // that this very request was on screen in this frame.
      if (app.pending_approval) app.approval_drawn_id = app.pending_approval->approval_id;
    }
  }
  // Keeps the moment since when the present approval has been on screen without a break. Redrawing
  // the same id leaves it alone; another id, or a frame in which nothing was drawn before, starts
  // it afresh.
  if (app.mode == Mode::TradeApproval) {
    if (!app.approval_drawn_id) {
      app.approval_shown_since.reset();
    } else if (app.approval_drawn_id != drawn_before || !app.approval_shown_since) {
      app.approval_shown_since = app.now();
    }
  }
}

}  // namespace tavik::ui
