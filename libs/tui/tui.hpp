#pragma once
// The terminal UI toolkit in one include. Immediate mode: each frame, widgets draw into a `Buffer`
// inside a `Rect`; they never touch the terminal, never fail and clip to their area. The
// `Terminal` diffs the frame against the last one and writes only the changes to a `ByteSink`.
//
//   rect.hpp       Rect with saturating arithmetic
//   style.hpp      Color (reset, 16 named, 256 indexed, RGB), Modifier, Style (a patch)
//   text.hpp       Span, Line, Text
//   width.hpp      display widths and the cluster rules (control characters never reach a cell)
//   buffer.hpp     Cell, Buffer
//   layout.hpp     Layout with Length / Min / Max / Percentage and its rule when space is short
//   wrap.hpp       word wrapping of styled lines
//   block.hpp, paragraph.hpp, list.hpp, tabs.hpp, scrollbar.hpp, clear.hpp   widgets
//   terminal.hpp   Frame, Terminal, ByteSink, draw_headless
//   osc52.hpp      clipboard escape sequence
//   testing.hpp    (tests only) picture comparisons

#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/clear.hpp"
#include "tui/diffing_terminal.hpp"
#include "tui/layout.hpp"
#include "tui/list.hpp"
#include "tui/osc52.hpp"
#include "tui/paragraph.hpp"
#include "tui/rect.hpp"
#include "tui/scrollbar.hpp"
#include "tui/style.hpp"
#include "tui/tabs.hpp"
#include "tui/text.hpp"
#include "tui/width.hpp"
#include "tui/wrap.hpp"
