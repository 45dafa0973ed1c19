/*
 * Converts an agent thread's state to the checkpoint's JSON and back. Writing builds ordered
 * objects, so keys come out in the order they are set here. Reading is tolerant: stateFromJson
 * takes each of the three parts on its own and drops single entries that do not read, so one bad
 * message does not lose the rest.
 */
#include "deep_agent/agent/graph_state.hpp"

namespace deep_agent::agent {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

const char* roleName(llm::Role r) {
  switch (r) {
    case llm::Role::User:
      return "user";
    case llm::Role::Assistant:
      return "assistant";
    case llm::Role::Tool:
      return "tool";
  }
  return "user";
}

// A missing key and a value of another type both read as the empty string, so callers cannot tell
// them apart from stored empty text.
std::string text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ordered_json messageToJson(const llm::Message& m) {
  ordered_json out;
  out["role"] = roleName(m.role);
  out["content"] = m.content;
  // The key is left out when there are no calls. The arguments stay the string they are in the
  // message and are not parsed into JSON.
  if (!m.toolCalls.empty()) {
    ordered_json calls = ordered_json::array();
    for (const auto& c : m.toolCalls) calls.push_back({{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    out["tool_calls"] = std::move(calls);
  }
  if (m.role == llm::Role::Tool) {
    out["tool_call_id"] = m.toolCallId;
    out["name"] = m.toolName;
  }
  return out;
}

// Only a non-object or an unknown role refuses the message; every other field falls back to empty.
std::optional<llm::Message> messageFromJson(const json& v) {
  if (!v.is_object()) return std::nullopt;
  std::string role = text(v, "role");
  llm::Message m;
  if (role == "user")
    m.role = llm::Role::User;
  else if (role == "assistant")
    m.role = llm::Role::Assistant;
  else if (role == "tool")
    m.role = llm::Role::Tool;
  else
    return std::nullopt;
  m.content = text(v, "content");
  if (auto it = v.find("tool_calls"); it != v.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_object()) m.toolCalls.push_back({text(c, "id"), text(c, "name"), text(c, "arguments")});
  // Written for tool messages only, so for the other roles these two normally read back empty.
  m.toolCallId = text(v, "tool_call_id");
  m.toolName = text(v, "name");
  return m;
}

ordered_json todosToJson(const std::vector<Todo>& todos) {
  ordered_json out = ordered_json::array();
  for (const auto& t : todos) out.push_back({{"content", t.content}, {"status", t.status}});
  return out;
}

ordered_json filesToJson(const FileMap& files) {
  ordered_json out = ordered_json::object();
  for (const auto& [path, file] : files) out[path] = fileDataToJson(file);
  return out;
}

ordered_json stateToJson(const AgentState& state) {
  ordered_json out;
  ordered_json messages = ordered_json::array();
  for (const auto& m : state.messages) messages.push_back(messageToJson(m));
  out["messages"] = std::move(messages);
  out["todos"] = todosToJson(state.todos);
  out["files"] = filesToJson(state.files);
  return out;
}

AgentState stateFromJson(const json& v) {
  AgentState out;
  if (!v.is_object()) return out;
  if (auto it = v.find("messages"); it != v.end() && it->is_array())
    for (const auto& m : *it)
      if (auto msg = messageFromJson(m)) out.messages.push_back(std::move(*msg));
  if (auto it = v.find("todos"); it != v.end() && it->is_array())
    for (const auto& t : *it)
      if (t.is_object()) out.todos.push_back({text(t, "content"), text(t, "status")});
  // The path is the object key; an entry that fileDataFromJson refuses is left out while the other
  // files are kept.
  if (auto it = v.find("files"); it != v.end() && it->is_object())
    for (const auto& [path, f] : it->items())
      if (auto file = fileDataFromJson(f)) out.files[path] = std::move(*file);
  return out;
}

}  // namespace deep_agent::agent
