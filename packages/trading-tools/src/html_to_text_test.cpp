/*
 * Pins down htmlToText by exact output: one small page, a table of cases for the single
 * replacement rules, and a page of over five megabytes. The expected texts depend on the order of
 * the passes, because a blank or line break left by one pass is collapsed or trimmed by a later
 * one.
 */
#include "trading_tools/html_to_text.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace trading_tools {
namespace {

TEST(HtmlToText, ConvertsAPageWithHeadHeadingParagraphAndList) {
  const std::string page =
      "<html><head><title>Test Page</title><link rel=\"stylesheet\" href=\"style.css\"></head>"
      "<body><h1>Hello</h1><p>Tom &amp; Jerry</p><ul><li>One</li><li class=\"x\">Two</li></ul></body></html>";
  // The blank before the first "- " is what the ul tag leaves; the second item follows the line
  // break of the closing li directly.
  EXPECT_EQ(htmlToText(page), "Test Page \n\nHello\n\n Tom & Jerry\n\n - One\n- Two");
}

TEST(HtmlToText, AppliesEachReplacementInItsOrder) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
  };
  // Decoded angle brackets survive because entities are decoded after the tags are gone. In "1 < 2
  // and" the bracket pairs with the one that ends the b tag, so the 2 vanishes with it.
  const Case cases[] = {
      {"script and style, any case, across lines", "a<SCRIPT type=x>if (a<b) {\n}</script>b<style>p{}</STYLE>c", "abc"},
      {"page chrome", "<header>menu</header>x<nav>links</nav>y<footer>(c)</footer><noscript>js</noscript>", "xy"},
      {"an element stops at its first closing tag", "<script>a</script>keep<script>b</script>", "keep"},
      {"an unclosed script is left to the tag pass", "x<script>var a = 1;", "x var a = 1;"},
      {"comments", "a<!-- hidden <b>x</b> -->b", "ab"},
      {"line break forms", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
      {"blocks", "<div>a</div><div>b</div>", "a\n b"},
      {"li exactly, not link", "<link href=x><li>a</li><LI id=2>b", "- a\n- b"},
      {"headings with attributes", "<h2 class=t>T</h2>body", "T\n\nbody"},
      {"other tags become one blank", "a<span>b</span>c", "a b c"},
      {"empty and unclosed angle brackets stay", "x <> y and 1 < 2", "x <> y and 1 < 2"},
      {"a tag runs to the next closing bracket", "1 < 2 and <b>3</b>", "1 3"},
      {"entities in order, so a double escape ends decoded", "&lt;a&gt; &amp;lt; &QUOT;q&quot; it&#39;s&nbsp;ok",
       "<a> < \"q\" it's ok"},
      {"blank runs collapse, three breaks become two", "a \t  b\n \n\t\n\nc", "a b\n\nc"},
      {"two breaks stay", "a\n\nb\nc", "a\n\nb\nc"},
      {"trimmed", " \n <p> x </p>\n ", "x"},
      {"UTF-8 passes through", "<p>caf\xc3\xa9 \xf0\x9f\x9a\x80</p>", "caf\xc3\xa9 \xf0\x9f\x9a\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(htmlToText(c.html), c.text);
  }
}

// A regular-expression engine recurses per character on such input and overflows the stack; the
// unclosed elements at the end would make a naive rescan quadratic.
TEST(HtmlToText, ConvertsAFiveMegabytePageInLinearScans) {
  std::string page;
  const std::string block = "<div class=\"row\"><p>Price &amp; volume</p><!-- c --><br/></div>\n";
  while (page.size() < (5u << 20)) page += block;
  // The page is whole blocks only at this point, so the division is exact.
  const size_t blocks = page.size() / block.size();
  page += "<script>" + std::string(1u << 20, 'x');  // a script that never closes
  // Each nav opening would start its own search to the end for a closing tag if the first failure
  // did not stop the scan.
  for (int i = 0; i < 20000; ++i) page += "<nav <footer";
  for (int i = 0; i < 200000; ++i) page += "<li <h2 ";  // opening tags whose ">" never comes
  std::string text = htmlToText(page);
  // Each block must yield one ampersand and the unclosed tail holds none, so the count shows that
  // no block was lost.
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '&')), blocks);
  // rfind from position 0 can match only at the start, so this also checks that leading white
  // space is trimmed.
  EXPECT_EQ(text.rfind("Price & volume", 0), 0u);
  EXPECT_EQ(text.find("<div"), std::string::npos);
}

}  // namespace
}  // namespace trading_tools
