// The transcript: a visible exchange and its events, tool entries and their toggles, the queue of
// messages typed while a reply streams, sessions kept off screen, background runs, save revisions
// and the conversions to and from stored chat records.

#include "app/chat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/utf8.hpp"

namespace tavik {
namespace {

// Later than any date local time can show (year 9999): such a timestamp is not a valid date.
constexpr uint64_t kLastValidMs = 253402300799999ull;

ChatRole to_chat_role(Role r) {
  switch (r) {
    case Role::User:
      return ChatRole::User;
    case Role::Assistant:
      return ChatRole::Assistant;
    default:
      return ChatRole::Tool;
  }
}

Role from_chat_role(ChatRole r) {
  switch (r) {
    case ChatRole::User:
      return Role::User;
    case ChatRole::Assistant:
      return Role::Assistant;
    default:
      return Role::Tool;
  }
}

uint64_t now_ms(const Clock& clock) {
  int64_t ms = clock.epoch_ms();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

ChatMessageData to_record(const TranscriptMessage& m, uint64_t fallback_ms) {
  ChatMessageData d;
  d.role = to_chat_role(m.role);
  d.content = m.content;
  d.timestamp = m.timestamp != 0 ? m.timestamp : fallback_ms;
  d.tool_name = m.tool_label;
  if (m.reasoning) d.is_reasoning = true;
  d.completion_meta = m.meta;
  d.token_usage = m.token_usage;
  return d;
}

uint64_t whole_seconds_since(const std::optional<Instant>& start, Instant now) {
  if (!start || now < *start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *start).count());
}

std::string completion_meta(const std::string& model, uint64_t secs) {
  std::string_view name = base::utf8::trim(model);
  return fmt::format("{} - {}s", name.empty() ? std::string_view("unknown-model") : std::string_view(model),
                     std::max<uint64_t>(secs, 1));
}

TranscriptMessage tool_entry(std::string_view name, std::string_view text, bool call, const Clock& clock) {
  TranscriptMessage m = TranscriptMessage::user("", clock);
  m.role = Role::Tool;
  std::string tool = tool_display_name(name);
  if (call) {
    m.content = base::utf8::trim(text).empty() ? std::string("{}") : std::string(text);
    m.tool_label = fmt::format("{} call", tool);
  } else {
    m.content = base::utf8::trim(text).empty() ? std::string("(empty result)") : std::string(text);
    m.tool_label = fmt::format("{} result", tool);
  }
  m.reasoning = call;
  return m;
}

bool is_streaming_assistant(const TranscriptMessage& m) { return m.role == Role::Assistant && m.streaming; }

// Turns the last entry of a stored session into the error of its failed reply.
void fail_entries(std::vector<TranscriptMessage>& msgs, std::string_view error, const Clock& clock) {
  if (msgs.empty() || msgs.back().role != Role::Assistant) msgs.push_back(TranscriptMessage::placeholder(clock));
  auto& last = msgs.back();
  if (last.streaming || last.content == "Thinking...") {
    last.content = fmt::format("Error: {}", error);
    last.streaming = false;
    last.meta.reset();
  }
}

}  // namespace

std::string tool_display_name(std::string_view name) {
  if (base::utf8::trim(name).empty() || name == "unknown") return "unknown_tool";
  return std::string(name);
}

std::optional<std::string> tool_base_name(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  std::string_view s = base::utf8::trim(*label);
  if (s.size() >= 5 && s.substr(s.size() - 5) == " call") {
    s.remove_suffix(5);
  } else if (s.size() >= 7 && s.substr(s.size() - 7) == " result") {
    s.remove_suffix(7);
  }
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::vector<ChatMessageData> to_saved_history(const std::vector<TranscriptMessage>& entries, const Clock& clock) {
  uint64_t now = now_ms(clock);
  std::vector<ChatMessageData> out;
  for (const auto& m : entries) {
    if (m.streaming) continue;
    out.push_back(to_record(m, now));
    // The core loads a session's messages by timestamp; a reply is stamped when it began, before
    // the tool entries shown above it, so each record is kept no older than the one before it.
    if (out.size() > 1) out.back().timestamp = std::max(out.back().timestamp, out[out.size() - 2].timestamp);
  }
  return out;
}

std::vector<ChatMessageData> to_chat_history(const std::vector<TranscriptMessage>& entries, const Clock& clock) {
  uint64_t now = now_ms(clock);
  std::vector<ChatMessageData> out;
  for (const auto& m : entries) {
    if (!m.streaming && m.role != Role::Tool) out.push_back(to_record(m, now));
  }
  return out;
}

std::vector<TranscriptMessage> history_to_transcript(const std::vector<ChatMessageData>& records, const Clock& clock) {
  std::vector<TranscriptMessage> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    TranscriptMessage m;
    m.content = r.content;
    m.role = from_chat_role(r.role);
    m.tool_label = r.tool_name;
    m.meta = r.completion_meta;
    m.token_usage = r.token_usage;
    m.reasoning = r.is_reasoning.value_or(false);
    if (r.timestamp <= kLastValidMs) {
      m.timestamp = r.timestamp;
      m.time = clock.local_time(static_cast<int64_t>(r.timestamp), "%H:%M:%S");
    }
    if (m.time.empty()) {
      m.timestamp = now_ms(clock);
      m.time = clock.local_now("%H:%M:%S");
    }
    out.push_back(std::move(m));
  }
  return out;
}

// --- visible transcript ---

void App::transcript_changed() {
  if (chat_generation != std::numeric_limits<uint64_t>::max()) ++chat_generation;
  render_cache.reset();
  chat_scroll = kFollow;
}

// What the screen derived from the shown transcript (line counts, regions, selection, cache) and
// the toast about it; shared by clearing the chat and showing another session.
void App::reset_chat_view() {
  chat_lines = chat_viewport = 0;
  chat_plain_lines.clear();
  chat_regions.clear();
  selection_anchor.reset();
  selection_cursor.reset();
  selecting = false;
  toast.reset();
  if (chat_generation != std::numeric_limits<uint64_t>::max()) ++chat_generation;
  render_cache.reset();
}

void App::clear_chat() {
  messages.clear();
  chat_scroll = 0;
  streaming = stop_requested = false;
  stream_buffer.clear();
  stream_started.reset();
  last_delta_render.reset();
  reset_chat_view();
}

void App::begin_exchange(std::string text) {
  messages.push_back(TranscriptMessage::user(std::move(text), services.clock));
  streaming = true;
  stop_requested = false;
  stream_buffer.clear();
  stream_started = now();
  messages.push_back(TranscriptMessage::placeholder(services.clock));
  transcript_changed();
}

bool App::append_delta(std::string_view text) {
  stream_buffer.append(text);
  Instant t = now();
  if (last_delta_render && t - *last_delta_render < std::chrono::milliseconds(100)) return false;
  last_delta_render = t;
  if (!messages.empty() && (messages.back().streaming || messages.back().role == Role::Assistant)) {
    messages.back().content = stream_buffer;
    messages.back().streaming = true;
  }
  transcript_changed();
  return true;
}

void App::add_tool_call(std::string_view name, std::string_view args) {
  log_activity(ActivityLevel::Ok, fmt::format("tools > {} call", tool_display_name(name)));
  auto entry = tool_entry(name, args, true, services.clock);
  if (messages.empty()) {
    messages.push_back(std::move(entry));
  } else {
    messages.insert(messages.end() - 1, std::move(entry));
  }
  transcript_changed();
}

void App::add_tool_result(std::string_view name, std::string_view result) {
  log_activity(ActivityLevel::Ok, fmt::format("tools > {} result", tool_display_name(name)));
  auto entry = tool_entry(name, result, false, services.clock);
  if (messages.empty()) {
    messages.push_back(std::move(entry));
  } else {
    messages.insert(messages.end() - 1, std::move(entry));
  }
  transcript_changed();
}

void App::finish_stream(std::string_view final_text, const std::optional<TokenUsage>& usage) {
  streaming = stop_requested = false;
  if (!messages.empty() && messages.back().role == Role::Assistant) {
    auto& last = messages.back();
    last.content = final_text.empty() ? stream_buffer : std::string(final_text);
    last.streaming = false;
    last.meta = completion_meta(model, whole_seconds_since(stream_started, now()));
    if (usage) last.token_usage = usage;
    if (base::utf8::trim(final_text).empty() && base::utf8::trim(last.content).empty()) {
      last.content = "(no response)";
    }
  }
  stream_buffer.clear();
  stream_started.reset();
  last_delta_render.reset();
  transcript_changed();
}

void App::fail_stream(std::string_view error) {
  streaming = stop_requested = false;
  stream_buffer.clear();
  stream_started.reset();
  if (!messages.empty()) {
    auto& last = messages.back();
    if (last.streaming || (last.role == Role::Assistant && last.content == "Thinking...")) {
      last.content = fmt::format("Error: {}", error);
      last.streaming = false;
      last.meta.reset();
    }
  }
  transcript_changed();
}

void App::stop_stream(std::string_view text) {
  if (!streaming) return;
  streaming = stop_requested = false;
  stream_buffer.clear();
  stream_started.reset();
  last_delta_render.reset();
  if (!messages.empty() && (messages.back().streaming || messages.back().role == Role::Assistant)) {
    auto& last = messages.back();
    last.content = std::string(text);
    last.streaming = false;
    last.meta = "stopped";
  }
  transcript_changed();
}

bool App::toggle_tool_range(size_t first, size_t last) {
  if (first >= messages.size() || last >= messages.size() || last < first) return false;
  bool any = std::any_of(messages.begin() + first, messages.begin() + last + 1,
                         [](const TranscriptMessage& m) { return m.group_expanded; });
  for (size_t i = first; i <= last; ++i) {
    if (any) {
      messages[i].group_expanded = messages[i].detail_expanded = false;
    } else {
      messages[i].group_expanded = true;
    }
  }
  if (chat_generation != std::numeric_limits<uint64_t>::max()) ++chat_generation;
  render_cache.reset();
  return true;
}

bool App::toggle_tool_detail_at_line(uint64_t line) {
  const ChatLineRegion* region = nullptr;
  for (const auto& r : chat_regions) {
    if (r.tool && r.first_line <= line && line <= r.last_line) {
      region = &r;
      break;
    }
  }
  if (!region || line != region->first_line) return false;
  if (region->group_header) return toggle_tool_range(region->group_first, region->group_last);
  size_t j = region->message_index;
  if (j >= messages.size() || messages[j].role != Role::Tool) return false;
  auto base = tool_base_name(messages[j].tool_label);
  if (!base) return false;
  auto same = [&](size_t i) {
    return messages[i].role == Role::Tool && tool_base_name(messages[i].tool_label) == base;
  };
  size_t first = j, last = j;
  while (first > 0 && same(first - 1)) --first;
  while (last + 1 < messages.size() && same(last + 1)) ++last;
  bool any = false;
  for (size_t i = first; i <= last; ++i) any = any || messages[i].detail_expanded;
  for (size_t i = first; i <= last; ++i) messages[i].detail_expanded = !any;
  if (chat_generation != std::numeric_limits<uint64_t>::max()) ++chat_generation;
  render_cache.reset();
  return true;
}

// --- queue ---

size_t App::queue_message(const std::string& thread_id, std::string text) {
  auto& q = pending_queue[thread_id];
  q.push_back(std::move(text));
  return q.size();
}

std::optional<std::string> App::pop_queued(const std::string& thread_id) {
  auto it = pending_queue.find(thread_id);
  if (it == pending_queue.end() || it->second.empty()) return std::nullopt;
  std::string text = std::move(it->second.front());
  it->second.pop_front();
  return text;
}

void App::clear_queue(const std::string& thread_id) { pending_queue.erase(thread_id); }

const std::deque<std::string>* App::queued_for_current() const {
  if (!current_session_id) return nullptr;
  auto it = pending_queue.find(*current_session_id);
  return it == pending_queue.end() ? nullptr : &it->second;
}

// --- stored sessions ---

void App::store_current_session() {
  if (!current_session_id) return;
  uint64_t revision = 0;
  if (auto it = session_store.find(*current_session_id); it != session_store.end()) revision = it->second.revision;
  session_store[*current_session_id] =
      SessionState{messages, stream_buffer, last_delta_render, stream_started, chat_scroll, revision};
}

void App::restore_session(const std::string& thread_id) {
  bool running = false;
  if (auto it = session_store.find(thread_id); it != session_store.end()) {
    messages = it->second.messages;
    stream_buffer = it->second.stream_buffer;
    last_delta_render = it->second.last_delta_render;
    // A reply still running keeps its start, so its finished meta shows the real duration.
    stream_started = it->second.stream_started;
    auto run = background_runs.find(thread_id);
    running = run != background_runs.end() && run->second.status == RunStatus::Running;
  } else {
    messages.clear();
    stream_buffer.clear();
    last_delta_render.reset();
    stream_started.reset();
  }
  streaming = running;
  if (!running) stream_started.reset();
  chat_scroll = kFollow;
  stop_requested = false;
  reset_chat_view();
}

uint64_t App::next_save_revision(const std::string& thread_id) {
  auto bump = [](uint64_t r) { return r == std::numeric_limits<uint64_t>::max() ? r : r + 1; };
  if (current_session_id != thread_id) {
    auto& s = session_store[thread_id];
    s.revision = bump(s.revision);
    return s.revision;
  }
  auto it = session_store.find(thread_id);
  if (it != session_store.end()) {
    it->second.revision = bump(it->second.revision);
    return it->second.revision;
  }
  store_current_session();
  auto& s = session_store[thread_id];
  s.revision = 1;
  return 1;
}

bool App::note_save_result(const std::string& thread_id, const SaveChatHistoryResponse& response) {
  if (!response.ignored_as_stale || is_deleted(thread_id)) return false;
  auto it = session_store.find(thread_id);
  if (it == session_store.end()) {
    if (current_session_id == thread_id) store_current_session();
    it = session_store.try_emplace(thread_id).first;
  }
  // The next save then goes out with a revision above the one the service holds.
  it->second.revision = std::max(it->second.revision, response.saved_revision);
  return true;
}

std::vector<std::string> App::forget_session(const std::string& thread_id) {
  deleted_sessions.insert(thread_id);
  session_store.erase(thread_id);
  background_runs.erase(thread_id);
  pending_queue.erase(thread_id);
  return take_trade_approvals_of(thread_id);
}

void App::begin_background_exchange(const std::string& thread_id, std::string text) {
  auto& s = session_store[thread_id];
  s.messages.push_back(TranscriptMessage::user(std::move(text), services.clock));
  s.stream_buffer.clear();
  s.last_delta_render.reset();
  s.stream_started = now();
  s.messages.push_back(TranscriptMessage::placeholder(services.clock));
}

void App::apply_background_event(const std::string& thread_id, const StreamEvent& event) {
  auto& s = session_store[thread_id];
  auto insert_tool = [&](TranscriptMessage entry) {
    if (!s.messages.empty() && is_streaming_assistant(s.messages.back())) {
      s.messages.insert(s.messages.end() - 1, std::move(entry));
    } else {
      s.messages.push_back(std::move(entry));
    }
  };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, StreamEvent::ToolStart>) {
          insert_tool(tool_entry(e.tool_name, e.args, true, services.clock));
        } else if constexpr (std::is_same_v<T, StreamEvent::ToolEnd>) {
          insert_tool(tool_entry(e.tool_name, e.result, false, services.clock));
        } else if constexpr (std::is_same_v<T, StreamEvent::Token>) {
          if (s.messages.empty() || !is_streaming_assistant(s.messages.back())) {
            s.messages.push_back(TranscriptMessage::placeholder(services.clock));
          }
          s.stream_buffer += e.content;
          s.messages.back().content = s.stream_buffer;
          s.messages.back().streaming = true;
        } else if constexpr (std::is_same_v<T, StreamEvent::Done>) {
          if (s.messages.empty() || s.messages.back().role != Role::Assistant) {
            s.messages.push_back(TranscriptMessage::placeholder(services.clock));
          }
          auto& last = s.messages.back();
          last.content = e.final_response.empty() ? s.stream_buffer : e.final_response;
          last.streaming = false;
          last.meta = completion_meta(model, whole_seconds_since(s.stream_started, now()));
          if (e.token_usage) last.token_usage = e.token_usage;
          s.stream_buffer.clear();
          s.stream_started.reset();
          s.last_delta_render.reset();
        }
      },
      event.kind);
}

void App::fail_background_stream(const std::string& thread_id, std::string_view error) {
  fail_entries(session_store[thread_id].messages, error, services.clock);
}

std::vector<ChatMessageData> App::chat_history_of(const std::string& thread_id) const {
  auto it = session_store.find(thread_id);
  if (it == session_store.end()) return {};
  return to_chat_history(it->second.messages, services.clock);
}

std::vector<ChatMessageData> App::session_history(const std::string& thread_id) const {
  auto it = session_store.find(thread_id);
  return to_saved_history(it != session_store.end() ? it->second.messages : messages, services.clock);
}

// --- background runs ---

void App::start_background_run(const std::string& thread_id, std::string name) {
  background_runs[thread_id] = BackgroundRun{std::move(name), std::nullopt, now(), RunStatus::Running};
}

std::optional<std::string> App::finish_background_run(const std::string& thread_id, bool ok) {
  auto it = background_runs.find(thread_id);
  if (it == background_runs.end()) return std::nullopt;
  auto& run = it->second;
  double secs = std::chrono::duration<double>(now() - run.started).count();
  run.status = ok ? RunStatus::Done : RunStatus::Failed;
  run.status_text = fmt::format("{} {:.1f}s", ok ? "DONE" : "FAILED", secs);
  return run.name;
}

void App::remove_background_run(const std::string& thread_id) { background_runs.erase(thread_id); }

}  // namespace tavik
