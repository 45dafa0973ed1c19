/*
 * Turns decoded events into text and compares that text, so a mismatch prints both event lists in
 * readable form. A table pairs raw terminal bytes with the events they must give, and one test
 * runs the rows through decode_pieces, which feeds a new decoder piece by piece and then flushes
 * it. The remaining tests drive a decoder by hand to look at what it holds between calls: a lone
 * Esc, an open paste, a sequence that does not end.
 */
#include "term/input_decoder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace term {
namespace {

// std::visit picks the overload for the alternative the event holds. There is no catch-all
// overload, so an event type that none of them accepts stops the build here.
std::string describe(const InputEvent& e) {
  struct V {
    std::string operator()(const KeyEvent& k) const {
      // The code point is padded to four hex digits at least: 0xe9 prints as U+00E9 and 0x1f600 as
      // U+1F600.
      return fmt::format("key(code={} ch=U+{:04X} f={} mods={} kind={})", static_cast<int>(k.code),
                         static_cast<uint32_t>(k.ch), k.f, k.mods, static_cast<int>(k.kind));
    }
    std::string operator()(const MouseEvent& m) const {
      return fmt::format("mouse(kind={} button={} col={} row={} mods={})", static_cast<int>(m.kind),
                         static_cast<int>(m.button), m.column, m.row, m.mods);
    }
    std::string operator()(const ResizeEvent& r) const { return fmt::format("resize({}x{})", r.width, r.height); }
    // The debug format escapes control bytes, so an ESC or CR LF inside pasted text neither acts
    // on the terminal nor breaks the one-event-per-line layout.
    std::string operator()(const PasteEvent& p) const { return fmt::format("paste({:?})", p.text); }
    std::string operator()(const FocusEvent& f) const { return fmt::format("focus({})", f.gained); }
  };
  return std::visit(V{}, e);
}

std::string describe(const std::vector<InputEvent>& events) {
  std::string s;
  for (auto& e : events) s += describe(e) + "\n";
  return s;
}

KeyEvent key(KeyCode c, uint8_t mods = 0) { return KeyEvent::key(c, mods); }
KeyEvent ch(char32_t c, uint8_t mods = 0) { return KeyEvent::character(c, mods); }
// The fields go by position: ch is 0 because a function key carries no character, and kind is left
// at its default.
KeyEvent fkey(uint8_t n, uint8_t mods = 0) { return KeyEvent{KeyCode::F, 0, n, mods}; }
MouseEvent mouse(MouseKind k, MouseButton b, uint16_t col, uint16_t row, uint8_t mods = 0) {
  return MouseEvent{k, b, col, row, mods};
}

struct Case {
  const char* name;
  // A std::string rather than a char pointer, because the ctrl space row begins with a NUL byte
  // and has to give its length, 3, to keep what follows.
  std::string bytes;
  std::vector<InputEvent> events;  // after the whole input and a final flush
};

// The table is a function-local static, built on the first call, so the returned reference and
// views into its strings stay valid through a test.
const std::vector<Case>& cases() {
  using K = KeyCode;
  using MK = MouseKind;
  using MB = MouseButton;
  // Modifier parameters are one more than a bit mask of shift 1, alt 2 and control 4, so "1;4C" is
  // 3, shift and alt. Mouse positions count from 1 in the input and from 0 in events: "10;5"
  // becomes column 9, row 4. X10 bytes are offset by 32, so '!' (33) is position 1, and '#' is
  // button value 3, a release that does not tell which button. Literals like "\xff" "a" are split
  // because a hex escape would take the 'a' as another digit.
  static const std::vector<Case> table = {
      {"ascii text", "aZ1 ", {ch('a'), ch('Z'), ch('1'), ch(' ')}},
      {"two-byte utf-8", "\xc3\xa9", {ch(0xe9)}},
      {"three-byte utf-8", "\xe2\x82\xac", {ch(0x20ac)}},
      {"four-byte utf-8", "\xf0\x9f\x98\x80", {ch(0x1f600)}},
      {"invalid lead byte",
       "\xff"
       "a",
       {ch(0xfffd), ch('a')}},
      {"cut sequence then ascii",
       "\xe2\x82"
       "a",
       {ch(0xfffd), ch('a')}},
      {"utf-8 cut at the end", "\xe2\x82", {ch(0xfffd)}},
      {"enter, line feed, tab", "\r\n\t", {key(K::Enter), key(K::Enter), key(K::Tab)}},
      {"backspace forms", "\x7f\x08", {key(K::Backspace), key(K::Backspace)}},
      {"ctrl letters",
       "\x02\x03\x10\x18",
       {ch('b', kControl), ch('c', kControl), ch('p', kControl), ch('x', kControl)}},
      {"ctrl space and ctrl 4..7",
       std::string("\0\x1c\x1f", 3),
       {ch(' ', kControl), ch('4', kControl), ch('7', kControl)}},
      {"lone esc resolved by flush", "\x1b", {key(K::Esc)}},
      {"esc esc", "\x1b\x1b", {key(K::Esc), key(K::Esc)}},
      {"alt letter",
       "\x1b"
       "a",
       {ch('a', kAlt)}},
      {"alt utf-8", "\x1b\xc3\xa9", {ch(0xe9, kAlt)}},
      {"alt backspace", "\x1b\x7f", {key(K::Backspace, kAlt)}},
      {"esc bracket alone is alt-[", "\x1b[", {ch('[', kAlt)}},
      {"esc O alone is alt-O", "\x1bO", {ch('O', kAlt)}},
      {"csi arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {key(K::Up), key(K::Down), key(K::Right), key(K::Left)}},
      {"ss3 arrows and home", "\x1bOA\x1bOD\x1bOH", {key(K::Up), key(K::Left), key(K::Home)}},
      {"ss3 function keys", "\x1bOP\x1bOS", {fkey(1), fkey(4)}},
      {"csi home end", "\x1b[H\x1b[F\x1b[1~\x1b[4~", {key(K::Home), key(K::End), key(K::Home), key(K::End)}},
      {"tilde keys",
       "\x1b[2~\x1b[3~\x1b[5~\x1b[6~",
       {key(K::Insert), key(K::Delete), key(K::PageUp), key(K::PageDown)}},
      {"tilde function keys", "\x1b[15~\x1b[24~", {fkey(5), fkey(12)}},
      {"ctrl up", "\x1b[1;5A", {key(K::Up, kControl)}},
      {"shift alt right", "\x1b[1;4C", {key(K::Right, kShift | kAlt)}},
      {"ctrl delete", "\x1b[3;5~", {key(K::Delete, kControl)}},
      {"shift f1", "\x1b[1;2P", {fkey(1, kShift)}},
      {"back tab", "\x1b[Z", {key(K::BackTab, kShift)}},
      {"kitty ctrl c", "\x1b[99;5u", {ch('c', kControl)}},
      {"kitty shift letter is upper case", "\x1b[97;2u", {ch('A', kShift)}},
      {"kitty enter and esc", "\x1b[13u\x1b[27u", {key(K::Enter), key(K::Esc)}},
      {"kitty release", "\x1b[97;1:3u", {KeyEvent{K::Char, 'a', 0, 0, KeyKind::Release}}},
      {"kitty repeat of an arrow", "\x1b[1;1:2A", {KeyEvent{K::Up, 0, 0, 0, KeyKind::Repeat}}},
      {"sgr left press and release",
       "\x1b[<0;10;5M\x1b[<0;10;5m",
       {mouse(MK::Down, MB::Left, 9, 4), mouse(MK::Up, MB::Left, 9, 4)}},
      {"sgr right and middle",
       "\x1b[<2;1;1M\x1b[<1;3;4M",
       {mouse(MK::Down, MB::Right, 0, 0), mouse(MK::Down, MB::Middle, 2, 3)}},
      {"sgr drag with left held", "\x1b[<32;20;7M", {mouse(MK::Drag, MB::Left, 19, 6)}},
      {"sgr motion without button", "\x1b[<35;2;2M", {mouse(MK::Moved, MB::None, 1, 1)}},
      {"sgr wheel",
       "\x1b[<64;5;5M\x1b[<65;5;5M\x1b[<66;1;1M\x1b[<67;1;1M",
       {mouse(MK::ScrollUp, MB::None, 4, 4), mouse(MK::ScrollDown, MB::None, 4, 4),
        mouse(MK::ScrollLeft, MB::None, 0, 0), mouse(MK::ScrollRight, MB::None, 0, 0)}},
      {"sgr ctrl click", "\x1b[<16;3;3M", {mouse(MK::Down, MB::Left, 2, 2, kControl)}},
      {"sgr large coordinates", "\x1b[<0;300;120M", {mouse(MK::Down, MB::Left, 299, 119)}},
      {"x10 press and release", "\x1b[M !!\x1b[M#!!", {mouse(MK::Down, MB::Left, 0, 0), mouse(MK::Up, MB::Left, 0, 0)}},
      {"bracketed paste", "\x1b[200~hi\r\nthere\x1b[201~x", {PasteEvent{"hi\r\nthere"}, ch('x')}},
      {"paste holding escape bytes", "\x1b[200~a\x1b[Ab\x1b[201~", {PasteEvent{"a\x1b[Ab"}}},
      {"empty paste", "\x1b[200~\x1b[201~", {PasteEvent{""}}},
      {"focus in and out", "\x1b[I\x1b[O", {FocusEvent{true}, FocusEvent{false}}},
      {"unknown csi is skipped", "\x1b[6nq\x1b[?1;2cw", {ch('q'), ch('w')}},
      {"broken csi drops itself, keeps next byte", "\x1b[1;\x03", {ch('c', kControl)}},
      {"csi cut at the end is dropped", "a\x1b[1;5", {ch('a')}},
      {"keys between sequences", "x\x1b[Ay", {ch('x'), key(K::Up), ch('y')}},
  };
  return table;
}

// One output vector collects the events of all pieces, so the result does not show where the input
// was cut. The final flush stands for the pause after which an unfinished sequence must be
// settled.
std::vector<InputEvent> decode_pieces(const std::vector<std::string_view>& pieces) {
  InputDecoder d;
  std::vector<InputEvent> out;
  for (auto p : pieces) d.feed(p, out);
  d.flush(out);
  // A table row that left a paste open would fail here, since flush keeps an open paste pending.
  EXPECT_FALSE(d.pending());
  return out;
}

// Reads on a terminal can end anywhere, so the cut must not change the events. For the three bytes
// of "\x1b[A" this makes four runs: whole, 1+2, 2+1 and 1+1+1.
TEST(InputDecoder, DecodesEachInputWholeAndSplitAtEveryOffset) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::string_view all(c.bytes);
    auto want = describe(c.events);
    EXPECT_EQ(describe(decode_pieces({all})), want);
    // Both pieces hold at least one byte; a one-byte input has no cut and skips this loop.
    for (size_t cut = 1; cut < all.size(); ++cut) {
      SCOPED_TRACE(fmt::format("split at {}", cut));
      EXPECT_EQ(describe(decode_pieces({all.substr(0, cut), all.substr(cut)})), want);
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
    // Declared after the cut loop, so the label is attached to the last check alone.
    SCOPED_TRACE("byte by byte");
    EXPECT_EQ(describe(decode_pieces(bytes)), want);
  }
}

// An Esc byte may be the key or the start of a sequence. The decoder must report nothing and say
// it is pending until flush decides for the key.
TEST(InputDecoder, HoldsLoneEscUntilFlush) {
  InputDecoder d;
  std::vector<InputEvent> out;
  d.feed("\x1b", out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.pending());
  d.flush(out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(out[0]), KeyEvent::key(KeyCode::Esc));
  // Once resolved, a following '[' is a plain character, not a sequence.
  out.clear();
  d.feed("[A", out);
  EXPECT_EQ(describe(out), describe(std::vector<InputEvent>{ch('['), ch('A')}));
}

// Unlike a lone Esc, an open paste is not settled by a pause, since its text may arrive slowly.
TEST(InputDecoder, FlushKeepsAnOpenPaste) {
  InputDecoder d;
  std::vector<InputEvent> out;
  d.feed("\x1b[200~slow", out);
  d.flush(out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.pending());
  // This piece stops inside the closing marker. The decoder has to keep "\x1b[20" across the flush
  // so that "1~" completes it; otherwise those bytes would end up in the text or the paste would
  // stay open.
  d.feed(" text\x1b[20", out);
  d.flush(out);
  d.feed("1~", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<PasteEvent>(out[0]).text, "slow text");
  EXPECT_FALSE(d.pending());
}

// A sequence of 100 digits without a final byte has to be given up at some point. The test leaves
// open which events the digits and the '~' produce and asks just that the two later keys arrive,
// hence the searches instead of a full comparison.
TEST(InputDecoder, RunawaySequenceDoesNotSwallowLaterInput) {
  InputDecoder d;
  std::vector<InputEvent> out;
  d.feed("\x1b[" + std::string(100, '1'), out);
  d.feed("~", out);  // would have closed the sequence had it been kept
  d.feed("ok", out);
  auto text = describe(out);
  EXPECT_NE(text.find(describe(ch('o'))), std::string::npos);
  EXPECT_NE(text.find(describe(ch('k'))), std::string::npos);
}

}  // namespace
}  // namespace term
