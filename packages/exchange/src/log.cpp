/*
 * Writes the line's bytes unformatted, then a newline; logInfo also flushes, since piped stdout is
 * usually block-buffered.
 */
#include "exchange/log.hpp"

#include <cstdio>

namespace exchange {

void logInfo(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void logWarn(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace exchange
