#pragma once
// A retry wait that starts short and doubles up to a cap: something expected within milliseconds
// is found within a few more, and something that takes long is not asked thousands of times.

#include <algorithm>
#include <chrono>
#include <optional>

namespace base {

// The wait after a miss, given the wait before it (none before the first miss): `first`, then
// twice the last, never above `cap` (a cap below `first` keeps `first`).
inline std::chrono::milliseconds next_backoff(std::optional<std::chrono::milliseconds> last,
                                              std::chrono::milliseconds first, std::chrono::milliseconds cap) {
  cap = std::max(cap, first);
  if (!last) return first;
  return std::min(*last * 2, cap);
}

}  // namespace base
