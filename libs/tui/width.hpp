#pragma once
// Display widths and the cell clusters text is drawn as. One rule serves measuring and drawing, so
// a measured width is the number of cells a draw takes:
// - a cluster is one character with the combining marks that follow it; its width is 1 or 2
//   (utf8proc's East Asian width);
// - control characters (C0 but tab, DEL, C1, so ESC too) and invalid bytes become U+FFFD, a tab a
//   blank: no byte that a terminal would act on ever reaches a cell;
// - other zero-width characters (format characters such as ZWJ or bidi overrides) are dropped.

#include <cstddef>
#include <string_view>

namespace tui {

// Calls f(std::string_view cluster, int width) for each cluster of s (width 1 or 2).
void for_each_cluster(std::string_view s, void (*f)(void*, std::string_view, int), void* ctx);

template <class F>
void for_each_cluster(std::string_view s, F&& f) {
  for_each_cluster(
      s, [](void* c, std::string_view t, int w) { (*static_cast<F*>(c))(t, w); }, static_cast<void*>(&f));
}

// Cells that s takes when drawn.
size_t display_width(std::string_view s);

// Width of one code point under the rules above (0 for marks and dropped characters).
int char_width(char32_t cp);

}  // namespace tui
