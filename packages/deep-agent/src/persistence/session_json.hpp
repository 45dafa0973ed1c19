#pragma once
// JSON forms of the session records on the core protocol. Reading checks what a stored row can
// hold, so a save can never store a message that no reader accepts later; writing follows the
// stored-row rules (optional text keys left out, `isReasoning` always written).

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "deep_agent/persistence/session_types.hpp"

namespace deep_agent {

// One `ChatMessageData` object from a request. Unknown keys are skipped; a missing or null optional
// key means no value. Fails with Errc::InvalidParams naming the key: a role outside "user",
// "assistant", "tool", a wrong JSON type, a timestamp that is not an integer from 0 to 2^63-1, a
// token count that is not an integer from 0 to 2^32-1.
base::Result<ChatMessageData> chatMessageFromJson(const nlohmann::json& value);

// A list of messages (`messages` of a save). Absent (null) gives an empty list; anything but an
// array, or one bad element, fails the whole list ("message {index}: ...").
base::Result<std::vector<ChatMessageData>> chatMessagesFromJson(const nlohmann::json& value);

// {role, content, timestamp, toolName?, toolCallId?, isReasoning, completionMeta?, tokenUsage?}:
// `tokenUsage` only when at least one count is held, and then with only the held counts.
nlohmann::ordered_json toJson(const ChatMessageData& message);
nlohmann::ordered_json toJson(const std::vector<ChatMessageData>& messages);

// {thread_id, name, created_at, message_count}
nlohmann::ordered_json toJson(const SessionInfo& session);

}  // namespace deep_agent
