#pragma once
// The bounded channels that feed the run loop, and the wake-up they share.
//
// The run loop waits on three channels at once. Racing three receives against each other would
// lose an item whenever a receive completes just as it is cancelled, so the loop never waits on a
// data channel: it takes items with non-waiting receives and sleeps on one wake-up channel, which
// every sender pokes after each item it has put in. A poke that finds the wake-up already pending
// is dropped (one pending wake-up is enough), so nothing waits on it and no item is lost.
//
// All ends live on the one front-end io_context thread (the channels are not thread-safe).

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavik {

using WakeChannel = boost::asio::experimental::channel<void(boost::system::error_code)>;

inline std::shared_ptr<WakeChannel> make_wake(boost::asio::any_io_executor ex) {
  return std::make_shared<WakeChannel>(ex, 1);
}

template <class T>
class Inbox {
  // Items travel wrapped in an optional: a channel needs a default value for a cancelled receive.
  using Channel = boost::asio::experimental::channel<void(boost::system::error_code, std::optional<T>)>;
  struct State {
    State(boost::asio::any_io_executor ex, size_t capacity, std::shared_ptr<WakeChannel> w)
        : channel(ex, capacity), wake(std::move(w)) {}
    Channel channel;
    std::shared_ptr<WakeChannel> wake;
  };

 public:
  // A sending end; copies share the channel. Safe to keep after the Inbox is gone (sends fail).
  class Sender {
   public:
    Sender() = default;
    // Waits while the channel is full. False when the receiving end is gone (the item is dropped).
    boost::asio::awaitable<bool> send(T item) const {
      auto state = state_;
      if (!state) co_return false;
      auto [ec] = co_await state->channel.async_send(boost::system::error_code{}, std::optional<T>(std::move(item)),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return false;
      state->wake->try_send(boost::system::error_code{});
      co_return true;
    }
    // Never waits. False when the channel is full or closed; is_open() tells the two apart.
    bool try_send(T item) const {
      if (!state_ || !state_->channel.try_send(boost::system::error_code{}, std::optional<T>(std::move(item))))
        return false;
      state_->wake->try_send(boost::system::error_code{});
      return true;
    }
    bool is_open() const { return state_ && state_->channel.is_open(); }

   private:
    friend class Inbox;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  Inbox(boost::asio::any_io_executor ex, size_t capacity, std::shared_ptr<WakeChannel> wake)
      : state_(std::make_shared<State>(ex, capacity, std::move(wake))) {}
  ~Inbox() { close(); }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  Sender sender() const { return Sender(state_); }

  // The next item if one is waiting (a sender waiting for room counts).
  std::optional<T> try_receive() {
    std::optional<T> out;
    state_->channel.try_receive([&](boost::system::error_code ec, std::optional<T> item) {
      if (!ec) out = std::move(item);
    });
    return out;
  }

  bool is_open() const { return state_->channel.is_open(); }
  // Ends the channel: waiting senders fail at once, later sends fail, waiting items are dropped.
  void close() {
    if (!state_) return;
    state_->channel.cancel();
    state_->channel.close();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavik
