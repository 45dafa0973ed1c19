#pragma once
// Lines for standard error from the front end's background tasks (a failed history save, a task
// that faulted). While the full-screen interface is up, writing them would damage the screen, so
// they are held and written out once the terminal has been restored.
//
//   error_lines().hold();      // after the terminal is set up
//   ... run ...
//   error_lines().release();   // after the terminal is restored: writes what was held
//
// Thread-safe; a line is written (or held) whole.

#include <mutex>
#include <string>
#include <vector>

namespace tavik {

class ErrorLines {
 public:
  // `line` without its line feed; one is added.
  void write(std::string line);
  void hold();
  // Writes every held line to standard error, in order, and writes directly from now on.
  void release();
  // Lines written since the last take (held or not), for tests; clears that record.
  std::vector<std::string> take_recorded();

 private:
  std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::string> held_;
  std::vector<std::string> recorded_;
};

// The process's one sink.
ErrorLines& error_lines();

}  // namespace tavik
