/*
 * Builds the default look of rendered markdown from modifiers and indexed or named colours, so it
 * needs no true-colour terminal.
 */
#include "markdown/skin.hpp"

namespace markdown {

Skin Skin::default_skin() {
  using tui::Modifier;
  using tui::Style;
  // Fields not assigned below, such as paragraph and table, keep their empty default style.
  Skin s;
  s.bold = Style().add_modifier(Modifier::Bold);
  s.italic = Style().add_modifier(Modifier::Italic);
  s.strikeout = Style().add_modifier(Modifier::CrossedOut);
  s.inline_code = Style().foreground(tui::Color::indexed(249)).background(tui::Color::indexed(235));
  s.code_block = s.inline_code;
  for (auto& h : s.headers) h.style = Style().foreground(tui::colors::Yellow).add_modifier(Modifier::Underlined);
  // Must follow the loop's styling only in spirit: the loop leaves align alone, so other levels
  // stay left-aligned.
  s.headers[0].align = tui::Alignment::Center;
  s.bullet = {"•", Style()};
  s.quote_mark = {"▐", Style().foreground(tui::colors::Gray).add_modifier(Modifier::Bold)};
  s.horizontal_rule = {"―", Style().foreground(tui::colors::Gray)};
  s.ellipsis = Style();
  s.scrollbar_track = {"│", Style()};
  s.scrollbar_thumb = {"█", Style()};
  return s;
}

}  // namespace markdown
