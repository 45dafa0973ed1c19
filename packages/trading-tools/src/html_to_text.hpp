#pragma once
// Turns an HTML page into plain text for the model: drops scripts, styles, page chrome and
// comments, turns block ends into line breaks and list items into "- ", replaces other tags with a
// blank, decodes the common entities and tidies the white space. A fixed sequence of linear scans
// over the text (no regular expressions), so a page of many megabytes takes neither deep
// recursion nor quadratic time. Tag and entity names match without regard to case.

#include <string>
#include <string_view>

namespace trading_tools {

std::string htmlToText(std::string_view html);

}  // namespace trading_tools
