#pragma once
// Helpers of the screen tests: an App on the fake world, headless frames of it, and reading
// cells back (rows as text, styles of single cells).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/test_services.hpp"
#include "tui/testing.hpp"
#include "tui/tui.hpp"
#include "ui/layout.hpp"
#include "ui/theme.hpp"

namespace tavik::ui::testing {

using tavik::testing::TestApp;

inline tui::Drawn draw(App& app, uint16_t w, uint16_t h) {
  return tui::draw_headless(w, h, [&](tui::Frame& f) { draw_layout(f, app); });
}

// Row y of the buffer as text (wide characters once, no trailing trim).
inline std::string row(const tui::Buffer& b, uint16_t y) { return b.lines().at(y); }

// Index of the first row holding `needle`, or -1.
inline int find_row(const tui::Buffer& b, const std::string& needle) {
  auto lines = b.lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return int(i);
  return -1;
}

// Column (in cells) where `needle` starts on row y, or -1.
inline int find_col(const tui::Buffer& b, uint16_t y, const std::string& needle) {
  const tui::Rect a = b.area();
  for (uint16_t x = a.x; x < a.right(); ++x) {
    std::string s;
    for (uint16_t k = x; k < a.right() && s.size() < needle.size(); ++k) {
      const tui::Cell* c = b.cell(k, y);
      if (!c->skip) s += c->symbol.view();
    }
    if (s.compare(0, needle.size(), needle) == 0 && !b.cell(x, y)->skip) return x;
  }
  return -1;
}

inline TranscriptMessage msg(Role role, std::string content, std::optional<std::string> label = std::nullopt) {
  TranscriptMessage m;
  m.role = role;
  m.content = std::move(content);
  m.time = "12:00:00";
  m.tool_label = std::move(label);
  return m;
}

// Plain text of rendered lines.
inline std::vector<std::string> plain(const std::vector<tui::Line>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.plain());
  return out;
}

}  // namespace tavik::ui::testing
