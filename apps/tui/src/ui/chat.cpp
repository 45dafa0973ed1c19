/*
 * Turns a chat transcript into styled lines, plus regions that map line ranges back to messages.
 * render_chat renders the whole transcript and then sweeps the memo; render_chat_from renders a
 * slice and leaves sweeping to its caller. Runs of tool messages fold under one header, user and
 * streaming text is wrapped as plain text, and finished replies go through the markdown renderer,
 * by way of MarkdownMemo when one is given. Region line numbers are offset by line_base, while the
 * returned lines and plain texts match index for index from 0.
 */
#include "ui/chat.hpp"

#include <fmt/format.h>

#include <set>

#include "base/utf8.hpp"
#include "markdown/render.hpp"
#include "markdown/skin.hpp"
#include "ui/theme.hpp"

namespace tavik::ui {

using tui::Line;
using tui::Modifier;
using tui::Span;
using tui::Style;

// render_chat_from picks a frame with spinner_frame % 10, so the number of frames and that modulus
// have to change together.
const std::array<const char*, 10> SPINNER_FRAMES = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};

namespace {

// Wraps one newline-free piece greedily. Runs of white space shrink to one space, and width is
// compared with byte lengths: at width 5, "aa bb cc" gives "aa bb" and "cc". A word longer than
// the width gets a line of its own, uncut. An empty piece adds one empty line, a piece of white
// space adds none.
void wrap_piece(std::string_view piece, size_t width, std::vector<std::string>& out) {
  if (piece.empty()) {
    out.emplace_back();
    return;
  }
  std::string cur;
  bool have = false;
  size_t i = 0;
  while (i < piece.size()) {
    size_t at = i;
    if (base::utf8::is_white_space(base::utf8::next(piece, i))) continue;
    size_t start = at, end = i;
    while (i < piece.size()) {
      size_t before = i;
      if (base::utf8::is_white_space(base::utf8::next(piece, i))) {
        i = before;
        break;
      }
      end = i;
    }
    std::string_view word = piece.substr(start, end - start);
    if (!have) {
      cur.assign(word);
      have = true;
    } else if (cur.size() + 1 + word.size() <= width) {
      cur += ' ';
      cur += word;
    } else {
      out.push_back(std::move(cur));
      cur.assign(word);
    }
  }
  if (have) out.push_back(std::move(cur));
}

markdown::Skin chat_skin(const Palette& p) {
  markdown::Skin s = markdown::Skin::default_skin();
  s.paragraph = s.paragraph.foreground(color::text_bright);
  s.code_block = s.code_block.foreground(color::text_bright).background(color::panel);
  s.inline_code = s.inline_code.foreground(p.accent_light).background(color::panel);
  s.bold = s.bold.foreground(p.accent_light);
  s.italic = s.italic.foreground(color::muted);
  s.strikeout = s.strikeout.foreground(p.warn);
  for (auto& h : s.headers) h.style = h.style.foreground(p.accent);
  s.headers[0].style = s.headers[0].style.add_modifier(Modifier::Bold);
  s.headers[0].align = tui::Alignment::Left;
  s.headers[1].style = s.headers[1].style.add_modifier(Modifier::Bold);
  s.table = s.table.foreground(color::muted);
  s.bullet = {"*", fg(p.accent)};
  s.quote_mark = {"|", fg(p.accent_dim).remove_modifier(Modifier::Bold)};
  s.horizontal_rule = {"-", fg(p.accent_dim)};
  s.ellipsis = s.ellipsis.foreground(color::faint);
  s.scrollbar_track = {"│", fg(color::faint)};
  s.scrollbar_thumb = {"█", fg(p.accent)};
  return s;
}

// Strips one suffix so that a call and its result share a name: "search call" and "search result"
// both give "search". The grouping in render_chat_from depends on this.
std::string tool_name(const TranscriptMessage& m) {
  std::string name = m.tool_label ? *m.tool_label : "tool";
  for (std::string_view suffix : {" call", " result"}) {
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
      break;
    }
  }
  return name;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, size_t width) {
  // Width 0 means no wrapping: the text comes back as one element, newlines included.
  if (width == 0) return {std::string(text)};
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    wrap_piece(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos), width, out);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (out.empty()) out.emplace_back();
  return out;
}

// 999 stays "999", 1500 becomes "1.5k" and 2500000 becomes "2.5m".
std::string format_count(uint64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  if (n < 1000000) return fmt::format("{:.1f}k", double(n) / 1000.0);
  return fmt::format("{:.1f}m", double(n) / 1000000.0);
}

std::vector<std::string> join_line_text(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(l.plain());
  return out;
}

std::string completion_footer(const TranscriptMessage& m) {
  std::string meta = m.meta ? *m.meta : "completed";
  std::string tokens;
  if (m.token_usage) {
    const TokenUsage& u = *m.token_usage;
    // Both sides known gives a pair such as "1.5k/200". Otherwise a single figure is used, the
    // total first, then input, then output, and a zero is left out.
    if (u.input_tokens && u.output_tokens) {
      tokens = fmt::format("{}/{}", format_count(*u.input_tokens), format_count(*u.output_tokens));
    } else if (u.total_tokens || u.input_tokens || u.output_tokens) {
      uint64_t n = u.total_tokens ? *u.total_tokens : u.input_tokens ? *u.input_tokens : *u.output_tokens;
      if (n != 0) tokens = fmt::format("{} tokens", format_count(n));
    }
  }
  return tokens.empty() ? meta : fmt::format("{}  |  {}", meta, tokens);
}

std::vector<Line> render_markdown_reply(const std::string& content, uint16_t text_width, size_t theme) {
  // Takes off the two columns that render_chat_from puts before each line, with a floor of 20: 80
  // gives 78, 10 gives 20.
  uint16_t w = std::max<uint16_t>(tui::sat_sub(text_width, 2), 20);
  auto lines = markdown::render_lines(content, chat_skin(palette(theme)), w);
  if (lines.empty()) lines.emplace_back();
  for (auto& l : lines) {
    for (auto& s : l.spans) {
      // The line's own style lies under its spans; fold it in so each span names its colours.
      s.style = l.style.patch(s.style);
      if (!s.style.fg) s.style.fg = color::text_bright;
    }
    // render_chat_from copies only the spans, so a style left on the line would be lost there.
    l.style = Style();
  }
  return lines;
}

// Renders on the first request for a given content, width and theme and reuses the result while
// the entry lasts. The reference points into the cache entry, so it must not be used after a sweep
// that drops the entry.
const std::vector<Line>& MarkdownMemo::lines(const std::string& content, uint16_t width, size_t theme) {
  auto key = std::make_tuple(content, width, theme);
  auto it = entries_.find(key);
  if (it == entries_.end())
    it = entries_.emplace(std::move(key), Entry{render_markdown_reply(content, width, theme)}).first;
  it->second.used = true;
  return it->second.lines;
}

// Drops entries not requested since the previous sweep and clears the mark on the rest. An entry
// requested once therefore survives the next sweep and goes at the one after.
void MarkdownMemo::sweep() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.used) {
      it = entries_.erase(it);
    } else {
      it->second.used = false;
      ++it;
    }
  }
}

// Renders messages [begin, end). A tool run cut by either bound becomes a group of its own, so a
// slice should start and end between runs.
RenderedChat render_chat_from(const std::vector<TranscriptMessage>& messages, size_t begin, size_t end,
                              uint64_t line_base, uint16_t width, size_t theme, uint8_t spinner_frame,
                              MarkdownMemo* memo) {
  const Palette& p = palette(theme);
  RenderedChat out;
  auto& lines = out.lines;
  const size_t text_w = tui::sat_sub(width, 4);
  const size_t tool_w = tui::sat_sub(width, 8);

  // Closes a region at the last line pushed so far, so it must follow the pushes it covers. With
  // line_base 100, first 3 and six lines so far, the region is 103 to 105.
  auto add_region = [&](size_t msg, size_t first, size_t gf, size_t gl, bool tool, bool header) {
    ChatLineRegion r;
    r.message_index = msg;
    r.first_line = line_base + first;
    r.last_line = line_base + lines.size() - 1;
    r.group_first = gf;
    r.group_last = gl;
    r.tool = tool;
    r.group_header = header;
    out.regions.push_back(r);
  };

  end = std::min(end, messages.size());
  size_t i = begin;
  while (i < end) {
    const TranscriptMessage& m = messages[i];
    // The test is on the transcript index, not the slice's first message, so a later slice also
    // begins with the blank separator and slices join up as one full render would. The blank line
    // belongs to no region.
    if (i != 0) lines.emplace_back();
    if (m.role == Role::Tool) {
      size_t j = i;
      while (j < end && messages[j].role == Role::Tool) ++j;
      std::set<std::string> names;
      bool expanded = false;
      for (size_t k = i; k < j; ++k) {
        names.insert(tool_name(messages[k]));
        expanded = expanded || messages[k].group_expanded;
      }
      size_t n = names.size();
      lines.push_back(Line(
          std::vector<Span>{Span("  "), Span(expanded ? "[-] " : "[+] ", fg(color::muted)),
                            Span(fmt::format("View ({} {})", n, n == 1 ? "tool" : "tools"), fg_italic(color::faint))}));
      add_region(i, lines.size() - 1, i, j - 1, true, true);
      if (expanded) {
        size_t r = i;
        // Splits the group into runs of neighbouring messages with the same name. For search,
        // read, search the header counts 2 tools, but three runs are listed.
        while (r < j) {
          std::string name = tool_name(messages[r]);
          size_t e = r;
          bool run_open = false;
          for (; e < j && tool_name(messages[e]) == name; ++e) run_open = run_open || messages[e].detail_expanded;
          size_t first = lines.size();
          lines.push_back(Line(std::vector<Span>{Span("    "), Span(run_open ? "[-] " : "[+] ", fg(color::muted)),
                                                 Span(name, fg_italic(color::faint))}));
          if (run_open) {
            for (size_t k = r; k < e; ++k) {
              bool call = messages[k].tool_label && ends_with(*messages[k].tool_label, " call");
              lines.push_back(Line(std::vector<Span>{Span("      "), Span("[", fg(color::muted)),
                                                     Span(call ? "CALL" : "RESULT", fg_bold(call ? p.accent : p.good)),
                                                     Span("]", fg(color::muted))}));
              for (auto& t : wrap_text(messages[k].content, tool_w))
                lines.push_back(Line(std::vector<Span>{Span("         "), Span(std::move(t), fg(color::muted))}));
            }
          }
          add_region(r, first, i, j - 1, true, false);
          r = e;
        }
      }
      i = j;
      continue;
    }
    size_t first = lines.size();
    if (m.role == Role::User) {
      lines.emplace_back();
      first = lines.size();
      lines.push_back(Line(std::vector<Span>{Span("│ ", fg_bold(p.accent)), Span(m.time, fg(color::muted))}));
      for (auto& t : wrap_text(m.content, text_w))
        lines.push_back(Line(std::vector<Span>{Span("│ ", fg_bold(p.accent)), Span(std::move(t), fg(p.accent_light))}));
    } else if (m.streaming) {
      std::string_view trimmed = base::utf8::trim(m.content);
      // The "Thinking..." placeholder is hidden; wrap_text turns the empty text into one blank row
      // above the spinner.
      std::string_view shown = trimmed == "Thinking..." ? std::string_view() : std::string_view(m.content);
      if (trimmed.empty()) shown = {};
      for (auto& t : wrap_text(shown, text_w))
        lines.push_back(
            Line(std::vector<Span>{Span("  ", fg_bold(p.warn)), Span(std::move(t), fg(color::text_bright))}));
      lines.push_back(
          Line(std::vector<Span>{Span("  ", fg_bold(p.warn)),
                                 Span(fmt::format("{} ", SPINNER_FRAMES[spinner_frame % 10]), fg_italic(p.warn))}));
    } else {
      // Declared outside the branch because md may point to it throughout the loop below. Cached
      // lines are shared, so the loop copies their spans instead of changing them.
      std::vector<Line> fresh;
      const std::vector<Line>* md;
      if (memo) {
        md = &memo->lines(m.content, width, theme);
      } else {
        fresh = render_markdown_reply(m.content, width, theme);
        md = &fresh;
      }
      for (const auto& l : *md) {
        Line line;
        line.spans.reserve(l.spans.size() + 1);
        line.spans.emplace_back("  ", fg_bold(p.good));
        line.spans.insert(line.spans.end(), l.spans.begin(), l.spans.end());
        lines.push_back(std::move(line));
      }
      lines.emplace_back();
      lines.push_back(
          Line(std::vector<Span>{Span(" ", fg_bold(p.good)), Span(completion_footer(m), fg_italic(color::muted))}));
    }
    if (lines.size() > first) add_region(i, first, i, i, false, false);
    ++i;
  }
  out.plain = join_line_text(lines);
  return out;
}

RenderedChat render_chat(const std::vector<TranscriptMessage>& messages, uint16_t width, size_t theme,
                         uint8_t spinner_frame, MarkdownMemo* memo) {
  RenderedChat out = render_chat_from(messages, 0, messages.size(), 0, width, theme, spinner_frame, memo);
  // Sweeping belongs after a full pass: each finished reply has just been marked, so what goes is
  // stale. After a mere slice, replies outside it could be dropped.
  if (memo) memo->sweep();
  return out;
}

}  // namespace tavik::ui
