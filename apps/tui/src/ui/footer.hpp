#pragma once
// The bottom of the main column: the tip line, the input box, the slash-command popup above it
// and the two-row footer (model, queue, key hints, token count). Widths here count characters, except
// the input box's window and cursor, which count cells.

#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "tui/tui.hpp"

namespace tavik::ui {

void draw_tip_line(tui::Frame& frame, const App& app, tui::Rect area);
// Places the terminal cursor while the input has focus.
void draw_input(tui::Frame& frame, const App& app, tui::Rect area);
// `area` is the input box; the popup opens upward from it.
void draw_slash_popup(tui::Frame& frame, const App& app, tui::Rect area);
void draw_footer(tui::Frame& frame, const App& app, tui::Rect area);

// One popup row for the command at position `p` of `matches`.
tui::Line render_command_rows(const App& app, const std::vector<size_t>& matches, size_t p, size_t name_width);

std::string truncate_with_dots(std::string_view text, size_t max);
std::string truncate_label(std::string_view text, size_t max);

// Characters [start, start + count) of text, counted as code points.
std::string char_slice(std::string_view text, size_t start, size_t count);

}  // namespace tavik::ui
