#include "term/input_decoder.hpp"

#include <algorithm>
#include <optional>

// GCC 12 warns falsely about the string inside the event variant when a small event is pushed.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace term {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";
// Longest control sequence we accept; anything longer is line noise and is dropped so that a
// stray Esc-[ can never swallow the input that follows it.
constexpr size_t kMaxSequence = 64;

// Decodes the character at s[0] (a C0 control or a UTF-8 sequence) as a key. Returns the bytes
// used, or 0 when a UTF-8 sequence is cut at the end of s.
size_t plain_key(std::string_view s, KeyEvent& key) {
  auto b = static_cast<unsigned char>(s[0]);
  key = KeyEvent{};
  switch (b) {
    case '\r':
    case '\n':  // terminals without bracketed paste send pasted line ends as either
      key.code = KeyCode::Enter;
      return 1;
    case '\t':
      key.code = KeyCode::Tab;
      return 1;
    case 0x7f:
    case 0x08:
      key.code = KeyCode::Backspace;
      return 1;
    case 0x1b:
      key.code = KeyCode::Esc;
      return 1;
    case 0x00:
      key = KeyEvent::character(U' ', kControl);
      return 1;
    default:
      break;
  }
  if (b < 0x1b) {
    key = KeyEvent::character(U'a' + (b - 1), kControl);
    return 1;
  }
  if (b < 0x20) {
    key = KeyEvent::character(U'4' + (b - 0x1c), kControl);
    return 1;
  }
  if (b < 0x80) {
    key = KeyEvent::character(b);
    return 1;
  }
  // UTF-8: the length from the lead byte, then continuation bytes.
  size_t need;
  char32_t cp;
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1;
    cp = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 2;
    cp = b & 0x0f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 3;
    cp = b & 0x07;
  } else {
    key = KeyEvent::character(0xfffd);
    return 1;
  }
  for (size_t j = 1; j <= need; ++j) {
    if (j >= s.size()) return 0;
    auto c = static_cast<unsigned char>(s[j]);
    if ((c & 0xc0) != 0x80) {
      key = KeyEvent::character(0xfffd);
      return j;  // the offending byte starts the next event
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  // Overlong forms and surrogates are not characters.
  bool bad =
      (need == 2 && cp < 0x800) || (need == 3 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff);
  key = KeyEvent::character(bad ? 0xfffd : cp);
  return need + 1;
}

// One parameter of a control sequence, with its ':' sub-parameters; absent ones are 0.
struct Param {
  std::vector<uint32_t> parts;
  uint32_t at(size_t i, uint32_t fallback = 0) const { return i < parts.size() && parts[i] != 0 ? parts[i] : fallback; }
};

std::vector<Param> parse_params(std::string_view s) {
  std::vector<Param> out(1);
  uint64_t value = 0;
  bool have = false;
  auto end_part = [&] {
    out.back().parts.push_back(have ? static_cast<uint32_t>(std::min<uint64_t>(value, 0xffffffff)) : 0);
    value = 0;
    have = false;
  };
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      value = std::min<uint64_t>(value * 10 + (c - '0'), 0xffffffffull);
      have = true;
    } else if (c == ':') {
      end_part();
    } else if (c == ';') {
      end_part();
      out.emplace_back();
    }
  }
  end_part();
  return out;
}

// The xterm modifier parameter is 1 + a bit set: shift 1, alt 2, control 4, super 8.
uint8_t modifier_bits(uint32_t param) {
  if (param <= 1) return 0;
  uint32_t bits = param - 1;
  return static_cast<uint8_t>(bits & (kShift | kAlt | kControl | kSuper));
}

KeyKind event_kind(uint32_t code) {
  switch (code) {
    case 2:
      return KeyKind::Repeat;
    case 3:
      return KeyKind::Release;
    default:
      return KeyKind::Press;
  }
}

uint16_t cell(uint32_t one_based) {
  if (one_based == 0) return 0;
  return static_cast<uint16_t>(std::min<uint32_t>(one_based - 1, 0xffff));
}

std::optional<KeyEvent> letter_key(char final) {
  switch (final) {
    case 'A':
      return KeyEvent::key(KeyCode::Up);
    case 'B':
      return KeyEvent::key(KeyCode::Down);
    case 'C':
      return KeyEvent::key(KeyCode::Right);
    case 'D':
      return KeyEvent::key(KeyCode::Left);
    case 'H':
      return KeyEvent::key(KeyCode::Home);
    case 'F':
      return KeyEvent::key(KeyCode::End);
    case 'P':
      return KeyEvent{KeyCode::F, 0, 1};
    case 'Q':
      return KeyEvent{KeyCode::F, 0, 2};
    case 'R':
      return KeyEvent{KeyCode::F, 0, 3};
    case 'S':
      return KeyEvent{KeyCode::F, 0, 4};
    default:
      return std::nullopt;
  }
}

std::optional<KeyEvent> tilde_key(uint32_t n) {
  switch (n) {
    case 1:
    case 7:
      return KeyEvent::key(KeyCode::Home);
    case 2:
      return KeyEvent::key(KeyCode::Insert);
    case 3:
      return KeyEvent::key(KeyCode::Delete);
    case 4:
    case 8:
      return KeyEvent::key(KeyCode::End);
    case 5:
      return KeyEvent::key(KeyCode::PageUp);
    case 6:
      return KeyEvent::key(KeyCode::PageDown);
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return KeyEvent{KeyCode::F, 0, static_cast<uint8_t>(n - 10)};
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return KeyEvent{KeyCode::F, 0, static_cast<uint8_t>(n - 11)};
    case 23:
    case 24:
    case 25:
    case 26:
      return KeyEvent{KeyCode::F, 0, static_cast<uint8_t>(n - 12)};
    case 28:
    case 29:
      return KeyEvent{KeyCode::F, 0, static_cast<uint8_t>(n - 13)};
    case 31:
    case 32:
    case 33:
    case 34:
      return KeyEvent{KeyCode::F, 0, static_cast<uint8_t>(n - 14)};
    default:
      return std::nullopt;
  }
}

// The kitty keyboard protocol's "CSI code ; mods u": the code is a Unicode value or a C0 key.
std::optional<KeyEvent> kitty_key(uint32_t code, uint8_t mods) {
  KeyEvent k;
  switch (code) {
    case 13:
      k.code = KeyCode::Enter;
      break;
    case 9:
      k.code = (mods & kShift) ? KeyCode::BackTab : KeyCode::Tab;
      break;
    case 27:
      k.code = KeyCode::Esc;
      break;
    case 127:
    case 8:
      k.code = KeyCode::Backspace;
      break;
    default:
      if (code < 0x20 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || (code >= 57344 && code <= 63743)) {
        return std::nullopt;  // private-use codes name keypad and media keys we do not use
      }
      k.code = KeyCode::Char;
      k.ch = code;
      if ((mods & kShift) && code >= 'a' && code <= 'z') k.ch = code - 'a' + 'A';
  }
  k.mods = mods;
  return k;
}

MouseButton button_of(uint32_t b) {
  switch (b & 3) {
    case 0:
      return MouseButton::Left;
    case 1:
      return MouseButton::Middle;
    case 2:
      return MouseButton::Right;
    default:
      return MouseButton::None;
  }
}

// Builds a mouse event from the button code of SGR (1006) and X10 reports. `release` is the SGR
// final 'm'; X10 reports a release as button 3.
std::optional<MouseEvent> mouse_event(uint32_t b, uint32_t x, uint32_t y, bool release) {
  if (b & 128) return std::nullopt;  // extra buttons 8 to 11
  MouseEvent m;
  m.column = cell(x);
  m.row = cell(y);
  if (b & 4) m.mods |= kShift;
  if (b & 8) m.mods |= kAlt;
  if (b & 16) m.mods |= kControl;
  if (b & 64) {
    if (release) return std::nullopt;
    static constexpr MouseKind wheel[] = {MouseKind::ScrollUp, MouseKind::ScrollDown, MouseKind::ScrollLeft,
                                          MouseKind::ScrollRight};
    m.kind = wheel[b & 3];
    return m;
  }
  MouseButton button = button_of(b);
  if (b & 32) {
    m.kind = button == MouseButton::None ? MouseKind::Moved : MouseKind::Drag;
    m.button = button;
    return m;
  }
  if (release || button == MouseButton::None) {
    m.kind = MouseKind::Up;
    m.button = button == MouseButton::None ? MouseButton::Left : button;
    return m;
  }
  m.kind = MouseKind::Down;
  m.button = button;
  return m;
}

}  // namespace

void InputDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
  buf_.append(bytes);
  while (!buf_.empty()) {
    size_t n = in_paste_ ? take_paste(out) : decode_one(out);
    if (n == 0) break;
    buf_.erase(0, n);
  }
}

void InputDecoder::flush(std::vector<InputEvent>& out) {
  if (in_paste_ || buf_.empty()) return;
  if (buf_ == "\x1b") {
    out.push_back(KeyEvent::key(KeyCode::Esc));
  } else if (buf_ == "\x1b[" || buf_ == "\x1bO") {
    out.push_back(KeyEvent::character(static_cast<char32_t>(buf_[1]), kAlt));
  } else if (buf_.size() >= 2 && buf_[0] == kEsc && (buf_[1] == '[' || buf_[1] == 'O')) {
    // a control sequence cut short: its parameters mean nothing on their own
  } else {
    bool alt = buf_[0] == kEsc;
    out.push_back(KeyEvent::character(0xfffd, alt ? kAlt : 0));
  }
  buf_.clear();
}

size_t InputDecoder::take_paste(std::vector<InputEvent>& out) {
  auto pos = buf_.find(kPasteEnd);
  if (pos != std::string::npos) {
    paste_.append(buf_, 0, pos);
    out.push_back(PasteEvent{std::move(paste_)});
    paste_.clear();
    in_paste_ = false;
    return pos + kPasteEnd.size();
  }
  // Keep a tail that could be the start of the end marker.
  size_t keep = std::min(buf_.size(), kPasteEnd.size() - 1);
  while (keep > 0 && std::string_view(buf_).substr(buf_.size() - keep) != kPasteEnd.substr(0, keep)) --keep;
  size_t take = buf_.size() - keep;
  paste_.append(buf_, 0, take);
  return take;
}

size_t InputDecoder::decode_one(std::vector<InputEvent>& out) {
  std::string_view s(buf_);
  if (s[0] != kEsc) {
    KeyEvent k;
    size_t n = plain_key(s, k);
    if (n > 0) out.push_back(k);
    return n;
  }
  if (s.size() < 2) return 0;
  char next = s[1];
  if (next == '[') return decode_csi(out);
  if (next == 'O') {
    if (s.size() < 3) return 0;
    if (auto k = letter_key(s[2])) {
      out.push_back(*k);
      return 3;
    }
    // Not a key we know: treat as Alt+O and let the next byte stand alone.
    out.push_back(KeyEvent::character(U'O', kAlt));
    return 2;
  }
  if (next == kEsc) {
    out.push_back(KeyEvent::key(KeyCode::Esc));
    return 1;
  }
  // Esc before a key is how terminals send Alt with it.
  KeyEvent k;
  size_t n = plain_key(s.substr(1), k);
  if (n == 0) return 0;
  k.mods |= kAlt;
  out.push_back(k);
  return n + 1;
}

size_t InputDecoder::decode_csi(std::vector<InputEvent>& out) {
  std::string_view s(buf_);
  size_t j = 2;
  // Legacy X10 mouse: CSI M followed by three raw bytes (each value + 32).
  if (s.size() > 2 && s[2] == 'M') {
    if (s.size() < 6) return 0;
    auto v = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    uint32_t b = v(3) >= 32 ? v(3) - 32 : 0;
    uint32_t x = v(4) >= 32 ? v(4) - 32 : 0;
    uint32_t y = v(5) >= 32 ? v(5) - 32 : 0;
    if (auto m = mouse_event(b, x, y, false)) out.push_back(*m);
    return 6;
  }
  while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
  size_t params_end = j;
  while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
  if (j >= s.size()) {
    if (j > kMaxSequence) return j;  // runaway sequence: drop what came so far
    return 0;
  }
  char final = s[j];
  if (final < 0x40 || final > 0x7e) {
    return j;  // broken sequence: dropped; the offending byte is read anew
  }
  size_t len = j + 1;
  std::string_view raw = s.substr(2, params_end - 2);
  char prefix = 0;
  if (!raw.empty() && (raw[0] == '<' || raw[0] == '?' || raw[0] == '>' || raw[0] == '=')) {
    prefix = raw[0];
    raw.remove_prefix(1);
  }
  bool has_intermediate = j != params_end;
  auto params = parse_params(raw);
  if (has_intermediate) return len;

  if (prefix == '<') {
    if ((final == 'M' || final == 'm') && params.size() >= 3) {
      if (auto m = mouse_event(params[0].at(0), params[1].at(0), params[2].at(0), final == 'm')) out.push_back(*m);
    }
    return len;
  }
  if (prefix != 0) return len;  // replies to queries we did not make

  uint8_t mods = params.size() >= 2 ? modifier_bits(params[1].at(0, 1)) : 0;
  KeyKind kind = params.size() >= 2 ? event_kind(params[1].at(1, 1)) : KeyKind::Press;
  std::optional<KeyEvent> key;
  switch (final) {
    case '~': {
      uint32_t n = params[0].at(0);
      if (n == 200) {
        in_paste_ = true;
        paste_.clear();
        return len;
      }
      if (n == 201) return len;  // an end marker outside a paste
      key = tilde_key(n);
      break;
    }
    case 'u':
      key = kitty_key(params[0].at(0), mods);
      break;
    case 'Z':
      key = KeyEvent::key(KeyCode::BackTab, kShift);
      break;
    case 'I':
      out.push_back(FocusEvent{true});
      return len;
    case 'O':
      out.push_back(FocusEvent{false});
      return len;
    default:
      key = letter_key(final);
  }
  if (key) {
    key->mods |= mods;
    key->kind = kind;
    out.push_back(*key);
  }
  return len;
}

}  // namespace term
