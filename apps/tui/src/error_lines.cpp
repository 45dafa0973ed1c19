#include "error_lines.hpp"

#include <cstdio>

namespace tavik {

void ErrorLines::write(std::string line) {
  std::lock_guard lock(mutex_);
  recorded_.push_back(line);
  if (recorded_.size() > 1000) recorded_.erase(recorded_.begin());  // bounded when nobody takes them
  if (holding_) {
    held_.push_back(std::move(line));
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ErrorLines::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void ErrorLines::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  for (auto& line : held_) {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  held_.clear();
  std::fflush(stderr);
}

std::vector<std::string> ErrorLines::take_recorded() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.swap(recorded_);
  return out;
}

ErrorLines& error_lines() {
  // Lines still held at exit (the terminal was restored without a release) are written then.
  static struct Sink : ErrorLines {
    ~Sink() { release(); }
  } sink;
  return sink;
}

}  // namespace tavik
