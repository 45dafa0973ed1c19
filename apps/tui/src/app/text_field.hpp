#pragma once
// One single-line text input of the front end: its text and a cursor, both changed together so
// the cursor never points into a text it was not moved for. The cursor counts Unicode scalar
// values; a cursor left past the end (the text was replaced from outside) acts as the end.

#include <cstddef>
#include <string>

#include "term/input_decoder.hpp"

namespace tavik {

struct TextField {
  std::string text;
  size_t cursor = 0;

  // Inserts one character at the cursor and moves past it.
  void insert(char32_t c);
  // Removes the character before the cursor; false when there is none.
  bool backspace();
  // One character left or right, stopping at either end.
  void move_left();
  void move_right();
  void move_to_end();
  void clear();
  // Replaces the text; the cursor goes to its end.
  void set(std::string value);
  // The small fields' editing: typed characters, Backspace, Left and Right. True when the key was
  // one of them.
  bool edit(const term::KeyEvent& key);
};

}  // namespace tavik
