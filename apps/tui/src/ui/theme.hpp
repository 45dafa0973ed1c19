#pragma once
// The six colour themes and the fixed colours every part of the screen draws with. A theme only
// changes the six accent colours; backgrounds and text greys stay the same in all of them.

#include <array>
#include <cstddef>

#include "tui/style.hpp"

namespace tavik::ui {

struct Palette {
  tui::Color accent, accent_dim, accent_light, good, warn, bad;
};

inline constexpr size_t kThemes = 6;
extern const std::array<const char*, kThemes> THEME_NAMES;

// Colours of theme `index`; an index out of range gives theme 0.
const Palette& palette(size_t index);
const char* theme_name(size_t index);

namespace color {
inline constexpr tui::Color background = tui::Color::rgb(30, 30, 35);
inline constexpr tui::Color panel = tui::Color::rgb(40, 40, 48);
inline constexpr tui::Color selected_row = tui::Color::rgb(50, 50, 60);
inline constexpr tui::Color text_normal = tui::Color::rgb(220, 220, 220);
inline constexpr tui::Color text_bright = tui::Color::rgb(230, 230, 230);
inline constexpr tui::Color muted = tui::Color::rgb(140, 140, 140);
inline constexpr tui::Color faint = tui::Color::rgb(100, 100, 100);
inline constexpr tui::Color border_inactive = tui::Color::rgb(80, 80, 90);
inline constexpr tui::Color yellow = tui::Color::rgb(255, 200, 0);
inline constexpr tui::Color blue = tui::Color::rgb(100, 149, 237);
// Overlay marks and states.
inline constexpr tui::Color green = tui::Color::rgb(0, 255, 127);
inline constexpr tui::Color red = tui::Color::rgb(255, 85, 85);
}  // namespace color

// Shorthands for the span styles the renderers use everywhere.
inline tui::Style fg(tui::Color c) { return tui::Style::with_fg(c); }
inline tui::Style fg_bold(tui::Color c) { return tui::Style::with_fg(c).add_modifier(tui::Modifier::Bold); }
inline tui::Style fg_italic(tui::Color c) { return tui::Style::with_fg(c).add_modifier(tui::Modifier::Italic); }

}  // namespace tavik::ui
