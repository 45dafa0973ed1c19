#include "term/event_reader.hpp"

#include <cerrno>
#include <vector>

#include <poll.h>
#include <unistd.h>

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

base::Result<InputEvent> EventReader::next() {
  std::vector<InputEvent> out;
  while (queue_.empty()) {
    if (decoder_.pending() && !readable_within(fd_, kEscapePauseMs)) {
      decoder_.flush(out);
    } else {
      char buf[256];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A pseudo-terminal whose other side closed reports EIO: that is the end of input too.
      if (n == 0 || (n < 0 && errno == EIO))
        return base::fail("end of input", base::Errc::ConnectionClosed);
      if (n < 0) return base::fail(os_error(errno));
      decoder_.feed(std::string_view(buf, static_cast<size_t>(n)), out);
    }
    for (auto& e : out) queue_.push_back(std::move(e));
    out.clear();
  }
  InputEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

}  // namespace term
