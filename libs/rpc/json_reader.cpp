/*
 * Turns JSON text into a Value tree and reads typed data out of such trees, with every failure
 * reported as an InvalidInput error in words. parse_json lets nlohmann's SAX parser drive a
 * TreeBuilder, then uses the state the builder stopped in to choose the message and its line and
 * column. ObjectReader::finish matches the members of an object to the declared fields and decodes
 * each one, while the read_value overloads convert single values. The small error functions at the
 * centre keep the wording the same for all of them.
 */
#include "rpc/json_reader.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>

namespace rpc {
namespace {

// Containers that may be open at once: the 128th is accepted and the 129th stops the parse.
constexpr size_t kMaxDepth = 128;

base::Error reader_error(std::string message) { return base::Error(std::move(message), base::Errc::InvalidInput); }

// Builds a Value from nlohmann's SAX events. Objects are filled by appending to the member vector
// of the ordered map, which keeps repeated keys visible; in LastWins mode each finished object is
// then reduced to its last value per key, ordered by key.
class TreeBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit TreeBuilder(Duplicates duplicates) : duplicates_(duplicates) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) { return put(Value(n)); }
  bool number_float(number_float_t n, const string_t&) { return put(Value(n)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  // JSON text has no binary values; returning false would end the parse.
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::object()); }
  // Appends the member with a null placeholder and remembers where it is; the next value event
  // fills it through slot(). Going through the underlying vector matters, because the map's own
  // insertion looks the key up first and would not add a repeated one.
  bool key(string_t& k) {
    auto& members = static_cast<Members&>(stack_.back()->get_ref<Value::object_t&>());
    members.emplace_back(std::move(k), Value());
    pending_ = &members.back().second;
    return true;
  }
  bool end_object() {
    // Has to run before close(), which takes this object off the stack. Inner objects end first,
    // so they are already reduced here.
    if (duplicates_ == Duplicates::LastWins) reduce(stack_.back()->get_ref<Value::object_t&>());
    return close();
  }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  // Only records the failure, for parse_json to word later. It is not called when a handler such
  // as open() stops the parse, so the position then stays empty.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position_ = position;
    error_message_ = ex.what();
    return false;
  }

  Value root;
  bool too_deep = false;
  bool finished = false;  // a whole top-level value was read
  std::optional<std::size_t> error_position_;
  std::string error_message_;
  // What the parser was inside when it failed, innermost last: true for an object.
  std::vector<bool> open_kinds;

 private:
  using Members = Value::object_t::Container;

  // Gives the place for the next value: the root, a new array element, or the member made by
  // key(). In an array each call appends, so it must be called once per value. Growing a container
  // may move its earlier elements, but those are closed by then and stack_ no longer points at
  // them.
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<Value::array_t&>().emplace_back();
      return &top->get_ref<Value::array_t&>().back();
    }
    return pending_;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    // A scalar with no container open is the whole document.
    if (stack_.empty()) finished = true;
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    // The value is stored first and the stack gets its address inside the tree, so later events
    // fill it in place.
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    open_kinds.push_back(s->is_object());
    return true;
  }
  bool close() {
    stack_.pop_back();
    open_kinds.pop_back();
    // Once the outermost container is closed, a later error concerns text that follows the value.
    if (stack_.empty()) finished = true;
    return true;
  }
  // For {"b":1,"a":2,"b":3} the sorted order of indices is 1, 0, 2. The first "b" is skipped
  // because an equal key follows it, which leaves {"a":2,"b":3}.
  static void reduce(Value::object_t& object) {
    auto& members = static_cast<Members&>(object);
    bool strictly_sorted = true;
    for (size_t i = 1; i < members.size() && strictly_sorted; ++i)
      strictly_sorted = members[i - 1].first < members[i].first;
    // Strictly ascending keys are both sorted and free of repeats, so nothing has to be rebuilt.
    if (strictly_sorted) return;
    // Indices are sorted instead of members because the keys in the vector are const and cannot be
    // assigned. For the same reason the key is copied below while the value is moved.
    std::vector<size_t> order(members.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].first < members[b].first; });
    Value::object_t reduced;
    auto& out = static_cast<Members&>(reduced);
    for (size_t i = 0; i < order.size(); ++i) {
      // Equal keys stay in document order after the stable sort: keep the last of each run.
      if (i + 1 < order.size() && members[order[i + 1]].first == members[order[i]].first) continue;
      out.emplace_back(members[order[i]].first, std::move(members[order[i]].second));
    }
    object = std::move(reduced);
  }

  Duplicates duplicates_;
  // Open containers, outermost first, as non-owning pointers into root.
  std::vector<Value*> stack_;
  // Meaningful only while the innermost open container is an object that has just received a key.
  Value* pending_ = nullptr;
};

// Line and column of the last byte of `text`, both counted from 1 (column 0 on an empty line).
std::pair<size_t, size_t> end_position(std::string_view text) {
  size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  size_t last_break = text.rfind('\n');
  size_t column = last_break == std::string_view::npos ? text.size() : text.size() - last_break - 1;
  return {line, column};
}

// nlohmann's message without its exception id, its "parse error at ...: syntax error while parsing
// X - " lead and the raw bytes it quotes (which need not be valid UTF-8).
std::string parser_detail(std::string message) {
  // Each cut is made only if its marker is present. "... while parsing value - invalid literal;
  // last read: 'x'" becomes "invalid literal".
  if (auto lead = message.find(" - "); lead != std::string::npos) message.erase(0, lead + 3);
  if (auto raw = message.find("; last read:"); raw != std::string::npos) message.erase(raw);
  return message;
}

void append_debug_string(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

std::string format_float(double d) {
  std::string s = fmt::format("{}", d);
  // Digits alone, such as "3", would read like an integer and become "3.0". The letters keep
  // exponents, "inf" and "nan" from getting the suffix.
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

// A number outside the range is an invalid value, anything that is not an integer is an invalid
// type, and that includes 1.0. On failure `out` keeps what it had.
template <class Int>
base::Status read_unsigned(const Value& v, Int& out, std::string_view expected) {
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<Int>::max()) return invalid_value(v, expected);
    out = static_cast<Int>(n);
    return {};
  }
  // This test is also true for unsigned numbers, so the branch above must come first; otherwise
  // values from 2^63 up would turn negative and be refused.
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < 0) return invalid_value(v, expected);
    out = static_cast<Int>(n);
    return {};
  }
  return invalid_type(v, expected);
}

}  // namespace

base::Result<Value> parse_json(std::string_view text, Duplicates duplicates, bool* truncated) {
  if (truncated) *truncated = false;
  // Checked before parsing because nlohmann silently skips a byte order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return reader_error("expected value at line 1 column 1");
  TreeBuilder builder(duplicates);
  bool ok = nlohmann::ordered_json::sax_parse(text, &builder, nlohmann::ordered_json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
  if (ok) return std::move(builder.root);
  // Comes before the position checks, as the parser reports no position when the depth limit stops
  // it.
  if (builder.too_deep) return reader_error("recursion limit exceeded");
  // The parser reads one byte past the end when the text stops inside a value.
  if (builder.error_position_ && *builder.error_position_ > text.size() && !builder.finished) {
    if (truncated) *truncated = true;
    auto [line, column] = end_position(text);
    const char* what = "a value";
    if (!text.empty() && !builder.open_kinds.empty()) what = builder.open_kinds.back() ? "an object" : "a list";
    return reader_error(fmt::format("EOF while parsing {} at line {} column {}", what, line, column));
  }
  // The position counts bytes read, so the offending byte is the last one of this prefix. substr
  // clamps a position past the end, which occurs when unfinished text follows a complete value.
  auto [line, column] = end_position(text.substr(0, builder.error_position_.value_or(0)));
  // For "{} x" the object is finished before "x" is met, so the error points at column 4.
  if (builder.finished) return reader_error(fmt::format("trailing characters at line {} column {}", line, column));
  return reader_error(fmt::format("{} at line {} column {}", parser_detail(builder.error_message_), line, column));
}

// Scalars are described with their value, containers by kind alone, which keeps messages short for
// large input.
std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Value::value_t::string: {
      std::string out = "string ";
      append_debug_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    // Reached by the kinds JSON text cannot produce, such as binary.
    default:
      return "value";
  }
}

base::Error invalid_type(const Value& found, std::string_view expected) {
  return reader_error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

base::Error invalid_value(const Value& found, std::string_view expected) {
  return reader_error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

base::Error missing_field(std::string_view name) { return reader_error(fmt::format("missing field `{}`", name)); }

base::Error duplicate_field(std::string_view name) { return reader_error(fmt::format("duplicate field `{}`", name)); }

base::Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected) {
  std::string list;
  for (auto e : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", e);
  }
  return reader_error(fmt::format("unknown variant `{}`, expected one of {}", found, list));
}

base::Status read_value(const Value& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

base::Status read_value(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

base::Status read_value(const Value& v, uint32_t& out) { return read_unsigned(v, out, "u32"); }
base::Status read_value(const Value& v, uint64_t& out) { return read_unsigned(v, out, "u64"); }

// Integers are accepted as well, so 3 reads as 3.0; the conversion goes through double and rounds
// to the nearest float the type can hold.
base::Status read_value(const Value& v, float& out) {
  if (!v.is_number()) return invalid_type(v, "f32");
  out = static_cast<float>(v.get<double>());
  return {};
}

base::Status read_value(const Value& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return {};
}

// Applies to the field declared last, so it has to follow that declaration directly; with no field
// declared it does nothing.
ObjectReader& ObjectReader::alias(std::string_view other) {
  if (!fields_.empty()) fields_.back().alias = other;
  return *this;
}

// Members are decoded in the order they have in the object, so the first bad one decides the
// error, and targets decoded before it stay changed. Keys that match no field are ignored.
base::Status ObjectReader::finish() {
  if (!value_.is_object()) return invalid_type(value_, fmt::format("struct {}", record_));
  for (const auto& [key, member] : value_.items()) {
    auto field = std::find_if(fields_.begin(), fields_.end(),
                              [&](const Field& f) { return f.name == key || (!f.alias.empty() && f.alias == key); });
    if (field == fields_.end()) continue;
    // A field's name and its alias together count as a duplicate although the keys differ. The
    // error gives the main name, whichever key was met.
    if (field->seen) return duplicate_field(field->name);
    field->seen = true;
    // The target keeps its earlier value, yet the field is already marked as seen, so a second
    // occurrence is still a duplicate.
    if (field->presence == Presence::Optional && member.is_null()) continue;
    if (auto s = field->decode(member, field->target); !s) return s;
  }
  // Missing fields are looked for only after every present member has been decoded, and the first
  // one in declaration order is reported.
  for (const auto& f : fields_)
    if (f.presence == Presence::Required && !f.seen) return missing_field(f.name);
  return {};
}

}  // namespace rpc
