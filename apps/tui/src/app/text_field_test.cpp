/*
 * Checks that editing a TextField counts characters while the text is stored as UTF-8 bytes. A
 * table of cases sends key sequences through edit and compares the final text and cursor,
 * including cursors left past the end. Separate tests cover keys that edit must refuse and the
 * direct calls set, clear and backspace.
 */
#include "app/text_field.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavik {
namespace {

using term::KeyCode;
using term::KeyEvent;

// "é" and "€" are two and three bytes: every step must move over whole sequences.
constexpr const char* kMixed = "a\xc3\xa9\xe2\x82\xac";  // a é €, three characters

TEST(TextField, EditsCountCharactersNotBytes) {
  struct Case {
    const char* name;
    const char* text;
    size_t cursor;
    std::vector<KeyEvent> keys;
    const char* want_text;
    size_t want_cursor;
  };
  // In the multi-byte insert, cursor 2 stands for byte 3, so ü lands between é and €. In the last
  // group the cursor is clamped before the key acts: 9 becomes 3, and Backspace then removes € and
  // leaves 2.
  const Case cases[] = {
      {"insert in the middle of ASCII", "ac", 1, {KeyEvent::character('b')}, "abc", 2},
      {"insert a multi-byte character between multi-byte ones",
       kMixed,
       2,
       {KeyEvent::character(U'\u00fc')},
       "a\xc3\xa9\xc3\xbc\xe2\x82\xac",
       3},
      {"backspace at 0 keeps the text", "abc", 0, {KeyEvent::key(KeyCode::Backspace)}, "abc", 0},
      {"backspace after a multi-byte character", kMixed, 2, {KeyEvent::key(KeyCode::Backspace)}, "a\xe2\x82\xac", 1},
      {"backspace at the end", kMixed, 3, {KeyEvent::key(KeyCode::Backspace)}, "a\xc3\xa9", 2},
      {"left stops at the start", kMixed, 1, {KeyEvent::key(KeyCode::Left), KeyEvent::key(KeyCode::Left)}, kMixed, 0},
      {"right stops at the end", kMixed, 2, {KeyEvent::key(KeyCode::Right), KeyEvent::key(KeyCode::Right)}, kMixed, 3},
      {"moves in an empty field", "", 0, {KeyEvent::key(KeyCode::Left), KeyEvent::key(KeyCode::Right)}, "", 0},
      // The text was replaced by a shorter one: the cursor acts as the end of it.
      {"insert with a cursor past the end", "ab", 7, {KeyEvent::character('c')}, "abc", 3},
      {"backspace with a cursor past the end", kMixed, 9, {KeyEvent::key(KeyCode::Backspace)}, "a\xc3\xa9", 2},
      {"left with a cursor past the end", kMixed, 9, {KeyEvent::key(KeyCode::Left)}, kMixed, 2},
      {"right with a cursor past the end", kMixed, 9, {KeyEvent::key(KeyCode::Right)}, kMixed, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextField f{c.text, c.cursor};
    // Every key must report true, even one that changes nothing, such as Left at the start or
    // Backspace at 0.
    for (const auto& k : c.keys) EXPECT_TRUE(f.edit(k));
    EXPECT_EQ(f.text, c.want_text);
    EXPECT_EQ(f.cursor, c.want_cursor);
  }
}

// A refused key must leave both text and cursor as they were, since false tells the caller that
// the field did not use it.
TEST(TextField, OtherKeysAreNotEdits) {
  TextField f{"ab", 1};
  for (auto code : {KeyCode::Enter, KeyCode::Esc, KeyCode::Up, KeyCode::Tab}) {
    EXPECT_FALSE(f.edit(KeyEvent::key(code)));
  }
  EXPECT_EQ(f.text, "ab");
  EXPECT_EQ(f.cursor, 1u);
}

TEST(TextField, SetClearAndBackspaceResult) {
  TextField f;
  f.set(kMixed);
  EXPECT_EQ(f.cursor, 3u);
  // The cursor stands after €, so there is a character to remove; after clear the same call must
  // return false.
  EXPECT_TRUE(f.backspace());
  f.clear();
  EXPECT_EQ(f.text, "");
  EXPECT_EQ(f.cursor, 0u);
  EXPECT_FALSE(f.backspace());
  f.cursor = 4;  // stale cursor over an empty text: nothing to remove
  EXPECT_FALSE(f.backspace());
  EXPECT_EQ(f.cursor, 0u);
}

}  // namespace
}  // namespace tavik
