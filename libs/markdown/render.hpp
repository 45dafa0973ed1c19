#pragma once
// Markdown (CommonMark with tables, strike-through and task lists) laid out at a width.
//
// Contract:
// - every line is at most `width` display cells wide (width 0 counts as 1); a line that cannot be
//   fitted is cut and ends in the skin's ellipsis;
// - the ANSI form holds no escape sequence but SGR ("ESC [ ... m"): ESC, other control characters
//   and C1 codes in the input (also when written as entities) never reach the output;
// - raw HTML is shown as text; links show their text; images their alternative text.
// Never fails: any input gives at least one line.

#include <string>
#include <string_view>
#include <vector>

#include "markdown/skin.hpp"
#include "tui/text.hpp"

namespace markdown {

// The styled lines.
std::vector<tui::Line> render_lines(std::string_view markdown, const Skin& skin, uint16_t width);

// The same lines as text with ANSI SGR sequences, each line ended by "\n"; a line starts from the
// default pen and ends on it.
std::string render(std::string_view markdown, const Skin& skin, uint16_t width);

// One line as SGR text (no "\n").
std::string to_ansi(const tui::Line& line);

// Removes what a terminal could act on: ESC, C0 controls but "\n" and tab, DEL and C1; "\r\n" and
// "\r" become "\n"; invalid UTF-8 becomes U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace markdown
