#include "trading_tools/html_to_text.hpp"

#include <functional>

#include "base/utf8.hpp"

namespace trading_tools {
namespace {

constexpr size_t kNoMatch = 0;
// A matcher's answer that no match can begin at this or any later position (an element that is
// never closed), so the scan stops instead of searching to the end again from every later "<".
constexpr size_t kNoMore = std::string_view::npos;

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

bool startsWithCi(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t k = 0; k < prefix.size(); ++k)
    if (lower(s[at + k]) != prefix[k]) return false;
  return true;
}

// `needle` is lower case.
size_t findCi(std::string_view s, std::string_view needle, size_t from) {
  for (size_t i = from; i < s.size() && s.size() - i >= needle.size(); ++i)
    if (lower(s[i]) == needle[0] && startsWithCi(s, i, needle)) return i;
  return std::string_view::npos;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One pass: every match found by `match` at a position holding `first` becomes `replacement`.
// `match` returns the length of the match there, kNoMatch or kNoMore.
using Matcher = std::function<size_t(std::string_view, size_t)>;
std::string replaceMatches(std::string_view s, char first, const Matcher& match, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t i = s.find(first); i != std::string_view::npos; i = s.find(first, i)) {
    size_t len = match(s, i);
    if (len == kNoMore) break;
    if (len == kNoMatch) {
      ++i;
      continue;
    }
    out.append(s, copied, i - copied);
    out += replacement;
    i += len;
    copied = i;
  }
  out.append(s, copied);
  return out;
}

// From `open` to the first following `close`, both lower case.
Matcher span(std::string_view open, std::string_view close) {
  return [open, close](std::string_view s, size_t i) -> size_t {
    if (!startsWithCi(s, i, open)) return kNoMatch;
    size_t end = findCi(s, close, i + open.size());
    if (end == std::string_view::npos) return kNoMore;
    return end + close.size() - i;
  };
}

Matcher literal(std::string_view text) {
  return [text](std::string_view s, size_t i) -> size_t { return startsWithCi(s, i, text) ? text.size() : kNoMatch; };
}

// `<name>` or `<name attributes...>` for the tag name exactly (`<li>` but not `<link>`).
size_t openTagLength(std::string_view s, size_t i, size_t nameEnd) {
  if (nameEnd >= s.size()) return kNoMatch;
  if (s[nameEnd] == '>') return nameEnd + 1 - i;
  if (!isSpace(s[nameEnd])) return kNoMatch;
  size_t close = s.find('>', nameEnd);
  // No ">" ahead means no later tag can close either: stop instead of rescanning for each.
  return close == std::string_view::npos ? kNoMore : close + 1 - i;
}

bool headingDigit(std::string_view s, size_t at) { return at < s.size() && s[at] >= '1' && s[at] <= '6'; }

std::string removeElements(std::string text) {
  static constexpr std::string_view kElements[] = {"script", "style", "noscript", "header", "footer", "nav"};
  for (auto name : kElements) {
    std::string open = "<" + std::string(name);
    std::string close = "</" + std::string(name) + ">";
    text = replaceMatches(text, '<', span(open, close), "");
  }
  return replaceMatches(text, '<', span("<!--", "-->"), "");
}

std::string breakBlocks(std::string text) {
  auto br = [](std::string_view s, size_t i) -> size_t {
    if (!startsWithCi(s, i, "<br")) return kNoMatch;
    size_t k = i + 3;
    while (k < s.size() && isSpace(s[k])) ++k;
    if (k < s.size() && s[k] == '/') ++k;
    return k < s.size() && s[k] == '>' ? k + 1 - i : kNoMatch;
  };
  text = replaceMatches(text, '<', br, "\n");
  text = replaceMatches(text, '<', literal("</p>"), "\n\n");
  text = replaceMatches(text, '<', literal("</div>"), "\n");
  text = replaceMatches(text, '<', literal("</li>"), "\n");
  auto li = [](std::string_view s, size_t i) -> size_t {
    return startsWithCi(s, i, "<li") ? openTagLength(s, i, i + 3) : kNoMatch;
  };
  text = replaceMatches(text, '<', li, "- ");
  auto headingClose = [](std::string_view s, size_t i) -> size_t {
    return startsWithCi(s, i, "</h") && headingDigit(s, i + 3) && i + 4 < s.size() && s[i + 4] == '>' ? 5 : kNoMatch;
  };
  text = replaceMatches(text, '<', headingClose, "\n\n");
  auto headingOpen = [](std::string_view s, size_t i) -> size_t {
    return startsWithCi(s, i, "<h") && headingDigit(s, i + 2) ? openTagLength(s, i, i + 3) : kNoMatch;
  };
  text = replaceMatches(text, '<', headingOpen, "\n\n");
  auto anyTag = [](std::string_view s, size_t i) -> size_t {
    if (i + 1 >= s.size() || s[i + 1] == '>') return kNoMatch;
    size_t close = s.find('>', i + 1);
    return close == std::string_view::npos ? kNoMore : close + 1 - i;
  };
  return replaceMatches(text, '<', anyTag, " ");
}

std::string decodeEntities(std::string text) {
  // In this order, so "&amp;lt;" ends as "<".
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  for (auto [entity, ch] : kEntities) text = replaceMatches(text, '&', literal(entity), ch);
  return text;
}

// Runs of blanks and tabs become one blank; three or more line breaks with only white space
// between them become two line breaks.
std::string tidySpace(std::string_view s) {
  std::string blanks;
  blanks.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ' || s[i] == '\t') {
      blanks += ' ';
      while (i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) ++i;
    } else {
      blanks += s[i];
    }
  }
  std::string out;
  out.reserve(blanks.size());
  for (size_t i = 0; i < blanks.size();) {
    if (blanks[i] != '\n') {
      out += blanks[i++];
      continue;
    }
    // A white-space run from this line break: count its breaks and find the last one.
    size_t end = i, last = i, breaks = 0;
    while (end < blanks.size() && isSpace(blanks[end])) {
      if (blanks[end] == '\n') {
        ++breaks;
        last = end;
      }
      ++end;
    }
    if (breaks >= 3) {
      out += "\n\n";
      i = last + 1;
    } else {
      out.append(blanks, i, last + 1 - i);
      i = last + 1;
    }
  }
  return out;
}

}  // namespace

std::string htmlToText(std::string_view html) {
  std::string text = removeElements(std::string(html));
  text = breakBlocks(std::move(text));
  text = decodeEntities(std::move(text));
  text = tidySpace(text);
  return std::string(base::utf8::trim(text));
}

}  // namespace trading_tools
