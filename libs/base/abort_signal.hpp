#pragma once
// A one-shot abort signal shared by the owner of a task and the code running inside it.
// Not thread-safe: used on the one event-loop thread of a program.

#include <functional>
#include <memory>
#include <vector>

namespace base {

class AbortSignal {
 public:
  static std::shared_ptr<AbortSignal> make() { return std::make_shared<AbortSignal>(); }

  bool aborted() const { return aborted_; }
  // Fires every listener once; later calls do nothing.
  void abort() {
    if (aborted_) return;
    aborted_ = true;
    auto listeners = std::move(listeners_);
    for (auto& l : listeners) l();
  }
  // Runs at once when already aborted.
  void on_abort(std::function<void()> f) {
    if (aborted_) {
      f();
      return;
    }
    listeners_.push_back(std::move(f));
  }

 private:
  bool aborted_ = false;
  std::vector<std::function<void()>> listeners_;
};

using AbortSignalPtr = std::shared_ptr<AbortSignal>;

}  // namespace base
