#pragma once
// The chat view's lines: user messages under a time header, a streaming reply as plain wrapped
// text with a spinner, a finished reply as markdown with its completion footer, and runs of tool
// entries folded into groups. `render_chat` is a pure function of the transcript, the text width,
// the theme and the spinner frame; the lines' plain text serves selection and copying, the
// regions the clicks that fold and unfold tool details.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "app/state.hpp"
#include "tui/rect.hpp"
#include "tui/text.hpp"

namespace tavik::ui {

struct RenderedChat {
  std::vector<tui::Line> lines;
  std::vector<ChatLineRegion> regions;  // one per message block, group header and tool run
  std::vector<std::string> plain;       // per line, its span texts joined
};

extern const std::array<const char*, 10> SPINNER_FRAMES;

// The markdown of finished replies, kept between calls: rendering a reply costs far more than a
// frame's budget once a transcript holds hundreds of them, and a finished reply never changes.
// Keyed by (content, width, theme); entries not used by the latest call are dropped, so it holds
// at most one transcript's worth.
class MarkdownMemo {
 public:
  const std::vector<tui::Line>& lines(const std::string& content, uint16_t width, size_t theme);
  // Drops what the calls since the last sweep did not use.
  void sweep();
  size_t size() const { return entries_.size(); }

  // While a reply streams, the transcript before the streaming entry rarely changes: its lines are
  // kept here with a fingerprint of those entries, so a frame renders only the tail.
  struct Prefix {
    uint64_t fingerprint = 0;
    uint16_t width = 0;
    size_t theme = 0;
    size_t count = 0;  // entries covered
    bool valid = false;
    RenderedChat chat;
    const void* plain_owner = nullptr;  // the App whose chat_plain_lines start with these lines
  } prefix;

 private:
  struct Entry {
    std::vector<tui::Line> lines;
    bool used = false;
  };
  std::map<std::tuple<std::string, uint16_t, size_t>, Entry> entries_;
};

// The lines of messages[begin, end) as they appear in the whole chat after the lines of
// messages[0, begin), whose count is `line_base` (regions count from there). Neither bound may cut
// a run of tool entries. The memo is not swept.
RenderedChat render_chat_from(const std::vector<TranscriptMessage>& messages, size_t begin, size_t end,
                              uint64_t line_base, uint16_t width, size_t theme, uint8_t spinner_frame,
                              MarkdownMemo* memo);

// With `memo`, finished replies are looked up there instead of rendered afresh (same result).
RenderedChat render_chat(const std::vector<TranscriptMessage>& messages, uint16_t width, size_t theme,
                         uint8_t spinner_frame, MarkdownMemo* memo = nullptr);

// The markdown lines of one finished reply at width max(w − 2, 20), every span with a foreground.
std::vector<tui::Line> render_markdown_reply(const std::string& content, uint16_t text_width, size_t theme);

// Greedy word wrap by bytes; a word longer than the width stays whole on its own line.
std::vector<std::string> wrap_text(std::string_view text, size_t width);

// 999, 1.5k, 2.0m.
std::string format_count(uint64_t n);

std::vector<std::string> join_line_text(const std::vector<tui::Line>& lines);

// "{} tokens" / "{}/{}" footer text of a finished reply.
std::string completion_footer(const TranscriptMessage& m);

}  // namespace tavik::ui
