#pragma once
// Terminal input decoding: bytes read from the tty become key, mouse, paste and focus events.
// Understands UTF-8 text, C0 control keys, CSI and SS3 keys with xterm modifiers, the kitty
// keyboard protocol's CSI u form (with repeat and release), SGR mouse reports (1006, including
// 1002 drags and the wheel), legacy X10 mouse reports and bracketed paste.
//
// A lone Esc cannot be told apart from the start of a sequence by its bytes alone: the decoder
// holds it back and the reader calls flush() once no further byte came within its time-out.
// No I/O and no clock here; the decoder is a pure state machine fed in any split.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace term {

enum class KeyCode : uint8_t {
  Char,  // `ch` holds the typed character (upper case when typed with Shift)
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // function key number in `f`
};

// Modifier bits of KeyEvent::mods and MouseEvent::mods.
inline constexpr uint8_t kShift = 1;
inline constexpr uint8_t kAlt = 2;
inline constexpr uint8_t kControl = 4;
inline constexpr uint8_t kSuper = 8;

enum class KeyKind : uint8_t { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;
  uint8_t f = 0;
  uint8_t mods = 0;
  KeyKind kind = KeyKind::Press;

  static KeyEvent key(KeyCode c, uint8_t mods = 0) { return KeyEvent{c, 0, 0, mods, KeyKind::Press}; }
  static KeyEvent character(char32_t c, uint8_t mods = 0) {
    return KeyEvent{KeyCode::Char, c, 0, mods, KeyKind::Press};
  }
  bool operator==(const KeyEvent&) const = default;
};

enum class MouseKind : uint8_t { Down, Up, Drag, Moved, ScrollDown, ScrollUp, ScrollLeft, ScrollRight };
enum class MouseButton : uint8_t { Left, Right, Middle, None };

struct MouseEvent {
  MouseKind kind = MouseKind::Moved;
  MouseButton button = MouseButton::None;  // for Down, Up and Drag
  uint16_t column = 0;                     // cells, counted from 0
  uint16_t row = 0;
  uint8_t mods = 0;
  bool operator==(const MouseEvent&) const = default;
};

// Made by the terminal reader from the window-size change, never by the decoder.
struct ResizeEvent {
  uint16_t width = 0;
  uint16_t height = 0;
  bool operator==(const ResizeEvent&) const = default;
};

struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

struct FocusEvent {
  bool gained = false;
  bool operator==(const FocusEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, MouseEvent, ResizeEvent, PasteEvent, FocusEvent>;

class InputDecoder {
 public:
  // Decodes as much of the bytes fed so far as forms whole events and appends them to `out`, in
  // order. Bytes that may still begin a longer sequence are kept for the next call.
  void feed(std::string_view bytes, std::vector<InputEvent>& out);

  // True when bytes are held back (a lone Esc, a partial sequence or an open paste).
  bool pending() const { return !buf_.empty() || in_paste_; }

  // The reader's time-out passed with no new byte: a held Esc becomes the Esc key (Esc with '[' or
  // 'O' becomes Alt with that character), a cut UTF-8 sequence becomes U+FFFD and a cut control
  // sequence is dropped. An open bracketed paste is kept: pasted text may arrive slowly.
  void flush(std::vector<InputEvent>& out);

 private:
  // Decodes one event at the front of buf_; returns the bytes consumed, 0 when more are needed.
  size_t decode_one(std::vector<InputEvent>& out);
  size_t decode_csi(std::vector<InputEvent>& out);
  size_t take_paste(std::vector<InputEvent>& out);

  std::string buf_;
  std::string paste_;
  bool in_paste_ = false;
};

}  // namespace term
