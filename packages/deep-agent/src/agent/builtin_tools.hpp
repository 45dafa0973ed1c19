#pragma once
// The tools every agent of the graph has besides its own: the to-do list (`write_todos`) and the
// agent files (`ls`, `read_file`, `write_file`, `edit_file`, `glob`, `grep`) over the hybrid
// backend, with the sections of the system message that explain them. Each tool is bound to the
// state of the one agent run that holds it.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "deep_agent/agent/agent_loop.hpp"
#include "deep_agent/agent/file_backend.hpp"
#include "deep_agent/agent/graph_state.hpp"
#include "deep_agent/agent/memory_store.hpp"

namespace deep_agent::agent {

// The base sentence that follows an agent's own prompt in its system message.
extern const std::string_view BASE_AGENT_PROMPT;
// The system-message sections of the to-do tool, the file tools and the `task` tool.
extern const std::string_view TODO_SECTION;
extern const std::string_view FILES_SECTION;
extern const std::string_view TASK_SECTION;

// Every name a given tool may not take: the built-in tools, `task` and `execute`.
const std::set<std::string>& builtinToolNames();
// The file tools, whose results are never moved into a file however long they are.
bool isFileTool(std::string_view name);

LoopTool writeTodosTool(std::shared_ptr<AgentState> state);
std::vector<LoopTool> fileTools(std::shared_ptr<AgentState> state, std::shared_ptr<MemoryStore> store);

// Lines numbered from `first` as read_file shows them ("     1\tline"); a line longer than
// `maxChars` characters is cut there, or, with `splitLong`, continued on lines numbered "1.1",
// "1.2", ... .
std::string numberedLines(const std::vector<std::string>& lines, size_t first, size_t maxChars, bool splitLong);

// Glob matching of a path: "*" and "?" stay within one folder, "**" crosses folders ("**/" also
// matches no folder at all), "[abc]" and "[!abc]" match one character of a set.
bool globMatch(std::string_view pattern, std::string_view path);

// The texts the file tools answer with, over any backend.
std::string lsText(FileBackend& backend, const std::string& path);
std::string readFileText(FileBackend& backend, const std::string& path, int64_t offset, int64_t limit);
std::string writeFileText(FileBackend& backend, const std::string& path, const std::string& content);
std::string editFileText(FileBackend& backend, const std::string& path, const std::string& oldString,
                         const std::string& newString, bool replaceAll);
std::string globText(FileBackend& backend, const std::string& pattern, const std::string& path);
std::string grepText(FileBackend& backend, const std::string& pattern, const std::string& path,
                     const std::string& glob);

}  // namespace deep_agent::agent
