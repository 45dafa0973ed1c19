/*
 * Draws the App onto a tty descriptor through a diffing terminal, whose bytes go to a sink. The
 * sink holds the first write error until the frame is done, and draw then returns it and clears
 * it, so the next frame tries again.
 */
#include "ui/screen.hpp"

#include "term/terminal.hpp"
#include "tui/osc52.hpp"
#include "ui/layout.hpp"

namespace tavik::ui {

class Screen::Sink : public tui::ByteSink {
 public:
  explicit Sink(int fd) : fd_(fd) {}
  void write(std::string_view bytes) override {
    // After a failure the rest of the frame is dropped, which keeps the first error.
    if (!status.ok()) return;
    status = term::write_all(fd_, bytes);
  }
  base::Status status;

 private:
  int fd_;
};

Screen::Screen(int fd) : fd_(fd), sink_(std::make_unique<Sink>(fd)) {
  auto s = term::size(fd);
  uint16_t w = s.ok() ? s.value().width : 80, h = s.ok() ? s.value().height : 24;
  terminal_ = std::make_unique<tui::Terminal>(*sink_, w, h);
}

// Defined here, where Sink is complete, as the unique_ptr needs.
Screen::~Screen() = default;

base::Status Screen::draw(App& app) {
  if (auto s = term::size(fd_); s.ok()) {
    const tui::Rect now = terminal_->size();
    if (s.value().width != now.width || s.value().height != now.height)
      terminal_->resize(s.value().width, s.value().height);
  }
  terminal_->draw([&](tui::Frame& f) { draw_layout(f, app, &memo_); });
  base::Status out = sink_->status;
  sink_->status = {};
  return out;
}

base::Status Screen::copy(const std::string& text) {
  base::Status s = term::write_all(fd_, tui::osc52_copy(text));
  terminal_->invalidate();
  return s;
}

void Screen::invalidate() { terminal_->invalidate(); }

}  // namespace tavik::ui
