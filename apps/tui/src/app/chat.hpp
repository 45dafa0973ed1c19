#pragma once
// Conversions between transcript entries and stored chat records, and the naming rules of tool
// entries. The transcript operations themselves are members of `App` (state.hpp), in chat.cpp.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "rpc/records.hpp"

namespace tavik {

// "unknown_tool" for a blank name or "unknown", else the name.
std::string tool_display_name(std::string_view name);
// The label trimmed, without a trailing " call" or else " result"; none when absent or blank.
std::optional<std::string> tool_base_name(const std::optional<std::string>& label);

// Records for `agent.saveChatHistory`: every entry that is not streaming, in order. Each record
// carries its entry's own time (the current time for an entry that has none).
std::vector<ChatMessageData> to_saved_history(const std::vector<TranscriptMessage>& entries, const Clock& clock);
// The history of `agent.chatStream`: as to_saved_history, user and assistant entries only.
std::vector<ChatMessageData> to_chat_history(const std::vector<TranscriptMessage>& entries, const Clock& clock);
// Loaded records to entries, one each, in order; shown times in local "%H:%M:%S".
std::vector<TranscriptMessage> history_to_transcript(const std::vector<ChatMessageData>& records, const Clock& clock);

}  // namespace tavik
