/*
 * Turns an errno value into an error with its text, marking ENOENT alone as NotFound.
 */
#include "fs/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace files {

base::Error os_error(int err) {
  auto code = err == ENOENT ? base::Errc::NotFound : base::Errc::Io;
  return base::Error(fmt::format("{} (os error {})", std::strerror(err), err), code);
}

}  // namespace files
