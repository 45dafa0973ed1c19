#pragma once
// Parses text with ANSI SGR sequences (the markdown renderer's output) back into styled lines.
// Only SGR is understood; any other CSI sequence is discarded whole, and every other control
// character is dropped, so nothing of a sequence ever reaches a span. The style persists across
// lines; code 0 resets to no colours and no modifier changes (not to `initial`).
// The result has at least one line and no empty trailing line for a text ending in "\n".

#include <string_view>
#include <vector>

#include "tui/text.hpp"

namespace markdown {

std::vector<tui::Line> parse_ansi(std::string_view text, const tui::Style& initial = {});

}  // namespace markdown
