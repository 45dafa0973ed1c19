/*
 * Parses JSON text by recursive descent into a tree of values. One cursor, made of a byte offset,
 * a line and a column, is shared by the whole parse and moves only forward, with the next
 * character picking the routine that reads it. The first failure is passed up through every level
 * and ends the parse, so a caller gets either a complete tree or one error with a position.
 * Containers call back into the value reader with a depth one higher, and that depth bounds the
 * recursion.
 */
#include "settings/json_document.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace settings::json {
namespace {

// Bounds the call stack on deeply nested input. The root has depth 0 and a container is refused at
// depth 128, so 128 nested arrays parse and a 129th fails.
constexpr int kMaxDepth = 128;

// Single use: the cursor is never reset, so each text needs its own parser. The reading routines
// expect the cursor on the first character of their construct and leave it just past the last one.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Empty or blank text fails inside value(). Anything but blanks after the root value is an
  // error, which is also what rejects "01" or "truex" at the top level.
  base::Result<Value> document() {
    skip_blanks();
    Value v;
    if (auto st = value(v, 0); !st) return base::fail(std::move(st).error());
    skip_blanks();
    if (pos_ < s_.size()) {
      advance();
      return error("trailing characters");
    }
    return v;
  }

 private:
  base::Unexpected error(std::string_view what) const {
    return base::fail(fmt::format("{} at line {} column {}", what, line_, column_), base::Errc::InvalidInput);
  }
  base::Unexpected eof_error(std::string_view what) const { return error(what); }

  bool at_end() const { return pos_ >= s_.size(); }
  // Needs at_end() to be false; there is no bounds check here or in advance().
  char peek() const { return s_[pos_]; }
  void advance() {
    if (s_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else if ((static_cast<unsigned char>(s_[pos_]) & 0xC0) != 0x80) {
      ++column_;
    }
    ++pos_;
  }
  // Column of the next character, for value positions.
  uint32_t next_column() const { return column_ + 1; }

  void skip_blanks() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }

  // Records the position before dispatching, since the routines below move the cursor. Strings,
  // literals and numbers end the recursion; only object() and array() use the depth.
  base::Status value(Value& v, int depth) {
    if (at_end()) return eof_error("EOF while parsing a value");
    v.line = line_;
    v.column = next_column();
    char c = peek();
    switch (c) {
      case '{':
        return object(v, depth);
      case '[':
        return array(v, depth);
      case '"':
        v.kind = Value::Kind::String;
        return string(v.text);
      case 't':
        return literal("true", v, Value::Kind::Bool, true);
      case 'f':
        return literal("false", v, Value::Kind::Bool, false);
      case 'n':
        return literal("null", v, Value::Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(v);
        advance();
        return error("expected value");
    }
  }

  // Compares one character at a time so that an error points at the first mismatch. The kind is
  // set only once the full word has matched; what follows the word is left for the caller to
  // judge.
  base::Status literal(std::string_view word, Value& v, Value::Kind kind, bool b) {
    for (char w : word) {
      if (at_end()) return eof_error("EOF while parsing a value");
      if (peek() != w) {
        advance();
        return error("expected ident");
      }
      advance();
    }
    v.kind = kind;
    v.boolean = b;
    return {};
  }

  // Checks the JSON number grammar without converting, so no range or precision is lost here: a
  // very large integer is still Integer, with its digits in text. "-0" is Integer, while "1.0" and
  // "1e3" are Float.
  base::Status number(Value& v) {
    size_t start = pos_;
    bool integer = true;
    if (peek() == '-') advance();
    if (at_end()) return eof_error("EOF while parsing a value");
    // A leading zero ends the integer part. In "[01]" the number is "0", and the 1 is then refused
    // by array() as neither comma nor bracket.
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return error("invalid number");
    }
    if (!at_end() && peek() == '.') {
      integer = false;
      advance();
      if (at_end()) return eof_error("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return error("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integer = false;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) return eof_error("EOF while parsing a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return error("invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    v.kind = integer ? Value::Kind::Integer : Value::Kind::Float;
    v.text = std::string(s_.substr(start, pos_ - start));
    return {};
  }

  base::Result<uint32_t> hex4() {
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return eof_error("EOF while parsing a string");
      char c = peek();
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      advance();
      if (d < 0) return error("invalid escape");
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    return cp;
  }

  // Unescapes into out, which is appended to and never cleared, so callers pass an empty string.
  // Plain bytes are copied in runs rather than singly: for a\nb the run "a" is flushed at the
  // backslash, the line feed is added, and "b" is flushed at the closing quote.
  base::Status string(std::string& out) {
    advance();  // opening quote
    size_t run = pos_;
    for (;;) {
      if (at_end()) return eof_error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        advance();
        return {};
      }
      if (c < 0x20) {
        advance();
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        advance();
        continue;
      }
      out.append(s_.substr(run, pos_ - run));
      advance();
      if (at_end()) return eof_error("EOF while parsing a string");
      char e = peek();
      advance();
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return base::fail(std::move(cp).error());
          uint32_t code = *cp;
          if (code >= 0xDC00 && code <= 0xDFFF) return error("lone leading surrogate in hex escape");
          // Characters above U+FFFF come as two escapes. The first gives the upper ten bits and
          // the second the lower ten: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
              return error("unexpected end of hex escape");
            advance();
            advance();
            auto lo = hex4();
            if (!lo) return base::fail(std::move(lo).error());
            if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
          }
          base::utf8::append(out, static_cast<char32_t>(code));
          break;
        }
        default:
          return error("invalid escape");
      }
      // The next run starts after the whole escape; otherwise its raw characters would be copied
      // as well.
      run = pos_;
    }
  }

  base::Status array(Value& v, int depth) {
    if (depth >= kMaxDepth) return error("recursion limit exceeded");
    v.kind = Value::Kind::Array;
    advance();
    skip_blanks();
    if (at_end()) return eof_error("EOF while parsing a list");
    if (peek() == ']') {
      advance();
      return {};
    }
    for (;;) {
      // A new Value for each element, as strings and child lists are appended to and would carry
      // over from the last one.
      Value item;
      if (auto st = value(item, depth + 1); !st) return st;
      v.items.push_back(std::move(item));
      skip_blanks();
      if (at_end()) return eof_error("EOF while parsing a list");
      char c = peek();
      advance();
      if (c == ']') return {};
      if (c != ',') return error("expected `,` or `]`");
      // After a comma another element is due, so a closing bracket here is an error. End of input
      // is left to value() to report.
      skip_blanks();
      if (!at_end() && peek() == ']') return error("trailing comma");
    }
  }

  base::Status object(Value& v, int depth) {
    if (depth >= kMaxDepth) return error("recursion limit exceeded");
    v.kind = Value::Kind::Object;
    advance();
    skip_blanks();
    if (at_end()) return eof_error("EOF while parsing an object");
    if (peek() == '}') {
      advance();
      return {};
    }
    for (;;) {
      if (at_end()) return eof_error("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        // An immediate close was handled before the loop, so a brace here can only follow a comma.
        return error(peek_was_close() ? "trailing comma" : "key must be a string");
      }
      Member m;
      if (auto st = string(m.key); !st) return st;
      skip_blanks();
      if (at_end()) return eof_error("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        return error("expected `:`");
      }
      advance();
      skip_blanks();
      if (auto st = value(m.value, depth + 1); !st) return st;
      v.members.push_back(std::move(m));
      skip_blanks();
      if (at_end()) return eof_error("EOF while parsing an object");
      char c = peek();
      advance();
      if (c == '}') return {};
      if (c != ',') return error("expected `,` or `}`");
      skip_blanks();
    }
  }

  // Looks at the character just consumed, so it is meaningful only straight after advance().
  bool peek_was_close() const { return pos_ > 0 && s_[pos_ - 1] == '}'; }

  // Not owned: the text must outlive the parser. The finished tree holds its own copies and does
  // not depend on it.
  std::string_view s_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 0;
};

}  // namespace

// Linear scan. A value that is not an object has no members and gives null, whereas a member
// holding JSON null gives a pointer to a Null value. The pointer is into this value's members and
// is lost when they change or are destroyed.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::Integer:
      return "integer";
    case Value::Kind::Float:
      return "floating point";
    case Value::Kind::String:
      return "string";
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  // Reached only for a kind outside the enumerators.
  return "value";
}

std::string where(const Value& v) { return fmt::format(" at line {} column {}", v.line, v.column); }

base::Result<Value> parse(std::string_view text) { return Parser(text).document(); }

}  // namespace settings::json
