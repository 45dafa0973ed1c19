/*
 * Runs one chat turn against the agent graph and turns the graph's run events into token,
 * tool_start, tool_end and done stream events. runChatTurn prepares the history window, appends
 * the user's message and starts the stream, whose emit callback feeds each event to a shared
 * TurnEventMapper. The mapper collects the reply text, the latest token usage and the state of
 * each tool run, keyed by run id, so events of one run must arrive start first. The free functions
 * read names, arguments, results and usage out of loosely shaped JSON by trying several places in
 * a fixed order. The done event is built from the mapper after the stream has finished.
 */
#include "deep_agent/service/turn_runner.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json_nesting.hpp"
#include "base/utf8.hpp"

namespace deep_agent {

using nlohmann::json;

namespace {

// Decodes a whole code point instead of testing a byte, so spaces outside ASCII count too.
bool startsWithSpace(std::string_view s) { return !s.empty() && base::utf8::is_js_space(base::utf8::decode(s, 0).cp); }
bool endsWithSpace(std::string_view s) {
  return !s.empty() && base::utf8::is_js_space(base::utf8::decode(s, base::utf8::previous(s, s.size())).cp);
}

std::string trimSpace(std::string_view s) { return std::string(base::utf8::trim(s)); }

bool isBlank(const std::string& s) { return trimSpace(s).empty(); }

bool isAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A text holding JSON, parsed; anything else as it is. Tool output is read as ordered JSON, so
// an envelope shows its keys in the order the tool wrote them. A text nested too deeply to write
// back out (an MCP tool's answer) stays a text.
template <class Json>
Json parseIfJsonText(const Json& v) {
  // The nesting check runs before the parse, and the parse has exceptions switched off: bad JSON
  // comes back as a discarded value and the original text is returned.
  if (!v.is_string()) return v;
  const auto& s = v.template get_ref<const std::string&>();
  if (trimSpace(s).empty() || !base::json_nesting_within(s)) return v;
  Json parsed = Json::parse(s, nullptr, false);
  return parsed.is_discarded() ? v : parsed;
}

template <class Json>
std::string pretty(const Json& v) {
  // Invalid UTF-8 in a string is replaced; the default handler would throw, and tool output may
  // hold any bytes.
  return v.dump(2, ' ', false, json::error_handler_t::replace);
}

// Returns null for a non-object as well as for a missing key, so callers can probe JSON of unknown
// shape without checking first. The pointer leads into obj and holds only while obj lives
// unchanged.
template <class Json>
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> nonBlankText(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string t = trimSpace(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

// The input may be an object or a text holding one. All four keys are tried at the top level
// before any of them is tried inside a nested "input" object, and blank or non-string values are
// passed over.
std::optional<std::string> nameInInput(const json& rawInput) {
  json input = parseIfJsonText(rawInput);
  if (!input.is_object()) return std::nullopt;
  static const char* const keys[] = {"name", "toolName", "tool_name", "tool"};
  for (const char* k : keys)
    if (auto t = nonBlankText(member(input, k))) return t;
  if (const json* inner = member(input, "input"); inner && inner->is_object())
    for (const char* k : keys)
      if (auto t = nonBlankText(member(*inner, k))) return t;
  return std::nullopt;
}

// The candidates after the input's own name: the event's name, the serialised tool record's name
// and its constructor arguments' name, the data's name, then two metadata keys.
std::optional<std::string> eventNameCandidates(const agent::RunEvent& e) {
  json eventName = e.name;
  if (auto t = nonBlankText(&eventName)) return t;
  const json* serialized = member(e.data, "serialized");
  if (serialized) {
    if (auto t = nonBlankText(member(*serialized, "name"))) return t;
    if (const json* kwargs = member(*serialized, "kwargs"))
      if (auto t = nonBlankText(member(*kwargs, "name"))) return t;
  }
  if (auto t = nonBlankText(member(e.data, "name"))) return t;
  if (auto t = nonBlankText(member(e.metadata, "ls_tool_name"))) return t;
  if (auto t = nonBlankText(member(e.metadata, "tool_name"))) return t;
  return std::nullopt;
}

std::string argumentsText(const json& data) {
  json input = json::object();
  if (const json* in = member(data, "input")) input = *in;
  // Arguments may be wrapped twice: {"input": {"input": "{\"a\":1}"}} is unwrapped to the inner
  // text, which is then parsed and printed as indented JSON. Assigning from a part of input itself
  // works because json's assignment takes its argument by value, so the copy is complete before
  // the old value goes.
  if (input.is_object())
    if (const json* inner = member(input, "input")) input = *inner;
  input = parseIfJsonText(input);
  if (input.is_string()) return input.get<std::string>();
  return pretty(input);
}

std::string firstChars(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// A count of a usage record: finite numbers, and texts that convert to one (empty is 0).
std::optional<int64_t> countOf(const json& obj, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    const json* v = member(obj, n);
    // The first name with a non-null value decides. If that value is unusable the result is empty,
    // and the later names are not tried.
    if (!v || v->is_null()) continue;
    double d;
    if (v->is_number()) {
      d = v->get<double>();
    } else if (v->is_string()) {
      std::string t = trimSpace(v->get_ref<const std::string&>());
      if (t.empty()) {
        d = 0;
      } else {
        char* end = nullptr;
        d = std::strtod(t.c_str(), &end);
        // The number must take up the whole trimmed text: "1e3" gives 1000, "12 tokens" gives
        // nothing.
        if (end != t.c_str() + t.size()) return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    // strtod also accepts "inf" and "nan", which cannot be turned into an integer count.
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<int64_t>(std::llround(d));
  }
  return std::nullopt;
}

std::optional<TokenUsage> usageFrom(const json* place) {
  if (!place || !place->is_object()) return std::nullopt;
  TokenUsage u;
  u.inputTokens = countOf(*place, {"prompt_tokens", "input_tokens", "promptTokens", "inputTokens"});
  u.outputTokens = countOf(*place, {"completion_tokens", "output_tokens", "completionTokens", "outputTokens"});
  u.totalTokens = countOf(*place, {"total_tokens", "totalTokens"});
  // A record without any count is treated as no record, so the caller goes on to the next place.
  if (!u.inputTokens && !u.outputTokens && !u.totalTokens) return std::nullopt;
  // A total the record states is kept even if it differs from the sum; a missing one is derived
  // when both parts are known, so 120 in and 30 out give 150.
  if (!u.totalTokens && u.inputTokens && u.outputTokens) u.totalTokens = *u.inputTokens + *u.outputTokens;
  return u;
}

std::optional<TokenUsage> usageIn(const json* obj, std::initializer_list<const char*> keys) {
  if (!obj) return std::nullopt;
  for (const char* k : keys)
    if (auto u = usageFrom(member(*obj, k))) return u;
  return std::nullopt;
}

}  // namespace

// Tells whether text opens with a Markdown heading, list item or numbered item. The marker must be
// followed by a space within the same text: "## a", "- a" and "12. a" count, while "#a", "-" and
// "3.5" do not.
bool startsWithBlockMarker(std::string_view text) {
  size_t i = 0;
  auto spaceAt = [&](size_t pos) { return pos < text.size() && startsWithSpace(text.substr(pos)); };
  if (!text.empty() && text[0] == '#') {
    while (i < text.size() && text[i] == '#') ++i;
    return i <= 6 && spaceAt(i);
  }
  if (!text.empty() && (text[0] == '-' || text[0] == '*' || text[0] == '+')) return spaceAt(1);
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > 0 && i < text.size() && text[i] == '.' && spaceAt(i + 1);
}

// Decides whether piece needs a line feed before it when joined to before. A marker that merely
// continues what came before is left alone: "2. x" after "1" is the rest of "12. x", and "* x"
// after "*" closes a run of stars. The marker test also ensures that piece is not empty before
// front() is called.
bool startsBlockAfter(std::string_view before, std::string_view piece) {
  if (!startsWithBlockMarker(piece)) return false;
  if (before.empty()) return true;
  char last = before.back();
  char first = piece.front();
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return digit(first) ? !digit(last) : last != first;
}

// Cleans tool output in passes whose order matters: escape sequences go while their ESC byte is
// still there to find them by, line ends are unified before anything looks for a line feed, and
// line feeds are collapsed after the marker passes have added theirs.
std::string sanitizeToolText(std::string_view in) {
  // 1. Terminal control sequences: ESC [ params intermediates final.
  std::string a;
  a.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '\x1b' && i + 1 < in.size() && in[i + 1] == '[') {
      size_t j = i + 2;
      while (j < in.size() && in[j] >= 0x30 && in[j] <= 0x3F) ++j;
      while (j < in.size() && in[j] >= 0x20 && in[j] <= 0x2F) ++j;
      // Without a final byte this is no complete sequence, so nothing is skipped: the ESC is
      // copied here and dropped by the next pass, and the characters after it stay as text. A
      // complete one vanishes, so ESC[31mred becomes "red".
      if (j < in.size() && in[j] >= 0x40 && in[j] <= 0x7E) {
        i = j + 1;
        continue;
      }
    }
    a.push_back(in[i++]);
  }
  // 2. Control characters but tab, line feed and carriage return; 3. line ends.
  std::string b;
  b.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // The unsigned value keeps bytes from 0x80 up out of the control range, so multi-byte UTF-8
    // passes through untouched.
    auto c = static_cast<unsigned char>(a[i]);
    if (c == '\r') {
      b.push_back('\n');
      // CR LF becomes one line feed, and so does a lone CR.
      if (i + 1 < a.size() && a[i + 1] == '\n') ++i;
      continue;
    }
    if ((c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F) continue;
    b.push_back(static_cast<char>(c));
  }
  // 4. Markdown markers that follow other text go on a line of their own. Like a global regex
  // replace that consumes the character before a match, matches never overlap.
  std::string c;
  c.reserve(b.size() + 16);
  // Offset just past the last match, which takes in the marker and the one space character after
  // it. A new match also needs the character before its marker, so that one must lie at or after
  // this offset. In "a# # b" the first marker matches and sets this to 3; the second, at 3, would
  // need the space at 2, so the result is "a\n# # b".
  size_t lastEnd = 0;
  for (size_t i = 0; i < b.size();) {
    if (b[i] == '#' && (i == 0 || b[i - 1] != '#')) {
      size_t j = i;
      while (j < b.size() && b[j] == '#') ++j;
      if (j - i <= 6 && j < b.size() && startsWithSpace(std::string_view(b).substr(j))) {
        if (i > 0 && b[i - 1] != '\n' && i - 1 >= lastEnd) {
          c.push_back('\n');
          size_t k = j;
          base::utf8::next(b, k);
          lastEnd = k;
        }
      }
      // The run of hashes is copied whole, with or without a line feed before it, so a run of
      // seven or more passes unchanged.
      c.append(b, i, j - i);
      i = j;
      continue;
    }
    c.push_back(b[i++]);
  }
  std::string d;
  d.reserve(c.size() + 16);
  // The offsets now refer to c, which may be longer than b by the inserted line feeds, so the mark
  // starts over.
  lastEnd = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    // A star or dash that continues a run of its own ("**bold** x", "--- x") closes or draws
    // something, it begins no item.
    if ((c[i] == '*' || c[i] == '-') && i + 1 < c.size() && startsWithSpace(std::string_view(c).substr(i + 1)) &&
        i > 0 && c[i - 1] != '\n' && c[i - 1] != c[i] && i - 1 >= lastEnd) {
      // "Items:- a" becomes "Items:\n- a".
      d.push_back('\n');
      size_t k = i + 1;
      base::utf8::next(c, k);
      lastEnd = k;
    }
    d.push_back(c[i]);
  }
  // 5. Three or more line feeds become two.
  std::string e;
  e.reserve(d.size());
  size_t run = 0;
  for (char ch : d) {
    if (ch == '\n') {
      // Any other character, even a space, resets the count, so lines holding just spaces do not
      // collapse.
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    e.push_back(ch);
  }
  // 6. Trim.
  return trimSpace(e);
}

// Joins the text parts of a message's content. A plain string is returned unchanged; in an array,
// parts without a "type" or without a non-empty string "text" are skipped and do not affect the
// joining.
std::string extractTextContent(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object() || !part.contains("type")) continue;
    const json* t = member(part, "text");
    std::string piece = t && t->is_string() ? t->get<std::string>() : std::string();
    if (piece.empty()) continue;
    if (!first) {
      // Existing white space on either side of the seam is enough, so nothing is added, not even a
      // line feed before a marker.
      if (endsWithSpace(out) || startsWithSpace(piece)) {
      } else if (startsBlockAfter(out, piece)) {
        out.push_back('\n');
      } else if (!out.empty() && isAsciiAlnum(out.back()) && isAsciiAlnum(piece.front())) {
        // Keeps two words from running together: "foo" and "bar" give "foo bar", while "foo" and
        // ", bar" are joined directly.
        out.push_back(' ');
      }
    }
    out += piece;
    first = false;
  }
  return out;
}

// Picks the readable part of a tool's output. A non-blank text in "content" wins, then one in
// "kwargs.content"; after those an object or array in either place is printed, and last the whole
// output. Text is thus preferred over structure even when the structure sits in the first place.
std::string extractToolResult(const json& raw) {
  using ordered = nlohmann::ordered_json;
  if (raw.is_null()) return {};
  ordered output = parseIfJsonText(ordered(raw));
  if (output.is_string()) return sanitizeToolText(output.get<std::string>());
  if (output.is_object()) {
    ordered first;
    ordered second;
    if (const ordered* c = member(output, "content")) first = parseIfJsonText(*c);
    if (first.is_string() && !isBlank(first.get<std::string>())) return sanitizeToolText(first.get<std::string>());
    if (const ordered* kw = member(output, "kwargs"))
      if (const ordered* c = member(*kw, "content")) second = parseIfJsonText(*c);
    if (second.is_string() && !isBlank(second.get<std::string>())) return sanitizeToolText(second.get<std::string>());
    if (first.is_object() || first.is_array()) return sanitizeToolText(pretty(first));
    if (second.is_object() || second.is_array()) return sanitizeToolText(pretty(second));
  }
  return sanitizeToolText(pretty(output));
}

// Looks for usage in the streamed chunk's response metadata first, then in the output itself, its
// "llm_output" and finally its first generation. The first place with at least one count wins.
std::optional<TokenUsage> extractTokenUsage(const agent::RunEvent& e) {
  const json* chunk = member(e.data, "chunk");
  if (chunk)
    if (auto u = usageIn(member(*chunk, "response_metadata"), {"token_usage", "usage", "usage_metadata"})) return u;
  const json* output = member(e.data, "output");
  if (!output) return std::nullopt;
  if (auto u = usageIn(output, {"usage", "token_usage", "usage_metadata"})) return u;
  if (auto u = usageIn(member(*output, "llm_output"), {"token_usage", "usage", "usage_metadata"})) return u;
  const json* gens = member(*output, "generations");
  if (gens && gens->is_array() && !gens->empty()) {
    const json* g = &(*gens)[0];
    // Generations may be a flat list or a list of lists; either way the first entry is used.
    if (g->is_array() && !g->empty()) g = &(*g)[0];
    if (const json* msg = member(*g, "message")) {
      if (auto u = usageFrom(member(*msg, "usage_metadata"))) return u;
      if (const json* rm = member(*msg, "response_metadata")) {
        if (auto u = usageFrom(member(*rm, "usage"))) return u;
        if (auto u = usageFrom(member(*rm, "token_usage"))) return u;
      }
    }
  }
  return std::nullopt;
}

TurnEventMapper::TurnEventMapper(OnStreamEvent onEvent, Logger log)
    : onEvent_(std::move(onEvent)), log_(std::move(log)) {}

void TurnEventMapper::emitOrBufferToken(const std::string& text) {
  // Text that arrives while any tool run is open is dropped: it reaches neither the stream nor the
  // final reply. A run that stayed in open_ would silence the rest of the turn, which is why both
  // toolEnd and toolError erase it.
  if (text.empty() || !open_.empty()) return;
  if (!finalResponse_.empty() && !endsWithSpace(finalResponse_) && startsBlockAfter(finalResponse_, text)) {
    // The line feed goes into the reply and out as a token of its own, so a client that joins the
    // tokens gets the same text as the done event's finalResponse.
    finalResponse_ += "\n";
    StreamEventJson nl;
    nl["type"] = "token";
    nl["content"] = "\n";
    onEvent_(std::move(nl));
  }
  finalResponse_ += text;
  if (log_.enabled(LogLevel::Trace)) log_.trace({{"length", text.size()}}, "Assistant token stream");
  StreamEventJson ev;
  ev["type"] = "token";
  ev["content"] = text;
  onEvent_(std::move(ev));
}

void TurnEventMapper::onRunEvent(const agent::RunEvent& e) {
  if (e.event == "on_chat_model_stream") {
    const json* chunk = member(e.data, "chunk");
    std::string text = chunk ? extractTextContent(chunk->value("content", json())) : std::string();
    // Each usage found replaces the one before, so the done event reports the last one seen and
    // not a sum over the turn's model calls.
    if (auto u = extractTokenUsage(e)) usage_ = u;
    emitOrBufferToken(text);
  } else if (e.event == "on_chat_model_end" || e.event == "on_llm_end") {
    if (auto u = extractTokenUsage(e)) usage_ = u;
  } else if (e.event == "on_tool_start") {
    toolStart(e);
  } else if (e.event == "on_tool_end") {
    toolEnd(e);
  } else if (e.event == "on_tool_error") {
    toolError(e);
  } else if (log_.enabled(LogLevel::Debug)) {
    log_.debug({{"event", e.event}, {"runId", e.runId}, {"name", e.name}}, "Unhandled stream event");
  }
}

void TurnEventMapper::toolStart(const agent::RunEvent& e) {
  // A name inside the input takes precedence over the event's own name.
  std::optional<std::string> name;
  if (const json* in = member(e.data, "input")) name = nameInInput(*in);
  if (!name) name = eventNameCandidates(e);
  std::string toolName = name.value_or("unknown");
  const std::string& id = e.runId;
  // A run without an id cannot be matched to its end, so it is not tracked and does not hold back
  // tokens.
  if (!id.empty()) {
    names_[id] = toolName;
    open_.insert(id);
  }
  std::string args = argumentsText(e.data);
  // The start is held back in the hope that the output names the tool. It is counted when toolEnd
  // sends it; without an id it could not be found again, so it goes out at once as "unknown".
  if (toolName == "unknown" && !id.empty()) {
    held_[id] = args;
    log_.debug({{"runId", id}, {"args", firstChars(args, 100)}}, "Unknown tool start - buffering");
    return;
  }
  ++toolCount_;
  if (toolName == "task") {
    ++subagentCount_;
    log_.info({{"count", subagentCount_}, {"args", firstChars(args, 200)}}, "Subagent delegation started");
  } else {
    log_.info({{"name", toolName}, {"runId", id}, {"count", toolCount_}, {"args", firstChars(args, 100)}},
              "Tool execution started");
  }
  StreamEventJson ev;
  ev["type"] = "tool_start";
  ev["toolName"] = toolName;
  ev["toolCallId"] = id;
  ev["args"] = std::move(args);
  onEvent_(std::move(ev));
}

void TurnEventMapper::toolEnd(const agent::RunEvent& e) {
  const std::string& id = e.runId;
  json output = e.data.is_object() && e.data.contains("output") ? e.data["output"] : json();
  std::optional<std::string> fromOutput;
  {
    json parsed = parseIfJsonText(output);
    if (parsed.is_object()) {
      fromOutput = nonBlankText(member(parsed, "name"));
      if (!fromOutput)
        if (const json* kw = member(parsed, "kwargs")) fromOutput = nonBlankText(member(*kw, "name"));
    }
  }
  // A name in the output overrides the one noted at the start, including "unknown".
  if (fromOutput && !id.empty()) names_[id] = *fromOutput;
  std::optional<std::string> name;
  if (auto it = names_.find(id); !id.empty() && it != names_.end() && !isBlank(it->second))
    name = trimSpace(it->second);
  if (!name) name = fromOutput;
  // Reached when no name was noted for this run, such as an end without a start or without an id,
  // and the output has none either.
  if (!name) name = eventNameCandidates(e);
  std::string toolName = name.value_or("unknown");
  open_.erase(id);

  // The held start must go out before the tool_end below, so that a client sees the pair in order
  // and under the same name.
  if (auto h = held_.find(id); !id.empty() && h != held_.end()) {
    StreamEventJson start;
    start["type"] = "tool_start";
    start["toolName"] = toolName;
    start["toolCallId"] = id;
    start["args"] = std::move(h->second);
    held_.erase(h);
    ++toolCount_;
    onEvent_(std::move(start));
  }
  std::string result = extractToolResult(output);
  log_.info({{"name", toolName}, {"runId", id}, {"isSubagent", toolName == "task"}}, "Tool execution completed");
  if (log_.enabled(LogLevel::Debug)) {
    // The preview is cut by bytes, then its line feeds become spaces to keep the log entry on one
    // line.
    std::string preview = firstChars(result, 150);
    for (auto& ch : preview)
      if (ch == '\n') ch = ' ';
    log_.debug({{"preview", preview}}, "Tool result extracted");
  }
  StreamEventJson ev;
  ev["type"] = "tool_end";
  ev["toolName"] = toolName;
  ev["toolCallId"] = id;
  ev["result"] = std::move(result);
  onEvent_(std::move(ev));
}

// Closes the run so that reply tokens flow again, and discards a held start so that it is not sent
// later. No stream event is sent for the error itself.
void TurnEventMapper::toolError(const agent::RunEvent& e) {
  open_.erase(e.runId);
  held_.erase(e.runId);
}

// Builds the closing event from the state gathered so far. An empty reply is replaced by a fixed
// sentence, and the usage holds just the counts that are known.
StreamEventJson TurnEventMapper::doneEvent() const {
  StreamEventJson ev;
  ev["type"] = "done";
  ev["finalResponse"] = finalResponse_.empty() ? std::string("No response from agent") : finalResponse_;
  if (usage_) {
    StreamEventJson u = StreamEventJson::object();
    if (usage_->inputTokens) u["inputTokens"] = *usage_->inputTokens;
    if (usage_->outputTokens) u["outputTokens"] = *usage_->outputTokens;
    if (usage_->totalTokens) u["totalTokens"] = *usage_->totalTokens;
    ev["tokenUsage"] = std::move(u);
  }
  return ev;
}

// Takes its arguments by value so that they live in the coroutine's frame across each co_await. A
// failure is returned as a status without a done event; a finished or aborted turn ends with one.
boost::asio::awaitable<base::Status> runChatTurn(GraphPtr graph, TokenOpts tokenOpts, TurnInput input) {
  std::string threadId = input.options.threadId.value_or("");
  if (threadId.empty()) threadId = "default";
  Logger log = createThreadLogger(threadId);

  std::string roles;
  size_t historyLength = input.history.is_array() ? input.history.size() : 0;
  if (input.history.is_array())
    for (const auto& h : input.history)
      if (const json* r = member(h, "role"); r && r->is_string())
        roles += (roles.empty() ? "" : ",") + r->get<std::string>();
  log.info({{"messageLength", input.message.size()}, {"historyLength", historyLength}, {"roles", roles}},
           "User message received - starting graph execution");

  // Checked before any event is sent. The graph's own reason for being unavailable is preferred
  // over the general message.
  if (!graph || !graph->agent)
    co_return base::fail(graph && !graph->unavailable.empty() ? graph->unavailable
                                                              : std::string("Agent graph not ready"));

  TurnContextInput contextInput{
      tokenOpts.summaryStore, tokenOpts.summaryLlm, threadId, input.history, tokenOpts.window, log, input.message};
  TurnContext context = co_await prepareTurnContext(std::move(contextInput));
  std::vector<llm::Message> messages = std::move(context.window);
  // Taken before the new message is appended, so the log shows the window's size and the input's
  // size separately.
  size_t windowed = messages.size();
  messages.push_back(llm::Message::user(input.message));
  log.info({{"converted", context.converted},
            {"windowed", windowed},
            {"input", messages.size()},
            {"summary", context.summary.has_value()}},
           "Messages prepared (windowing + summarisation)");

  auto signal = input.options.signal;
  // Shared because the emit callback travels with the run while this function still reads the
  // reply and the counts after the stream ends.
  auto mapper = std::make_shared<TurnEventMapper>(input.onEvent, log);
  // Set by the first event that finds the signal aborted. Later events are then ignored and the
  // warning is logged once; the check after the stream covers an abort that no event noticed.
  auto stopped = std::make_shared<bool>(false);

  agent::GraphRunConfig run;
  run.threadId = threadId;
  run.turnId = input.options.turnId;
  run.signal = signal;
  run.contextPrefix = buildContextPrefix(context.summary);
  run.emit = [mapper, signal, stopped, log](const agent::RunEvent& e) {
    if (*stopped) return;
    if (signal && signal->aborted()) {
      *stopped = true;
      log.warn("Stream aborted by signal");
      return;
    }
    mapper->onRunEvent(e);
  };

  log.debug("Starting graph stream execution");
  // The steady clock keeps the duration right if the system time is changed meanwhile.
  auto started = std::chrono::steady_clock::now();
  auto result = co_await graph->agent->stream(std::move(messages), std::move(run));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  // An abort outranks an error: a stream that fails because it was stopped still ends with a done
  // event carrying the partial reply.
  bool aborted = signal && signal->aborted();
  if (!result.ok() && !aborted) {
    const std::string& reply = mapper->finalResponse();
    log.error({{"error", result.error().message()},
               {"replyTail", reply.size() > 200 ? reply.substr(reply.size() - 200) : reply},
               {"durationMs", ms}},
              "Error during graph stream execution");
    co_return base::fail(std::move(result).error());
  }
  if (aborted && !*stopped) log.warn("Stream aborted by signal");
  log.info({{"replyLength", mapper->finalResponse().size()}, {"openRuns", mapper->openToolRuns()}, {"durationMs", ms}},
           "Graph stream execution completed");
  // Sent after the stream has returned, so it follows the events the mapper sent while the stream
  // was being awaited.
  input.onEvent(mapper->doneEvent());
  co_return base::Status{};
}

}  // namespace deep_agent
