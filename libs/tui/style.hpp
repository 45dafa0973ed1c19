#pragma once
// Colours and styles. A `Style` is a patch: an unset colour leaves the cell's colour alone, and
// modifiers are added or removed, so styles layer (block background, then span foreground).

#include <cstdint>
#include <optional>

namespace tui {

struct Color {
  enum class Kind : uint8_t { Reset, Indexed, Rgb };
  Kind kind = Kind::Reset;
  uint8_t r = 0, g = 0, b = 0;  // Indexed keeps its index in r.

  static constexpr Color reset() { return {}; }
  static constexpr Color indexed(uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, r, g, b}; }
  constexpr uint8_t index() const { return r; }
  constexpr bool operator==(const Color&) const = default;
};

// The sixteen named colours are indexed colours 0..15 (SGR 30-37 and 90-97).
namespace colors {
inline constexpr Color Reset = Color::reset();
inline constexpr Color Black = Color::indexed(0), Red = Color::indexed(1), Green = Color::indexed(2),
                       Yellow = Color::indexed(3), Blue = Color::indexed(4), Magenta = Color::indexed(5),
                       Cyan = Color::indexed(6), Gray = Color::indexed(7), DarkGray = Color::indexed(8),
                       LightRed = Color::indexed(9), LightGreen = Color::indexed(10), LightYellow = Color::indexed(11),
                       LightBlue = Color::indexed(12), LightMagenta = Color::indexed(13),
                       LightCyan = Color::indexed(14), White = Color::indexed(15);
}  // namespace colors

enum class Modifier : uint16_t {
  None = 0,
  Bold = 1 << 0,
  Dim = 1 << 1,
  Italic = 1 << 2,
  Underlined = 1 << 3,
  SlowBlink = 1 << 4,
  RapidBlink = 1 << 5,
  Reversed = 1 << 6,
  Hidden = 1 << 7,
  CrossedOut = 1 << 8,
};
constexpr Modifier operator|(Modifier a, Modifier b) { return Modifier(uint16_t(a) | uint16_t(b)); }
constexpr Modifier operator&(Modifier a, Modifier b) { return Modifier(uint16_t(a) & uint16_t(b)); }
constexpr Modifier operator~(Modifier a) { return Modifier(uint16_t(~uint16_t(a)) & 0x1FF); }
constexpr bool has(Modifier set, Modifier m) { return (uint16_t(set) & uint16_t(m)) != 0; }

struct Style {
  std::optional<Color> fg;
  std::optional<Color> bg;
  Modifier add = Modifier::None;  // modifiers this style turns on
  Modifier sub = Modifier::None;  // modifiers this style turns off

  constexpr Style() = default;
  static Style with_fg(Color c) { return Style().foreground(c); }

  Style foreground(Color c) const {
    Style s = *this;
    s.fg = c;
    return s;
  }
  Style background(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  Style add_modifier(Modifier m) const {
    Style s = *this;
    s.sub = s.sub & ~m;
    s.add = s.add | m;
    return s;
  }
  Style remove_modifier(Modifier m) const {
    Style s = *this;
    s.add = s.add & ~m;
    s.sub = s.sub | m;
    return s;
  }
  // This style with `o` laid over it: o's colours win where set, o's modifier changes apply last.
  Style patch(const Style& o) const {
    Style s = *this;
    if (o.fg) s.fg = o.fg;
    if (o.bg) s.bg = o.bg;
    s.add = (s.add & ~o.sub) | o.add;
    s.sub = (s.sub & ~o.add) | o.sub;
    return s;
  }
  bool operator==(const Style&) const = default;
};

}  // namespace tui
