// Smart-money signal tools: on-chain signals of professional wallets from the web3 market-data
// API, passed on as the service sends them, with the filters and rankings the model asks for.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"
#include "trading_tools/web3_client.hpp"
#include "trading_tools/web3_tools.hpp"

namespace trading_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using web3::Web3Options;

// Stands in when the call names no chain; an empty chainId counts as none.
constexpr const char* DEFAULT_CHAIN = "CT_501";
// The filtering tools look at this many signals, the most the service gives in one page.
constexpr int64_t FETCH_ALL = 100;

// Asks for the first page only, so pageSize is also the most signals a tool can look at. The
// strings and options are taken by value because the coroutine may still need them after the
// caller's temporaries are gone.
awaitable<base::Result<ToolData>> fetchSmartMoneySignals(Web3Options options, std::string chainId, int64_t pageSize) {
  web3::Web3Request req;
  req.method = "POST";
  req.path = "/bapi/defi/v1/public/wallet-direct/buw/wallet/web/signal/smart-money";
  req.body = ToolData{{"smartSignalType", ""}, {"page", 1}, {"pageSize", pageSize}, {"chainId", chainId}};
  // answerData reduces the reply to its data or an error. A reply that claims success but carries
  // null data comes out as an error too, so callers need just the one ok() check.
  co_return web3::answerData(co_await web3::web3Call(std::move(options), std::move(req)));
}

// Copies at most limit elements in their order. Anything that is not an array gives an empty
// array. The size is cast to a signed type so that a zero or negative limit yields nothing, where
// an unsigned comparison would turn a negative limit into a huge one.
ToolData firstOf(const ToolData& list, int64_t limit) {
  ToolData out = ToolData::array();
  if (!list.is_array()) return out;
  for (const auto& s : list) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(s);
  }
  return out;
}

// limit counts the signals kept, not those looked at, and the walk stops once it is reached. For
// sells with limit 3 in a list that alternates buy and sell from s0, it keeps s1, s3 and s5 and
// stops at s6 without testing it.
template <class Keep>
ToolData keepFirst(const ToolData& list, int64_t limit, Keep keep) {
  ToolData out = ToolData::array();
  if (!list.is_array()) return out;
  for (const auto& s : list) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    if (keep(s)) out.push_back(s);
  }
  return out;
}

// The match is exact, including case, and a value that is not a string never matches. get_ref
// compares in place without copying the text.
bool textIs(const ToolData& signal, const char* key, const std::string& want) {
  const auto& v = web3::member(signal, key);
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

enum class Kind { Recent, Filtered, Active, TopGainers, Buy, Sell };

// One coroutine serves all six tools. Each branch reads its arguments, fetches, hands a failure on
// unchanged, then picks signals and builds the reply. The reply repeats the chain and limit in
// effect, so the model can see which defaults were applied.
awaitable<base::Result<ToolData>> signalsTool(Web3Options options, Kind kind, json args) {
  std::string chainId = fallbackText(args, "chainId", DEFAULT_CHAIN);
  switch (kind) {
    case Kind::Recent: {
      int64_t limit = fallbackInteger(args, "limit", 10);
      // Here the limit goes to the service as the page size, and the answer is passed on without a
      // local cut.
      auto list = co_await fetchSmartMoneySignals(options, chainId, limit);
      if (!list.ok()) co_return base::fail(std::move(list).error());
      ToolData signals = std::move(*list);
      // Read while signals still holds the list; the move into the reply empties it.
      size_t count = signals.size();
      co_return ToolData{{"chainId", chainId}, {"limit", limit}, {"count", count}, {"signals", std::move(signals)}};
    }
    case Kind::Filtered: {
      std::string direction = fallbackText(args, "direction", "all");
      std::string status = fallbackText(args, "status", "all");
      int64_t minCount = fallbackInteger(args, "minSmartMoneyCount", 1);
      // The default of 0 is a real filter: a signal with a gain of -12.5 is dropped unless the
      // call asks for a negative minimum.
      double minGain = fallbackNumber(args, "minGain", 0);
      int64_t limit = fallbackInteger(args, "limit", 20);
      // The tests run locally, so a full page is fetched and limit is applied to what passes.
      // Fetching just limit signals would return too few whenever one of them fails a test.
      auto list = co_await fetchSmartMoneySignals(options, chainId, FETCH_ALL);
      if (!list.ok()) co_return base::fail(std::move(list).error());
      // A count or gain that is not a number passes its test.
      ToolData signals = keepFirst(*list, limit, [&](const ToolData& s) {
        // The word "all" switches a text test off; it is never compared with the signal.
        if (direction != "all" && !textIs(s, "direction", direction)) return false;
        if (status != "all" && !textIs(s, "status", status)) return false;
        // A value equal to the minimum stays: with minSmartMoneyCount 4, a count of 4 passes and 1
        // is dropped, while "n/a" yields no number and is kept.
        if (auto n = web3::decimalValue(web3::member(s, "smartMoneyCount")); n && *n < double(minCount)) return false;
        if (auto g = web3::decimalValue(web3::member(s, "maxGain")); g && *g < minGain) return false;
        return true;
      });
      size_t count = signals.size();
      co_return ToolData{
          {"chainId", chainId},
          {"limit", limit},
          {"filters",
           {{"direction", direction}, {"status", status}, {"minSmartMoneyCount", minCount}, {"minGain", minGain}}},
          {"count", count},
          {"signals", std::move(signals)}};
    }
    case Kind::TopGainers: {
      std::string direction = fallbackText(args, "direction", "buy");
      int64_t limit = fallbackInteger(args, "limit", 10);
      auto list = co_await fetchSmartMoneySignals(options, chainId, FETCH_ALL);
      if (!list.ok()) co_return base::fail(std::move(list).error());
      // The cap is the whole page and not limit, because the ranking must see every candidate
      // first. With limit 1 and gains 5 then 250.5, cutting before the sort would return the 5.
      ToolData picked = keepFirst(
          *list, FETCH_ALL, [&](const ToolData& s) { return direction == "all" || textIs(s, "direction", direction); });
      std::vector<ToolData> ranked(picked.begin(), picked.end());
      // Highest gain first; a gain that is not a number goes last, and ties keep the service's order.
      std::stable_sort(ranked.begin(), ranked.end(), [](const ToolData& a, const ToolData& b) {
        auto ga = web3::decimalValue(web3::member(a, "maxGain"));
        auto gb = web3::decimalValue(web3::member(b, "maxGain"));
        // NaN is treated like a missing number. Every comparison with NaN is false, so letting it
        // through would break the consistent ordering std::stable_sort requires.
        bool na = ga && !std::isnan(*ga), nb = gb && !std::isnan(*gb);
        // When just one side has a number, that side goes first. Otherwise two numbers compare by
        // size, and two non-numbers count as equal, as do 20 and "20", so the stable sort leaves
        // them as they came.
        if (na != nb) return na;
        return na && *ga > *gb;
      });
      // The vector becomes a JSON array again because firstOf returns nothing for other types;
      // limit is applied only now, after ranking.
      ToolData signals = firstOf(ToolData(ranked), limit);
      size_t count = signals.size();
      co_return ToolData{{"chainId", chainId},
                         {"direction", direction},
                         {"limit", limit},
                         {"count", count},
                         {"signals", std::move(signals)}};
    }
    // These three differ only in data: which field is tested, which text it must hold and the
    // default limit. A further single-field tool could join them by extending the choices below.
    case Kind::Active:
    case Kind::Buy:
    case Kind::Sell: {
      int64_t limit = fallbackInteger(args, "limit", kind == Kind::Active ? 20 : 15);
      const char* key = kind == Kind::Active ? "status" : "direction";
      std::string want = kind == Kind::Active ? "active" : kind == Kind::Buy ? "buy" : "sell";
      auto list = co_await fetchSmartMoneySignals(options, chainId, FETCH_ALL);
      if (!list.ok()) co_return base::fail(std::move(list).error());
      // Capturing key and want by reference works because keepFirst finishes with the lambda
      // before it returns and never suspends.
      ToolData signals = keepFirst(*list, limit, [&](const ToolData& s) { return textIs(s, key, want); });
      size_t count = signals.size();
      co_return ToolData{{"chainId", chainId}, {"limit", limit}, {"count", count}, {"signals", std::move(signals)}};
    }
  }
  // Every case above returns, so this is reached only by a Kind value outside the enumerators; it
  // still gives the coroutine a result on that path.
  co_return base::fail("unknown smart-money tool");
}

json chainIdParam() { return schema::text("Chain ID (e.g., '56' for BSC, 'CT_501' for Solana). Default: 'CT_501'"); }

json BasicSignalSchema() {
  return schema::object(
      {schema::optional("limit", schema::integer("Max signals to return (max 100). Default: 10", 1, 100)),
       schema::optional("chainId", chainIdParam())});
}

// Every parameter is optional, so an empty argument object is valid and signalsTool supplies the
// defaults. The "all" choices must stay spelled as signalsTool compares them.
json FilteredSignalSchema() {
  return schema::object({
      schema::optional("limit", schema::integer("Max signals to return (max 100). Default: 20", 1, 100)),
      schema::optional("chainId", chainIdParam()),
      schema::optional(
          "direction",
          schema::oneOf({"buy", "sell", "all"}, "Filter by trade direction: 'buy', 'sell', or 'all'. Default: 'all'")),
      schema::optional(
          "status",
          schema::oneOf({"active", "timeout", "completed", "all"},
                        "Filter by signal status: 'active', 'timeout', 'completed', or 'all'. Default: 'all'")),
      schema::optional("minSmartMoneyCount",
                       schema::integer("Minimum number of smart money addresses involved. Default: 1", 1)),
      schema::optional("minGain", schema::number("Minimum max gain percentage to filter. Default: 0")),
  });
}

// The limit of 50 bounds the reply only; up to 100 signals are still ranked to choose them.
json TopGainersSchema() {
  return schema::object({
      schema::optional("limit", schema::integer("Number of top gainers to return (max 50). Default: 10", 1, 50)),
      schema::optional("chainId", chainIdParam()),
      schema::optional("direction", schema::oneOf({"buy", "sell", "all"}, "Filter by trade direction. Default: 'buy'")),
  });
}

// options and kind are copied into the lambda since the tool outlives this call. Each invocation
// passes a fresh copy of options to signalsTool, so calls share no state through it.
AgentTool signalTool(const char* name, const char* description, json parameters, Web3Options options, Kind kind) {
  return makeTool(name, description, std::move(parameters),
                  [options, kind](json args) { return signalsTool(options, kind, std::move(args)); });
}

}  // namespace

// Each tool gets its own copy of o. The list order matters to code that picks tools by position,
// as the tests do.
ToolList getSmartMoneyTools(Web3Options o) {
  return {
      signalTool("get_smart_money_signals",
                 "Get on-chain smart money trading signals to track professional investors. Returns recent signals "
                 "with price, gain, and exit rate data.",
                 BasicSignalSchema(), o, Kind::Recent),
      signalTool("get_filtered_smart_money_signals",
                 "Get smart money signals with advanced filtering by direction (buy/sell), status "
                 "(active/timeout/completed), minimum smart money count, and minimum gain percentage.",
                 FilteredSignalSchema(), o, Kind::Filtered),
      signalTool("get_active_smart_money_signals",
                 "Get only currently active smart money signals that haven't timed out or completed. Best for finding "
                 "real-time trading opportunities.",
                 BasicSignalSchema(), o, Kind::Active),
      signalTool("get_smart_money_top_gainers",
                 "Get top performing smart money signals ranked by maximum gain percentage. Useful for analyzing which "
                 "tokens had the best returns from smart money entries.",
                 TopGainersSchema(), o, Kind::TopGainers),
      signalTool("get_smart_money_buy_signals",
                 "Get smart money BUY signals only. Useful for finding tokens that professional investors are "
                 "accumulating.",
                 BasicSignalSchema(), o, Kind::Buy),
      signalTool("get_smart_money_sell_signals",
                 "Get smart money SELL signals only. Useful for identifying tokens that professional investors are "
                 "exiting or reducing positions.",
                 BasicSignalSchema(), o, Kind::Sell),
  };
}

ToolList getSmartMoneyTools() { return getSmartMoneyTools(web3::web3OptionsFromEnv()); }

}  // namespace trading_tools
