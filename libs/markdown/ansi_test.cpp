#include "markdown/ansi.hpp"

#include <gtest/gtest.h>

namespace {

using tui::Color;
using tui::Modifier;
using tui::Style;

const Style kBright = Style().foreground(Color::rgb(230, 230, 230));

std::string show(const std::vector<tui::Line>& lines) {
  std::string s;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) s += "|";
    for (const auto& sp : lines[i].spans) s += "[" + sp.content + "]";
  }
  return s;
}

TEST(Ansi, SplitsTextIntoLinesAndSpans) {
  struct Case {
    const char* text;
    std::string shape;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "[abc]"},
      {"a\nb", "[a]|[b]"},
      {"a\n", "[a]"},     // no empty trailing line
      {"a\n\n", "[a]|"},  // but an empty line in between stays
      {"\n", ""},         // one empty line
      {"a\x1b[1mb\x1b[0mc", "[a][b][c]"},
      {"a\x1b[1m\x1b[3mb", "[a][b]"},  // no empty spans
      {"x\x1b[2Jy", "[x][y]"},         // other CSI discarded whole
      {"x\x1b[31", "[x]"},             // no final byte: the rest is dropped
      {"x\x1b]0;t\x07y", "[x]0;ty]"},  // ESC not followed by [ is dropped as a control character
      {"a\tb\rc\x7f\xc2\x85"
       "d",
       "[abcd]"},
      {"中\x1b[m文", "[中][文]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(markdown::parse_ansi(c.text, kBright)), c.shape);
  }
  EXPECT_EQ(show(markdown::parse_ansi("x\x1b]0;t\x07y")), "[x]0;ty]");
}

TEST(Ansi, SgrCodesSetTheStyle) {
  struct Case {
    const char* params;
    Style want;
  };
  const Case cases[] = {
      {"0", Style()},
      {"", Style()},
      {"1", kBright.add_modifier(Modifier::Bold)},
      {"1;3;4;7;9", kBright.add_modifier(Modifier::Bold | Modifier::Italic | Modifier::Underlined | Modifier::Reversed |
                                         Modifier::CrossedOut)},
      {"22", kBright.remove_modifier(Modifier::Bold)},
      {"1;22", kBright.remove_modifier(Modifier::Bold)},
      {"22;1", kBright.add_modifier(Modifier::Bold)},
      {"31", Style().foreground(tui::colors::Red)},
      {"97", Style().foreground(tui::colors::White)},
      {"44", kBright.background(tui::colors::Blue)},
      {"100", kBright.background(tui::colors::DarkGray)},
      {"39", Style()},
      {"38;5;300", Style().foreground(Color::indexed(255))},
      {"38;2;300;20;5", Style().foreground(Color::rgb(255, 20, 5))},
      {"48;2;1;2;3", kBright.background(Color::rgb(1, 2, 3))},
      {"38;5", kBright},                                   // only the 38 is consumed; 5 is blink, ignored
      {"38;1", kBright.add_modifier(Modifier::Bold)},      // 38 ignored, 1 applies
      {"38;2;1;2", kBright.add_modifier(Modifier::Bold)},  // too short: 2 ignored, 1 is bold, 2 ignored
      {"?;1", kBright.add_modifier(Modifier::Bold)},       // a piece that is not a number is left out
      {"1:2;3", kBright.add_modifier(Modifier::Italic)},
      {"1;;3", kBright.add_modifier(Modifier::Bold | Modifier::Italic)},
      {"1;0;32", Style().foreground(tui::colors::Green)},
      {"2;5;53", kBright},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto lines = markdown::parse_ansi(std::string("\x1b[") + c.params + "mx", kBright);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].spans.size(), 1u);
    EXPECT_EQ(lines[0].spans[0].style, c.want);
  }
}

TEST(Ansi, StylePersistsAcrossLines) {
  auto lines = markdown::parse_ansi("\x1b[1;31ma\nb\x1b[0m\nc", kBright);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].spans[0].style, Style().foreground(tui::colors::Red).add_modifier(Modifier::Bold));
  EXPECT_EQ(lines[2].spans[0].style, Style());
}

}  // namespace
