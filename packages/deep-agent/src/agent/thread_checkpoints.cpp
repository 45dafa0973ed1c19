/*
 * Saves a thread's state step by step and reads its latest checkpoint back. restore() sets the
 * parent id and step number that later save() calls continue from, so it belongs before the first
 * save. A save records the step's writes under the previous checkpoint, then stores the full state
 * and only then advances the remembered id and texts.
 */
#include "deep_agent/agent/thread_checkpoints.hpp"

#include <chrono>

#include <fmt/format.h>

namespace deep_agent::agent {

using nlohmann::json;
using nlohmann::ordered_json;

std::string newCheckpointId() {
  static int64_t last = 0;
  int64_t now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // Keeps ids strictly increasing within the process even when the clock stalls or steps back:
  // with last at 1000 and a clock of 990 the next id is 1001.
  last = std::max(now, last + 1);
  // Padding to 20 digits makes text order equal numeric order.
  return fmt::format("{:020}", last);
}

ThreadCheckpoints::ThreadCheckpoints(std::shared_ptr<CheckpointStore> store, std::string threadId, Logger log)
    : store_(std::move(store)), threadId_(std::move(threadId)), log_(std::move(log)) {}

AgentState ThreadCheckpoints::restore() {
  AgentState out;
  if (!store_) return out;
  auto latest = store_->get(threadId_, "");
  if (!latest.ok()) {
    log_.warn({{"error", latest.error().message()}}, "Could not restore the thread's checkpoint");
    return out;
  }
  if (!*latest) return out;
  json doc = json::parse((*latest)->checkpoint, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    log_.warn({{"checkpointId", (*latest)->checkpointId}}, "Thread checkpoint does not read; starting afresh");
    return out;
  }
  AgentState saved = stateFromJson(doc.value("channel_values", json::object()));
  // Only to-dos and files are taken over; messages in the saved state are dropped here.
  out.todos = std::move(saved.todos);
  out.files = std::move(saved.files);
  latest_ = (*latest)->checkpointId;
  step_ = doc.value("step", -1);
  return out;
}

void ThreadCheckpoints::save(const std::vector<llm::Message>& messages, size_t added, const AgentState& state,
                             const char* source) {
  if (!store_) return;
  ++step_;
  std::string todos = todosToJson(state.todos).dump();
  std::string files = filesToJson(state.files).dump();
  ordered_json addedMessages = ordered_json::array();
  // The clamp stops the unsigned subtraction from wrapping: 5 messages with 2 added start at index
  // 3, and with 9 added at index 0.
  for (size_t i = messages.size() - std::min(added, messages.size()); i < messages.size(); ++i)
    addedMessages.push_back(messageToJson(messages[i]));

  std::string id = newCheckpointId();
  std::string taskId = fmt::format("step-{}", step_);
  // The run's first save drops the older checkpoints, so it writes nothing under them.
  if (latest_ && firstOfRun_) {
    std::vector<PendingWrite> writes = {{taskId, 0, "messages", "json", addedMessages.dump()}};
    // To-dos and files are compared as serialised text and recorded only when they differ from the
    // last stored checkpoint.
    if (todos != lastTodos_) writes.push_back({taskId, 1, "todos", "json", todos});
    if (files != lastFiles_) writes.push_back({taskId, 2, "files", "json", files});
    if (auto st = store_->putWrites(threadId_, "", *latest_, writes); !st.ok())
      log_.warn({{"error", st.error().message()}}, "Could not save the step's writes");
  }

  ordered_json all = ordered_json::array();
  for (const auto& m : messages) all.push_back(messageToJson(m));
  // The three values are already JSON text and go in unquoted; doubled braces are fmt's escape for
  // literal ones.
  std::string doc =
      fmt::format(R"({{"v":1,"id":"{}","ts":"{}","step":{},"channel_values":{{"messages":{},"todos":{},"files":{}}}}})",
                  id, isoNow(), step_, all.dump(), todos, files);
  ordered_json meta = {{"source", source}, {"step", step_}, {"writes", {{"messages", added}}}};
  Checkpoint c{threadId_, "", id, latest_, "json", std::move(doc), meta.dump()};
  if (auto st = store_->put(c); !st.ok()) {
    log_.warn({{"error", st.error().message()}}, "Could not save the thread's checkpoint");
    return;
  }
  // Reached only after a successful put, so a failed save leaves the next step attached to the
  // last checkpoint that was stored.
  latest_ = id;
  lastTodos_ = std::move(todos);
  lastFiles_ = std::move(files);
  // Older checkpoints go only once a new one is stored, so a failed first save leaves them in
  // place.
  if (!firstOfRun_) {
    firstOfRun_ = id;
    if (auto st = store_->deleteBefore(threadId_, "", id); !st.ok())
      log_.warn({{"error", st.error().message()}}, "Could not drop the thread's older checkpoints");
  }
}

}  // namespace deep_agent::agent
