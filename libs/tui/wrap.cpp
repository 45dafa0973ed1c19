/*
 * Breaks a styled line into rows for a width in cells, or cuts it to one row. wrap_line first
 * flattens the spans into clusters, so a word may run across span borders, then fills rows
 * greedily, while push joins clusters of one style into spans again. Results keep the line's style
 * and alignment.
 */
#include "tui/wrap.hpp"

#include <utf8proc.h>

#include "tui/width.hpp"

namespace tui {
namespace {

struct Piece {
  std::string_view text;  // into the line's spans or a static replacement
  int width;
  // Points into the line being wrapped, which must outlive the pieces; push copies the style.
  const Style* style;
  bool space;
};

// Category Zs lets rows also break at wide blanks such as U+3000.
bool is_blank_cluster(std::string_view cl) {
  utf8proc_int32_t cp = 0;
  if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(cl.data()), utf8proc_ssize_t(cl.size()), &cp) <= 0)
    return false;
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

// Appends pieces to a row, merging neighbours of one style into one span.
void push(Line& row, const Piece& p) {
  if (!row.spans.empty() && row.spans.back().style == *p.style)
    row.spans.back().content += p.text;
  else
    row.spans.emplace_back(std::string(p.text), *p.style);
}

}  // namespace

std::vector<Line> wrap_line(const Line& line, size_t width, bool trim) {
  if (width == 0) return {line};
  std::vector<Piece> pieces;
  for (const auto& sp : line.spans)
    for_each_cluster(sp.content, [&](std::string_view cl, int w) {
      pieces.push_back({cl, w, &sp.style, cl.size() == 1 ? cl[0] == ' ' : is_blank_cluster(cl)});
    });

  std::vector<Line> rows;
  Line row;
  row.style = line.style;
  row.alignment = line.alignment;
  size_t row_w = 0;
  bool first_row = true;
  auto close = [&] {
    rows.push_back(std::move(row));
    row = Line();
    row.style = line.style;
    row.alignment = line.alignment;
    row_w = 0;
    first_row = false;
  };
  size_t i = 0;
  while (i < pieces.size()) {
    // A run of blanks, then a word.
    size_t ws_begin = i, ws_w = 0;
    while (i < pieces.size() && pieces[i].space) ws_w += size_t(pieces[i++].width);
    size_t word_begin = i, word_w = 0;
    while (i < pieces.size() && !pieces[i].space) word_w += size_t(pieces[i++].width);
    const size_t word_end = i;
    // Blanks count between words on a row, or as indentation of the first row without trim; at the
    // start of later rows they are dropped.
    bool keep_ws = row_w > 0 || (first_row && !trim);
    if (!keep_ws) ws_w = 0;
    if (word_begin == word_end) {
      // Trailing blanks: kept only as indentation of an otherwise empty first row.
      if (keep_ws && row_w == 0)
        for (size_t k = ws_begin; k < word_begin && row_w + size_t(pieces[k].width) <= width; ++k) {
          push(row, pieces[k]);
          row_w += size_t(pieces[k].width);
        }
      break;
    }
    if (row_w + ws_w + word_w <= width) {
      if (keep_ws)
        for (size_t k = ws_begin; k < word_begin; ++k) push(row, pieces[k]);
      for (size_t k = word_begin; k < word_end; ++k) push(row, pieces[k]);
      row_w += ws_w + word_w;
      continue;
    }
    if (word_w <= width) {
      // At width 5, "ab cd" is full, so "ef" closes the row and starts the next without its blank.
      // On an empty row nothing is closed, and indentation that leaves no room for the word is
      // dropped.
      if (row_w > 0) close();
      for (size_t k = word_begin; k < word_end; ++k) push(row, pieces[k]);
      row_w = word_w;
      continue;
    }
    // A word wider than a row: start it on a fresh row (after any indentation that fits), cut it.
    if (row_w > 0 && !(keep_ws && row_w == 0))
      close();
    else if (keep_ws)
      for (size_t k = ws_begin; k < word_begin && row_w + size_t(pieces[k].width) < width; ++k) {
        push(row, pieces[k]);
        row_w += size_t(pieces[k].width);
      }
    for (size_t k = word_begin; k < word_end; ++k) {
      const size_t w = size_t(pieces[k].width);
      // Without the row_w test, a wide character at width 1 would first push an empty row; so it
      // gets a row alone and takes 2 cells.
      if (row_w + w > width && row_w > 0) close();
      push(row, pieces[k]);
      row_w += w;
    }
  }
  // An empty or blank line still gives one row.
  if (row_w > 0 || rows.empty() || !row.spans.empty()) rows.push_back(std::move(row));
  return rows;
}

Line truncate_line(const Line& line, size_t width) {
  Line out;
  out.style = line.style;
  out.alignment = line.alignment;
  size_t used = 0;
  for (const auto& sp : line.spans) {
    std::string kept;
    bool full = false;
    for_each_cluster(sp.content, [&](std::string_view cl, int w) {
      // The callback cannot stop the walk, so full skips the rest: "a中b" at width 2 keeps "a",
      // although "b" would fit.
      if (full) return;
      if (used + size_t(w) > width) {
        full = true;
        return;
      }
      kept += cl;
      used += size_t(w);
    });
    if (!kept.empty()) out.spans.emplace_back(std::move(kept), sp.style);
    if (full) break;
  }
  return out;
}

}  // namespace tui
