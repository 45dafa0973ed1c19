/*
 * Drives the typed JSON reader from text to record and compares the outcome with exact values or
 * exact error texts. read_text() parses a text and hands the document to read_as(), which reaches
 * the two read_value() overloads below by argument-dependent lookup; Sample nests Inner, so one
 * read covers a record inside a record. with() wraps extra members around the required ones, which
 * lets a case vary a single field. The ParseJson tests skip the records and look at the parser
 * alone: member order, truncation, error positions and the nesting limit.
 */
#include "rpc/json_reader.hpp"

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::optional<std::string> label;
};

base::Status read_value(const rpc::Value& v, Inner& out) {
  return rpc::ObjectReader(v, "Inner").optional("label", out.label).finish();
}

struct Sample {
  bool on = false;
  std::string name;
  uint32_t count = 0;
  std::optional<uint64_t> big;
  std::optional<float> ratio;
  double price = 0;
  // Starts non-empty so that a test can tell an absent list, which leaves this element in place,
  // from one that was read or cleared.
  std::vector<std::string> tags{"default"};
  std::optional<Inner> inner;
  std::string spelled;
};

// The three presence rules differ on null: `on` fails, `price` keeps 0 although it is a plain
// double, and `tags` fails. alias() attaches to the field registered just before it, so it must
// stay directly after "spelledKey".
base::Status read_value(const rpc::Value& v, Sample& out) {
  return rpc::ObjectReader(v, "Sample")
      .required("on", out.on)
      .required("name", out.name)
      .required("count", out.count)
      .optional("big", out.big)
      .optional("ratio", out.ratio)
      .optional("price", out.price)
      .defaulted("tags", out.tags)
      .optional("inner", out.inner)
      .optional("spelledKey", out.spelled)
      .alias("spelled_key")
      .finish();
}

// A parse error and a read error come back through the same Result. The document dies on return,
// which is fine because Sample owns its strings.
base::Result<Sample> read_text(std::string_view text, rpc::Duplicates dup) {
  auto v = rpc::parse_json(text, dup);
  if (!v) return std::move(v).error();
  return rpc::read_as<Sample>(*v);
}

constexpr const char* kBase = R"("on":true,"name":"n","count":1)";

// with("\"big\":null") gives {"on":true,"name":"n","count":1,"big":null}. Extra members come last,
// so a repeated "name" in `extra` is the second occurrence. An empty `extra` adds no comma, since
// a trailing one would not parse.
std::string with(std::string_view extra) {
  std::string s = std::string("{") + kBase;
  if (!extra.empty()) s += std::string(",") + std::string(extra);
  return s + "}";
}

TEST(ObjectReader, ReadsEveryFieldKind) {
  // 18446744073709551615 is 2^64 - 1, the largest value `big` can hold. `ratio` and `price` are
  // given as integers because floating-point fields take any number, and only the second spelling
  // of `spelled` appears.
  auto r = read_text(with(R"("big":18446744073709551615,"ratio":1,"price":2,"tags":["a","b"],)"
                          R"("inner":{"label":"x"},"spelled_key":"s","unknown":{"deep":[1,{"a":null}]})"),
                     rpc::Duplicates::LastWins);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->on);
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->count, 1u);
  EXPECT_EQ(r->big, UINT64_MAX);
  EXPECT_EQ(r->ratio, 1.0f);
  EXPECT_EQ(r->price, 2.0);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(r->inner.has_value());
  EXPECT_EQ(r->inner->label, "x");
  EXPECT_EQ(r->spelled, "s");
}

TEST(ObjectReader, AbsentAndNullOptionalsKeepDefaults) {
  auto r = read_text(with(R"("big":null,"inner":null,"price":null)"), rpc::Duplicates::LastWins);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->big);
  EXPECT_FALSE(r->inner);
  EXPECT_EQ(r->tags, std::vector<std::string>{"default"});
}

TEST(ObjectReader, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Range and type errors are told apart by how the number was parsed. 4294967296 is 2^32, one
  // past u32 but still an integer, so it is an invalid value; 18446744073709551616 is 2^64, which
  // no longer fits an integer and becomes floating point, hence an invalid type. 2048.0 and 1e3
  // are whole but written with a fraction or exponent, so u32 refuses them. The two spellings in
  // the last row are distinct keys, so even LastWins keeps both and the reader reports the
  // duplicate.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Sample"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {"7", "invalid type: integer `7`, expected struct Sample"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {"[]", "invalid type: sequence, expected struct Sample"},
      {R"({"name":"n","count":1})", "missing field `on`"},
      {R"({"on":true,"count":1})", "missing field `name`"},
      {R"({"on":1,"name":"n","count":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"on":null,"name":"n","count":1})", "invalid type: null, expected a boolean"},
      {R"({"on":true,"name":5,"count":1})", "invalid type: integer `5`, expected a string"},
      {R"({"on":true,"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"on":true,"name":"n","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"on":true,"name":"n","count":2048.5})", "invalid type: floating point `2048.5`, expected u32"},
      {R"({"on":true,"name":"n","count":2048.0})", "invalid type: floating point `2048.0`, expected u32"},
      {R"({"on":true,"name":"n","count":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"on":true,"name":"n","count":"1"})", "invalid type: string \"1\", expected u32"},
      {with(R"("big":-5)"), "invalid value: integer `-5`, expected u64"},
      {with(R"("big":18446744073709551616)"), "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {with(R"("ratio":"x")"), "invalid type: string \"x\", expected f32"},
      {with(R"("price":[1])"), "invalid type: sequence, expected f64"},
      {with(R"("tags":null)"), "invalid type: null, expected a sequence"},
      {with(R"("tags":"a")"), "invalid type: string \"a\", expected a sequence"},
      {with(R"("tags":["a",2])"), "invalid type: integer `2`, expected a string"},
      {with(R"("inner":5)"), "invalid type: integer `5`, expected struct Inner"},
      {with(R"("inner":{"label":false})"), "invalid type: boolean `false`, expected a string"},
      {with(R"("spelledKey":"a","spelled_key":"b")"), "duplicate field `spelledKey`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_text(c.text, rpc::Duplicates::LastWins);
    // ASSERT leaves the test at once, so error() is not reached on a text that read successfully.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().code(), base::Errc::InvalidInput);
  }
}

TEST(ObjectReader, DescribesStringsWithEscapes) {
  // The value holds a real line feed and tab, while the raw string expects backslash escapes: a
  // described string stays on one line.
  EXPECT_EQ(rpc::describe(rpc::Value("a\"b\\c\n\t")), R"(string "a\"b\\c\n\t")");
  EXPECT_EQ(rpc::describe(rpc::Value(1.5)), "floating point `1.5`");
}

TEST(ObjectReader, RepeatedKeysPerMode) {
  struct Case {
    std::string text;
    std::string last_wins;  // the name read, or the error
    std::string refuse;
  };
  const Case cases[] = {
      // A repeated known key: the last value counts, or the read is refused.
      {with(R"("name":"second")"), "second", "duplicate field `name`"},
      // The first occurrence fails first in document order, before the repeat is seen.
      {R"({"on":true,"count":1,"name":5,"name":"n"})", "n", "invalid type: integer `5`, expected a string"},
      // Repeats of unknown keys, also nested in an unknown value, are skipped in both modes.
      {with(R"("x":1,"x":2,"y":{"a":1,"a":2})"), "n", "n"},
      // A repeat inside a known nested record is refused there.
      {with(R"("inner":{"label":"a","label":"b"})"), "n", "duplicate field `label`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both modes read the same text, so a differing outcome comes from the duplicate rule alone.
    for (auto [dup, want] :
         {std::pair{rpc::Duplicates::LastWins, c.last_wins}, std::pair{rpc::Duplicates::Refuse, c.refuse}}) {
      auto r = read_text(c.text, dup);
      EXPECT_EQ(r.ok() ? r->name : r.error().message(), want);
    }
  }
}

TEST(ParseJson, LastWinsOrdersMembersByKeyBytes) {
  // Byte order puts "Z" (0x5A) before "a" (0x61), and "é" last because its UTF-8 form starts with
  // 0xC3. The repeated "b" shows its last value, 5.
  auto v = rpc::parse_json(R"({"b":1,"a":2,"é":3,"Z":4,"b":5})", rpc::Duplicates::LastWins);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->dump(), R"({"Z":4,"a":2,"b":5,"é":3})");
  auto kept = rpc::parse_json(R"({"b":1,"a":2,"b":5})", rpc::Duplicates::Refuse);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->dump(), R"({"b":1,"a":2,"b":5})");
}

TEST(ParseJson, Failures) {
  struct Case {
    std::string text;
    bool truncated;
    std::string prefix;
  };
  // Columns count bytes within the line: {"a":[1, ends at column 8, and "a":tru on the second line
  // at column 7. In "{}tr" the value is already complete, so the cut-off word counts as trailing
  // characters and not as truncation. The last row nests 129 levels, one past the limit.
  const Case cases[] = {
      {"", true, "EOF while parsing a value at line 1 column 0"},
      {R"({"a":)", true, "EOF while parsing an object at line 1 column 5"},
      {R"({"a":[1,)", true, "EOF while parsing a list at line 1 column 8"},
      {R"({"a":"unterminated)", true, "EOF while parsing an object"},
      {"{\n\"a\":tru", true, "EOF while parsing an object at line 2 column 7"},
      {"{} x", false, "trailing characters at line 1 column 4"},
      {"{}tr", false, "trailing characters"},
      {"{}{}", false, "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", false, "expected value at line 1 column 1"},
      {R"({"a":1,})", false, "unexpected '}'; expected string literal at line 1 column 8"},
      {"\"\xff\"", false, "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"// c\n{}", false, "invalid literal at line 1 column 1"},
      {std::string(129, '[') + std::string(129, ']'), false, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at the opposite of the expected flag, so the check passes only if parse_json writes
    // it, also when the answer is false.
    bool truncated = !c.truncated;
    auto r = rpc::parse_json(c.text, rpc::Duplicates::LastWins, &truncated);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(truncated, c.truncated);
    // rfind() from position 0 can match only at the start, so a result of 0 means the message
    // begins with the prefix.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
  }
}

TEST(ParseJson, AcceptsTrailingBlanksAndDeepButBoundedNesting) {
  EXPECT_TRUE(rpc::parse_json("{}\n\r\t \n", rpc::Duplicates::Refuse).ok());
  // Exactly 128 levels is the deepest nesting allowed; the failure table covers 129.
  EXPECT_TRUE(rpc::parse_json(std::string(128, '[') + std::string(128, ']'), rpc::Duplicates::Refuse).ok());
}

}  // namespace
