/*
 * These tests cover terminal decoding over a real pipe, the event source fed by a scripted reader,
 * and the merged wait over several inboxes. The coroutines advance only while a test runs the
 * io_context, so a stalled consumer is simply a test that does not call try_next(). Reads happen
 * on the pool thread, so input is awaited under a deadline instead of being expected after a
 * single poll. A rate of 1 puts the second tick a full second away, where further ticks would get
 * in the way.
 */
#include "event.hpp"

#include <unistd.h>

#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "loop_test_support.hpp"
#include "runtime.hpp"

namespace tavik {
namespace {

using testing::FakeTerminal;
using testing::run_until;

term::KeyEvent key(char c) { return term::KeyEvent::character(static_cast<char32_t>(c)); }

TEST(TerminalReader, DecodesWhatArrivedTogetherAndSettlesALoneEsc) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ReadBatch read = terminal_reader(fds[0], fds[0]);  // a pipe has no size: no resize events
  EXPECT_TRUE(read().empty());                       // idle: an empty batch after the wait
  // Seven bytes make four keys: one for h, two for the accented letter, three for Up and one for
  // the final Esc. That last byte stays pending in the decoder until the quiet pause has passed.
  ASSERT_EQ(::write(fds[1], "h\xc3\xa9\x1b[A\x1b", 7), 7);
  auto batch = read();
  std::vector<term::InputEvent> want = {key('h'), term::KeyEvent::character(U'\u00e9'),
                                        term::KeyEvent::key(term::KeyCode::Up),
                                        term::KeyEvent::key(term::KeyCode::Esc)};
  EXPECT_EQ(batch, want);
  ::close(fds[1]);
  // With the write end closed, poll reports a hang-up and the read returns 0, which marks the end;
  // later calls would only sleep and check the size.
  EXPECT_TRUE(read().empty());  // end of input: empty batches, no spinning
  ::close(fds[0]);
}

TEST(EventHandler, PeriodIsWholeMillisecondsAndFirstTickComesAtOnce) {
  boost::asio::io_context io;
  FakeTerminal term;
  EventHandler events(io.get_executor(), 60, term.reader());
  EXPECT_EQ(events.period(), std::chrono::milliseconds(16));
  EXPECT_EQ(events.try_next(), std::nullopt);  // nothing before the tasks ran
  // Only work that is ready now runs: the first beat is due as soon as its task starts, the second
  // 16 ms later, so exactly one tick is expected.
  io.poll();
  auto first = events.try_next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<Tick>(*first));
  EXPECT_EQ(events.try_next(), std::nullopt);  // empty: none, at once
}

TEST(EventHandler, TerminalEventsPassThroughExceptFocusAndPaste) {
  boost::asio::io_context io;
  FakeTerminal term;
  EventHandler events(io.get_executor(), 1, term.reader());
  term::KeyEvent release = key('a');
  release.kind = term::KeyKind::Release;
  term::MouseEvent click{term::MouseKind::Down, term::MouseButton::Left, 3, 4, 0};
  // Six events go in and four should come out; the key release must pass like a press, with its
  // kind intact.
  term.push({key('a'), release, term::FocusEvent{true}, term::PasteEvent{"xyz"}, click, term::ResizeEvent{100, 40}});
  std::vector<UiEvent> got;
  ASSERT_TRUE(run_until(io, [&] {
    while (auto e = events.try_next()) {
      if (!std::holds_alternative<Tick>(*e)) got.push_back(*e);
    }
    return got.size() >= 4;
  }));
  // The wait above stops at four events; this extra time lets a wrongly forwarded fifth one show
  // up before the comparison.
  testing::run_for(io, std::chrono::milliseconds(20));
  while (auto e = events.try_next()) {
    if (!std::holds_alternative<Tick>(*e)) got.push_back(*e);
  }
  std::vector<UiEvent> want = {key('a'), release, click, term::ResizeEvent{100, 40}};
  EXPECT_EQ(got, want);
}

TEST(EventHandler, StalledReaderLosesTicksButNoKeys) {
  boost::asio::io_context io;
  FakeTerminal term;
  EventHandler events(io.get_executor(), 1000, term.reader());
  // The 300 keys alone exceed the 256 places in the channel, so the input task must end up waiting
  // for room however ticks and keys interleave.
  for (int i = 0; i < 300; ++i) term.push({key(static_cast<char>('a' + i % 26))});
  // Nobody reads: the channel fills with ticks and keys, later ticks are counted as dropped.
  testing::run_for(io, std::chrono::milliseconds(400));
  EXPECT_GT(events.dropped_ticks(), 0u);
  std::string typed;
  // Each item taken makes room for the waiting send, so the remaining keys flow in while this loop
  // drains the channel.
  ASSERT_TRUE(run_until(io, [&] {
    while (auto e = events.try_next()) {
      if (auto* k = std::get_if<term::KeyEvent>(&*e)) typed += static_cast<char>(k->ch);
    }
    return typed.size() >= 300;
  }));
  ASSERT_EQ(typed.size(), 300u);
  // The letters repeat every 26 keys, so key 27 must be 'b' again; a lost, doubled or swapped key
  // would break the pattern.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(typed[i], 'a' + i % 26) << i;
}

TEST(EventHandler, NextReportsAClosedChannel) {
  boost::asio::io_context io;
  FakeTerminal term;
  EventHandler events(io.get_executor(), 1, term.reader());
  std::optional<base::Result<UiEvent>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (true) {
          auto r = co_await events.next();
          if (!r.ok()) {
            got = std::move(r);
            co_return;
          }
        }
      },
      boost::asio::detached);
  // Gives the coroutine time to take the first tick and fall asleep, so it is close() that has to
  // wake it and not the next tick.
  testing::run_for(io, std::chrono::milliseconds(10));
  events.close();
  ASSERT_TRUE(run_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(got->error().message(), "Event channel closed");
}

// Member order matters: the inboxes borrow the wake-up of events, and events is destroyed before
// term, so its destructor has waited for any read still using term. The context is declared first
// and goes last.
struct Wait {
  boost::asio::io_context io;
  FakeTerminal term;
  EventHandler events{io.get_executor(), 1, term.reader()};
  Inbox<AppEvent> app_events{io.get_executor(), kAppEventCapacity, events.wake()};
  Inbox<ActionResult> actions{io.get_executor(), kActionResultCapacity, events.wake()};
  Inbox<LoopNotice> notices{io.get_executor(), kNoticeCapacity, events.wake()};

  // One merged wait, run to its end.
  LoopEvent next(std::function<uint32_t()> random) {
    std::optional<LoopEvent> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          out = co_await next_event(events, app_events, actions, notices, random);
        },
        boost::asio::detached);
    // The coroutine refers to out and random in this frame, so it has to finish before the
    // function returns.
    EXPECT_TRUE(run_until(io, [&] { return out.has_value(); }));
    return std::move(*out);
  }
};

AppEvent finished(uint64_t g) { return AppEvent{AppEvent::StreamFinished{"t", g}}; }
ActionResult switched() { return ActionResult{ActionResult::ProviderSwitched{"p", "m", true, {}, {}}}; }

TEST(NextEvent, RandomStartKeepsAnyChannelFromAlwaysComingFirst) {
  std::set<size_t> first_kinds;
  // One start for each of the four sources. The notices inbox stays empty, so only three kinds can
  // ever come first.
  for (uint32_t start = 0; start < 4; ++start) {
    Wait w;
    w.io.poll();  // the first tick is in
    ASSERT_TRUE(w.app_events.sender().try_send(finished(1)));
    ASSERT_TRUE(w.actions.sender().try_send(switched()));
    LoopEvent e = w.next([start] { return start; });
    first_kinds.insert(e.index());
    // Everything waiting still comes out, whatever the start.
    std::set<size_t> rest;
    // Three items were waiting: a tick, an app event and an action result. With the next tick a
    // second away, two more waits must bring exactly the two kinds not seen yet.
    for (int i = 0; i < 2; ++i) rest.insert(w.next([start] { return start; }).index());
    rest.insert(e.index());
    EXPECT_EQ(rest, (std::set<size_t>{0, 1, 2}));
  }
  EXPECT_EQ(first_kinds, (std::set<size_t>{0, 1, 2}));
}

TEST(NextEvent, SleepsUntilAnItemArrivesAndLosesNone) {
  Wait w;
  w.io.poll();
  // Takes out the first tick, so the merged wait begins with every channel empty and really has to
  // sleep.
  while (w.events.try_next()) {
  }
  // Two producers sending with waits while the consumer keeps waiting: every item arrives.
  auto app_sender = w.app_events.sender();
  auto action_sender = w.actions.sender();
  boost::asio::co_spawn(
      w.io,
      [app_sender]() -> boost::asio::awaitable<void> {
        for (uint64_t i = 1; i <= 150; ++i) co_await app_sender.send(finished(i));
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      w.io,
      [action_sender]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 40; ++i) co_await action_sender.send(switched());
      },
      boost::asio::detached);
  // The fixed seed makes the sequence of starting channels the same on every run.
  std::mt19937 rng(3);
  std::vector<uint64_t> gens;
  size_t actions = 0;
  while (gens.size() < 150 || actions < 40) {
    LoopEvent e = w.next([&] { return static_cast<uint32_t>(rng()); });
    if (auto* a = std::get_if<AppEvent>(&e)) gens.push_back(std::get<AppEvent::StreamFinished>(a->kind).generation);
    if (std::holds_alternative<ActionResult>(e)) ++actions;
    // A wait that timed out has already recorded a failure; going on would repeat the timeout for
    // each missing item.
    if (::testing::Test::HasFailure()) return;
  }
  // Channels may interleave in any way, but within one of them the order sent must survive:
  // generations 1 to 150 in sequence.
  for (uint64_t i = 0; i < 150; ++i) ASSERT_EQ(gens[i], i + 1);
  EXPECT_EQ(actions, 40u);
}

}  // namespace
}  // namespace tavik
