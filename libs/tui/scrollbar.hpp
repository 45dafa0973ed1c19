#pragma once
// A vertical scrollbar in the rightmost column of its area: an optional begin symbol on top and end
// symbol at the bottom (left out when the area has no row to spare for a track), then the track with
// the thumb. The thumb geometry is one pure function (`scrollbar_thumb`) so that what is drawn and
// what a mouse handler grabs are the same cells; `Scrollbar::thumb_area`/`position_at` apply it to
// an area.
//
// State: `content_length` lines in all, `viewport_length` of them visible, the first visible one at
// `position`. When everything is visible the thumb fills the track. A caller that thinks in scroll
// ranges ("content length total − V") passes content_length = total and viewport_length = V.

#include <optional>
#include <string>

#include "tui/buffer.hpp"

namespace tui {

struct ScrollbarState {
  uint64_t content_length = 0;
  uint64_t viewport_length = 0;
  uint64_t position = 0;
};

struct ThumbSpan {
  uint16_t start = 0;  // rows from the top of the track
  uint16_t length = 0;
  bool operator==(const ThumbSpan&) const = default;
};

// On a track of `track` rows: length = track × viewport / content (integer division) between 1 and
// the track; start = the position's share of the free rows, rounded to the nearest
// (position × free + max/2) / max with max = content − viewport, never past the free rows.
ThumbSpan scrollbar_thumb(uint16_t track, uint64_t content, uint64_t viewport, uint64_t position);

// The inverse for dragging: the position that puts the thumb's top at row `row` of the track
// (rows past the free ones give the last position).
uint64_t scrollbar_position_at(uint16_t track, uint64_t content, uint64_t viewport, uint16_t row);

struct Scrollbar {
  std::optional<std::string> begin_symbol = "▲";
  std::optional<std::string> end_symbol = "▼";
  std::string thumb_symbol = "█";
  std::string track_symbol = "│";
  Style begin_style, end_style, thumb_style, track_style;

  // The track's cells within `area` (its last column).
  Rect track_area(Rect area) const;
  // The thumb's cells as drawn.
  Rect thumb_area(Rect area, const ScrollbarState& state) const;
  // The position that puts the thumb's top on the absolute row `row` (rows above the track count
  // as its first row).
  uint64_t position_at(Rect area, const ScrollbarState& state, uint16_t row) const;
  // Writes only the symbols and patches the styles of the scrollbar's cells.
  void render(Rect area, Buffer& buf, const ScrollbarState& state) const;
};

}  // namespace tui
