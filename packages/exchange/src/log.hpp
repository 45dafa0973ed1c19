#pragma once
// Plain log lines of the exchange and market clients, prefixed by their component in brackets
// by the caller ("[Binance] ..."): information on standard output, warnings and errors on
// standard error, both of which the front end captures in core.log.

#include <string>

namespace exchange {

void logInfo(const std::string& line);
void logWarn(const std::string& line);

}  // namespace exchange
