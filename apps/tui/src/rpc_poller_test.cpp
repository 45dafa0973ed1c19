/*
 * Runs the poller coroutine against a fake core and checks which messages come out, in what order
 * and at what time, after a table test of the period parser. Time is virtual: the poller's pause
 * moves a shared clock on, so cycles of ten seconds pass at once and the messages of one cycle
 * share a timestamp. A test scripts the core's replies, calls start, then collect, and compares
 * what was gathered by time or by kind.
 */
#include "rpc_poller.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "loop_test_support.hpp"
#include "support/fake_core.hpp"

namespace tavik {
namespace {

using support::FakeCore;
using support::RpcFakeServer;

TEST(EnvMs, ReadsUnsignedDecimalsClampedAndFallsBackOtherwise) {
  struct Case {
    std::optional<std::string_view> text;
    uint64_t want;
  };
  // Fallback 10000, range 5000 to 60000. 2^64 - 1 still fits and is clamped to 60000; one more no
  // longer fits and gives the fallback, not the maximum.
  const Case cases[] = {
      {std::nullopt, 10000},
      {"1000", 5000},
      {"999999", 60000},
      {"+7000", 7000},
      {"7000", 7000},
      {" 7000", 10000},
      {"7000 ", 10000},
      {"7000ms", 10000},
      {"-7000", 10000},
      {"", 10000},
      {"+", 10000},
      {"7.5", 10000},
      {"18446744073709551616", 10000},
      {"18446744073709551615", 60000},
      {"00005000", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "<unset>");
    EXPECT_EQ(parse_env_ms(c.text, 10000, 5000, 60000), c.want);
  }
  ::setenv("TAVIK_TEST_ENV_MS", "+600", 1);
  EXPECT_EQ(env_ms("TAVIK_TEST_ENV_MS", 1500, 500, 10000), 600u);
  ::unsetenv("TAVIK_TEST_ENV_MS");
  EXPECT_EQ(env_ms("TAVIK_TEST_ENV_MS", 1500, 500, 10000), 1500u);
}

// Indexed by the position of the alternative in the variant, so the names have to stand in the
// order of PollerMessage's alternatives; an alternative without a name would read past the array.
const char* kind_name(const PollerMessage& m) {
  static const char* names[] = {"Spot",        "Perps",        "Watchlist", "WatchlistLoading",
                                "SpotLoading", "PerpsLoading", "SpotError", "PerpsError",
                                "Status",      "Connected",    "Log",       "InitialLoadDone"};
  return names[m.kind.index()];
}

// Stamped on receipt, not on sending: a message left in the channel while the poller pauses would
// count to the next cycle.
struct Seen {
  int64_t at;  // virtual ms
  PollerMessage message;
};

// A poller on a virtual clock that moves only while the poller pauses, against a fake core.
struct PollerHarness {
  FakeCore core;
  boost::asio::io_context io;
  // Shared with the now and sleep functions handed to the poller, so all of them see one time.
  std::shared_ptr<std::chrono::milliseconds> clock = std::make_shared<std::chrono::milliseconds>(0);
  std::shared_ptr<PollerChannel> channel = std::make_shared<PollerChannel>(io.get_executor(), kPollerCapacity);
  std::vector<Seen> seen;

  void start(uint64_t poll, uint64_t retry, uint64_t status) {
    PollerOptions o;
    o.poll = std::chrono::milliseconds(poll);
    o.retry = std::chrono::milliseconds(retry);
    o.status = std::chrono::milliseconds(status);
    auto clk = clock;
    o.now = [clk] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)) + *clk; };
    // The post suspends the poller once, which gives the io context a turn between cycles instead
    // of running straight on.
    o.sleep = [clk](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      *clk += d;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    };
    o.watchlist = [] { return std::vector<std::string>{"BTC/USDT"}; };
    boost::asio::co_spawn(io, run_rpc_poller(RpcClient(io.get_executor(), core.addr()), channel, std::move(o)),
                          boost::asio::detached);
  }
  // Collects messages until the virtual clock passes `until` ms.
  void collect(int64_t until) {
    // Each check takes at most one message. The stop is strict, so a cycle at exactly `until` is
    // gathered whole: until 20000 with a 10000 poll ends when the clock reads 30000.
    testing::run_until(io, [&] {
      channel->try_receive([&](boost::system::error_code ec, PollerMessage m) {
        if (!ec) seen.push_back({clock->count(), std::move(m)});
      });
      return clock->count() > until;
    });
  }
  std::vector<std::string> names_at(int64_t at) const {
    std::vector<std::string> out;
    for (auto& s : seen) {
      if (s.at == at) out.push_back(kind_name(s.message));
    }
    return out;
  }
  std::vector<int64_t> times_of(const char* kind) const {
    std::vector<int64_t> out;
    for (auto& s : seen) {
      if (std::string(kind_name(s.message)) == kind) out.push_back(s.at);
    }
    return out;
  }
};

using Names = std::vector<std::string>;

TEST(Poller, FirstCycleReportsEverythingOnceThenCyclesEveryPoll) {
  PollerHarness h;
  h.start(10000, 1500, 5000);
  h.collect(20000);
  // SpotError and PerpsError also follow a success, so their presence alone does not tell of a
  // failure.
  EXPECT_EQ(h.names_at(0), (Names{"Status", "Connected", "SpotLoading", "Spot", "SpotLoading", "SpotError", "Log",
                                  "InitialLoadDone", "PerpsLoading", "Perps", "PerpsLoading", "PerpsError", "Log",
                                  "InitialLoadDone", "WatchlistLoading", "Watchlist", "WatchlistLoading"}));
  // Later cycles: no Log (nothing recovered) and no InitialLoadDone (sent once per kind).
  EXPECT_EQ(h.names_at(10000),
            (Names{"Status", "Connected", "SpotLoading", "Spot", "SpotLoading", "SpotError", "PerpsLoading", "Perps",
                   "PerpsLoading", "PerpsError", "WatchlistLoading", "Watchlist", "WatchlistLoading"}));
  EXPECT_EQ(h.times_of("Status"), (std::vector<int64_t>{0, 10000, 20000}));
  // Position 6 in the first list above, where Status is 0.
  auto& first_log = std::get<PollerMessage::Log>(h.seen[6].message.kind);
  EXPECT_TRUE(first_log.ok);
  // 0ms because the virtual clock stands still during a request.
  EXPECT_EQ(first_log.text, "portfolio.getSpot > 0ms");
  auto wl = h.core.requests("market.getWatchlist");
  ASSERT_FALSE(wl.empty());
  EXPECT_EQ(wl[0]["params"], (nlohmann::json{{"symbols", {"BTC/USDT"}}}));
  EXPECT_EQ(h.core.requests("agent.status")[0]["params"], nlohmann::json::array());
}

TEST(Poller, FailingSpotStillFeedsThePositionsAndTheMarket) {
  PollerHarness h;
  h.core.on("portfolio.getSpot", {{RpcFakeServer::error(-32000, "Error: exchange down")}});
  h.start(10000, 1500, 5000);
  // The one scripted error answers the later requests too, so cycles last 1500 ms: 0, 1500, 3000,
  // 4500, 6000. Status is not yet due at 4500 and is at 6000.
  h.collect(6000);
  EXPECT_EQ(h.names_at(0), (Names{"Status", "Connected", "SpotLoading", "SpotLoading", "SpotError", "Log",
                                  "InitialLoadDone", "PerpsLoading", "Perps", "PerpsLoading", "PerpsError", "Log",
                                  "InitialLoadDone", "WatchlistLoading", "Watchlist", "WatchlistLoading"}));
  // A failed spot request makes the cycle as short as any other failure.
  EXPECT_EQ(h.names_at(1500),
            (Names{"SpotLoading", "SpotLoading", "SpotError", "Log", "PerpsLoading", "Perps", "PerpsLoading",
                   "PerpsError", "WatchlistLoading", "Watchlist", "WatchlistLoading"}));
  // Status again once 5000 ms have passed since the last status step.
  EXPECT_EQ(h.times_of("Status"), (std::vector<int64_t>{0, 6000}));
  EXPECT_EQ(h.times_of("Watchlist").size(), h.times_of("SpotError").size());
  // One for spot and one for perps: a failed first load counts as done too.
  EXPECT_EQ(h.times_of("InitialLoadDone").size(), 2u);
  auto& err = std::get<PollerMessage::SpotError>(h.seen[4].message.kind);
  EXPECT_EQ(err.error, "Error: exchange down");
}

TEST(Poller, CycleLengthDependsOnWhatFailed) {
  struct Case {
    const char* failing;
    int64_t second_cycle;
  };
  const Case cases[] = {
      {"portfolio.getPerps", 1500},    // a perps failure shortens the cycle
      {"agent.status", 1500},          // so does a failed status
      {"market.getWatchlist", 10000},  // a watchlist failure is silent and changes nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    PollerHarness h;
    h.core.on(c.failing, {{RpcFakeServer::error(-32000, "Error: no")}});
    // The status period of 1000 is shorter than either cycle length, so status is due again in the
    // second cycle of each case.
    h.start(10000, 1500, 1000);
    h.collect(c.second_cycle);
    auto spot = h.times_of("Spot");
    // Stops here when there was no second cycle, since spot[1] would read past the end.
    ASSERT_GE(spot.size(), 2u);
    EXPECT_EQ(spot[1], c.second_cycle);
  }
}

TEST(Poller, LongStatusPeriodSkipsStatusInMostCycles) {
  PollerHarness h;
  h.start(5000, 1500, 60000);
  h.collect(65000);
  // Twelve cycles of 5000 ms pass before the next status is due; the one at 65000 goes without
  // again.
  EXPECT_EQ(h.times_of("Status"), (std::vector<int64_t>{0, 60000}));
  EXPECT_EQ(h.names_at(5000).front(), "SpotLoading");
}

TEST(Poller, RecoveryAfterAFailureLogsOkAgain) {
  PollerHarness h;
  h.core.on("portfolio.getSpot", {{RpcFakeServer::error(-32000, "Error: once")},
                                  {RpcFakeServer::result({{"total_usd", 1.0}, {"assets", nlohmann::json::array()}})}});
  h.start(10000, 1500, 5000);
  // Cycles at 0 (fails), 1500 (recovers) and 11500; the third succeeds without a log, so two
  // entries remain.
  h.collect(12000);
  std::vector<bool> logs;
  for (auto& s : h.seen) {
    if (auto* l = std::get_if<PollerMessage::Log>(&s.message.kind); l && l->text.rfind("portfolio.getSpot", 0) == 0) {
      logs.push_back(l->ok);
    }
  }
  EXPECT_EQ(logs, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tavik
