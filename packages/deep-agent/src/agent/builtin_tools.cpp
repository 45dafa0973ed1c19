/*
 * Supplies the agent's built-in file and to-do tools, with the prompt sections that explain them
 * to the model. A file tool call builds a backend over the conversation's files and the shared
 * memory store, normalizes the path argument, and hands both to one of the text functions, such as
 * lsText or editFileText, whose string is what the model reads. Those functions report their
 * problems as text too, so to the loop such a call has succeeded. The tools share one AgentState,
 * and they read their arguments on the assumption that the loop has already checked them against
 * the schemas given here.
 */
#include "deep_agent/agent/builtin_tools.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace deep_agent::agent {

namespace asio = boost::asio;
using nlohmann::json;
using nlohmann::ordered_json;

const std::string_view BASE_AGENT_PROMPT =
    "In order to complete the objective that the user asks of you, you have access to a number of standard tools.";

// Begins with a blank line, so it can be appended straight to other text; the file and task
// sections begin at their heading. The rule of one call per response matters because the loop
// refuses parallel write_todos calls.
const std::string_view TODO_SECTION =
    "\n\n## `write_todos`\n\n"
    "You have a to-do list for the current objective, kept with the conversation. Update it with the `write_todos` "
    "tool, which replaces the whole list each time.\n\n"
    "Plan with a to-do list when the objective takes several distinct steps or the user asks for several things at "
    "once: write the steps as items, set the one you work on to \"in_progress\", and mark each item \"completed\" as "
    "soon as it is done, never in a batch at the end. Revise the list when new information changes the plan. A simple "
    "request of one or two steps needs no list: just do it.\n\n"
    "Never call `write_todos` several times in parallel: call it once per response, with the complete updated list.";

// The names and behaviour told here must stay in step with fileTools, since the model plans its
// calls from this text: write_file only creates, and grep matches literal text.
const std::string_view FILES_SECTION =
    "## Agent files: `ls`, `read_file`, `write_file`, `edit_file`, `glob`, `grep`\n\n"
    "You can keep notes, drafts and intermediate results in agent files. All paths start with \"/\". Files under "
    "/memories/ are shared by every conversation until the service restarts (they are reachable under /cache/ as "
    "well); every other file belongs to this conversation.\n\n"
    "- ls: list the files and folders of a folder\n"
    "- read_file: read a file; read long files in parts with offset and limit\n"
    "- write_file: create a new file\n"
    "- edit_file: replace an exact text in a file (read the file first)\n"
    "- glob: find files whose paths match a pattern such as \"**/*.md\"\n"
    "- grep: find the lines that contain a text";

// The promise that tasks run in parallel rests on the agent loop, which runs all tool calls of one
// response at the same time.
const std::string_view TASK_SECTION =
    "## `task` (subagent spawner)\n\n"
    "The `task` tool starts a short-lived subagent for one self-contained piece of work. The subagent sees only the "
    "description you give it, works with its own tools, and returns one final report; its intermediate steps stay "
    "out of this conversation.\n\n"
    "Use it when the work belongs to one of the subagents listed in the tool's description, or when a task takes "
    "several tool calls whose details you do not need. Independent tasks run in parallel when you call `task` "
    "several times in one response.\n\n"
    "Do not use it for what you can answer directly, or when you need to follow each intermediate step. Write the "
    "description so that it stands on its own: the subagent knows nothing else of the conversation, so include every "
    "symbol, amount and detail it needs, and say what its report must contain.";

namespace {

// Wraps a finished text as an awaitable, because LoopTool::call must return one. The text is taken
// by value so that it lives in the coroutine's frame until the loop awaits it.
asio::awaitable<base::Result<std::string>> ready(std::string text) { co_return text; }

json stringProp(const char* description) { return {{"type", "string"}, {"description", description}}; }

json objectSchema(json properties, json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// Counts the bytes of the lines plus one newline between neighbours: {"ab", "c"} gives 1 + 3 = 4.
// A file without lines is handled apart, since size() - 1 would wrap around.
size_t fileSize(const FileData& f) {
  size_t n = f.content.empty() ? 0 : f.content.size() - 1;
  for (const auto& line : f.content) n += line.size();
  return n;
}

// A folder path as a prefix: "/" stays, "/a" becomes "/a/".
std::string folderPrefix(const std::string& path) { return path == "/" ? path : path + "/"; }

// Advances over one UTF-8 sequence.
size_t nextChar(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length: 0xE2 >> 4 is 0xE, so three bytes. A stray continuation byte
  // counts as one, and the min below keeps a cut-off sequence inside the text. The caller must
  // pass an index below s.size().
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return std::min(s.size(), i + n);
}

// Matches the pattern from pi against the path from si, and succeeds only when both are used up.
// Plain characters advance in the loop; a star tries each possible length through recursion,
// shortest first.
bool matchFrom(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    // Must be tested before the single "*", which would otherwise take the first star and stop at
    // the next "/".
    if (p.compare(pi, 2, "**") == 0) {
      size_t next = pi + 2;
      if (next < p.size() && p[next] == '/') {
        // "**/": no folder, or any number of whole folders.
        for (size_t k = si; k <= s.size(); ++k)
          if ((k == si || s[k - 1] == '/') && matchFrom(p, next + 1, s, k)) return true;
        return false;
      }
      // Without a slash behind it, "**" takes any run of characters, folder separators included.
      for (size_t k = si; k <= s.size(); ++k)
        if (matchFrom(p, next, s, k)) return true;
      return false;
    }
    char c = p[pi];
    if (c == '*') {
      for (size_t k = si;; k = nextChar(s, k)) {
        // Tried before the end check, so a star can stand for nothing: "a*" matches "a". The next
        // line then keeps the star from crossing a "/".
        if (matchFrom(p, pi + 1, s, k)) return true;
        if (k >= s.size() || s[k] == '/') return false;
      }
    }
    // Whatever is left in the pattern needs a character, and stars were dealt with above, so a
    // path that has ended cannot match. This also guards the reads of s[si] below.
    if (si >= s.size()) return false;
    if (c == '?') {
      if (s[si] == '/') return false;
      si = nextChar(s, si);
      ++pi;
      continue;
    }
    if (c == '[') {
      // The search skips the first character after "[", so "[]]" is a set holding "]". Without a
      // closing bracket the "[" falls through and is compared as a plain character.
      size_t end = p.find(']', pi + 2);
      if (end != std::string_view::npos) {
        bool negate = p[pi + 1] == '!' || p[pi + 1] == '^';
        // With "[!a-c]" the end is 5 places after the "[", so the set is 5 - 1 - 1 = 3 characters
        // long: "a-c".
        std::string_view set = p.substr(pi + 1 + negate, end - pi - 1 - negate);
        bool hit = false;
        for (size_t k = 0; k < set.size(); ++k) {
          // A "-" makes a range only with a character on both sides; at the start or the end of
          // the set it stands for itself.
          if (k + 2 < set.size() && set[k + 1] == '-') {
            hit = hit || (s[si] >= set[k] && s[si] <= set[k + 2]);
            k += 2;
          } else {
            hit = hit || s[si] == set[k];
          }
        }
        // A set fails when the hit equals the negation: no hit in a plain set, or a hit in a
        // negated one. A "/" is refused either way, so "[!a]" cannot step into another folder.
        if (hit == negate || s[si] == '/') return false;
        ++si;
        pi = end + 1;
        continue;
      }
    }
    if (s[si] != c) return false;
    ++si;
    ++pi;
  }
  return si == s.size();
}

// A missing or non-string argument counts as "/", and normalizeAgentPath then judges the result
// like any other path. Its error is passed on for the caller to turn into text.
base::Result<std::string> pathArg(const json& args, const char* key) {
  std::string raw =
      args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string("/");
  return normalizeAgentPath(raw);
}

std::string text(const json& args, const char* key) {
  return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : std::string();
}

// Makes a tool out of a function that maps a backend and the arguments to a text. The closure
// shares ownership of the state and the store, so both outlive the tool.
template <class F>
LoopTool fileTool(std::string name, std::string description, json parameters, std::shared_ptr<AgentState> state,
                  std::shared_ptr<MemoryStore> store, F body) {
  LoopTool t;
  t.definition = {std::move(name), std::move(description), std::move(parameters)};
  t.call = [state, store, body](json args, RunContext, std::string) {
    // The backend gets raw pointers into the state and the store and lasts for this one call. The
    // body runs to its end before ready is called, so the file work is done once call returns,
    // with no suspension in the middle.
    auto backend = createHybridBackend({&state->files, store.get()});
    return ready(body(*backend, args));
  };
  return t;
}

}  // namespace

// Holds more than the tools made here: execute and task are in the set as well. The static is
// built on first use, and the reference stays valid from then on.
const std::set<std::string>& builtinToolNames() {
  static const std::set<std::string> names = {"ls",   "read_file", "write_file", "edit_file",  "glob",
                                              "grep", "execute",   "task",       "write_todos"};
  return names;
}

// Has to name the same six tools that fileTools creates. A new file tool also needs its name in
// builtinToolNames and in FILES_SECTION.
bool isFileTool(std::string_view name) {
  return name == "ls" || name == "glob" || name == "grep" || name == "read_file" || name == "edit_file" ||
         name == "write_file";
}

std::string numberedLines(const std::vector<std::string>& lines, size_t first, size_t maxChars, bool splitLong) {
  std::string out;
  auto add = [&](const std::string& label, std::string_view line) {
    if (!out.empty()) out.push_back('\n');
    out += fmt::format("{:>6}\t", label);
    out += line;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string number = std::to_string(first + i);
    if (base::utf8::length(line) <= maxChars) {
      add(number, line);
      continue;
    }
    if (!splitLong) {
      add(number, base::utf8::truncate(line, maxChars));
      continue;
    }
    for (size_t part = 0; !line.empty(); ++part) {
      std::string_view chunk = base::utf8::truncate(line, maxChars);
      add(part == 0 ? number : fmt::format("{}.{}", number, part), chunk);
      // Drops the chunk by its size in bytes, although maxChars counts characters, so the next
      // chunk starts exactly where this one ended.
      line.remove_prefix(chunk.size());
    }
  }
  return out;
}

bool globMatch(std::string_view pattern, std::string_view path) { return matchFrom(pattern, 0, path, 0); }

// Lists one level only: a deeper file shows up as the folder it lies in. For "/", the file
// "/a/x.md" yields "/a/ (directory)", and "/b.md" is listed with its size.
std::string lsText(FileBackend& backend, const std::string& path) {
  std::string prefix = folderPrefix(path);
  std::vector<std::string> lines;
  std::string lastFolder;
  for (const auto& [p, file] : backend.files(prefix)) {
    std::string_view rest = std::string_view(p).substr(prefix.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      lines.push_back(fmt::format("{} ({} bytes)", p, fileSize(file)));
      continue;
    }
    std::string folder = prefix + std::string(rest.substr(0, slash + 1));
    // Compares with the previous folder only, so a folder is listed once as long as the backend
    // delivers its files next to each other.
    if (folder == lastFolder) continue;
    lastFolder = folder;
    lines.push_back(folder + " (directory)");
  }
  // Folders exist only through their files, so an empty folder and an unknown one get the same
  // answer.
  if (lines.empty()) return "No files found in " + path;
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

std::string readFileText(FileBackend& backend, const std::string& path, int64_t offset, int64_t limit) {
  auto file = backend.get(path);
  if (!file) return fmt::format("Error: File '{}' not found", path);
  if (file->content.empty() || (file->content.size() == 1 && file->content[0].empty()))
    return "System reminder: File exists but has empty contents";
  size_t total = file->content.size();
  size_t start = static_cast<size_t>(std::max<int64_t>(offset, 0));
  // An offset equal to the line count is refused too, since nothing would be left to show. Past
  // this check, total - start is at least 1.
  if (start >= total) return fmt::format("Error: Line offset {} exceeds file length ({} lines)", start, total);
  // A negative limit is raised to 0 before the cast; as an unsigned number it would turn huge and
  // select the rest of the file.
  size_t count = std::min(total - start, static_cast<size_t>(std::max<int64_t>(limit, 0)));
  std::vector<std::string> slice(file->content.begin() + start, file->content.begin() + start + count);
  return numberedLines(slice, start + 1, 10'000, true);
}

// Creates but does not overwrite, so the model cannot lose a file it has not read. The refusal is
// plain text, and the file stays as it was.
std::string writeFileText(FileBackend& backend, const std::string& path, const std::string& content) {
  if (backend.get(path))
    return fmt::format(
        "Cannot write to {} because it already exists. Read and then make an edit, or write to a new path.", path);
  // Read once so that both time stamps of the new file are equal.
  std::string now = isoNow();
  backend.put(path, FileData{splitLines(content), now, now});
  return "Updated file " + path;
}

// Works on the whole text instead of single lines, so oldString may span line breaks. Each refusal
// returns before the put, so a failed edit changes nothing.
std::string editFileText(FileBackend& backend, const std::string& path, const std::string& oldString,
                         const std::string& newString, bool replaceAll) {
  auto file = backend.get(path);
  if (!file) return fmt::format("Error: File '{}' not found", path);
  // Must come before the counting: an empty string is found at every position, and a step of
  // length 0 would keep the loop below running forever.
  if (oldString.empty()) return "Error: old_string must not be empty";
  std::string content = fileText(*file);
  size_t occurrences = 0;
  // Counts matches that do not overlap, stepping as the replacement below does: "aa" occurs twice
  // in "aaaa" and once in "aaa".
  for (size_t at = content.find(oldString); at != std::string::npos;
       at = content.find(oldString, at + oldString.size()))
    ++occurrences;
  if (occurrences == 0) return fmt::format("Error: String not found in file: '{}'", oldString);
  if (occurrences > 1 && !replaceAll)
    return fmt::format(
        "Error: String '{}' appears {} times in file. Use replace_all=true to replace all instances, or provide a "
        "more specific string with surrounding context.",
        oldString, occurrences);
  std::string out;
  size_t from = 0;
  size_t replaced = 0;
  // Searches the original content and writes to a separate string, so inserted text is not
  // searched again: replacing "a" with "aa" in "a-a" gives "aa-aa". Without replaceAll it stops
  // after the first match, which by now is known to be the only one.
  for (size_t at = content.find(oldString); at != std::string::npos && (replaceAll || replaced == 0);
       at = content.find(oldString, from)) {
    out.append(content, from, at - from);
    out += newString;
    from = at + oldString.size();
    ++replaced;
  }
  out.append(content, from, std::string::npos);
  file->content = splitLines(out);
  // Only the text and this stamp change; the rest of the record keeps what was read from the
  // backend.
  file->modified_at = isoNow();
  backend.put(path, std::move(*file));
  return fmt::format("Successfully replaced {} instance(s) of the string in '{}'", replaced, path);
}

std::string globText(FileBackend& backend, const std::string& pattern, const std::string& path) {
  std::string prefix = folderPrefix(path);
  std::string out;
  for (const auto& [p, file] : backend.files(prefix)) {
    std::string_view subject =
        pattern.starts_with("/") ? std::string_view(p) : std::string_view(p).substr(prefix.size());
    if (globMatch(pattern, subject)) out += (out.empty() ? "" : "\n") + p;
  }
  if (out.empty()) return fmt::format("No files found matching pattern '{}'", pattern);
  return out;
}

std::string grepText(FileBackend& backend, const std::string& pattern, const std::string& path,
                     const std::string& glob) {
  std::string prefix = folderPrefix(path);
  std::string out;
  // An empty pattern would be found in every line; it is answered as no match instead of printing
  // all files.
  if (!pattern.empty()) {
    for (const auto& [p, file] : backend.files(prefix)) {
      if (!glob.empty()) {
        std::string_view relative = std::string_view(p).substr(prefix.size());
        std::string_view base =
            relative.substr(relative.rfind('/') == std::string_view::npos ? 0 : relative.rfind('/') + 1);
        if (!globMatch(glob, relative) && !(glob.find('/') == std::string::npos && globMatch(glob, base))) continue;
      }
      std::string group;
      for (size_t i = 0; i < file.content.size(); ++i)
        if (file.content[i].find(pattern) != std::string::npos)
          group += fmt::format("\n  {}: {}", i + 1, file.content[i]);
      if (!group.empty()) out += (out.empty() ? "" : "\n") + p + ":" + group;
    }
  }
  if (out.empty()) return fmt::format("No matches found for pattern '{}'", pattern);
  return out;
}

// Each call replaces the whole list in the shared state, so an item the model leaves out is gone.
LoopTool writeTodosTool(std::shared_ptr<AgentState> state) {
  json item = objectSchema({{"content", stringProp("What to do, in a few words")},
                            {"status",
                             {{"type", "string"},
                              {"enum", {"pending", "in_progress", "completed"}},
                              {"description", "Where the item stands"}}}},
                           {"content", "status"});
  json params = objectSchema(
      {{"todos", {{"type", "array"}, {"items", item}, {"description", "The complete updated to-do list"}}}}, {"todos"});
  LoopTool t;
  t.definition = {"write_todos",
                  "Replace the to-do list of the current objective with the given list. Use it to plan work of several "
                  "steps and to mark each item in_progress and then completed as you go; call it at most once per "
                  "response.",
                  params};
  t.call = [state](json args, RunContext, std::string) {
    std::vector<Todo> todos;
    for (const auto& item : args["todos"]) todos.push_back({item["content"], item["status"]});
    // The new list is complete before it replaces the old one, so an exception while reading an
    // item leaves the old list in place. The answer repeats the stored list to the model.
    state->todos = std::move(todos);
    return ready("Updated todo list to " + todosToJson(state->todos).dump());
  };
  return t;
}

// All six tools hold the same state and store, so what one call writes is there for the next call
// to read.
std::vector<LoopTool> fileTools(std::shared_ptr<AgentState> state, std::shared_ptr<MemoryStore> store) {
  std::vector<LoopTool> out;
  // The default stands in the schema because the loop fills it in before the call; pathArg falls
  // back to the same "/" by itself.
  json pathProp = {{"type", "string"}, {"default", "/"}, {"description", "Absolute path of a folder"}};
  json filePath = stringProp("Absolute path of the file, starting with \"/\"");

  out.push_back(fileTool("ls", "List the files and folders of a folder of the agent files, with the size of each file.",
                         objectSchema({{"path", pathProp}}, json::array()), state, store,
                         [](FileBackend& b, const json& args) {
                           auto path = pathArg(args, "path");
                           return path.ok() ? lsText(b, *path) : "Error: " + path.error().message();
                         }));
  out.push_back(fileTool(
      "read_file",
      "Read an agent file as numbered lines. Long files are read in parts: offset is the number of lines to skip, "
      "limit the number of lines to read.",
      objectSchema(
          {{"file_path", filePath},
           {"offset", {{"type", "integer"}, {"minimum", 0}, {"default", 0}, {"description", "Lines to skip"}}},
           {"limit", {{"type", "integer"}, {"minimum", 1}, {"default", 100}, {"description", "Lines to read"}}}},
          {"file_path"}),
      state, store, [](FileBackend& b, const json& args) {
        auto path = pathArg(args, "file_path");
        if (!path.ok()) return "Error: " + path.error().message();
        // The fallbacks repeat the defaults of the schema above and should be changed together
        // with them.
        return readFileText(b, *path, args.value("offset", int64_t{0}), args.value("limit", int64_t{100}));
      }));
  out.push_back(
      fileTool("write_file",
               "Create a new agent file with the given content. An existing file is not overwritten: edit it instead.",
               objectSchema({{"file_path", filePath},
                             {"content", {{"type", "string"}, {"default", ""}, {"description", "The file's text"}}}},
                            {"file_path"}),
               state, store, [](FileBackend& b, const json& args) {
                 auto path = pathArg(args, "file_path");
                 if (!path.ok()) return "Error: " + path.error().message();
                 // Content may be left out, which creates the file from an empty text.
                 return writeFileText(b, *path, text(args, "content"));
               }));
  out.push_back(fileTool(
      "edit_file",
      "Replace an exact text in an agent file. old_string must occur exactly once unless replace_all is true.",
      objectSchema(
          {{"file_path", filePath},
           {"old_string", stringProp("The exact text to replace")},
           {"new_string", stringProp("The text to put in its place")},
           {"replace_all", {{"type", "boolean"}, {"default", false}, {"description", "Replace every occurrence"}}}},
          {"file_path", "old_string", "new_string"}),
      state, store, [](FileBackend& b, const json& args) {
        auto path = pathArg(args, "file_path");
        if (!path.ok()) return "Error: " + path.error().message();
        // The schema requires old_string but does not forbid an empty one; editFileText refuses
        // that case itself.
        return editFileText(b, *path, text(args, "old_string"), text(args, "new_string"),
                            args.value("replace_all", false));
      }));
  out.push_back(fileTool(
      "glob",
      "Find agent files whose paths match a glob pattern (\"*\" within a folder, \"**\" across folders), searched "
      "under path. Answers the matching absolute paths.",
      objectSchema({{"pattern", stringProp("Glob pattern, such as \"**/*.md\"")}, {"path", pathProp}}, {"pattern"}),
      state, store, [](FileBackend& b, const json& args) {
        auto path = pathArg(args, "path");
        if (!path.ok()) return "Error: " + path.error().message();
        return globText(b, text(args, "pattern"), *path);
      }));
  out.push_back(fileTool(
      "grep",
      "Find the lines of agent files that contain a text (matched literally), grouped by file. glob limits the "
      "search to files whose names match it.",
      objectSchema({{"pattern", stringProp("The text to look for")},
                    {"path", pathProp},
                    {"glob", stringProp("Optional glob pattern of the files to search, such as \"*.md\"")}},
                   {"pattern"}),
      state, store, [](FileBackend& b, const json& args) {
        auto path = pathArg(args, "path");
        if (!path.ok()) return "Error: " + path.error().message();
        // When glob is left out, text gives an empty string, which grepText takes as no limit on
        // the files.
        return grepText(b, text(args, "pattern"), *path, text(args, "glob"));
      }));
  return out;
}

}  // namespace deep_agent::agent
