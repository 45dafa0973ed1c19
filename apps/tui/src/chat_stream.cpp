/*
 * Runs one chat turn as two coroutines: the streamed call, spawned separately, and a driver that
 * passes its events on. Events travel through a bounded channel and the call's final status
 * through a second one, so the driver drains the first before it reads the second. After each wait
 * the driver checks for an abort, and on abort it cancels the call and leaves without a report.
 */
#include "chat_stream.hpp"

#include <boost/asio/this_coro.hpp>

namespace tavik {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using ResultChannel = asio::experimental::channel<void(error_code, base::Status)>;

// Reads the cancellation state of the running coroutine; with throwing switched off, this is how
// the driver learns of an abort.
asio::awaitable<bool> aborted() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> run_chat_stream(Endpoint core, std::string message, std::vector<ChatMessageData> history,
                                      std::optional<std::string> thread_id, AppEventSender out, uint64_t generation) {
  // Without this, a co_await after an abort would throw and skip abandon, which is what cancels
  // the streamed call.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto events = std::make_shared<StreamEventChannel>(ex, kStreamChannelCapacity);
  // Room for one status lets try_send in the completion handler succeed while the driver is still
  // busy with events.
  auto result = std::make_shared<ResultChannel>(ex, 1);
  // The streamed call is cancelled with the driver: an abort closes the turn's connection at once
  // instead of at the service's next line.
  auto request_signal = std::make_shared<asio::cancellation_signal>();
  base::spawn(ex, "chat_stream",
              RpcClient::chat_stream(core, std::move(message), std::move(history), thread_id, events),
              request_signal->slot(), [result, request_signal](const base::TaskEnd& end, base::Status s) {
                // A task that ended by fault or cancellation has no usable status of its own, so
                // one is made from its end record. Capturing request_signal keeps the signal alive
                // until the call has completed.
                if (end.error) s = base::fail(end.fault.empty() ? "task chat_stream was cancelled" : end.fault);
                result->try_send(error_code{}, std::move(s));
              });
  std::string tid = thread_id.value_or("");
  auto abandon = [&] {
    drop_receiver(*events);
    request_signal->emit(asio::cancellation_type::terminal);
  };

  bool loop_gone = false;
  for (;;) {
    auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
    if (co_await aborted()) co_return abandon();
    if (ec) break;  // the end message, or the channel closed
    // Named first: GCC 12 mishandles a braced temporary inside a co_await expression.
    AppEvent item{AppEvent::Stream{std::move(event), tid, generation}};
    bool sent = co_await out.send(std::move(item));
    if (co_await aborted()) co_return abandon();
    // The run loop has stopped receiving. The driver still waits for the call's result below, then
    // ends without reporting it.
    if (!sent) {
      loop_gone = true;
      drop_receiver(*events);
      break;
    }
  }
  auto [ec, status] = co_await result->async_receive(asio::as_tuple(asio::use_awaitable));
  if (co_await aborted()) co_return abandon();
  if (loop_gone) co_return;
  if (ec) status = base::fail("task chat_stream was cancelled");
  std::optional<AppEvent> last;
  if (status.ok()) {
    last = AppEvent{AppEvent::StreamFinished{tid, generation}};
  } else {
    last = AppEvent{AppEvent::StreamFailed{tid, status.error().message(), generation}};
  }
  co_await out.send(std::move(*last));
}

TaskHandle start_chat_stream(asio::any_io_executor ex, Endpoint core, std::string message,
                             std::vector<ChatMessageData> history, std::optional<std::string> thread_id,
                             AppEventSender out, uint64_t generation) {
  return spawn_task(ex, "chat_stream_driver",
                    run_chat_stream(std::move(core), std::move(message), std::move(history), std::move(thread_id),
                                    std::move(out), generation));
}

}  // namespace tavik
