// The diffing terminal is checked against a real terminal emulator: its bytes for random frame
// sequences are fed to libvterm and the emulated screen must equal the last buffer.
#include "tui/diffing_terminal.hpp"

#include <gtest/gtest.h>
#include <vterm.h>

#include <random>

#include "tui/width.hpp"

namespace {

using tui::Cell;
using tui::Color;
using tui::Modifier;
using tui::Style;

// Owns one libvterm instance for its whole life. libvterm keeps `this` as the callback argument,
// so the object must stay at its address and must not be copied.
class Emulator {
 public:
  // libvterm takes rows before columns, the reverse of this constructor; `resize` swaps them in
  // the same way.
  Emulator(int cols, int rows) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // Static because libvterm stores the pointer to this table instead of copying it. Only the
    // property callback is filled in, since cursor visibility is the one thing the tests can't
    // query afterwards.
    static const VTermScreenCallbacks cbs = {nullptr,
                                             nullptr,
                                             nullptr,
                                             [](VTermProp prop, VTermValue* val, void* user) {
                                               if (prop == VTERM_PROP_CURSORVISIBLE)
                                                 static_cast<Emulator*>(user)->cursor_visible_ = val->boolean;
                                               return 1;
                                             },
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr};
    // Registered before the reset, so property changes made by the reset already reach
    // `cursor_visible_`.
    vterm_screen_set_callbacks(screen_, &cbs, this);
    vterm_screen_reset(screen_, 1);
  }
  ~Emulator() { vterm_free(vt_); }
  void feed(std::string_view b) { vterm_input_write(vt_, b.data(), b.size()); }
  void resize(int cols, int rows) { vterm_set_size(vt_, rows, cols); }
  VTermScreenCell cell(int x, int y) const {
    VTermScreenCell c{};
    // `VTermPos` is row first, hence {y, x}.
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    return c;
  }
  VTermPos cursor() const {
    VTermPos p{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
    return p;
  }
  bool cursor_visible() const { return cursor_visible_; }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  bool cursor_visible_ = true;
};

// Expects well-formed UTF-8, because the continuation bytes are read without a check. The lead
// byte gives the length and the top bits: for é (C3 A9), 3 shifted left by 6 plus 0x29 gives
// U+00E9.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += size_t(n);
  }
  return out;
}

// Compares the kind of colour as well as its value. A default colour must be the terminal's own
// default, and an indexed colour doesn't match an RGB one that looks the same.
bool same_color(const Color& c, const VTermColor& v, bool bg) {
  switch (c.kind) {
    case Color::Kind::Reset:
      return bg ? VTERM_COLOR_IS_DEFAULT_BG(&v) : VTERM_COLOR_IS_DEFAULT_FG(&v);
    case Color::Kind::Indexed:
      return VTERM_COLOR_IS_INDEXED(&v) && v.indexed.idx == c.index();
    case Color::Kind::Rgb:
      return VTERM_COLOR_IS_RGB(&v) && v.rgb.red == c.r && v.rgb.green == c.g && v.rgb.blue == c.b;
  }
  return false;
}

// Compares the emulated screen with the buffer cell by cell; returns the first difference.
std::string compare(const Emulator& em, const tui::Buffer& buf) {
  const auto a = buf.area();
  for (uint16_t y = 0; y < a.height; ++y)
    for (uint16_t x = 0; x < a.width; ++x) {
      const Cell& c = *buf.cell(x, y);
      VTermScreenCell v = em.cell(x, y);
      auto where = "(" + std::to_string(x) + "," + std::to_string(y) + ") ";
      if (c.skip) {
        // libvterm marks the right half of a wide character with -1 in its first slot. The style
        // of that half isn't compared.
        if (v.chars[0] != uint32_t(-1)) return where + "expected the right half of a wide character";
        continue;
      }
      // A blank can reach the emulator as a written space or through an erase, which leaves the
      // cell with no characters. Both sides are reduced to the empty string so that either way
      // counts as equal.
      std::u32string want = decode(c.symbol == " " ? std::string_view() : c.symbol.view());
      std::u32string got;
      // The character list ends at a zero only when it isn't full, so the index is bounded too.
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && v.chars[k]; ++k) got += char32_t(v.chars[k]);
      if (got == U" ") got.clear();
      if (got != want) return where + "symbol \"" + c.symbol.str() + "\" differs";
      if (bool(v.attrs.bold) != has(c.modifier, Modifier::Bold)) return where + "bold";
      if (bool(v.attrs.italic) != has(c.modifier, Modifier::Italic)) return where + "italic";
      if ((v.attrs.underline != 0) != has(c.modifier, Modifier::Underlined)) return where + "underline";
      if (bool(v.attrs.reverse) != has(c.modifier, Modifier::Reversed)) return where + "reverse";
      if (bool(v.attrs.strike) != has(c.modifier, Modifier::CrossedOut)) return where + "strike";
      if (bool(v.attrs.blink) != has(c.modifier, Modifier::SlowBlink)) return where + "blink";
      if (!same_color(c.fg, v.fg, false)) return where + "fg";
      if (!same_color(c.bg, v.bg, true)) return where + "bg";
    }
  return "";
}

Style random_style(std::mt19937& rng) {
  // Default, named, palette and RGB colours are all present, so the random frames exercise each
  // way of encoding a colour.
  static const Color colors[] = {Color::reset(),      tui::colors::Red,       tui::colors::LightCyan,
                                 Color::indexed(200), Color::rgb(30, 30, 35), Color::rgb(255, 176, 0)};
  static const Modifier mods[] = {Modifier::Bold,     Modifier::Dim,        Modifier::Italic,   Modifier::Underlined,
                                  Modifier::Reversed, Modifier::CrossedOut, Modifier::SlowBlink};
  Style s;
  if (rng() % 2) s.fg = colors[rng() % 6];
  if (rng() % 3 == 0) s.bg = colors[rng() % 6];
  for (auto m : mods)
    if (rng() % 4 == 0) s = s.add_modifier(m);
  return s;
}

// Joins 0 to 11 pieces. The pieces include wide characters, a combining mark, a tab and a
// clear-screen sequence; if that sequence got through to the output, the emulated screen would be
// wiped and the comparison would fail.
std::string random_text(std::mt19937& rng) {
  static const char* pieces[] = {"a", "b", "Z", " ", "中", "文", "é", "e\xCC\x81", "─", "●", "…", "x", "\x1b[2J", "\t"};
  std::string s;
  for (int n = int(rng() % 12); n > 0; --n) s += pieces[rng() % 14];
  return s;
}

struct Item {
  uint16_t x, y;
  std::string text;
  Style style;
};

TEST(Terminal, RandomFramesReachTheEmulatedScreenExactly) {
  // The fixed seed makes a failing frame number reproducible.
  std::mt19937 rng(20261219);
  uint16_t w = 30, h = 8;
  tui::StringSink sink;
  tui::Terminal term(sink, w, h);
  Emulator em(w, h);
  std::vector<Item> items;
  for (int frame = 0; frame < 400; ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    // The first resize comes at frame 36, then one every 37 frames. Terminal and emulator must
    // change together, or the two grids would no longer line up.
    if (frame % 37 == 36) {
      w = uint16_t(5 + rng() % 40);
      h = uint16_t(1 + rng() % 12);
      term.resize(w, h);
      em.resize(w, h);
    }
    // Mostly small changes to a scene, now and then a new scene.
    if (frame % 50 == 0) items.clear();
    // Adds up to three items, some starting just past the right or bottom edge, so clipping is
    // tested along with the diff.
    for (int k = int(rng() % 4); k > 0; --k)
      items.push_back({uint16_t(rng() % (w + 2)), uint16_t(rng() % (h + 1)), random_text(rng), random_style(rng)});
    if (!items.empty() && rng() % 2) items.erase(items.begin() + long(rng() % items.size()));
    std::optional<tui::Position> cursor;
    // The position may lie up to two columns or one row outside the screen, which tests the
    // clamping checked below.
    if (rng() % 2) cursor = tui::Position{uint16_t(rng() % (w + 3)), uint16_t(rng() % (h + 1))};
    sink.data.clear();
    sink.writes = 0;
    size_t n = term.draw([&](tui::Frame& f) {
      for (const auto& it : items) f.buffer().set_string(it.x, it.y, it.text, it.style);
      if (cursor) f.set_cursor(cursor->x, cursor->y);
    });
    EXPECT_EQ(n, sink.data.size());
    EXPECT_LE(sink.writes, 1u);
    // The emulator is kept from frame to frame and sees only the differences, so a cell wrongly
    // skipped in one frame shows up as a mismatch. That is why the comparison is an ASSERT: later
    // frames would build on a wrong screen.
    em.feed(sink.data);
    ASSERT_EQ(compare(em, term.previous()), "");
    EXPECT_EQ(em.cursor_visible(), cursor.has_value());
    if (cursor) {
      VTermPos p = em.cursor();
      EXPECT_EQ(p.col, std::min<int>(cursor->x, w - 1));
      EXPECT_EQ(p.row, std::min<int>(cursor->y, h - 1));
    }
    for (unsigned char ch : sink.data) ASSERT_NE(ch, 0x07) << "only CSI sequences are written";
  }
}

TEST(Terminal, UnchangedFrameWritesNothing) {
  tui::StringSink sink;
  tui::Terminal term(sink, 20, 4);
  auto draw = [](tui::Frame& f) {
    f.buffer().set_string(1, 1, "hello 中", Style().foreground(tui::colors::Red));
    f.set_cursor(3, 2);
  };
  EXPECT_GT(term.draw(draw), 0u);
  sink.writes = 0;
  // The second frame has the same cells and the same cursor request, so there is nothing to hide,
  // move or show.
  EXPECT_EQ(term.draw(draw), 0u);
  EXPECT_EQ(sink.writes, 0u);
  // Without a cursor the next frame only hides it, and the one after writes nothing.
  auto no_cursor = [](tui::Frame& f) { f.buffer().set_string(1, 1, "hello 中", Style().foreground(tui::colors::Red)); };
  sink.data.clear();
  term.draw(no_cursor);
  EXPECT_EQ(sink.data, "\x1b[?25l");
  EXPECT_EQ(term.draw(no_cursor), 0u);
  // After invalidate the cursor state is unknown: the frame says it again.
  term.invalidate();
  sink.data.clear();
  term.draw(no_cursor);
  // The prefix is 4 bytes of pen reset, 3 of cursor home and 4 of clear, 11 in all.
  EXPECT_EQ(sink.data.substr(0, 11), "\x1b[0m\x1b[H\x1b[2J");
  EXPECT_NE(sink.data.find("\x1b[?25l"), std::string::npos);
}

TEST(Terminal, WritesOnlyChangedCellsWithShortMoves) {
  tui::StringSink sink;
  tui::Terminal term(sink, 20, 3);
  // Takes the full redraw out of the way and leaves the cursor hidden at column 10, so the cases
  // below contain no hide sequence and the first one can move back 5.
  term.draw([](tui::Frame& f) { f.buffer().set_string(0, 0, "abcdefghij", Style()); });
  struct Case {
    const char* name;
    std::function<void(tui::Buffer&)> change;
    std::string bytes;
  };
  // The order matters, since each case starts where the one before left the cursor. The second
  // goes from column 6 back to 2 with ESC[4D. The last starts on row 1, so it needs the absolute
  // form to reach column 2 of row 0.
  const Case cases[] = {
      {"one cell", [](tui::Buffer& b) { b.set_string(5, 0, "X", Style()); }, "\x1b[5DX"},
      {"two cells, one apart: the gap is rewritten", [](tui::Buffer& b) { b.set_string(2, 0, "XdY", Style()); },
       "\x1b[4DXdY"},
      {"styled cell",
       [](tui::Buffer& b) {
         b.set_string(0, 1, "r", Style().foreground(tui::colors::Red).add_modifier(Modifier::Bold));
       },
       "\r\n\x1b[1;31mr\x1b[0m"},
      {"blank tail: one erase to the end of the line", [](tui::Buffer& b) { b.set_string(2, 0, "        ", Style()); },
       "\x1b[1;3H\x1b[K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.data.clear();
    term.draw([&](tui::Frame& f) {
      f.buffer().set_string(0, 0, "abcdefghij", Style());
      c.change(f.buffer());
    });
    // The frame before was the plain row, so only this case's cells differ; the cursor is where
    // the last write left it, so moves are relative.
    EXPECT_EQ(sink.data, c.bytes);
    // Restores the plain row so the next case again differs only by its own change. This draw
    // moves the cursor too: after the styled cell it erases row 1 and stays at its start.
    term.draw([](tui::Frame& f) { f.buffer().set_string(0, 0, "abcdefghij", Style()); });
  }
}

TEST(Terminal, SgrTransitionsPickTheShorterForm) {
  Cell plain, bold_red, red;
  bold_red.fg = tui::colors::Red;
  bold_red.modifier = Modifier::Bold;
  red.fg = tui::colors::Red;
  Cell bold_dim = bold_red;
  bold_dim.modifier = Modifier::Bold | Modifier::Dim;
  Cell dim = red;
  dim.modifier = Modifier::Dim;
  Cell rgb;
  rgb.bg = Color::rgb(1, 2, 3);
  rgb.fg = Color::indexed(99);
  EXPECT_EQ(tui::sgr_transition(plain, plain), "");
  EXPECT_EQ(tui::sgr_transition(plain, bold_red), "\x1b[1;31m");
  EXPECT_EQ(tui::sgr_transition(bold_red, red), "\x1b[22m");
  // The relative list 22;2 has 4 characters, against 6 for 0;2;31.
  EXPECT_EQ(tui::sgr_transition(bold_dim, dim), "\x1b[22;2m");  // 22 clears both; dim comes back
  // Here the absolute form wins, as 0 is shorter than 22;39.
  EXPECT_EQ(tui::sgr_transition(bold_red, plain), "\x1b[0m");
  EXPECT_EQ(tui::sgr_transition(plain, rgb), "\x1b[38;5;99;48;2;1;2;3m");
}

}  // namespace

namespace {

TEST(Terminal, EmptyScreenAndShrinkingResizeAreSafe) {
  tui::StringSink sink;
  // With no cells at all, the text is clipped away and the cursor request is ignored because there
  // is no cell to clamp it to.
  tui::Terminal term(sink, 0, 0);
  term.draw([](tui::Frame& f) {
    f.buffer().set_string(0, 0, "x", tui::Style());
    f.set_cursor(5, 5);
  });
  // Going from 0x0 to 3x1 forces a full redraw, so the new emulator can start from this frame
  // without the bytes sent before it.
  term.resize(3, 1);
  Emulator em(3, 1);
  sink.data.clear();
  term.draw([](tui::Frame& f) { f.buffer().set_string(0, 0, "ab中", tui::Style()); });
  em.feed(sink.data);
  EXPECT_EQ(compare(em, term.previous()), "");
  // 中 would need columns 2 and 3 of a 3-column row, so it is left out whole and column 2 stays
  // blank.
  EXPECT_EQ(term.previous().lines(), std::vector<std::string>{"ab "});
}

}  // namespace
