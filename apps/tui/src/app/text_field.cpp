// Editing of a text field; every step works on whole UTF-8 sequences.

#include "app/text_field.hpp"

#include <algorithm>
#include <utility>

#include "base/utf8.hpp"

namespace tavik {
namespace {

// Byte offset of the character at index `chars` (clamped to the end).
size_t byte_offset(const std::string& s, size_t chars) { return base::utf8::truncate(s, chars).size(); }

}  // namespace

// A stale cursor is clamped to the end first, then the character count is turned into a byte
// offset. In "aé€" with cursor 2 the new bytes go in at offset 3, and the cursor becomes 3
// whatever the byte length of the new character.
void TextField::insert(char32_t c) {
  cursor = std::min(cursor, base::utf8::length(text));
  std::string enc;
  base::utf8::append(enc, c);
  text.insert(byte_offset(text, cursor), enc);
  ++cursor;
}

bool TextField::backspace() {
  cursor = std::min(cursor, base::utf8::length(text));
  if (cursor == 0) return false;
  // The two offsets enclose one whole sequence: in "aé€" with cursor 2 they are 1 and 3, so both
  // bytes of é go together.
  size_t from = byte_offset(text, cursor - 1);
  size_t to = byte_offset(text, cursor);
  text.erase(from, to - from);
  --cursor;
  return true;
}

void TextField::move_left() {
  cursor = std::min(cursor, base::utf8::length(text));
  if (cursor > 0) --cursor;
}

void TextField::move_right() {
  size_t len = base::utf8::length(text);
  cursor = std::min(cursor, len);
  if (cursor < len) ++cursor;
}

void TextField::move_to_end() { cursor = base::utf8::length(text); }

void TextField::clear() {
  text.clear();
  cursor = 0;
}

void TextField::set(std::string value) {
  text = std::move(value);
  move_to_end();
}

bool TextField::edit(const term::KeyEvent& key) {
  switch (key.code) {
    case term::KeyCode::Char:
      insert(key.ch);
      return true;
    case term::KeyCode::Backspace:
      // The result is dropped on purpose of the contract: Backspace at the start changes nothing
      // but still counts as a handled key.
      backspace();
      return true;
    case term::KeyCode::Left:
      move_left();
      return true;
    case term::KeyCode::Right:
      move_right();
      return true;
    default:
      return false;
  }
}

}  // namespace tavik
