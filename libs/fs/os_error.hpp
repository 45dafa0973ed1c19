#pragma once
// The text of an operating-system error, the one form both programs show: "<description> (os
// error N)". A missing file is Errc::NotFound so callers can tell it from every other failure.

#include "base/error.hpp"

namespace files {

base::Error os_error(int err);

}  // namespace files
