#pragma once
// Unwraps a result a test needs in order to go on; a failure is reported with its whole chain.

#include <gtest/gtest.h>

#include "base/result.hpp"

namespace support {

template <class T>
T must(base::Result<T> r) {
  if (!r.ok()) ADD_FAILURE() << r.error().report();
  return std::move(r).value();
}
inline void must(base::Status s) {
  if (!s.ok()) ADD_FAILURE() << s.error().report();
}

}  // namespace support
