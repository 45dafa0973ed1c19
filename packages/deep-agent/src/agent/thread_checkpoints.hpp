#pragma once
// A thread's state in the checkpoint store: after each step of the main agent's run, the step's
// writes (under the checkpoint the step started from) and then a checkpoint with the whole state
// {messages, todos, files}. A run restores the to-dos and files of the thread's latest checkpoint;
// its conversation comes from the turn's input, never from the stored messages, so nothing the
// model sees is sent twice. Once a run has saved its first checkpoint, the thread's older ones go:
// a thread keeps the checkpoints of its latest run only, so the file grows with the state, not
// with every step ever taken.
//
// Storage failures are logged and never stop a run. Thread: the core's event loop.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deep_agent/agent/graph_state.hpp"
#include "deep_agent/logger.hpp"
#include "deep_agent/persistence/checkpointer.hpp"

namespace deep_agent::agent {

// Ids sort in creation order, also across restarts of the process.
std::string newCheckpointId();

class ThreadCheckpoints {
 public:
  // `store` may be null: nothing is saved or restored.
  ThreadCheckpoints(std::shared_ptr<CheckpointStore> store, std::string threadId, Logger log);

  // The to-dos and files of the thread's latest checkpoint (empty when it has none).
  AgentState restore();
  // Saves the state after a step that added `added` messages at the end of `messages`.
  void save(const std::vector<llm::Message>& messages, size_t added, const AgentState& state, const char* source);

  const std::optional<std::string>& latestId() const { return latest_; }

 private:
  std::shared_ptr<CheckpointStore> store_;
  std::string threadId_;
  Logger log_;
  std::optional<std::string> latest_;
  std::optional<std::string> firstOfRun_;
  std::string lastTodos_, lastFiles_;
  int step_ = -1;
};

}  // namespace deep_agent::agent
