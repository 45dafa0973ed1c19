/*
 * Turns the difference between two cell grids into terminal escape sequences. A draw blanks the
 * current buffer, lets the callback fill it, then walks it row by row against the previous one,
 * tracking the pen and cursor that the bytes so far leave behind. Each changed cell becomes a
 * cursor move, a pen change and its text, and the helpers pick the shorter of several encodings.
 * The buffers are swapped at the end, so what was just sent is the base of the next diff. That
 * works only while both have the same size and the tracked cursor matches the real one.
 */
#include "tui/diffing_terminal.hpp"

#include <charconv>

namespace tui {
namespace {

void append_num(std::string& out, unsigned n) {
  // Twelve characters hold any 32-bit value (ten digits at most). `to_chars` writes no terminating
  // zero, so the end comes from `r.ptr`.
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Appends to a semicolon-separated list. The first 16 palette colours use the short codes: index 9
// gives 91 as foreground and 101 as background, while index 200 needs 38;5;200.
void color_codes(std::string& out, const Color& c, bool bg) {
  if (!out.empty()) out += ';';
  switch (c.kind) {
    case Color::Kind::Reset:
      out += bg ? "49" : "39";
      break;
    case Color::Kind::Indexed:
      if (c.index() < 8) {
        append_num(out, (bg ? 40u : 30u) + c.index());
      } else if (c.index() < 16) {
        append_num(out, (bg ? 100u : 90u) + c.index() - 8);
      } else {
        out += bg ? "48;5;" : "38;5;";
        append_num(out, c.index());
      }
      break;
    case Color::Kind::Rgb:
      out += bg ? "48;2;" : "38;2;";
      append_num(out, c.r);
      out += ';';
      append_num(out, c.g);
      out += ';';
      append_num(out, c.b);
      break;
  }
}

struct ModCode {
  Modifier m;
  const char* on;
  const char* off;
};
// Bold and Dim share the off code 22, and the two blinks share 25, so switching one off also
// switches off its partner. `relative_codes` depends on this pairing.
constexpr ModCode kModCodes[] = {
    {Modifier::Bold, "1", "22"},       {Modifier::Dim, "2", "22"},       {Modifier::Italic, "3", "23"},
    {Modifier::Underlined, "4", "24"}, {Modifier::SlowBlink, "5", "25"}, {Modifier::RapidBlink, "6", "25"},
    {Modifier::Reversed, "7", "27"},   {Modifier::Hidden, "8", "28"},    {Modifier::CrossedOut, "9", "29"},
};

void add_code(std::string& out, const char* code) {
  if (!out.empty()) out += ';';
  out += code;
}

// Codes that set the pen from scratch (after a reset).
std::string absolute_codes(const Cell& to) {
  std::string codes = "0";
  for (const auto& mc : kModCodes)
    if (has(to.modifier, mc.m)) add_code(codes, mc.on);
  // The leading 0 has already restored both default colours, so they need no code.
  if (to.fg != Color()) color_codes(codes, to.fg, false);
  if (to.bg != Color()) color_codes(codes, to.bg, true);
  return codes;
}

std::string relative_codes(const Cell& from, const Cell& to) {
  std::string codes;
  Modifier removed = from.modifier & ~to.modifier;
  Modifier keep = from.modifier & to.modifier;
  Modifier added = to.modifier & ~from.modifier;
  // 22 turns off bold and dim together; one of them that stays is turned on again.
  if (has(removed, Modifier::Bold | Modifier::Dim)) {
    add_code(codes, "22");
    added = added | (keep & (Modifier::Bold | Modifier::Dim));
  }
  if (has(removed, Modifier::SlowBlink | Modifier::RapidBlink)) {
    add_code(codes, "25");
    added = added | (keep & (Modifier::SlowBlink | Modifier::RapidBlink));
  }
  for (const auto& mc : kModCodes) {
    bool paired =
        mc.m == Modifier::Bold || mc.m == Modifier::Dim || mc.m == Modifier::SlowBlink || mc.m == Modifier::RapidBlink;
    // The paired modifiers got their shared off code above; sending it here too would repeat it.
    // All off codes come before the on codes, or 22 would undo a Bold or Dim just turned on.
    if (!paired && has(removed, mc.m)) add_code(codes, mc.off);
  }
  for (const auto& mc : kModCodes)
    if (has(added, mc.m)) add_code(codes, mc.on);
  if (from.fg != to.fg) color_codes(codes, to.fg, false);
  if (from.bg != to.bg) color_codes(codes, to.bg, true);
  return codes;
}

bool same_pen(const Cell& a, const Cell& b) { return a.fg == b.fg && a.bg == b.bg && a.modifier == b.modifier; }

// Shortest sequence that moves the cursor from `from` (when known) to `to`.
std::string cursor_move(const std::optional<Position>& from, Position to) {
  if (from && *from == to) return "";
  // The absolute form counts from 1 and drops parameters that equal 1: (0,0) gives ESC[H, (0,4)
  // gives ESC[5H and (2,0) gives ESC[1;3H.
  std::string best = "\x1b[";
  if (to.y > 0 || to.x > 0) append_num(best, to.y + 1u);
  if (to.x > 0) {
    best += ';';
    append_num(best, to.x + 1u);
  }
  best += 'H';
  if (!from) return best;
  auto consider = [&](std::string s) {
    // Strictly shorter, so the earlier candidate wins a tie: from column 10 to 5, ESC[5D is kept
    // over the equally long ESC[6G.
    if (s.size() < best.size()) best = std::move(s);
  };
  auto rel = [](unsigned n, char c) {
    std::string s = "\x1b[";
    if (n != 1) s += std::to_string(n);
    s += c;
    return s;
  };
  const Position f = *from;
  if (f.y == to.y) {
    if (to.x > f.x) consider(rel(to.x - f.x, 'C'));
    if (to.x < f.x) {
      consider(rel(f.x - to.x, 'D'));
      if (f.x - to.x == 1) consider("\b");
      if (to.x == 0)
        consider("\r");
      else
        consider("\r" + rel(to.x, 'C'));
    }
    std::string cha = "\x1b[";
    append_num(cha, to.x + 1u);
    consider(cha + 'G');
  } else {
    if (to.x == 0 && to.y == f.y + 1) consider("\r\n");
    if (to.x == f.x) consider(to.y > f.y ? rel(to.y - f.y, 'B') : rel(f.y - to.y, 'A'));
  }
  return best;
}

}  // namespace

std::string sgr_transition(const Cell& from, const Cell& to) {
  // This check is needed for more than speed: equal pens give an empty relative list, and ESC[m
  // with no codes resets the pen.
  if (same_pen(from, to)) return "";
  std::string a = absolute_codes(to), r = relative_codes(from, to);
  const std::string& codes = r.size() <= a.size() ? r : a;
  return "\x1b[" + codes + "m";
}

Drawn draw_headless(uint16_t width, uint16_t height, const std::function<void(Frame&)>& draw) {
  Drawn d{Buffer(Rect{0, 0, width, height}), std::nullopt};
  Frame f(d.buffer);
  draw(f);
  d.cursor = f.cursor();
  return d;
}

Terminal::Terminal(ByteSink& sink, uint16_t width, uint16_t height)
    : sink_(sink), current_(Rect{0, 0, width, height}), previous_(Rect{0, 0, width, height}) {}

void Terminal::resize(uint16_t width, uint16_t height) {
  // Both buffers must change size together, because the diff reads them with one shared index.
  current_.resize(Rect{0, 0, width, height});
  previous_.resize(Rect{0, 0, width, height});
  invalidate();
}

void Terminal::invalidate() {
  full_redraw_ = true;
  cursor_.reset();
  cursor_visible_.reset();
}

size_t Terminal::draw(const std::function<void(Frame&)>& fn) {
  // After the last swap this buffer holds an older frame, which has to go before the callback
  // draws.
  current_.reset();
  Frame frame(current_);
  fn(frame);

  out_.clear();
  const Rect area = current_.area();
  if (full_redraw_) {
    // The pen is reset before the clear because many terminals erase with the current background
    // colour. Blanking `previous_` then makes the model agree with the cleared screen.
    out_ += "\x1b[0m\x1b[H\x1b[2J";
    previous_.reset();
    cursor_ = Position{0, 0};
    full_redraw_ = false;
  }
  Cell pen;  // every frame starts and ends with the default pen
  bool hidden_for_write = false;
  const auto& next = current_.content();
  const auto& prev = previous_.content();
  for (uint16_t y = 0; y < area.height; ++y) {
    const size_t row = size_t(y) * area.width;
    // From `tail` on the row is default blanks: one erase-to-end-of-line clears it.
    // Found only when a changed cell is a blank, so unchanged rows cost one pass.
    static const Cell kBlank;
    std::optional<uint16_t> tail;
    auto tail_start = [&] {
      if (!tail) {
        uint16_t t = area.width;
        while (t > 0 && next[row + t - 1] == kBlank) --t;
        tail = t;
      }
      return *tail;
    };
    for (uint16_t x = 0; x < area.width; ++x) {
      const Cell& n = next[row + x];
      if (n.skip || n == prev[row + x]) continue;
      // An unknown visibility also compares unequal to false, so the hide sequence is sent then
      // too.
      if (!hidden_for_write && cursor_visible_ != false) {
        out_ += "\x1b[?25l";
        cursor_visible_ = false;
      }
      hidden_for_write = true;
      // The erase sequence is 3 bytes long, so it is tried only with more than 3 columns left. The
      // cheap blank test comes before the tail scan.
      if (area.width - x > 3 && n == kBlank && x >= tail_start()) {
        out_ += cursor_move(cursor_, Position{x, y});
        // The pen must be default before the erase, which may fill with its background. The erase
        // leaves the cursor where it is.
        out_ += sgr_transition(pen, kBlank);
        pen = kBlank;
        out_ += "\x1b[K";
        cursor_ = Position{x, y};
        break;
      }
      // A short run of unchanged cells in the current pen costs less to rewrite than to jump over.
      bool bridged = cursor_ && *cursor_ == Position{x, y};  // already there
      if (!bridged && cursor_ && cursor_->y == y && cursor_->x < x && x - cursor_->x <= 4) {
        std::string fill;
        bool ok = true;
        for (uint16_t gx = cursor_->x; gx < x && ok; ++gx) {
          const Cell& g = next[row + gx];
          // Gap cells are unchanged, so rewriting them is invisible if the pen matches. One-byte
          // symbols without a skip neighbour keep bytes equal to columns: from column 3 to 4, one
          // letter beats the three bytes of ESC[C.
          ok = !g.skip && same_pen(g, pen) && g.symbol.size() == 1 &&
               (gx + 1u >= area.width || !next[row + gx + 1].skip);
          fill += g.symbol.view();
        }
        if (ok && fill.size() < cursor_move(cursor_, Position{x, y}).size()) {
          out_ += fill;
          bridged = true;
        }
      }
      if (!bridged) out_ += cursor_move(cursor_, Position{x, y});
      out_ += sgr_transition(pen, n);
      pen.fg = n.fg;
      pen.bg = n.bg;
      pen.modifier = n.modifier;
      out_ += n.symbol.view();
      unsigned w = (x + 1u < area.width && next[row + x + 1].skip) ? 2 : 1;
      // At the right edge the cursor waits in the last column to wrap: treat it as unknown.
      if (x + w >= area.width)
        cursor_.reset();
      else
        cursor_ = Position{uint16_t(x + w), y};
    }
  }
  if (!same_pen(pen, Cell())) out_ += "\x1b[0m";
  // An empty area has no last column or row to clamp to: width 0 minus 1 would wrap to 65535.
  // Otherwise a request past the edge lands on it, so x = 32 on a 30-column screen becomes 29.
  if (auto c = frame.cursor(); c && !area.empty()) {
    Position p{std::min<uint16_t>(c->x, area.width - 1), std::min<uint16_t>(c->y, area.height - 1)};
    out_ += cursor_move(cursor_, p);
    cursor_ = p;
    if (cursor_visible_ != true) {
      out_ += "\x1b[?25h";
      cursor_visible_ = true;
    }
  } else if (cursor_visible_ != false) {
    out_ += "\x1b[?25l";
    cursor_visible_ = false;
  }
  std::swap(previous_, current_);
  if (!out_.empty()) sink_.write(out_);
  return out_.size();
}

}  // namespace tui
