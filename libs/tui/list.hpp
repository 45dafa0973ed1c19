#pragma once
// A list of items with an optional selected one. The selected item gets `highlight_style` over its
// whole row and `highlight_symbol` in front; while an item is selected every item is indented by
// the symbol's width. The state's offset is moved so that the selected item is visible.

#include <optional>

#include "tui/block.hpp"

namespace tui {

struct ListItem {
  Text content;
  Style style;
  ListItem(Text t, Style s = {}) : content(std::move(t)), style(s) {}
  ListItem(Line l, Style s = {}) : content(std::move(l)), style(s) {}
  ListItem(std::string s) : content(Line(std::move(s))) {}
  ListItem(const char* s) : content(Line(s)) {}
};

struct ListState {
  std::optional<size_t> selected;
  size_t offset = 0;  // first item shown
};

struct List {
  std::vector<ListItem> items;
  std::optional<Block> block;
  Style style;
  Style highlight_style;
  std::string highlight_symbol;

  List() = default;
  explicit List(std::vector<ListItem> i) : items(std::move(i)) {}
  List& with_block(Block b) {
    block = std::move(b);
    return *this;
  }
  List& with_style(Style s) {
    style = s;
    return *this;
  }
  List& highlight(Style s, std::string symbol = "") {
    highlight_style = s;
    highlight_symbol = std::move(symbol);
    return *this;
  }

  void render(Rect area, Buffer& buf) const {
    ListState s;
    render(area, buf, s);
  }
  // Writes the adjusted offset (and a selection clamped to the items) back into state.
  void render(Rect area, Buffer& buf, ListState& state) const;
};

}  // namespace tui
