/*
 * Holds the theme names and the accent palettes and looks both up by index. The two tables are
 * parallel: entry n of one belongs to entry n of the other, so a theme is added, moved or removed
 * in both, together with kThemes.
 */
#include "ui/theme.hpp"

namespace tavik::ui {

using tui::Color;

const std::array<const char*, kThemes> THEME_NAMES = {"Monochrome", "Orange", "Strawberry",
                                                      "Mint",       "Matcha", "Marganta"};

namespace {
// Colours stand in the field order of Palette: accent, accent_dim, accent_light, good, warn, bad.
// They share one type, so a swapped pair would still compile.
const std::array<Palette, kThemes> kPalettes = {{
    {Color::rgb(214, 214, 214), Color::rgb(148, 148, 148), Color::rgb(238, 238, 238), Color::rgb(200, 200, 200),
     Color::rgb(176, 176, 176), Color::rgb(130, 130, 130)},
    {Color::rgb(255, 176, 0), Color::rgb(204, 140, 0), Color::rgb(255, 200, 50), Color::rgb(255, 215, 0),
     Color::rgb(255, 140, 0), Color::rgb(220, 60, 0)},
    {Color::rgb(255, 94, 138), Color::rgb(214, 72, 115), Color::rgb(255, 149, 182), Color::rgb(255, 140, 180),
     Color::rgb(255, 180, 100), Color::rgb(220, 40, 80)},
    {Color::rgb(102, 225, 176), Color::rgb(70, 184, 142), Color::rgb(166, 248, 214), Color::rgb(80, 240, 160),
     Color::rgb(255, 220, 100), Color::rgb(255, 110, 130)},
    {Color::rgb(165, 194, 87), Color::rgb(126, 152, 62), Color::rgb(207, 227, 136), Color::rgb(160, 200, 100),
     Color::rgb(220, 180, 80), Color::rgb(210, 80, 90)},
    {Color::rgb(198, 132, 255), Color::rgb(154, 94, 214), Color::rgb(223, 184, 255), Color::rgb(200, 120, 255),
     Color::rgb(255, 180, 120), Color::rgb(230, 60, 140)},
}};
}  // namespace

// The index is unsigned, so a converted -1 is a huge number and falls back to theme 0 as well.
const Palette& palette(size_t index) { return kPalettes[index < kThemes ? index : 0]; }
const char* theme_name(size_t index) { return THEME_NAMES[index < kThemes ? index : 0]; }

}  // namespace tavik::ui
