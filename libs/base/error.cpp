/*
 * Builds up an error's chain of messages and prints it. Frames are stored innermost first and read
 * from the back, so the newest context comes out on top.
 */
#include "base/error.hpp"

#include <fmt/format.h>

namespace base {

Error::Error(std::string message, Errc code) : frames_{std::move(message)}, code_(code) {}

Error&& Error::with(std::string context) && {
  frames_.push_back(std::move(context));
  return std::move(*this);
}

Error& Error::with(std::string context) & {
  frames_.push_back(std::move(context));
  return *this;
}

const std::string& Error::kind_name() const {
  static const std::string kPlain = "Error";
  return kind.empty() ? kPlain : kind;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  // Skips the last frame, which is the top message. Stepping past rbegin is valid because
  // construction puts in one frame and with only adds more.
  for (auto it = frames_.rbegin() + 1; it != frames_.rend(); ++it) out.push_back(*it);
  return out;
}

std::string Error::report() const {
  std::string out = message();
  auto c = causes();
  if (c.empty()) return out;
  out += "\n\nCaused by:";
  if (c.size() == 1) {
    out += "\n    " + c[0];
  } else {
    for (size_t i = 0; i < c.size(); ++i) out += fmt::format("\n{:>5}: {}", i, c[i]);
  }
  return out;
}

bool is_transient(Errc code) {
  switch (code) {
    case Errc::ConnectionClosed:
    case Errc::ConnectionReset:
    case Errc::BrokenPipe:
    case Errc::TimedOut:
      return true;
    // A code not listed above, including one added later, counts as not transient.
    default:
      return false;
  }
}

}  // namespace base
