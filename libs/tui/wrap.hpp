#pragma once
// Word wrapping of styled lines by display width. Words break at white space; a word wider than
// the width is cut at cluster boundaries (a wide character is never split); the blanks at a break
// are dropped. With `trim` the leading blanks of every row go as well, otherwise the first row
// keeps its indentation. An empty line stays one empty row; width 0 gives the line unchanged.
// Every row's width is at most `width`, except a lone wide character when the width is 1.

#include <vector>

#include "tui/text.hpp"

namespace tui {

std::vector<Line> wrap_line(const Line& line, size_t width, bool trim = true);

// Cuts a line to at most `width` cells, keeping styles.
Line truncate_line(const Line& line, size_t width);

}  // namespace tui
