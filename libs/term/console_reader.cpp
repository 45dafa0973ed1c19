#include "term/console_reader.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include "fs/os_error.hpp"
#include "term/terminal.hpp"

namespace term {
namespace {

// A byte that arrives within this pause after a held-back Esc belongs to the same sequence.
constexpr int kEscapePauseMs = 30;

bool readable_within(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

base::Result<bool> ConsoleReader::fill() {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A pseudo-terminal whose other side closed reports EIO: that is the end of input too.
    if (n == 0 || (n < 0 && errno == EIO)) return false;
    if (n < 0) return base::fail(files::os_error(errno));
    const bool raw = is_raw_mode();
    for (ssize_t i = 0; i < n; ++i) pending_.push_back(Byte{buf[i], raw});
    return true;
  }
}

std::optional<ConsoleReader::Byte> ConsoleReader::take() {
  if (pending_.empty()) return std::nullopt;
  Byte b = pending_.front();
  pending_.pop_front();
  return b;
}

void ConsoleReader::drop_lf_after_cr() {
  // Only a line feed that came with the carriage return (in the same paste): a later Enter of its
  // own is an answer.
  if (!pending_.empty() && pending_.front().c == '\n') pending_.pop_front();
}

base::Result<InputEvent> ConsoleReader::next_event() {
  std::vector<InputEvent> out;
  while (events_.empty()) {
    if (auto b = take()) {
      decoder_.feed(std::string_view(&b->c, 1), out);
      for (auto& e : out) events_.push_back(std::move(e));
      out.clear();
      // An Enter sent as a carriage return may come with a line feed, which is part of it.
      if (b->c == '\r' && !events_.empty()) {
        const auto* key = std::get_if<KeyEvent>(&events_.back());
        if (key && key->code == KeyCode::Enter) drop_lf_after_cr();
      }
      continue;
    }
    if (decoder_.pending() && !readable_within(fd_, kEscapePauseMs)) {
      decoder_.flush(out);
      for (auto& e : out) events_.push_back(std::move(e));
      out.clear();
      continue;
    }
    auto more = fill();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) return base::fail("end of input", base::Errc::ConnectionClosed);
  }
  InputEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

base::Result<std::optional<std::string>> ConsoleReader::read_line(int echo_fd) {
  std::string line, echo;
  auto finish = [&](bool unechoed_end) -> base::Result<std::optional<std::string>> {
    if (unechoed_end) echo.push_back('\n');
    if (echo_fd >= 0 && !echo.empty()) TRY_STATUS(write_all(echo_fd, echo));
    return std::optional<std::string>(std::move(line));
  };
  for (;;) {
    while (auto b = take()) {
      if (b->c == '\n' || b->c == '\r') {
        if (b->c == '\r') drop_lf_after_cr();
        return finish(b->unechoed);
      }
      line.push_back(b->c);
      if (b->unechoed) echo.push_back(b->c);
    }
    auto more = fill();
    if (!more) return base::fail(std::move(more).error());
    if (!*more) {
      if (line.empty()) return std::optional<std::string>();
      return finish(false);
    }
  }
}

}  // namespace term
