#pragma once
// One chat turn's driver: starts the streamed call on a connection of its own, forwards every
// event to the run loop tagged with the session's thread id and the turn's generation, and then
// reports once how the turn ended. It never touches the App.
//
// Aborting the driver (TaskHandle::abort from start_chat_stream) also cancels the streamed call,
// so the turn's connection closes at once and the core stops the turn; nothing more of that turn
// reaches the run loop.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/loop_events.hpp"
#include "inbox.hpp"
#include "rpc/client.hpp"
#include "rpc/records.hpp"
#include "task.hpp"

namespace tavik {

inline constexpr size_t kAppEventCapacity = 64;

using AppEventSender = Inbox<AppEvent>::Sender;

// The driver's body. `thread_id` none: every event carries the empty text and the request a null
// threadId. Ends with exactly one StreamFinished or StreamFailed after every Stream event, unless
// it is aborted (nothing more is sent) or the run loop is gone (sends are dropped).
// A stream that ends before the service's closing line is a failure ("stream ended unexpectedly"),
// not a finished turn.
boost::asio::awaitable<void> run_chat_stream(Endpoint core, std::string message, std::vector<ChatMessageData> history,
                                             std::optional<std::string> thread_id, AppEventSender out,
                                             uint64_t generation);

// Spawns run_chat_stream; the handle aborts the driver and its streamed call together.
TaskHandle start_chat_stream(boost::asio::any_io_executor ex, Endpoint core, std::string message,
                             std::vector<ChatMessageData> history, std::optional<std::string> thread_id,
                             AppEventSender out, uint64_t generation);

}  // namespace tavik
