#pragma once
// The start-up banner on standard output: an empty line, the 17-line box with the listening
// address and ten method names, and a line of two blanks. The box is 64 columns wide when host and
// port take 14 characters; the listening line's border moves with the address's length.

#include <string>

namespace core {

std::string banner(const std::string& host, int port);

}  // namespace core
