// Draw + diff of a full 200×60 frame: widgets into the buffer, then the terminal's diff and
// encoding into a string sink. Counters report the bytes written per frame.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tui/block.hpp"
#include "tui/diffing_terminal.hpp"
#include "tui/layout.hpp"
#include "tui/list.hpp"
#include "tui/paragraph.hpp"
#include "tui/scrollbar.hpp"

namespace {

using namespace tui;

// Counts bytes without storing them, so copying into a growing string doesn't add to the measured
// time.
class NullSink : public ByteSink {
 public:
  void write(std::string_view b) override { bytes += b.size(); }
  size_t bytes = 0;
};

// Builds n lines of four spans in three styles, so drawing a line means several pen changes. The
// 中文 in the last span brings wide characters and their skip cells into the diff.
std::vector<Line> transcript(size_t n) {
  std::vector<Line> lines;
  const Style accent = Style().foreground(Color::rgb(255, 176, 0)).add_modifier(Modifier::Bold);
  const Style text = Style().foreground(Color::rgb(230, 230, 230));
  const Style code = Style().foreground(Color::rgb(255, 200, 50)).background(Color::rgb(40, 40, 48));
  for (size_t i = 0; i < n; ++i)
    lines.push_back(
        Line(std::vector<Span>{Span("│ ", accent), Span(fmt::format("line {} of the reply with ", i), text),
                               Span("inline code", code), Span(" and more text 中文 to fill the row", text)}));
  return lines;
}

// One frame of a chat-like screen: background block, scrolled paragraph, scrollbar, sidebar list.
void draw_screen(Frame& f, const std::vector<Line>& lines, size_t offset, size_t tick) {
  const Rect area = f.area();
  Block().with_style(Style().background(Color::rgb(30, 30, 35))).render(area, f.buffer());
  auto cols = Layout::horizontal({Min(40), Length(42)}).split(area);
  // Only the visible slice is handed to the paragraph, as a chat view would.
  const size_t end = std::min(lines.size(), offset + cols[0].height);
  Paragraph p{Text(std::vector<Line>(lines.begin() + long(std::min(offset, lines.size())), lines.begin() + long(end)))};
  p.render(cols[0], f.buffer());
  Scrollbar sb;
  // Drawn after the paragraph into the same area, so its cells end up on top of the text.
  sb.render(cols[0], f.buffer(), ScrollbarState{lines.size(), cols[0].height, offset});
  std::vector<ListItem> rows;
  // The price offset is (i * tick) % 97, so a new tick changes the figures in the list while a
  // fixed tick reproduces them exactly. `BM_FrameIdle` relies on the latter.
  for (size_t i = 0; i < 40; ++i)
    rows.emplace_back(fmt::format("BTC/USDT {:>10.2f}  {:+.1f}%", 97000.0 + double(i * tick % 97), double(i) - 20));
  List l(std::move(rows));
  l.with_block(Block::bordered().title(" Market ").with_border_style(Style().foreground(Color::rgb(80, 80, 90))));
  l.highlight(Style().background(Color::rgb(50, 50, 60)));
  ListState st{tick % 40, 0};
  l.render(cols[1], f.buffer(), st);
  f.set_cursor(3, area.height - 2);
}

void BM_FrameScrolling(benchmark::State& state) {
  NullSink sink;
  Terminal term(sink, 200, 60);
  const auto lines = transcript(2000);
  size_t frame = 0, bytes = 0;
  for (auto _ : state) {
    // The offset stays below 1900, so a 60-row view always fits within the 2000 lines. Each
    // iteration scrolls one line, and the first one also pays for the full redraw.
    bytes += term.draw([&](Frame& f) { draw_screen(f, lines, frame % 1900, frame); });
    ++frame;
  }
  state.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(frame));
}
BENCHMARK(BM_FrameScrolling)->Unit(benchmark::kMicrosecond);

void BM_FrameEveryCellChanges(benchmark::State& state) {
  NullSink sink;
  Terminal term(sink, 200, 60);
  size_t frame = 0, bytes = 0;
  for (auto _ : state) {
    bytes += term.draw([&](Frame& f) {
      for (uint16_t y = 0; y < 60; ++y) {
        // Letter and foreground both move on with the frame number: row 0 shows a in frame 0 and b
        // in frame 1. No cell equals its predecessor, so the diff can't skip any.
        const uint8_t c = uint8_t((y * 4 + frame) % 256);
        f.buffer().set_string(0, y, std::string(200, char('a' + (frame + y) % 26)),
                              Style().foreground(Color::rgb(c, 255 - c, 128)).background(Color::indexed(uint8_t(y))));
      }
    });
    ++frame;
  }
  state.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(frame));
}
BENCHMARK(BM_FrameEveryCellChanges)->Unit(benchmark::kMicrosecond);

void BM_FrameIdle(benchmark::State& state) {
  NullSink sink;
  Terminal term(sink, 200, 60);
  const auto lines = transcript(2000);
  size_t frame = 0, bytes = 0;
  // This draw outside the timed loop absorbs the initial full redraw. The timed frames repeat the
  // same arguments, so they measure drawing and comparing with no bytes to send.
  term.draw([&](Frame& f) { draw_screen(f, lines, 100, 1); });
  for (auto _ : state) {
    bytes += term.draw([&](Frame& f) { draw_screen(f, lines, 100, 1); });
    ++frame;
  }
  state.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(frame));
}
BENCHMARK(BM_FrameIdle)->Unit(benchmark::kMicrosecond);

// The floor: a frame that draws nothing (buffer reset and diff only).
void BM_FrameBlank(benchmark::State& state) {
  NullSink sink;
  Terminal term(sink, 200, 60);
  for (auto _ : state) term.draw([](Frame&) {});
}
BENCHMARK(BM_FrameBlank)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
