/*
 * Polls the core service in an endless loop and turns each answer into messages for the front end.
 * A cycle asks for the status when it is due, then the spot portfolio, the perps and the
 * watchlist, one after another. Messages collect in a local queue that is flushed before each data
 * request and before the pause, so they leave in the order they were queued. Clock, sleep and
 * watchlist source come in through the options, which from_env fills with real ones and with
 * intervals from environment variables.
 */
#include "rpc_poller.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "settings/persistence.hpp"

namespace tavik {

namespace asio = boost::asio;
using boost::system::error_code;
using std::chrono::milliseconds;

// Text that is absent, empty, not purely digits or too large for 64 bits gives the fallback, while
// a readable number is pulled into the range. With fallback 1500 and range 500 to 10000, "+700"
// gives 700, "20" gives 500 and "5s" gives 1500. The fallback itself is not clamped.
uint64_t parse_env_ms(std::optional<std::string_view> text, uint64_t fallback, uint64_t min, uint64_t max) {
  if (!text) return fallback;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return fallback;
  uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fallback;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently and let a huge
    // number pass as a small one.
    if (v > (UINT64_MAX - d) / 10) return fallback;
    v = v * 10 + d;
  }
  return std::clamp(v, min, max);
}

uint64_t env_ms(const char* name, uint64_t fallback, uint64_t min, uint64_t max) {
  const char* v = std::getenv(name);
  return parse_env_ms(v ? std::optional<std::string_view>(v) : std::nullopt, fallback, min, max);
}

namespace {

// A failed send (the run loop is gone) drops the message; polling goes on.
asio::awaitable<void> flush(std::shared_ptr<PollerChannel> out, std::vector<PollerMessage>& q) {
  // as_tuple returns a failed send as a value instead of throwing, which would end the poller.
  for (auto& m : q) co_await out->async_send(error_code{}, std::move(m), asio::as_tuple(asio::use_awaitable));
  // The messages have been moved from, so they must go before the queue is filled again.
  q.clear();
}

asio::awaitable<void> real_sleep(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Last known result of a panel. A success is logged only when the state was not Ok, a failure each
// time.
enum class Health { Unknown, Ok, Failed };

}  // namespace

PollerOptions PollerOptions::from_env() {
  PollerOptions o;
  o.poll = milliseconds(env_ms("TAVIK_TUI_RPC_POLL_MS", 10000, 5000, 60000));
  o.retry = milliseconds(env_ms("TAVIK_TUI_RPC_RETRY_MS", 1500, 500, 10000));
  o.status = milliseconds(env_ms("TAVIK_TUI_RPC_STATUS_MS", 5000, 1000, 60000));
  o.now = [] { return std::chrono::steady_clock::now(); };
  o.sleep = real_sleep;
  o.watchlist = [] { return settings::load_watchlist(); };
  return o;
}

// Client, channel and options are taken by value so that they live in the coroutine's frame for as
// long as it runs.
asio::awaitable<void> run_rpc_poller(RpcClient client, std::shared_ptr<PollerChannel> out, PollerOptions o) {
  // Messages are queued by plain calls and sent in order before the next request (or pause):
  // GCC 12 mishandles braced temporaries inside co_await expressions.
  std::vector<PollerMessage> q;
  auto since = [&o](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(o.now() - t).count();
  };
  using M = PollerMessage;
  // Set back by one interval so that the first cycle asks for the status at once.
  auto last_status = o.now() - o.status;
  Health spot = Health::Unknown, perps = Health::Unknown;
  bool spot_reported = false, perps_reported = false;

  for (;;) {
    auto cycle_start = o.now();
    auto spot_clock = cycle_start;
    bool all_ok = true;

    if (o.now() - last_status >= o.status) {
      auto st = co_await client.get_status();
      if (st) {
        q.push_back(M{M::Status{std::move(*st)}});
        q.push_back(M{M::Connected{"agent.status", true}});
      } else {
        all_ok = false;
        q.push_back(M{M::Connected{fmt::format("agent.status: {}", st.error().message()), false}});
      }
      // Also set after a failure, so a failing status is not asked again until the interval has
      // passed.
      last_status = o.now();
    }

    q.push_back(M{M::SpotLoading{true}});
    // Sent before the request so that the loading flag goes out while the answer is still pending.
    co_await flush(out, q);
    auto sp = co_await client.get_spot();
    if (sp) {
      q.push_back(M{M::Spot{std::move(*sp)}});
      q.push_back(M{M::SpotLoading{false}});
      q.push_back(M{M::SpotError{std::nullopt}});
      if (spot != Health::Ok) {
        q.push_back(M{M::Log{fmt::format("portfolio.getSpot > {}ms", since(spot_clock)), true}});
      }
      spot = Health::Ok;
      // Goes out once, after the first answer, whether it succeeded or failed.
      if (!spot_reported) {
        q.push_back(M{M::InitialLoadDone{true, false}});
        spot_reported = true;
      }
    } else {
      q.push_back(M{M::SpotLoading{false}});
      q.push_back(M{M::SpotError{sp.error().message()}});
      q.push_back(M{M::Log{fmt::format("portfolio.getSpot > {}ms", since(spot_clock)), false}});
      spot = Health::Failed;
      if (!spot_reported) {
        q.push_back(M{M::InitialLoadDone{true, false}});
        spot_reported = true;
      }
      // The other panels are asked all the same: a failing portfolio must not leave the
      // positions and the market without data. The cycle then lasts `retry`.
      all_ok = false;
    }

    auto perps_clock = o.now();
    q.push_back(M{M::PerpsLoading{true}});
    co_await flush(out, q);
    auto pp = co_await client.get_perps();
    if (pp) {
      q.push_back(M{M::Perps{std::move(*pp)}});
      q.push_back(M{M::PerpsLoading{false}});
      q.push_back(M{M::PerpsError{std::nullopt}});
      if (perps != Health::Ok) {
        q.push_back(M{M::Log{fmt::format("portfolio.getPerps > {}ms", since(perps_clock)), true}});
      }
      perps = Health::Ok;
    } else {
      q.push_back(M{M::PerpsLoading{false}});
      q.push_back(M{M::PerpsError{pp.error().message()}});
      all_ok = false;
      q.push_back(M{M::Log{fmt::format("portfolio.getPerps > {}ms", since(perps_clock)), false}});
      perps = Health::Failed;
    }
    if (!perps_reported) {
      q.push_back(M{M::InitialLoadDone{false, true}});
      perps_reported = true;
    }

    q.push_back(M{M::WatchlistLoading{true}});
    co_await flush(out, q);
    // The symbol list is fetched anew each cycle. A failed request queues no error and does not
    // shorten the cycle.
    auto wl = co_await client.get_watchlist(o.watchlist());
    if (wl) q.push_back(M{M::Watchlist{std::move(wl->tickers)}});
    q.push_back(M{M::WatchlistLoading{false}});

    co_await flush(out, q);
    auto length = all_ok ? o.poll : o.retry;
    // The pause is what remains of the cycle: with a length of 10000 ms and 3000 ms spent on
    // requests it sleeps 7000, and after an overrun not at all.
    auto elapsed = o.now() - cycle_start;
    if (elapsed < length) co_await o.sleep(std::chrono::duration_cast<milliseconds>(length - elapsed));
  }
}

}  // namespace tavik
