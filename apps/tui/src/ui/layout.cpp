/*
 * Draws a full frame into the terminal buffer and records in the App where things landed.
 * draw_layout splits the screen into a main column and a sidebar, and main_rows cuts the main
 * column into rows. A streaming chat comes from streaming_chat, which reuses the memo's rendered
 * prefix; a finished one comes from the App's render cache. Both paths fill the App's plain lines
 * and regions. The scroll offset is settled next, then text, selection, scrollbar and toast are
 * painted in that order, since later drawing covers earlier. The rectangles and clamped list
 * offsets are stored last.
 */
#include "ui/layout.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>

#include "base/utf8.hpp"
#include "ui/footer.hpp"
#include "ui/overlays.hpp"
#include "ui/sidebar.hpp"
#include "ui/theme.hpp"

namespace tavik::ui {

using tui::Constraint;
using tui::Layout;
using tui::Line;
using tui::Span;
using tui::Style;

// The empty first row counts as part of the logo's height: draw_logo reserves 7 rows, and
// color_logo_lines picks colours by index with that row as 0.
const std::array<const char*, 7> LOGO = {
    "",
    "████████╗ █████╗ ██╗   ██╗██╗██╗  ██╗",
    "╚══██╔══╝██╔══██╗██║   ██║██║██║ ██╔╝",
    "   ██║   ███████║██║   ██║██║█████╔╝ ",
    "   ██║   ██╔══██║╚██╗ ██╔╝██║██╔═██╗ ",
    "   ██║   ██║  ██║ ╚████╔╝ ██║██║  ██╗",
    "   ╚═╝   ╚═╝  ╚═╝  ╚═══╝  ╚═╝╚═╝  ╚═╝",
};

namespace {

// The render of the last non-streaming frame, kept in the App's cache slot.
struct CachedChat {
  RenderedChat chat;
  const App* copied_to = nullptr;  // the App whose plain lines and regions are this render's
};

MarkdownMemo& shared_memo() {
  static MarkdownMemo memo;  // drawing happens on the run loop's thread only
  return memo;
}

// Recolours the selected cells of text already drawn. Positions are (line, column) pairs counted
// in the whole transcript, and offset is the transcript line shown on the first row. Ordering the
// pairs with min and max makes a backwards drag look the same as a forward one.
void draw_selection(tui::Buffer& buf, const App& app, tui::Rect text, uint64_t offset) {
  if (!app.selection_anchor || !app.selection_cursor) return;
  auto a = *app.selection_anchor, b = *app.selection_cursor;
  auto start = std::min(a, b), end = std::max(a, b);
  const uint64_t h = text.height;
  // A selection wholly above the view shows nothing (it must not pile up on the first row).
  if (end.first < offset || h == 0) return;
  // Rows relative to the view. A start above it becomes row 0, and the return above has ruled out
  // end.first < offset, so the unsigned subtraction for re cannot wrap.
  const uint64_t rs = start.first > offset ? start.first - offset : 0;
  const uint64_t re = end.first - offset;
  if (rs >= h) return;
  const bool starts_above = start.first < offset, ends_below = re >= h;
  const Style hl = Style().foreground(color::background).background(palette(app.theme).accent);
  auto cap = [](uint64_t c) { return std::min<uint64_t>(c, 200); };
  // Lights columns from up to but not including to. The range is clipped to the text width first,
  // and an empty or reversed range returns before the subtraction could wrap.
  auto run = [&](uint64_t row, uint64_t from, uint64_t to) {
    to = std::min<uint64_t>(to, text.width);
    if (from >= to) return;
    buf.set_style(tui::Rect{uint16_t(text.x + from), uint16_t(text.y + row), uint16_t(to - from), 1}, hl);
  };
  if (rs == re) {
    run(rs, starts_above ? 0 : cap(start.second), cap(end.second));
    return;
  }
  // The end may lie below the view, so both rows are held to the last visible one.
  const uint64_t first_row = std::min(rs, h - 1), last_row = std::min(re, h - 1);
  run(first_row, starts_above ? 0 : cap(start.second), text.width);
  for (uint64_t r = first_row + 1; r < last_row; ++r) run(r, 0, text.width);
  // With first and last on the same row, the run above has already lit everything to the right
  // edge. Otherwise the last row is lit whole if the selection goes on below, or up to its
  // exclusive end column.
  if (last_row > first_row) {
    if (ends_below)
      run(last_row, 0, text.width);
    else if (end.second > 0)
      run(last_row, 0, cap(end.second));
  }
}

// Paints a three-row box over the chat's top right corner. It is skipped when the chat is too
// small, which also keeps inner_w - 2 from wrapping.
void draw_toast(tui::Buffer& buf, const App& app, tui::Rect chat, uint16_t inner_w) {
  if (!app.toast || inner_w < 20 || chat.height < 3) return;
  const Palette& p = palette(app.theme);
  // Text width plus 4 leaves room for the borders and padding, with 24 as the least width, but the
  // narrow-chat limit wins: at inner_w 20 the box is 18 wide and starts 2 columns in.
  size_t bw = std::max<size_t>(tui::display_width(app.toast->text) + 4, 24);
  bw = std::min<size_t>(bw, inner_w - 2);
  // The box ends at chat.x + inner_w, which is where the scrollbar column begins, so the bar stays
  // visible beside it.
  tui::Rect box{uint16_t(chat.x + inner_w - bw), chat.y, uint16_t(bw), 3};
  tui::Clear().render(box, buf);
  tui::Block b = tui::Block::bordered();
  b.border_style = fg(app.toast->kind == ToastKind::Error ? p.warn : p.good);
  b.style = Style().background(color::background);
  b.render(box, buf);
  tui::Rect in = b.inner(box, buf);
  buf.set_line(in.x, in.y, Line(std::vector<Span>{Span(" "), Span(app.toast->text)}, fg(color::text_bright)), in.width);
}

// Chat, blank row, tip, input box (3) and footer (2), top to bottom. From 17 rows up the chat
// takes what the others leave; below that the rows are given out from the input box upward, so
// the row the user types in is on screen at every size and the chat shrinks first.
std::array<tui::Rect, 5> main_rows(tui::Rect main) {
  uint16_t left = main.height;
  auto take = [&left](uint16_t want) {
    uint16_t got = std::min(want, left);
    left = uint16_t(left - got);
    return got;
  };
  // The declarators run left to right, and that order is the priority. Of 12 rows the input takes
  // 3, the footer 2, the tip and blank 1 each, and the chat gets 5. Of 4 rows the input takes 3,
  // the footer 1 and the rest nothing.
  const uint16_t input = take(3), footer = take(2), tip = take(1), blank = take(1), chat = left;
  std::array<tui::Rect, 5> out;
  uint16_t y = main.y;
  // Back in screen order, which differs from the order in which the rows were given out.
  const uint16_t heights[5] = {chat, blank, tip, input, footer};
  for (size_t i = 0; i < 5; ++i) {
    out[i] = tui::Rect{main.x, y, main.width, heights[i]};
    y = uint16_t(y + heights[i]);
  }
  return out;
}

// A fingerprint of everything render_chat reads of messages[0, n).
uint64_t fingerprint(const std::vector<TranscriptMessage>& ms, size_t n) {
  uint64_t h = 1469598103934665603ull;
  // Folds each value into the running hash, so the order of the messages and their fields counts
  // too.
  auto mix = [&h](uint64_t v) { h = (h ^ v) * 1099511628211ull + (h >> 29); };
  std::hash<std::string_view> hs;
  for (size_t i = 0; i < n; ++i) {
    const TranscriptMessage& m = ms[i];
    mix(hs(m.content));
    mix(hs(m.time));
    mix(m.tool_label ? hs(*m.tool_label) : 1);
    mix(m.meta ? hs(*m.meta) : 2);
    // Adding 3 keeps a token count of zero (mixed as 3) apart from a missing count (mixed as 0).
    if (m.token_usage) {
      mix(m.token_usage->input_tokens ? *m.token_usage->input_tokens + 3ull : 0);
      mix(m.token_usage->output_tokens ? *m.token_usage->output_tokens + 3ull : 0);
      mix(m.token_usage->total_tokens ? *m.token_usage->total_tokens + 3ull : 0);
    }
    // The flags are packed from bit 8 up, above the role. Opening a tool group therefore changes
    // the fingerprint and makes streaming_chat render its prefix again.
    mix(uint64_t(m.role) | uint64_t(m.group_expanded) << 8 | uint64_t(m.detail_expanded) << 9 |
        uint64_t(m.streaming) << 10 | uint64_t(bool(m.token_usage)) << 11);
  }
  return h;
}

// The chat of a streaming frame: the part before the streaming entry from the memo's prefix when
// it is unchanged, the rest rendered now. Writes the plain lines and regions into the App.
struct StreamView {
  // Points into the memo's prefix, so the view holds only until that prefix is rendered again. The
  // tail is owned here.
  const std::vector<Line>* head;
  std::vector<Line> tail;
  uint64_t size() const { return head->size() + tail.size(); }
  const Line& at(uint64_t i) const { return i < head->size() ? (*head)[i] : tail[i - head->size()]; }
};

StreamView streaming_chat(App& app, uint16_t tw, MarkdownMemo& memo) {
  const auto& ms = app.messages;
  // p becomes the index of the first streaming entry, or the message count if there is none. The
  // second loop then steps back to the start of a tool run: for user, tool, streaming tool it goes
  // from 2 to 1.
  size_t p = 0;
  while (p < ms.size() && !ms[p].streaming) ++p;
  // Never split a run of tool entries.
  while (p > 0 && p < ms.size() && ms[p].role == Role::Tool && ms[p - 1].role == Role::Tool) --p;
  auto& pre = memo.prefix;
  const uint64_t fp = fingerprint(ms, p);
  // The prefix is reused only if its messages, their count, the width and the theme all match. The
  // hash is taken on every streaming frame, which still spares rendering the finished messages
  // again.
  if (!pre.valid || pre.fingerprint != fp || pre.width != tw || pre.theme != app.theme || pre.count != p) {
    pre.chat = render_chat_from(ms, 0, p, 0, tw, app.theme, app.spinner_frame, &memo);
    pre.fingerprint = fp;
    pre.width = tw;
    pre.theme = app.theme;
    pre.count = p;
    pre.valid = true;
    // The App's plain lines still hold the old prefix, so clearing the owner forces the full copy
    // below.
    pre.plain_owner = nullptr;
  }
  RenderedChat tail =
      render_chat_from(ms, p, ms.size(), pre.chat.lines.size(), tw, app.theme, app.spinner_frame, &memo);
  // If the App already holds this prefix, cutting off the previous frame's tail is enough.
  // Otherwise the prefix is copied in and the App is noted as its owner.
  const size_t keep = pre.chat.plain.size();
  if (pre.plain_owner == &app && app.chat_plain_lines.size() >= keep) {
    app.chat_plain_lines.resize(keep);
  } else {
    app.chat_plain_lines = pre.chat.plain;
    pre.plain_owner = &app;
  }
  app.chat_plain_lines.insert(app.chat_plain_lines.end(), tail.plain.begin(), tail.plain.end());
  app.chat_regions = pre.chat.regions;
  app.chat_regions.insert(app.chat_regions.end(), tail.regions.begin(), tail.regions.end());
  return StreamView{&pre.chat.lines, std::move(tail.lines)};
}

}  // namespace

std::vector<Line> color_logo_lines(const std::vector<std::string>& lines, size_t theme) {
  const Palette& p = palette(theme);
  std::vector<Line> out;
  for (size_t i = 0; i < lines.size(); ++i)
    out.push_back(Line(Span(lines[i], fg(i < 2 ? p.accent_light : i < 4 ? p.accent : p.accent_dim))));
  return out;
}

// Maps particles from an 80 by 30 field onto the area, with y counted upward from the bottom row.
// In an area 40 wide, x = 40 lands 20 columns in.
void draw_particles(tui::Frame& frame, const App& app, tui::Rect area) {
  if (area.empty()) return;
  const Palette& p = palette(app.theme);
  for (const Particle& pt : app.particles) {
    // Negative positions are raised to 0 first, because converting a negative double to an
    // unsigned integer is undefined once it is -1 or less.
    uint64_t col = area.x + uint64_t(std::max(pt.x, 0.0) * area.width / 80.0);
    uint64_t up = uint64_t(std::max(pt.y, 0.0) * area.height / 30.0);
    const uint64_t hm1 = area.height - 1u;
    // A particle higher than the area is held on its top row instead of wrapping below zero.
    uint64_t row = area.y + (hm1 > up ? hm1 - up : 0);
    if (col >= area.right() || row >= area.bottom()) continue;
    std::string glyph;
    base::utf8::append(glyph, pt.glyph);
    tui::Color c = pt.kind == 0 ? p.accent_dim : pt.kind == 1 ? p.accent : p.accent_light;
    frame.buffer().set_stringn(uint16_t(col), uint16_t(row), glyph, 1,
                               Style().foreground(c).background(color::background));
  }
}

void draw_logo(tui::Frame& frame, const App& app, tui::Rect area) {
  std::vector<std::string> raw(LOGO.begin(), LOGO.end());
  auto lines = color_logo_lines(raw, app.theme);
  size_t wide = 0;
  for (const auto& l : lines) wide = std::max(wide, l.width());
  // Centred across, with a third of the spare height above: 31 rows leave 24 spare, so 8 go on
  // top. The intersection below clips the box when the area is smaller than the logo.
  uint16_t left = tui::sat_add(area.x, (area.width > wide ? area.width - wide : 0) / 2);
  uint16_t top = tui::sat_add(area.y, (area.height > 7 ? area.height - 7 : 0) / 3);
  tui::Rect r = tui::Rect{left, top, uint16_t(std::min<size_t>(wide, 65535)), 7}.intersection(area);
  tui::Paragraph(tui::Text(std::move(lines))).render(r, frame.buffer());
}

void draw_layout(tui::Frame& frame, App& app, MarkdownMemo* memo) {
  if (!memo) memo = &shared_memo();
  tui::Buffer& buf = frame.buffer();
  const tui::Rect area = frame.area();
  const Palette& p = palette(app.theme);

  tui::Clear().render(area, buf);
  tui::Block().with_style(Style().background(color::background)).render(area, buf);

  // The sidebar asks for 42 columns and the main column for at least 40, so a 100-column frame
  // splits into 58 and 42.
  auto cols = Layout::horizontal({tui::Min(40), tui::Length(app.sidebar_visible ? 42 : 0)}).split(area);
  const tui::Rect main = cols[0], side = cols[1];
  const auto rows = main_rows(main);
  auto inset = [](tui::Rect r) { return tui::Rect{tui::sat_add(r.x, 1), r.y, tui::sat_sub(r.width, 2), r.height}; };
  const tui::Rect chat = rows[0], tip = inset(rows[2]), input = inset(rows[3]), footer = inset(rows[4]);

  // These stay empty when there is no transcript, so the chat rectangles of an earlier frame are
  // overwritten below.
  tui::Rect chat_inner{}, chat_bar{};
  if (app.messages.empty()) {
    draw_particles(frame, app, chat);
    auto pieces = Layout::vertical({tui::Length(1), tui::Min(8)}).split(chat);
    draw_logo(frame, app, pieces[1]);
  } else {
    const uint16_t x = chat.x, y = chat.y, w = chat.width, h = chat.height;
    chat_inner = tui::Rect{tui::sat_add(x, 1), y, tui::sat_sub(w, 2), h};
    // Of the five columns not given to text, two are on the left; on the right come a gap, the
    // scrollbar and a free edge column.
    const tui::Rect text{tui::sat_add(x, 2), y, tui::sat_sub(w, 5), h};
    const uint16_t tw = text.width;

    std::optional<StreamView> streamed;
    const RenderedChat* rc = nullptr;
    if (app.streaming) {
      streamed.emplace(streaming_chat(app, tw, *memo));
    } else {
      auto& cache = app.render_cache;
      // The key is generation, width and theme. A message edited without raising chat_generation
      // goes on showing its old render. The pointer form of any_cast gives null if the slot holds
      // another type, which counts as a miss.
      bool hit = cache && cache->generation == app.chat_generation && cache->width == tw && cache->theme == app.theme &&
                 std::any_cast<CachedChat>(&cache->rendered);
      if (!hit) {
        RenderCache fresh;
        fresh.generation = app.chat_generation;
        fresh.width = tw;
        fresh.theme = uint8_t(app.theme);
        fresh.rendered = CachedChat{render_chat(app.messages, tw, app.theme, app.spinner_frame, memo)};
        cache = std::move(fresh);
      }
      auto* cached = std::any_cast<CachedChat>(&cache->rendered);
      rc = &cached->chat;
      // Copied once per render: thousands of lines need not be copied on every frame.
      if (cached->copied_to != &app || app.chat_plain_lines.size() != rc->plain.size() ||
          app.chat_regions.size() != rc->regions.size()) {
        app.chat_plain_lines = rc->plain;
        app.chat_regions = rc->regions;
        cached->copied_to = &app;
      }
      // The App's plain lines now belong to the whole render, so the next streaming frame must
      // copy the prefix in, not trim what it finds.
      memo->prefix.plain_owner = nullptr;
    }

    const uint64_t total = streamed ? streamed->size() : rc->lines.size();
    app.chat_lines = total;
    app.chat_viewport = std::max<uint64_t>(h, 1);
    // The offset that puts the last line on the last row: 39 lines in 23 rows give 16, and a
    // requested scroll of 1000 is lowered to that.
    const uint64_t bottom = total > h ? total - h : 0;
    uint64_t offset = bottom;
    if (app.chat_scroll != kFollow) {
      uint64_t by_viewport = total > app.chat_viewport ? total - app.chat_viewport : 0;
      offset = std::min({app.chat_scroll, by_viewport, bottom});
    }
    // Replaces kFollow or an overlarge request with the actual line number.
    app.chat_scroll = offset;

    // Only the visible slice goes into the paragraph; a long transcript is never copied whole.
    std::vector<Line> shown;
    for (uint64_t i = offset; i < total && i < offset + h; ++i)
      shown.push_back(streamed ? streamed->at(i) : rc->lines[i]);
    tui::Paragraph(tui::Text(std::move(shown))).render(text, buf);

    // Must come after the text, since it only restyles cells already written.
    draw_selection(buf, app, text, offset);

    if (total > h && w >= 2) {  // the column left of the chat's rightmost one must exist
      const uint16_t c = tui::sat_sub(tui::sat_add(x, w), 2);
      chat_bar = tui::Rect{c, y, 1, h};
      tui::Scrollbar bar;
      bar.thumb_symbol = "┃";
      bar.track_symbol = " ";
      bar.begin_style = bar.end_style = bar.thumb_style = fg(p.accent);
      bar.render(chat_bar, buf, tui::ScrollbarState{total, h, offset});
    }
    draw_toast(buf, app, chat, chat_inner.width);
  }

  SidebarRects sr{};
  if (app.sidebar_visible && side.width > 0) sr = render_sidebar(frame, app, side);

  draw_tip_line(frame, app, tip);
  draw_input(frame, app, input);
  draw_slash_popup(frame, app, input);
  draw_footer(frame, app, footer);

  // Drawn after everything else so that it lies on top.
  draw_overlay(frame, app, area);

  app.tabs_rect = from_tui(sr.tabs);
  app.portfolio_rows_rect = from_tui(sr.portfolio_rows);
  app.market_rows_rect = from_tui(sr.market_rows);
  app.sidebar_scrollbar_rect = from_tui(sr.scrollbar);
  app.input_rect = from_tui(input);
  app.main_rect = from_tui(main);
  app.sidebar_rect = app.sidebar_visible ? from_tui(side) : Rect{};
  app.chat_rect = from_tui(chat_inner);
  app.chat_scrollbar_rect = from_tui(chat_bar);

  // Tabs other than Perps use the spot rows. This step follows the sidebar because the number of
  // visible rows comes from the rectangle it returned.
  const auto& rows_of_tab = app.portfolio_tab == PortfolioTab::Perps ? app.perps_rows : app.spot_rows;
  const size_t n = rows_of_tab.size(), last = n ? n - 1 : 0;
  const size_t visible = std::max<size_t>(sr.portfolio_rows.height, 1);
  app.portfolio_selected = std::min(app.portfolio_selected, last);
  size_t off = app.portfolio_scroll;
  if (app.portfolio_selected < off)
    off = app.portfolio_selected;
  else if (app.portfolio_selected >= off + visible)
    off = app.portfolio_selected + 1 - visible;
  // Stops the list from scrolling past its end. With 10 rows, 4 visible and row 9 selected, the
  // offset becomes 9 + 1 - 4 = 6, which is also the limit. An empty list gives 0.
  app.portfolio_scroll = std::min(off, last + 1 > visible ? last + 1 - visible : 0);
}

}  // namespace tavik::ui
