#pragma once
// The screen of the running front end: the diffing terminal over the tty, with the frame drawn
// from the App (`draw` is the run loop's draw function) and the clipboard through OSC 52 on the
// same descriptor. The size is read from the tty at every frame, so a resize needs no call.
//
//   ui::Screen screen(guard.out_fd());
//   app.services.set_clipboard = [&](const std::string& t) { return screen.copy(t); };
//   options.handle_mouse = [](App& a, const term::MouseEvent& e) { a.handle_mouse(e); };
//   co_await run(endpoint, [&](App& a) { return screen.draw(a); }, app, events, poller, options);

#include <memory>
#include <string>

#include "app/state.hpp"
#include "base/result.hpp"
#include "tui/diffing_terminal.hpp"
#include "ui/chat.hpp"

namespace tavik::ui {

class Screen {
 public:
  // Requires: fd stays open while the screen is used.
  explicit Screen(int fd);
  ~Screen();

  // Draws the App and writes the changed cells; fails only when the tty cannot be written.
  base::Status draw(App& app);
  // Puts text on the system clipboard; the next frame is drawn whole, as after any foreign write.
  base::Status copy(const std::string& text);
  // The next frame redraws everything (another program wrote to the tty).
  void invalidate();

 private:
  class Sink;
  int fd_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<tui::Terminal> terminal_;
  MarkdownMemo memo_;
};

}  // namespace tavik::ui
