#pragma once
// The OSC 52 sequence that asks the terminal to put text on the system clipboard. The text is
// base64-encoded, so nothing in it can end the sequence early or be read as a command.

#include <string>
#include <string_view>

namespace tui {

// ESC ] 52 ; c ; <base64> BEL
std::string osc52_copy(std::string_view text);

}  // namespace tui
