#pragma once
// Mouse handling: clicks on overlays, the sidebar (tabs, portfolio and market rows, scrollbar),
// the chat (tool toggles, text selection, scrollbar) and the input box; drags of both scrollbars
// and of a selection; the wheel; copying a selection. It hit-tests only what the last frame wrote
// into the App. The scrollbar geometry is the toolkit's, the same function drawing uses, so the
// thumb the mouse grabs is the thumb on screen.

#include <string>

#include "app/state.hpp"

namespace tavik {

// The text of the current selection in the chat's plain lines (empty without one).
std::string selection_text(const App& app);

}  // namespace tavik
