#pragma once
// The state of one agent thread: its conversation, its to-do list and its agent files. The main
// agent's state is saved in the checkpoint store after every step and its to-dos and files are
// restored at the thread's next run; a subagent works on a state of its own (see graph.hpp).
// The JSON form is the checkpoint's content; its keys are part of the stored format.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deep_agent/agent/file_backend.hpp"
#include "deep_agent/llm/chat_model.hpp"

namespace deep_agent::agent {

struct Todo {
  std::string content;
  std::string status;  // "pending", "in_progress", "completed"
  bool operator==(const Todo&) const = default;
};

struct AgentState {
  std::vector<llm::Message> messages;
  std::vector<Todo> todos;
  FileMap files;
};

nlohmann::ordered_json messageToJson(const llm::Message& message);
std::optional<llm::Message> messageFromJson(const nlohmann::json& value);
nlohmann::ordered_json todosToJson(const std::vector<Todo>& todos);
nlohmann::ordered_json filesToJson(const FileMap& files);

// {"messages": [...], "todos": [...], "files": {path: FileData}}
nlohmann::ordered_json stateToJson(const AgentState& state);
// Parts that do not read are left empty: a damaged checkpoint costs the thread its state, never
// the turn.
AgentState stateFromJson(const nlohmann::json& value);

}  // namespace deep_agent::agent
