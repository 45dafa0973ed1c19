/*
 * Builds the clipboard sequence as a string; writing it out is the caller's job.
 */
#include "tui/osc52.hpp"

#include "base/base64.hpp"

namespace tui {

std::string osc52_copy(std::string_view text) { return "\x1b]52;c;" + base::base64_encode(text) + "\x07"; }

}  // namespace tui
