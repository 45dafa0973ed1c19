#pragma once
// One frame of the interface from the App: the main column (chat or, with an empty transcript,
// the particle backdrop and logo; the tip line, input box and footer below) beside the sidebar,
// then the overlay of the current mode on top. Drawing does no I/O; it writes back into the App
// only the hit-test rectangles, the chat figures and render cache, and the clamped list offsets.

#include <array>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "tui/tui.hpp"
#include "ui/chat.hpp"

namespace tavik::ui {

// Draws a whole frame. `memo` keeps finished replies' markdown between frames (a default one
// shared by the process when none is given).
void draw_layout(tui::Frame& frame, App& app, MarkdownMemo* memo = nullptr);

void draw_particles(tui::Frame& frame, const App& app, tui::Rect area);
void draw_logo(tui::Frame& frame, const App& app, tui::Rect area);
std::vector<tui::Line> color_logo_lines(const std::vector<std::string>& lines, size_t theme);
extern const std::array<const char*, 7> LOGO;

inline tui::Rect to_tui(const Rect& r) { return {r.x, r.y, r.width, r.height}; }
inline Rect from_tui(const tui::Rect& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace tavik::ui
