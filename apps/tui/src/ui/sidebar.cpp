/*
 * Draws the sidebar as one tall column of eight stacked blocks and shows the part of it that the
 * sidebar scroll selects. render_sidebar clamps the scroll, cuts each block to the visible window
 * and hands it to a drawing helper, while the render functions for rows turn App data into styled
 * lines. The portfolio list has a second scroll of its own inside its box. The returned rectangles
 * tell where tabs, rows and scrollbar ended up, and stay empty for what was not drawn.
 */
#include "ui/sidebar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/utf8.hpp"
#include "ui/chat.hpp"
#include "ui/theme.hpp"

namespace tavik::ui {

using tui::Line;
using tui::Modifier;
using tui::Rect;
using tui::Span;
using tui::Style;

// The dot runs through places 1 to 6 and back to 1. The first and last frames are equal, so it
// rests on the left for two frames when the cycle repeats. The title picks a frame modulo 11,
// which must match the length here.
const std::array<const char*, 11> BOUNCE_FRAMES = {"● ○ ○ ○ ○ ○", "○ ● ○ ○ ○ ○", "○ ○ ● ○ ○ ○", "○ ○ ○ ● ○ ○",
                                                   "○ ○ ○ ○ ● ○", "○ ○ ○ ○ ○ ●", "○ ○ ○ ○ ● ○", "○ ○ ○ ● ○ ○",
                                                   "○ ○ ● ○ ○ ○", "○ ● ○ ○ ○ ○", "● ○ ○ ○ ○ ○"};

namespace {

// The Predict tab has no rows of its own and falls back to the spot rows, so its box is as tall as
// the spot list.
const std::vector<HoldingRow>& tab_rows(const App& app) {
  return app.portfolio_tab == PortfolioTab::Perps ? app.perps_rows : app.spot_rows;
}

tui::Block box(const char* title = nullptr) {
  tui::Block b = tui::Block::bordered();
  b.border_style = fg(color::border_inactive);
  if (title) b.title(Line(Span(title, fg_bold(color::muted))));
  return b;
}

// A one-line text in the middle of `area`.
void centred(tui::Buffer& buf, Rect area, Line line) {
  // An even height picks the upper of the two middle rows: with height 4 the text goes on row 1.
  if (area.empty()) return;
  Rect row{area.x, uint16_t(area.y + (area.height - 1) / 2), area.width, 1};
  tui::Paragraph(tui::Text(std::move(line))).align(tui::Alignment::Center).render(row, buf);
}

void draw_list(tui::Buffer& buf, Rect area, std::vector<Line> lines) {
  tui::Paragraph(tui::Text(std::move(lines))).render(area, buf);
}

std::string spinner(const App& app) { return SPINNER_FRAMES[app.spinner_frame % 10]; }

// The bounds belong to the better class: 29 is bad, 30 and 49 are warnings, 50 is good.
tui::Color rate_color(const Palette& p, uint32_t r) { return r < 30 ? p.bad : r < 50 ? p.warn : p.good; }

}  // namespace

// Text that fits is returned unchanged; otherwise one column is kept for the ellipsis, so
// "Strawberry" with max 6 becomes "Straw…". With max 0 a text that has width still yields the
// ellipsis, which takes one column.
std::string truncate_to_width(std::string_view text, size_t max) {
  if (tui::display_width(text) <= max) return std::string(text);
  if (max == 0) return "…";
  return std::string(base::utf8::truncate(text, max - 1)) + "…";
}

// Must equal the sum of the heights table in render_sidebar, since the scroll limit and the
// scrollbar depend on it. The 30 is that table's fixed part: 4 + 4 + 1 + 2 + 5 + 7 + 1 + 6. Short
// lists count as at least 4 and 3 rows, which leaves room for a message.
uint64_t sidebar_content_height(const App& app) {
  return std::max<uint64_t>(tab_rows(app).size(), 4) + std::max<uint64_t>(app.tickers.size(), 3) + 30;
}

// Returns up to count lines starting at portfolio_scroll, and fewer when the list ends first. A
// scroll beyond the end gives no lines.
std::vector<Line> render_portfolio_rows(const App& app, size_t count) {
  const Palette& p = palette(app.theme);
  const auto& rows = tab_rows(app);
  std::vector<Line> out;
  for (size_t i = 0; i < count; ++i) {
    size_t k = app.portfolio_scroll + i;
    if (k >= rows.size()) break;
    const HoldingRow& r = rows[k];
    Line line;
    if (app.portfolio_tab == PortfolioTab::Perps) {
      // The label is cut before it is padded, so a long name cannot push the number columns out of
      // line. For perps the value is a signed percentage and its sign picks the colour; for spot
      // it is a dollar amount followed by the detail text.
      line.spans = {Span("● ", fg(p.accent)), Span(fmt::format("{:<16}", truncate_to_width(r.label, 16)), fg(p.accent)),
                    Span(fmt::format("{:>9.3f} ", r.amount), fg(color::text_normal)),
                    Span(fmt::format("{:>8.2f}%", r.value), fg(r.value < 0 ? p.bad : p.good))};
    } else {
      line.spans = {Span("● ", fg(p.accent)), Span(fmt::format("{:<6}", truncate_to_width(r.label, 6)), fg(p.accent)),
                    Span(fmt::format("{:>8.4f} ", r.amount), fg(color::text_normal)),
                    Span(fmt::format("${:<8.2f}", r.value), fg(p.good)), Span(r.detail, fg(color::muted))};
    }
    // The selection is an index into the whole list, so the highlight moves with its row and
    // disappears when that row is scrolled out.
    if (k == app.portfolio_selected) line.style = Style().background(color::selected_row);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<Line> render_market_rows(const App& app, size_t count, uint16_t width) {
  const Palette& p = palette(app.theme);
  std::vector<Line> out;
  for (size_t j = 0; j < count && j < app.tickers.size(); ++j) {
    const MarketRow& t = app.tickers[j];
    std::string_view sym = t.symbol;
    // Keeps the part before the slash, so "BTC/USDT" shows as "BTC". Without a slash, find gives
    // npos and the whole symbol stays.
    sym = sym.substr(0, sym.find('/'));
    // Smaller prices get more decimals so that their digits stay visible: 65000.4 shows as 65000,
    // 123.46 as 123.5 and 0.0123 as 0.0123. Anything below 0.01, zero included, gets six.
    std::string price = t.last >= 10000  ? fmt::format("{:.0f}", t.last)
                        : t.last >= 100  ? fmt::format("{:.1f}", t.last)
                        : t.last >= 1    ? fmt::format("{:.2f}", t.last)
                        : t.last >= 0.01 ? fmt::format("{:.4f}", t.last)
                                         : fmt::format("{:.6f}", t.last);
    // No change counts as up. The arrow carries the sign, so the number itself is printed without
    // one.
    const bool up = t.change_24h >= 0;
    std::string change = fmt::format("{}{:.1f}%", up ? "▲" : "▼", std::fabs(t.change_24h));
    size_t pw = tui::display_width(price), cw = tui::display_width(change);
    // The 9 is the symbol's 7 columns, the blank before the change and one spare column at the
    // right. With width 30, price "65000" and change "▲1.2%", the price field is 30 - 5 - 9 = 16
    // wide. The comparison comes first because the subtraction is unsigned and would wrap in a
    // narrow panel; there the price simply goes unpadded.
    size_t w = width < pw + cw + 9 ? pw : width - cw - 9;
    Line line(std::vector<Span>{Span(fmt::format("{:<7}", truncate_to_width(sym, 7)), fg_bold(color::text_normal)),
                                Span(std::string(w > pw ? w - pw : 0, ' ') + price, fg(color::muted)), Span(" "),
                                Span(change, fg_bold(up ? p.good : p.bad))});
    // Selection comes before the shading of odd rows, so a selected odd row still stands out.
    if (j == app.market_selected)
      line.style = Style().background(color::selected_row);
    else if (j % 2 == 1)
      line.style = Style().background(color::panel);
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<Line> render_activity_rows(const App& app, size_t count, uint16_t width) {
  const Palette& p = palette(app.theme);
  std::vector<Line> out;
  // New entries are at the back of the list, so walking it in reverse puts the latest on top and
  // drops the oldest when space runs out.
  for (auto it = app.activity.rbegin(); it != app.activity.rend() && out.size() < count; ++it) {
    const ActivityEntry& e = *it;
    const char* badge = e.level == ActivityLevel::Ok ? " OK " : e.level == ActivityLevel::Warning ? " WRN " : " ERR ";
    tui::Color bc = e.level == ActivityLevel::Ok ? p.good : e.level == ActivityLevel::Warning ? p.warn : p.bad;
    std::string source = e.text, detail;
    // Splits at the first separator and leaves it in the detail, so the two parts joined give the
    // original text. Without a separator the whole text is the source.
    if (size_t at = e.text.find(" > "); at != std::string::npos) {
      source = e.text.substr(0, at);
      detail = e.text.substr(at);
    }
    // The room left after time, blank, badge and blank; measured so a wider badge still leaves
    // the cut text its "…" inside the row.
    size_t prefix = tui::display_width(e.time) + 2 + tui::display_width(badge);
    size_t d = width > prefix ? width - prefix : 0;
    size_t sw = tui::display_width(source), dw = tui::display_width(detail);
    // The detail gives way first. With width 30, an eight-column time and " WRN ", 15 columns
    // remain; a source "swap" takes 4, so " > filled at 65000" is cut to 11 and reads " > filled
    // …". When the source alone fills the room, the detail goes and the source is cut instead.
    if (sw + dw > d) {
      if (sw < d) {
        detail = truncate_to_width(detail, d - sw);
      } else {
        detail.clear();
        // At least one column is asked for, so a row without room still ends in the ellipsis.
        source = truncate_to_width(source, std::max<size_t>(d, 1));
      }
    }
    out.push_back(Line(std::vector<Span>{
        Span(e.time, fg(color::muted)), Span(" ", fg(color::muted)),
        Span(badge, Style().foreground(tui::colors::Black).background(bc).add_modifier(Modifier::Bold)), Span(" "),
        Span(source, fg_bold(color::text_normal)), Span(detail, fg(color::muted))}));
  }
  return out;
}

// Returns the area inside the border, which is where the rows lie, or an empty rectangle when the
// box is too small to draw. The height of that area limits how many tickers are shown.
Rect render_market_panel(tui::Frame& frame, const App& app, Rect area) {
  if (area.height < 2 || area.width < 8) return {};
  tui::Buffer& buf = frame.buffer();
  tui::Block b = box(" Market ");
  b.render(area, buf);
  Rect in = b.inner(area, buf);
  if (in.empty()) return in;
  if (app.tickers.empty()) {
    // The spinner appears only while there is nothing to show; a reload with tickers present
    // leaves them on screen.
    if (app.watchlist_loading)
      centred(buf, in, Line(spinner(app) + " Loading", fg(color::muted)));
    else
      centred(buf, in, Line("No data", fg(color::faint)));
  } else {
    draw_list(buf, in, render_market_rows(app, in.height, in.width));
  }
  return in;
}

namespace {

void draw_connections(tui::Buffer& buf, const App& app, Rect area) {
  const Palette& p = palette(app.theme);
  tui::Block b = box(" Connections ");
  b.render(area, buf);
  Rect in = b.inner(area, buf);
  auto rows = tui::Layout::vertical({tui::Length(1), tui::Length(1), tui::Min(0)}).split(in);
  Line mcp = app.agent_connected ? Line(std::vector<Span>{Span("●", fg_bold(p.good)), Span(" "),
                                                          Span(fmt::format("mcp connected ({} tools)", app.tools_count),
                                                               fg(color::text_normal))})
                                 : Line(std::vector<Span>{Span("○", fg_bold(p.bad)), Span(" "),
                                                          Span("mcp disconnected", fg(color::text_normal))});
  buf.set_line(rows[0].x, rows[0].y, mcp, rows[0].width);
  // At the bottom of the window the box can be cut to three rows, which leaves one inner row for
  // the mcp line and none for this one.
  if (rows[1].height) {
    const char* t = app.rpc_connected ? "rpc connected" : "rpc disconnected";
    Line rpc(std::vector<Span>{Span(app.rpc_connected ? "●" : "○", fg_bold(app.rpc_connected ? p.good : p.bad)),
                               Span(" "),
                               Span(truncate_to_width(t, tui::sat_sub(rows[1].width, 5)), fg(color::text_normal))});
    buf.set_line(rows[1].x, rows[1].y, rpc, rows[1].width);
  }
}

void draw_activity(tui::Buffer& buf, const App& app, Rect area) {
  std::string title = " Activity ";
  if (!app.activity.empty()) {
    size_t ok = 0, err = 0;
    // Counts the whole log, not just the rows that fit. Warnings have no figure of their own: 10
    // entries with ok 6 and err 1 imply 3 of them.
    for (const auto& e : app.activity) ok += e.level == ActivityLevel::Ok, err += e.level == ActivityLevel::Error;
    title = fmt::format(" Activity ({}) [ok:{} err:{}] ", app.activity.size(), ok, err);
  }
  tui::Block b = box(title.c_str());
  b.render(area, buf);
  Rect in = b.inner(area, buf);
  if (app.activity.empty())
    centred(buf, in, Line("No activity yet", fg(color::faint)));
  else
    draw_list(buf, in, render_activity_rows(app, in.height, in.width));
}

void draw_debug(tui::Buffer& buf, const App& app, Rect area) {
  const Palette& p = palette(app.theme);
  tui::Block b = box(" Debug Metrics ");
  b.render(area, buf);
  Rect in = b.inner(area, buf);
  const tui::Color fc = rate_color(p, app.fps), tc = rate_color(p, app.tps);
  // The verdict follows the slower of the two rates, so 60 frames with 40 ticks per second reads
  // OK and not SMOOTH.
  const uint32_t low = std::min(app.fps, app.tps);
  std::vector<Line> lines;
  lines.push_back(Line(std::vector<Span>{Span(" FPS ", fg_bold(fc)), Span(" ", fg_bold(fc)),
                                         Span(fmt::format("{}", app.fps), fg_bold(fc)), Span("  TPS ", fg_bold(tc)),
                                         Span(" ", fg_bold(tc)), Span(fmt::format("{}", app.tps), fg_bold(tc))}));
  lines.push_back(Line(std::vector<Span>{
      Span("draw ", fg(color::muted)), Span(fmt::format("{:.2f}ms", app.draw_time_avg), fg(color::text_normal)),
      Span("  loop ", fg(color::muted)), Span(fmt::format("{:.2f}ms", app.loop_time_avg), fg(color::text_normal))}));
  lines.push_back(Line(std::vector<Span>{
      Span("tick ", fg(color::muted)), Span(fmt::format("{}", app.tick_count), fg(color::text_normal)),
      Span("  drop ", fg(color::muted)),
      Span(fmt::format("{}", app.dropped_ticks), fg(app.dropped_ticks > 0 ? p.warn : color::text_normal))}));
  lines.push_back(Line(
      std::vector<Span>{Span("mem ", fg(color::muted)),
                        Span(fmt::format("{:.1f}MB", double(app.memory_bytes) / 1048576.0), fg(color::text_normal)),
                        Span("  perf ", fg(color::muted)),
                        low < 30   ? Span("LAG", fg_bold(p.bad))
                        : low < 50 ? Span("OK", fg_bold(p.warn))
                                   : Span("SMOOTH", fg_bold(p.good))}));
  draw_list(buf, in, std::move(lines));
}

}  // namespace

SidebarRects render_sidebar(tui::Frame& frame, App& app, Rect area) {
  tui::Buffer& buf = frame.buffer();
  const Palette& p = palette(app.theme);
  tui::Block edge;
  edge.borders = tui::Left;
  // The edge lights up in the accent colour when the text input does not have the focus.
  edge.border_style = fg(app.input_focused ? color::border_inactive : p.accent);
  edge.style = Style().background(color::background);
  edge.render(area, buf);
  const Rect in = edge.inner(area, buf);
  const uint16_t ix = in.x, iy = in.y, iw = in.width, ih = in.height;

  Rect title_row{tui::sat_add(ix, 1), tui::sat_add(iy, 1), tui::sat_sub(iw, 2), 1};
  // The title sits outside the scrolled part, and is drawn before the size check below so that a
  // very low sidebar can still show it.
  if (title_row.bottom() <= in.bottom())
    buf.set_line(title_row.x, title_row.y,
                 Line(fmt::format("TAVIK AGENTS v0.7.7  {}", BOUNCE_FRAMES[app.spinner_frame % 11]), fg(p.accent)),
                 title_row.width);
  // Guards the unsigned subtractions that follow: a height of at least 5 gives v at least 1, and a
  // width of at least 3 keeps cw from going below zero when the scrollbar takes a column.
  if (ih < 5 || iw < 3) return {};

  const uint64_t total = sidebar_content_height(app);
  // Four rows do not scroll: three on top, with the title in the middle, and one at the bottom.
  const uint64_t v = ih - 4u;
  // Written back so that the App holds the offset really shown. With both lists empty the total is
  // 37; an inner height of 24 gives v 20 and a largest offset of 17. When everything fits, the
  // offset becomes 0.
  app.sidebar_scroll = uint16_t(std::min<uint64_t>(app.sidebar_scroll, total > v ? total - v : 0));
  const uint64_t scroll = app.sidebar_scroll;
  const bool bar = total > v;
  const uint16_t cw = uint16_t(iw - (bar ? 3 : 2));
  const uint16_t cx = uint16_t(ix + 1), top = uint16_t(iy + 3);

  const auto& rows = tab_rows(app);
  // In order: portfolio header with tabs, portfolio box, gap, market, connections, activity, gap,
  // debug metrics. A change here must be repeated in sidebar_content_height. The list boxes add
  // their borders to the row count, and the portfolio box two heading rows as well.
  const uint64_t heights[8] = {
      4, std::max<uint64_t>(rows.size(), 4) + 4, 1, std::max<uint64_t>(app.tickers.size(), 3) + 2, 5, 7, 1, 6};
  SidebarRects out;
  uint64_t start = 0;
  for (int kind = 0; kind < 8; ++kind) {
    const uint64_t s = start, e = start + heights[kind];
    start = e;
    // Intersects the block with the window, both in content rows. The portfolio box with four rows
    // covers 4 to 12; at scroll 6 its visible part is 6 to 12, so it is drawn six rows high at the
    // very top and first_visible is false.
    const uint64_t vs = std::max(s, scroll), ve = std::min(e, scroll + v);
    if (vs >= ve) continue;
    const Rect r{cx, uint16_t(top + (vs - scroll)), cw, uint16_t(ve - vs)};
    const bool first_visible = vs == s, last_visible = ve == e;
    switch (kind) {
      case 0: {
        // The header is drawn whole or not at all. When it is cut, the tabs rectangle stays empty
        // too.
        if (!first_visible || !last_visible) break;
        auto parts = tui::Layout::vertical({tui::Length(1), tui::Length(1), tui::Length(2)}).split(r);
        tui::Paragraph(tui::Text(Line("─ Portfolio ─", fg(color::muted))))
            .align(tui::Alignment::Center)
            .render(parts[0], buf);
        uint16_t tw = std::min<uint16_t>(parts[2].width, 28);
        Rect tabs_r{uint16_t(parts[2].x + (parts[2].width - tw) / 2), parts[2].y, tw, parts[2].height};
        tui::Tabs tabs({Line("Spot"), Line("Perps"), Line("Predict")});
        tabs.selected = static_cast<size_t>(app.portfolio_tab);
        tabs.style = fg(color::muted);
        tabs.highlight_style = fg_bold(p.accent).add_modifier(Modifier::Underlined);
        tabs.divider = Span("  ");
        tabs.render(tabs_r, buf);
        out.tabs = tabs_r;
        break;
      }
      case 1: {
        tui::Block b = box();
        // A side that is scrolled away gets no border, so the open box shows that it continues.
        // The inner area gains the row that the border would have taken.
        b.borders = tui::Borders(tui::Left | tui::Right | (first_visible ? tui::Top : tui::NoBorders) |
                                 (last_visible ? tui::Bottom : tui::NoBorders));
        b.render(r, buf);
        const Rect bi = b.inner(r, buf);
        const bool perps = app.portfolio_tab == PortfolioTab::Perps;
        const auto& err = perps ? app.perps_error : app.spot_error;
        const bool loading = perps ? app.perps_loading : app.spot_loading;
        // The order of these cases sets what wins: an error hides rows that are already loaded,
        // while loading shows only when there are none, so a refresh does not blank the list.
        if (app.portfolio_tab == PortfolioTab::Predict) {
          centred(buf, bi, Line("Coming soon", fg(color::muted)));
          out.portfolio_rows = bi;
        } else if (err) {
          centred(buf, bi, Line("! " + truncate_to_width(*err, tui::sat_sub(bi.width, 4)), fg_bold(p.bad)));
          out.portfolio_rows = bi;
        } else if (rows.empty() && loading) {
          centred(buf, bi, Line(spinner(app) + " Loading", fg(color::muted)));
          out.portfolio_rows = bi;
        } else {
          Rect list = bi;
          // The total and the blank row under it belong to the top of the box and are left out
          // once that is scrolled away; the rows then fill the whole inner area.
          if (first_visible) {
            auto parts = tui::Layout::vertical({tui::Length(1), tui::Length(1), tui::Min(0)}).split(bi);
            std::string t = perps ? fmt::format("PERPS  Total: ${:.2f}", app.perps_total)
                                  : fmt::format("SPOT  Total: ${:.2f}", app.spot_total);
            buf.set_line(parts[0].x, parts[0].y, Line(t, fg_bold(p.accent).background(color::background)),
                         parts[0].width);
            list = parts[2];
          }
          draw_list(buf, list, render_portfolio_rows(app, list.height));
          out.portfolio_rows = list;
        }
        break;
      }
      case 3:
        // Drawn only while its first row is visible. If the window ends inside it, the shorter
        // rectangle gives a smaller closed box with fewer tickers.
        if (first_visible) out.market_rows = render_market_panel(frame, app, r);
        break;
      case 4:
      case 5:
      case 7:
        // These boxes need their first row in view and three rows in all, two for the border and
        // one for content. Otherwise their space stays blank.
        if (!first_visible || r.height < 3 || cw < 8) break;
        if (kind == 4)
          draw_connections(buf, app, r);
        else if (kind == 5)
          draw_activity(buf, app, r);
        else
          draw_debug(buf, app, r);
        break;
      default:
        break;
    }
  }
  if (bar) {
    // The column lies directly right of the blocks, whose width was reduced by one for it, and is
    // as tall as the window. Total, window and offset are all in content rows, which gives the
    // thumb its size and place.
    Rect col{uint16_t(ix + iw - 2), top, 1, uint16_t(v)};
    tui::Scrollbar sb;
    sb.thumb_symbol = "┃";
    sb.track_symbol = " ";
    sb.thumb_style = fg(p.accent);
    sb.render(col, buf, tui::ScrollbarState{total, v, scroll});
    out.scrollbar = col;
  }
  return out;
}

}  // namespace tavik::ui
