#include "tui/width.hpp"

#include <utf8proc.h>
#include <string>

namespace tui {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

enum class Kind { Base, Mark, Drop, Replace, Blank };

Kind classify(char32_t cp, int& width) {
  if (cp >= 0x20 && cp < 0x7F) {
    width = 1;
    return Kind::Base;
  }
  if (cp == '\t') {
    width = 1;
    return Kind::Blank;
  }
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
    width = 1;
    return Kind::Replace;
  }
  width = utf8proc_charwidth(utf8proc_int32_t(cp));
  if (width > 0) {
    if (width > 2) width = 2;
    return Kind::Base;
  }
  auto cat = utf8proc_category(utf8proc_int32_t(cp));
  if (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_MC) return Kind::Mark;
  return Kind::Drop;
}

}  // namespace

int char_width(char32_t cp) {
  int w = 0;
  auto k = classify(cp, w);
  return (k == Kind::Mark || k == Kind::Drop) ? 0 : w;
}

void for_each_cluster(std::string_view s, void (*f)(void*, std::string_view, int), void* ctx) {
  // The pending cluster is a view into s while it is one plain run of bytes; marks extend it.
  size_t start = 0, end = 0;
  int width = 0;
  bool pending = false;
  std::string_view special;  // a replacement text for the pending cluster, when it is one
  auto flush = [&] {
    if (!pending) return;
    f(ctx, special.empty() ? s.substr(start, end - start) : special, width);
    pending = false;
    special = {};
  };
  size_t i = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  while (i < s.size()) {
    utf8proc_int32_t cp = p[i];
    auto n = cp < 0x80 ? 1 : utf8proc_iterate(p + i, utf8proc_ssize_t(s.size() - i), &cp);
    int w = 0;
    Kind k;
    size_t len;
    if (n <= 0) {
      k = Kind::Replace;
      w = 1;
      len = 1;
    } else {
      len = size_t(n);
      k = classify(char32_t(cp), w);
    }
    switch (k) {
      case Kind::Base:
        flush();
        pending = true;
        start = i;
        end = i + len;
        width = w;
        break;
      case Kind::Mark:
        // A mark joins a plain cluster that ends right before it; after a replaced character
        // or at the start it has nothing to sit on and is dropped.
        if (pending && special.empty() && end == i) end = i + len;
        break;
      case Kind::Drop:
        break;
      case Kind::Replace:
      case Kind::Blank:
        flush();
        pending = true;
        special = k == Kind::Blank ? std::string_view(" ") : kReplacement;
        width = 1;
        break;
    }
    i += len;
  }
  flush();
}

size_t display_width(std::string_view s) {
  size_t w = 0;
  for_each_cluster(s, [&](std::string_view, int cw) { w += size_t(cw); });
  return w;
}

}  // namespace tui
