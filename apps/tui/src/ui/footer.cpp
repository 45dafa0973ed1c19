/*
 * Draws the bottom of the main column from the current `App`, which it only reads; what it changes
 * is the frame's buffer and cursor. Nothing is kept between calls, so the input window, the
 * popup's scroll position and the token sum are worked out afresh on each draw. The input window
 * follows the text cursor and the popup window follows the selected command. The popup clears the
 * cells it takes, so it has to be drawn after whatever lies beneath it.
 */
#include "ui/footer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/commands.hpp"
#include "base/utf8.hpp"
#include "ui/chat.hpp"
#include "ui/theme.hpp"

namespace tavik::ui {

using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;
namespace utf8 = base::utf8;

// The first cut serves only to find how many bytes the skipped characters take, so a slice never
// starts inside a multi-byte character. For "ÄÖÜ" with start 1 and count 1 the head is two bytes
// long and the result is "Ö".
std::string char_slice(std::string_view text, size_t start, size_t count) {
  std::string_view head = utf8::truncate(text, start);
  return std::string(utf8::truncate(text.substr(head.size()), count));
}

// The result never has more than `max` characters, dots included: 13 letters at 8 become five
// letters and "...". At 3 or less the dots would leave no room for text, so the text is simply
// cut.
std::string truncate_with_dots(std::string_view text, size_t max) {
  if (utf8::length(text) <= max) return std::string(text);
  if (max > 3) return std::string(utf8::truncate(text, max - 3)) + "...";
  return std::string(utf8::truncate(text, max));
}

// Differs from `truncate_with_dots` only when the text is too long and `max` is 1 to 3: the result
// is then all dots, "..." at 3, instead of the first letters.
std::string truncate_label(std::string_view text, size_t max) {
  if (max == 0) return "";
  if (utf8::length(text) <= max) return std::string(text);
  if (max < 4) return std::string(max, '.');
  return fmt::format("{}...", utf8::truncate(text, max - 3));
}

void draw_tip_line(tui::Frame& frame, const App& app, Rect area) {
  if (area.empty()) return;
  frame.buffer().set_line(area.x, area.y,
                          Line(std::vector<Span>{Span("tip: ", fg(color::muted)), Span(app.hint, fg(color::muted))}),
                          area.width);
}

void draw_input(tui::Frame& frame, const App& app, Rect area) {
  const Palette& p = palette(app.theme);
  tui::Block b;
  // Below three rows the borders would leave no row to type in: the text row comes first.
  if (area.height >= 3) b.borders = tui::Borders(tui::Top | tui::Bottom);
  b.border_style = fg(app.input_focused ? p.accent : color::border_inactive);
  b.render(area, frame.buffer());
  const Rect inner = b.inner(area, frame.buffer());
  // One column is left free on each side. The saturating arithmetic turns a very narrow area into
  // an empty rectangle, which returns below, instead of wrapping round to a huge width.
  const Rect text{tui::sat_add(inner.x, 1), inner.y, tui::sat_sub(inner.width, 2), std::min<uint16_t>(inner.height, 1)};
  if (text.empty()) return;
  // Two cells go to the prompt. The cursor counts characters and is clamped, so a position past
  // the end of the text acts as the end.
  const size_t tw = text.width, avail = tw > 2 ? tw - 2 : 0;
  const size_t m = utf8::length(app.input.text), c = std::min(app.input.cursor, m);
  Line line(Span("> ", fg_bold(p.accent)));
  size_t offset = 0;  // cells between the prompt and the cursor
  if (m > 0) {
    // The window is measured in cells, so wide characters (emoji, CJK) keep the cursor on the
    // cell after the character before it.
    std::vector<size_t> width(m);
    std::string_view rest = app.input.text;
    for (size_t i = 0; i < m; ++i) {
      std::string_view ch = utf8::truncate(rest, 1);
      width[i] = tui::display_width(ch);
      rest.remove_prefix(ch.size());
    }
    // Walks back from the cursor while the text before it fits in `avail` - 1 cells; the remaining
    // cell is for the cursor itself. With 200 letters, the cursor at 200 and `avail` 76, it stops
    // at `start` 125 with 75 cells before the cursor. The check on `avail` also keeps the unsigned
    // subtraction from wrapping.
    size_t start = c, before = 0;
    if (avail > 0) {
      while (start > 0 && before + width[start - 1] <= avail - 1) before += width[--start];
    }
    // Fills the window forward from `start`, past the cursor if there is room: with the cursor at
    // 3 the same text shows its first 76 letters.
    size_t end = start, used = 0;
    while (end < m && used + width[end] <= avail) used += width[end++];
    line.spans.emplace_back(char_slice(app.input.text, start, end - start), fg(color::text_normal));
    offset = before;
  } else {
    line.spans.emplace_back("Type a message or use / for commands...", fg(color::muted));
  }
  frame.buffer().set_line(text.x, text.y, line, text.width);
  if (app.input_focused) {
    // The 3 is the free column plus the prompt. The cap is the last column of the text row and
    // matters when the prompt alone overfills it: at `tw` 1 the cursor goes to inner.x + 1.
    uint64_t col = std::min<uint64_t>(uint64_t(inner.x) + 3 + offset, uint64_t(inner.x) + 1 + tw - 1);
    frame.set_cursor(tui::clamp16(col), inner.y);
  }
}

// `p` must be below `matches.size()`. `slash_selected` is likewise a position in `matches`, not an
// index into `SLASH_COMMANDS`. The name is padded before it is styled, so the highlight spans the
// whole name column.
Line render_command_rows(const App& app, const std::vector<size_t>& matches, size_t p, size_t name_width) {
  const Palette& pal = palette(app.theme);
  const SlashCommand& cmd = SLASH_COMMANDS[matches[p]];
  std::string name = cmd.name;
  size_t len = utf8::length(name);
  if (len < name_width) name.append(name_width - len, ' ');
  Style ns = p == app.slash_selected ? fg(pal.accent).background(color::selected_row) : fg(color::text_normal);
  return Line(std::vector<Span>{Span(std::move(name), ns), Span(cmd.description, fg(color::muted))});
}

void draw_slash_popup(tui::Frame& frame, const App& app, Rect area) {
  if (!app.slash_popup) return;
  const std::vector<size_t> matches = app.slash_matches();
  if (matches.empty() || area.width < 2) return;
  const Palette& p = palette(app.theme);
  size_t nw = 10;
  for (size_t m : matches) nw = std::max(nw, utf8::length(SLASH_COMMANDS[m].name));
  size_t content = 0;
  for (size_t m : matches) content = std::max(content, nw + utf8::length(SLASH_COMMANDS[m].description) + 1);
  // The popup starts one column inside the area, so a width of at most area.width - 1 ends at the
  // area's right edge. The early return for widths below 2 keeps this limit above zero.
  const uint16_t width = uint16_t(std::min<size_t>(std::max<size_t>(content + 2, 28), area.width - 1u));
  // The popup opens upward and never covers the input box: on a short screen it gets the rows
  // above the box, and none below three (its borders and one command).
  const uint16_t height = uint16_t(std::min<size_t>(std::min<size_t>(matches.size(), 14) + 2, area.y));
  if (height < 3) return;
  const Rect r{tui::sat_add(area.x, 1), uint16_t(area.y - height), width, height};
  tui::Buffer& buf = frame.buffer();
  tui::Clear().render(r, buf);
  tui::Block b = tui::Block::bordered();
  b.border_style = fg(p.accent);
  b.style = Style().background(color::panel);
  b.title(Line(" commands "));
  b.render(r, buf);
  const Rect in = b.inner(r, buf);
  const size_t ih = in.height, n = matches.size();
  size_t start = 0;
  // Keeps the selection near the middle once the list is longer than the window, without scrolling
  // past the last command. With 20 matches and 14 rows, selection 10 gives start 3 and selection
  // 19 gives 6. The condition also rules out both subtractions going below zero.
  if (!(n <= ih || app.slash_selected <= ih / 2)) start = std::min(n - ih, app.slash_selected - ih / 2);
  for (size_t k = 0; k < ih && start + k < n; ++k)
    buf.set_line(in.x, uint16_t(in.y + k), render_command_rows(app, matches, start + k, nw), in.width);
}

void draw_footer(tui::Frame& frame, const App& app, Rect area) {
  if (area.height == 0) return;
  const Palette& p = palette(app.theme);
  tui::Buffer& buf = frame.buffer();
  const Rect row1{area.x, area.y, area.width, 1};

  Line hints;
  auto pair = [&](const char* key, Style ks, const char* word, Style ws) {
    hints.spans.emplace_back(key, ks);
    hints.spans.emplace_back(word, ws);
  };
  if (app.streaming) pair("esc ", fg_bold(color::yellow), "stop  ", fg(color::yellow));
  if (app.sidebar_visible) pair("tab ", fg(color::muted), "toggle  ", fg(color::text_normal));
  if (!app.input_focused) pair("←→ ", fg(color::muted), "switch  ", fg(color::text_normal));
  pair("/quit ", fg(color::muted), "exit  ", fg(color::text_normal));
  pair("ctrl+p ", fg(color::blue), "commands", fg(color::text_normal));
  size_t hw = 0;
  for (const auto& s : hints.spans) hw += utf8::length(s.content);

  // The hints get their exact length and the left cell the rest: 49 characters of hints in 100
  // columns leave 51. Capping at the row width also keeps the narrowing cast from losing bits.
  auto cells =
      tui::Layout::horizontal({tui::Min(10), tui::Length(uint16_t(std::min<size_t>(hw, row1.width)))}).split(row1);
  const size_t lw = cells[0].width;
  if (lw != 0) {
    const auto* queue = app.queued_for_current();
    const size_t q = queue ? queue->size() : 0;
    const std::string label = q > 0 ? fmt::format("  📨 {} queued", q) : "";
    const size_t md = utf8::length(app.model), qd = utf8::length(label);
    Line left;
    // The model name has priority over the queue label. If the name fills the cell the label is
    // dropped, if both fit they are shown whole, and otherwise the label is cut to what the name
    // leaves.
    if (label.empty() || lw <= md) {
      left.spans.emplace_back(truncate_with_dots(app.model, lw), fg(p.accent_light));
    } else if (md + qd <= lw) {
      left.spans.emplace_back(app.model, fg(p.accent_light));
      left.spans.emplace_back(label, fg(color::yellow));
    } else {
      left.spans.emplace_back(app.model, fg(p.accent_light));
      std::string cut = truncate_with_dots(label, lw - md);
      if (!cut.empty()) left.spans.emplace_back(std::move(cut), fg(color::yellow));
    }
    buf.set_line(cells[0].x, cells[0].y, left, cells[0].width);
  }
  tui::Paragraph(tui::Text(std::move(hints))).align(tui::Alignment::Right).render(cells[1], buf);

  if (area.height < 2) return;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Stops at the maximum instead of wrapping; comparing with kMax - b tests for overflow without
  // causing it.
  auto add = [](uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; };
  uint64_t total = 0, in_sum = 0, out_sum = 0;
  bool any = false;
  for (const auto& m : app.messages) {
    if (!m.token_usage) continue;
    const TokenUsage& u = *m.token_usage;
    // A message's own total is preferred and the input and output pair is used only without one,
    // so no message is counted twice. Messages with 1000 in and 200 out and with a total of 34
    // give 1234, shown as 1.2k.
    if (u.total_tokens)
      total = add(total, *u.total_tokens);
    else if (u.input_tokens && u.output_tokens)
      total = add(total, uint64_t(*u.input_tokens) + *u.output_tokens);
    if (u.input_tokens) in_sum = add(in_sum, *u.input_tokens);
    if (u.output_tokens) out_sum = add(out_sum, *u.output_tokens);
    any = any || u.total_tokens || u.input_tokens || u.output_tokens;
  }
  if (!any) return;
  // The separate sums matter only when the totals come to zero, for example when messages report
  // just one side. If that is zero too, the row stays empty.
  const uint64_t t = total != 0 ? total : add(in_sum, out_sum);
  if (t == 0) return;
  buf.set_line(area.x, uint16_t(area.y + 1),
               Line(std::vector<Span>{Span(" ", fg(color::muted)),
                                      Span(fmt::format("{} tokens", format_count(t)), fg(color::muted))}),
               area.width);
}

}  // namespace tavik::ui
