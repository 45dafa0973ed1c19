/*
 * Turns Markdown into styled terminal lines in two passes. The md4c callbacks share a Builder and
 * fill its tree of nodes; Renderer then walks that tree recursively, giving nested blocks the
 * width that remains beside their marker and appending finished lines to one output vector.
 * render_lines cleans the input, runs both passes and cuts lines that are still too wide. render
 * goes on to write those lines as text with SGR codes. Cleaning happens before parsing and once
 * more for decoded entities, which can produce control characters the first round could not see.
 */
#include "markdown/render.hpp"

#include <fmt/format.h>
#include <md4c.h>
#include <utf8proc.h>

#include <algorithm>
#include <memory>

#include "base/utf8.hpp"
#include "tui/width.hpp"
#include "tui/wrap.hpp"

namespace markdown {
namespace {

using tui::Alignment;
using tui::Line;
using tui::Span;
using tui::Style;

// ---- Document tree built from md4c's callbacks ----

constexpr unsigned kBold = 1, kItalic = 2, kStrike = 4, kCode = 8;

// A stretch of inline text under one combination of the style bits above.
struct Run {
  std::string text;  // "\n" marks a hard break
  unsigned flags;
};

enum class Kind { Doc, Para, Heading, Code, Ul, Ol, Item, Quote, Hr, Table, Section, Row, Cell, Html };

// Children are owned, while parent is a plain back pointer used to step out of a block. Text of a
// Code node collects in code, that of the other kinds in runs.
struct Node {
  Kind kind = Kind::Doc;
  unsigned level = 0;     // heading level; ordered list start
  bool head = false;      // header cell / row
  bool implicit = false;  // a paragraph made for loose text in a list item
  int task = 0;           // 0 none, 1 open, 2 done
  Alignment align = Alignment::Left;
  std::vector<Run> runs;
  std::string code;
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;
};

// The state the callbacks share through their user pointer. cur is the innermost open block and at
// first points into this same object, so a Builder must not be copied or moved once in use.
struct Builder {
  Node root;
  Node* cur = &root;
  // Open strong, emphasis, strikethrough and code spans, in this order. They are counters because
  // spans of one type can nest: closing the inner one must leave the outer one in force.
  unsigned counts[4] = {0, 0, 0, 0};
  int image_depth = 0;

  unsigned flags() const {
    return (counts[0] ? kBold : 0) | (counts[1] ? kItalic : 0) | (counts[2] ? kStrike : 0) | (counts[3] ? kCode : 0);
  }
  // Appends a node and makes it current, so a matching leave_block has to follow. The raw pointer
  // stays valid when the children vector grows, since only the owning pointers move.
  Node* push(Kind k) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->parent = cur;
    Node* raw = n.get();
    cur->children.push_back(std::move(n));
    cur = raw;
    return raw;
  }
  // The node inline text goes to: loose text in a container gets an implicit paragraph.
  Node* text_target() {
    switch (cur->kind) {
      case Kind::Para:
      case Kind::Heading:
      case Kind::Cell:
      case Kind::Code:
      case Kind::Html:
        return cur;
      default:
        break;
    }
    // Consecutive pieces of loose text share one implicit paragraph, but text after another child,
    // such as a nested list, starts a new one. cur stays on the container, because md4c sends no
    // leave event for a paragraph it does not know about.
    if (cur->children.empty() || !cur->children.back()->implicit) {
      auto n = std::make_unique<Node>();
      n->kind = Kind::Para;
      n->implicit = true;
      n->parent = cur;
      cur->children.push_back(std::move(n));
    }
    return cur->children.back().get();
  }
  void add_text(std::string_view t, unsigned f) {
    Node* n = text_target();
    if (n->kind == Kind::Code) {
      n->code += t;
      return;
    }
    // The parser may deliver one sentence in several pieces, for instance around an entity.
    // Joining those with equal flags keeps the number of spans low.
    if (!n->runs.empty() && n->runs.back().flags == f)
      n->runs.back().text += t;
    else
      n->runs.push_back({std::string(t), f});
  }
};

Alignment from_md(MD_ALIGN a) {
  return a == MD_ALIGN_CENTER ? Alignment::Center : a == MD_ALIGN_RIGHT ? Alignment::Right : Alignment::Left;
}

// Takes the entity with its "&" and ";". A name that is not in the table comes back as written, so
// the reader sees the source text instead of a gap.
std::string decode_entity(std::string_view e) {
  struct Named {
    const char* name;
    const char* text;
  };
  static constexpr Named named[] = {{"&amp;", "&"},    {"&lt;", "<"},    {"&gt;", ">"},    {"&quot;", "\""},
                                    {"&apos;", "'"},   {"&nbsp;", " "},  {"&copy;", "©"},  {"&reg;", "®"},
                                    {"&hellip;", "…"}, {"&mdash;", "—"}, {"&ndash;", "–"}, {"&euro;", "€"}};
  for (const auto& n : named)
    if (e == n.name) return n.text;
  if (e.size() > 3 && e[1] == '#') {
    bool hex = e[2] == 'x' || e[2] == 'X';
    unsigned long v = 0;
    // Stops before the closing ";". For "&#x41;" it starts at index 3 and reads 4 and 1, which
    // gives 65, the letter A.
    for (size_t i = hex ? 3 : 2; i + 1 < e.size(); ++i) {
      char c = e[i];
      int d = c >= '0' && c <= '9'          ? c - '0'
              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                            : -1;
      // The range test comes before the multiplication, so v cannot overflow however many digits
      // follow. A number that is already too large with digits left is returned as written; one
      // that passes the limit on its last digit becomes U+FFFD below.
      if (d < 0 || v > 0x10FFFF) return std::string(e);
      v = v * (hex ? 16 : 10) + unsigned(d);
    }
    // Zero, surrogates and values beyond Unicode are not characters that can be encoded, so the
    // replacement character stands in.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    std::string out;
    base::utf8::append(out, char32_t(v));
    return out;
  }
  return std::string(e);
}

// Pushes one node for each block type except the document, which the root already represents.
// leave_block relies on exactly this pairing: a type that pushed nothing here would make it close
// the wrong parent. Returning 0 lets the parser go on.
int enter_block(MD_BLOCKTYPE t, void* detail, void* ud) {
  auto& b = *static_cast<Builder*>(ud);
  switch (t) {
    case MD_BLOCK_DOC:
      break;
    case MD_BLOCK_QUOTE:
      b.push(Kind::Quote);
      break;
    case MD_BLOCK_UL:
      b.push(Kind::Ul);
      break;
    case MD_BLOCK_OL:
      b.push(Kind::Ol)->level = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
      break;
    case MD_BLOCK_LI: {
      auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
      // 0 for a plain item, 1 for an open box, 2 for a box with any mark other than a blank.
      b.push(Kind::Item)->task = d->is_task ? (d->task_mark == ' ' ? 1 : 2) : 0;
      break;
    }
    case MD_BLOCK_HR:
      b.push(Kind::Hr);
      break;
    case MD_BLOCK_H:
      b.push(Kind::Heading)->level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
      break;
    case MD_BLOCK_CODE:
      b.push(Kind::Code);
      break;
    case MD_BLOCK_HTML:
      b.push(Kind::Html);
      break;
    case MD_BLOCK_P:
      b.push(Kind::Para);
      break;
    case MD_BLOCK_TABLE:
      b.push(Kind::Table);
      break;
    case MD_BLOCK_THEAD:
    case MD_BLOCK_TBODY:
      b.push(Kind::Section)->head = t == MD_BLOCK_THEAD;
      break;
    case MD_BLOCK_TR: {
      // Taken from the section while that is still the current node; push makes the new row
      // current.
      const bool head = b.cur->head;
      b.push(Kind::Row)->head = head;
      break;
    }
    case MD_BLOCK_TH:
    case MD_BLOCK_TD: {
      Node* n = b.push(Kind::Cell);
      n->head = t == MD_BLOCK_TH;
      n->align = from_md(static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align);
      break;
    }
  }
  return 0;
}

int leave_block(MD_BLOCKTYPE t, void*, void* ud) {
  auto& b = *static_cast<Builder*>(ud);
  if (t != MD_BLOCK_DOC && b.cur->parent) b.cur = b.cur->parent;
  return 0;
}

int enter_span(MD_SPANTYPE t, void*, void* ud) {
  auto& b = *static_cast<Builder*>(ud);
  switch (t) {
    case MD_SPAN_STRONG:
      ++b.counts[0];
      break;
    case MD_SPAN_EM:
      ++b.counts[1];
      break;
    case MD_SPAN_DEL:
      ++b.counts[2];
      break;
    case MD_SPAN_CODE:
      ++b.counts[3];
      break;
    case MD_SPAN_IMG:
      ++b.image_depth;
      break;
    // Links and other span types leave the flags alone, so their text appears in the style around
    // it and the link target is not shown.
    default:
      break;
  }
  return 0;
}

int leave_span(MD_SPANTYPE t, void*, void* ud) {
  auto& b = *static_cast<Builder*>(ud);
  switch (t) {
    case MD_SPAN_STRONG:
      --b.counts[0];
      break;
    case MD_SPAN_EM:
      --b.counts[1];
      break;
    case MD_SPAN_DEL:
      --b.counts[2];
      break;
    case MD_SPAN_CODE:
      --b.counts[3];
      break;
    case MD_SPAN_IMG:
      --b.image_depth;
      break;
    default:
      break;
  }
  return 0;
}

int on_text(MD_TEXTTYPE t, const MD_CHAR* text, MD_SIZE size, void* ud) {
  auto& b = *static_cast<Builder*>(ud);
  std::string_view s(text, size);
  switch (t) {
    case MD_TEXT_NULLCHAR:
      b.add_text("\xEF\xBF\xBD", b.flags());
      break;
    case MD_TEXT_BR:
      // A table cell is laid out as one logical line, so a hard break inside it becomes a blank.
      b.add_text(b.cur->kind == Kind::Cell ? " " : "\n", b.flags());
      break;
    case MD_TEXT_SOFTBR:
      b.add_text(" ", b.flags());
      break;
    case MD_TEXT_ENTITY:
      // An entity such as "&#27;" passes the first cleaning as harmless digits and turns into a
      // real ESC only here, hence the second sanitize.
      b.add_text(sanitize(decode_entity(s)), b.flags());
      break;
    default:
      b.add_text(s, b.flags());
      break;
  }
  return 0;
}

// ---- Layout ----

struct Renderer {
  const Skin& skin;

  Style inline_style(const Style& base, unsigned f) const {
    Style s = base;
    // Code wins over the other flags: bold or italic around inline code does not alter its look.
    if (f & kCode) return s.patch(skin.inline_code);
    if (f & kBold) s = s.patch(skin.bold);
    if (f & kItalic) s = s.patch(skin.italic);
    if (f & kStrike) s = s.patch(skin.strikeout);
    return s;
  }

  // The runs as logical lines (split at hard breaks), tabs and newlines in code made blanks.
  std::vector<Line> inline_lines(const std::vector<Run>& runs, const Style& base) const {
    // Starting with one line means that even no runs at all give an empty line. Later runs
    // continue the last line, so a change of style does not break it.
    std::vector<Line> lines(1);
    for (const auto& r : runs) {
      size_t pos = 0;
      // A run "a\n" yields "a" and opens a second, still empty line, which the next run then
      // fills.
      while (pos <= r.text.size()) {
        size_t nl = r.text.find('\n', pos);
        std::string piece = r.text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        std::replace(piece.begin(), piece.end(), '\t', ' ');
        if (!piece.empty()) lines.back().spans.emplace_back(std::move(piece), inline_style(base, r.flags));
        if (nl == std::string::npos) break;
        lines.emplace_back();
        pos = nl + 1;
      }
    }
    return lines;
  }

  // Wraps the logical lines one by one, so hard breaks survive whatever the width.
  std::vector<Line> wrapped(const std::vector<Run>& runs, const Style& base, size_t width) const {
    std::vector<Line> out;
    for (const auto& l : inline_lines(runs, base))
      for (auto& r : tui::wrap_line(l, width)) out.push_back(std::move(r));
    return out;
  }

  // Pads a line to `width` by its alignment; without `fill_right` no blanks are added on the right.
  static Line pad_to(Line l, size_t width, Alignment a, const Style& fill = Style(), bool fill_right = true) {
    size_t w = l.width();
    if (w >= width) return l;
    // Centring puts the odd blank on the right: 5 cells in a width of 10 get 2 blanks before and 3
    // after. A line that already fills the width was returned unchanged above.
    size_t left = a == Alignment::Center ? (width - w) / 2 : a == Alignment::Right ? width - w : 0;
    size_t right = fill_right ? width - w - left : 0;
    if (left) l.spans.insert(l.spans.begin(), Span(std::string(left, ' '), fill));
    if (right) l.spans.emplace_back(std::string(right, ' '), fill);
    return l;
  }

  static Line prefixed(const Span& prefix, Line l) {
    if (!prefix.content.empty()) l.spans.insert(l.spans.begin(), prefix);
    return l;
  }

  // Lays out the children in order. With spaced set, a blank line goes between neighbours, but not
  // before the first or after the last.
  void blocks(const Node& n, size_t width, std::vector<Line>& out, bool spaced) const {
    bool first = true;
    for (const auto& c : n.children) {
      if (!first && spaced) out.emplace_back();
      first = false;
      block(*c, width, out);
    }
  }

  void block(const Node& n, size_t width, std::vector<Line>& out) const {
    // Nested blocks can use up the whole width. One cell is the floor, so layout still goes on,
    // and render_lines cuts the excess at the end.
    width = std::max<size_t>(width, 1);
    switch (n.kind) {
      case Kind::Doc:
        blocks(n, width, out, true);
        break;
      case Kind::Para:
      case Kind::Html:
        for (auto& l : wrapped(n.runs, skin.paragraph, width)) out.push_back(std::move(l));
        if (n.kind == Kind::Html && !n.code.empty()) code(n.code, width, out);
        break;
      case Kind::Heading: {
        // Clamping before the subtraction keeps a level of 0 from wrapping round to a huge index.
        const auto& h = skin.headers[std::clamp<unsigned>(n.level, 1, 8) - 1];
        for (auto& l : wrapped(n.runs, h.style, width))
          out.push_back(pad_to(std::move(l), width, h.align, Style(), false));
        break;
      }
      case Kind::Code:
        code(n.code, width, out);
        break;
      case Kind::Hr: {
        std::string rule;
        // An empty symbol has width 0 and would keep the loop below from advancing, so it counts
        // as 1. A symbol of 3 cells in a width of 10 is repeated 3 times, leaving one cell free.
        const size_t w = std::max<size_t>(tui::display_width(skin.horizontal_rule.symbol), 1);
        for (size_t i = 0; i + w <= width; i += w) rule += skin.horizontal_rule.symbol;
        out.emplace_back(std::vector<Span>{Span(rule, skin.horizontal_rule.style)});
        break;
      }
      case Kind::Quote: {
        const Span mark(skin.quote_mark.symbol + " ", skin.quote_mark.style);
        const size_t mw = mark.width();
        std::vector<Line> inner;
        // The content is laid out first in the width beside the mark, then the mark goes before
        // each resulting line, blank ones included. Nested quotes collect one mark per level this
        // way.
        blocks(n, width > mw ? width - mw : 1, inner, true);
        for (auto& l : inner) out.push_back(prefixed(mark, std::move(l)));
        break;
      }
      case Kind::Ul:
      case Kind::Ol:
        list(n, width, out);
        break;
      case Kind::Table:
        table(n, width, out);
        break;
      default:
        blocks(n, width, out, false);
        break;
    }
  }

  void code(const std::string& text, size_t width, std::vector<Line>& out) const {
    std::vector<std::string> rows;
    size_t pos = 0;
    // The second condition gives an empty block one row. A final newline adds no row, because pos
    // then equals the size and the loop ends.
    while (pos < text.size() || rows.empty()) {
      size_t nl = text.find('\n', pos);
      std::string raw = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      std::string line;
      size_t col = 0;
      for (char c : raw) {
        // Tabs advance to the next multiple of 4 and add at least one blank: after "ab" a tab
        // gives 2 blanks, after "abcd" it gives 4.
        if (c == '\t') {
          do line += ' ';
          while (++col % 4);
        } else {
          line += c;
          ++col;
        }
      }
      rows.push_back(std::move(line));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    // Long code lines are cut into pieces at the width rather than lost.
    std::vector<Line> pieces;
    size_t block_w = 0;
    for (const auto& r : rows) {
      Line cur;
      size_t cw = 0;
      std::string acc;
      tui::for_each_cluster(r, [&](std::string_view cl, int w) {
        // The cut falls between clusters, so a character is not split. Without the test for cw >
        // 0, a cluster wider than the whole width would first push an empty piece.
        if (cw + size_t(w) > width && cw > 0) {
          pieces.push_back(Line(std::vector<Span>{Span(acc, skin.code_block)}));
          block_w = std::max(block_w, cw);
          acc.clear();
          cw = 0;
        }
        acc += cl;
        cw += size_t(w);
      });
      block_w = std::max(block_w, cw);
      // Pushed even when acc is empty, which keeps blank lines inside the code.
      pieces.push_back(Line(std::vector<Span>{Span(acc, skin.code_block)}));
    }
    // A single cluster may be wider than the width, so the block is limited again. Padding all
    // pieces to this common width makes the background a rectangle.
    block_w = std::min(block_w, width);
    for (auto& p : pieces) out.push_back(pad_to(std::move(p), block_w, Alignment::Left, skin.code_block));
  }

  // Builds the markers first, because the widest one sets the indent for the whole list. With "9."
  // and "10." the marker width is 3 and the indent 4, so "9." gets a blank in front and both texts
  // start in the same column.
  void list(const Node& n, size_t width, std::vector<Line>& out) const {
    const bool ordered = n.kind == Kind::Ol;
    size_t number = n.level;
    size_t marker_w = 0;
    std::vector<std::string> markers;
    for (size_t i = 0; i < n.children.size(); ++i) {
      std::string m = ordered ? fmt::format("{}.", number++) : skin.bullet.symbol;
      marker_w = std::max(marker_w, tui::display_width(m));
      markers.push_back(std::move(m));
    }
    const size_t indent = marker_w + 1;
    const size_t inner_w = width > indent ? width - indent : 1;
    for (size_t i = 0; i < n.children.size(); ++i) {
      const Node& item = *n.children[i];
      std::vector<Line> body;
      blocks(item, inner_w, body, false);
      // An item without content still needs a line to carry its marker.
      if (body.empty()) body.emplace_back();
      if (item.task)
        body.front().spans.insert(body.front().spans.begin(), Span(item.task == 2 ? "[x] " : "[ ] ", skin.paragraph));
      std::string m = markers[i];
      const size_t mw = tui::display_width(m);
      // Numbers are right-aligned so that the item texts line up.
      if (ordered)
        m = std::string(marker_w - mw, ' ') + m;
      else
        m += std::string(marker_w - mw, ' ');
      const Span first(m, skin.bullet.style);
      const Span rest(std::string(indent, ' '));
      for (size_t k = 0; k < body.size(); ++k) {
        Line l = std::move(body[k]);
        if (k == 0) {
          // Both inserts go to the front, so the blank is put in first and ends up between the
          // marker and the text.
          l.spans.insert(l.spans.begin(), Span(" "));
          l.spans.insert(l.spans.begin(), first);
        } else {
          l = prefixed(rest, std::move(l));
        }
        out.push_back(std::move(l));
      }
    }
  }

  // Collects the rows, measures the columns, fits them to the width and then draws the box. The
  // rows hold plain pointers into the node tree, which has to outlive this call.
  void table(const Node& t, size_t width, std::vector<Line>& out) const {
    struct Row {
      bool head;
      std::vector<const Node*> cells;
    };
    std::vector<Row> rows;
    size_t ncols = 0;
    std::vector<Alignment> aligns;
    for (const auto& section : t.children)
      for (const auto& r : section->children) {
        Row row{r->head, {}};
        for (const auto& c : r->children) row.cells.push_back(c.get());
        ncols = std::max(ncols, row.cells.size());
        rows.push_back(std::move(row));
      }
    if (ncols == 0) return;
    aligns.assign(ncols, Alignment::Left);
    for (const auto& r : rows)
      for (size_t i = 0; i < r.cells.size(); ++i) aligns[i] = r.cells[i]->align;
    auto cell_style = [&](bool head) { return head ? skin.table.add_modifier(tui::Modifier::Bold) : skin.table; };
    // Flattens a cell into one unwrapped line, with a blank where a line break was. It serves both
    // for measuring and for drawing, so the two agree.
    auto cell_line = [&](const Node* c, bool head) {
      Line l;
      for (auto& piece : inline_lines(c->runs, cell_style(head))) {
        if (!l.spans.empty() && !piece.spans.empty()) l.spans.emplace_back(" ");
        for (auto& s : piece.spans) l.spans.push_back(std::move(s));
      }
      return l;
    };
    std::vector<size_t> natural(ncols, 0);
    for (const auto& r : rows)
      for (size_t i = 0; i < r.cells.size(); ++i)
        natural[i] = std::max(natural[i], cell_line(r.cells[i], r.head).width());
    // An empty column keeps one cell, otherwise it would collapse to nothing between its bars.
    for (auto& w : natural) w = std::max<size_t>(w, 1);

    // Columns with one blank of padding on each side when that fits, else without; then the
    // widest columns give up a cell at a time until the table fits.
    size_t sum = 0;
    for (auto w : natural) sum += w;
    // Padded, the table needs the text, 2 blanks per column and one bar more than there are
    // columns. Columns of 5, 6 and 9 cells come to 20 + 9 + 1 = 30; at a width of 29 the padding
    // goes, and 24 cells are enough.
    size_t pad = (sum + 3 * ncols + 1 <= width) ? 1 : 0;
    const size_t chrome = ncols * (1 + 2 * pad) + 1;
    if (chrome + ncols > width) {
      // Not even one cell per column: each row as a line of cells separated by bars.
      for (const auto& r : rows) {
        Line joined;
        for (size_t i = 0; i < r.cells.size(); ++i) {
          if (i) joined.spans.emplace_back(" │ ", skin.table);
          for (auto& s : cell_line(r.cells[i], r.head).spans) joined.spans.push_back(std::move(s));
        }
        for (auto& l : tui::wrap_line(joined, width)) out.push_back(std::move(l));
      }
      return;
    }
    std::vector<size_t> cols = natural;
    // Shrinking the widest column first spares the narrow ones: 10 and 4 cells with room for 8
    // become 4 and 4. The check above left at least one cell per column, so no column reaches 0.
    while (sum + chrome > width) {
      auto it = std::max_element(cols.begin(), cols.end());
      --*it;
      --sum;
    }
    // Draws a horizontal border from its left, middle and right pieces. It counts the padding in,
    // so the junctions meet the vertical bars.
    auto rule = [&](const char* l, const char* m, const char* r) {
      std::string s = l;
      for (size_t i = 0; i < ncols; ++i) {
        for (size_t k = 0; k < cols[i] + 2 * pad; ++k) s += "─";
        s += i + 1 < ncols ? m : r;
      }
      out.push_back(Line(std::vector<Span>{Span(s, skin.table)}));
    };
    const std::string padding(pad, ' ');
    rule("┌", "┬", "┐");
    for (size_t ri = 0; ri < rows.size(); ++ri) {
      const auto& r = rows[ri];
      std::vector<std::vector<Line>> cells(ncols);
      size_t height = 1;
      for (size_t i = 0; i < ncols; ++i) {
        // A row with fewer cells than the table has columns leaves the rest empty, and they are
        // drawn as blanks.
        if (i < r.cells.size()) cells[i] = tui::wrap_line(cell_line(r.cells[i], r.head), cols[i]);
        height = std::max(height, cells[i].size());
      }
      for (size_t k = 0; k < height; ++k) {
        Line l(std::vector<Span>{Span("│" + padding, skin.table)});
        for (size_t i = 0; i < ncols; ++i) {
          // Truncating holds a cell to its column even if wrapping left a piece that is too wide,
          // so the bars stay aligned.
          Line c = k < cells[i].size() ? tui::truncate_line(cells[i][k], cols[i]) : Line();
          c = pad_to(std::move(c), cols[i], aligns[i], skin.table);
          for (auto& s : c.spans) l.spans.push_back(std::move(s));
          l.spans.emplace_back(padding + "│" + (i + 1 < ncols ? padding : ""), skin.table);
        }
        out.push_back(std::move(l));
      }
      // The rule separates the header from a body row that follows. A table with only a header
      // goes straight to its bottom border.
      if (r.head && ri + 1 < rows.size() && !rows[ri + 1].head) rule("├", "┼", "┤");
    }
    rule("└", "┴", "┘");
  }
};

// A line that is still too wide (only tiny widths get here) is cut and ends in the ellipsis.
Line fit(Line l, size_t width, const Skin& skin) {
  if (l.width() <= width) return l;
  // Leaves one cell for the ellipsis. The width must be at least 1 or the subtraction would wrap
  // round; render_lines sees to that.
  Line cut = tui::truncate_line(l, width - 1);
  cut.spans.emplace_back("…", skin.ellipsis);
  return cut;
}

}  // namespace

// Keeps newlines, tabs and printable characters and drops the other control characters, ESC among
// them, so input text cannot bring its own terminal sequences into the output.
std::string sanitize(std::string_view text) {
  std::string clean = base::utf8::sanitize(text);
  std::string out;
  out.reserve(clean.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(clean.data());
  for (size_t i = 0; i < clean.size();) {
    const unsigned char b = p[i];
    if (b >= 0x20 && b < 0x7F) {
      out += char(b);
      ++i;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + i, utf8proc_ssize_t(clean.size() - i), &cp);
    if (n <= 0) {
      ++i;
      continue;
    }
    // "\r\n" becomes one newline and a lone "\r" becomes a newline as well. The extra step skips
    // the "\n" of the pair.
    if (cp == '\r') {
      out += '\n';
      if (i + 1 < clean.size() && clean[i + 1] == '\n') ++i;
    } else if (cp == '\n' || cp == '\t' || !(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) {
      out.append(clean, i, size_t(n));
    }
    i += size_t(n);
  }
  return out;
}

std::vector<Line> render_lines(std::string_view markdown, const Skin& skin, uint16_t width) {
  const size_t w = std::max<uint16_t>(width, 1);
  const std::string clean = sanitize(markdown);
  Builder b;
  MD_PARSER parser{};
  parser.abi_version = 0;
  // With NOHTML, raw HTML is not recognised as markup and shows up as ordinary text.
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_NOHTML;
  parser.enter_block = enter_block;
  parser.leave_block = leave_block;
  parser.enter_span = enter_span;
  parser.leave_span = leave_span;
  parser.text = on_text;
  std::vector<Line> out;
  if (md_parse(clean.data(), MD_SIZE(clean.size()), &parser, &b) != 0) {
    // Parsing only fails on memory exhaustion; show the text as it is rather than nothing.
    for (auto& l : tui::Text::raw(clean).lines)
      for (auto& r : tui::wrap_line(l, w)) out.push_back(std::move(r));
  } else {
    Renderer{skin}.block(b.root, w, out);
  }
  // Callers get at least one line, even for empty input.
  if (out.empty()) out.emplace_back();
  for (auto& l : out) l = fit(std::move(l), w, skin);
  return out;
}

std::string to_ansi(const Line& line) {
  std::string out;
  // The style last written. A new sequence is sent only when the next span differs from it, so
  // neighbours of equal style share one.
  Style pen;
  auto codes = [](const Style& s) {
    // Starting with 0 makes each sequence state the complete style, so no codes for switching
    // something off are needed. Bold with colour 1 gives "0;1;31".
    std::string c = "0";
    using tui::Modifier;
    static constexpr std::pair<Modifier, const char*> mods[] = {
        {Modifier::Bold, "1"},      {Modifier::Dim, "2"},      {Modifier::Italic, "3"}, {Modifier::Underlined, "4"},
        {Modifier::SlowBlink, "5"}, {Modifier::Reversed, "7"}, {Modifier::Hidden, "8"}, {Modifier::CrossedOut, "9"}};
    for (const auto& [m, code] : mods)
      if (tui::has(s.add, m)) c += std::string(";") + code;
    auto color = [&](const std::optional<tui::Color>& col, bool bg) {
      if (!col) return;
      switch (col->kind) {
        case tui::Color::Kind::Reset:
          break;
        case tui::Color::Kind::Indexed:
          // The first 16 colours use the short codes: foreground 3 is 33 and foreground 9 is 91.
          // Higher ones need the long form, such as "38;5;200".
          if (col->index() < 8)
            c += fmt::format(";{}", (bg ? 40 : 30) + col->index());
          else if (col->index() < 16)
            c += fmt::format(";{}", (bg ? 100 : 90) + col->index() - 8);
          else
            c += fmt::format(";{};5;{}", bg ? 48 : 38, col->index());
          break;
        case tui::Color::Kind::Rgb:
          c += fmt::format(";{};2;{};{};{}", bg ? 48 : 38, col->r, col->g, col->b);
          break;
      }
    };
    color(s.fg, false);
    color(s.bg, true);
    return "\x1b[" + c + "m";
  };
  for (const auto& sp : line.spans) {
    if (sp.content.empty()) continue;
    Style s = line.style.patch(sp.style);
    // Removed modifiers mean nothing after a full reset. Left in place, they would make
    // equal-looking styles compare as different and cause needless sequences.
    s.sub = tui::Modifier::None;
    if (!(s == pen)) {
      out += codes(s);
      pen = s;
    }
    out += sp.content;
  }
  // Ends the line in the default style, so lines do not depend on one another. A line that never
  // left the default carries no sequence at all.
  if (!(pen == Style())) out += "\x1b[0m";
  return out;
}

// The last line gets its newline too; parse_ansi does not turn that into an extra empty line.
std::string render(std::string_view markdown, const Skin& skin, uint16_t width) {
  std::string out;
  for (const auto& l : render_lines(markdown, skin, width)) {
    out += to_ansi(l);
    out += '\n';
  }
  return out;
}

}  // namespace markdown
