// Trending tools: rankings of the active exchange's spot tickers and the token screener's trending
// pairs. Read-only; no guard, no approval.
#include <boost/asio/awaitable.hpp>

#include "exchange/manager.hpp"
#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;

// Used when the call gives no limit; the schema below states the accepted range of 1 to 50.
constexpr int DEFAULT_LIMIT = 10;

// The two itemOf overloads let listData turn either row type into JSON; a new row type needs an
// overload of its own.
ToolData itemOf(const exchange::TrendingToken& t) {
  return {{"symbol", t.symbol},
          {"price", t.price},
          {"change24h", t.change24h},
          {"volume24h", t.volume24h},
          {"source", t.source}};
}

// Unlike the other fields, url goes through orAbsent, so a pair without one does not have to carry
// it.
ToolData itemOf(const exchange::DexPair& p) {
  return {{"symbol", p.symbol},           {"chainId", p.chainId},           {"dexId", p.dexId},
          {"pairAddress", p.pairAddress}, {"priceUsd", p.priceUsd},         {"change24h", p.change24h},
          {"volume24h", p.volume24h},     {"liquidityUsd", p.liquidityUsd}, {"url", orAbsent(p.url)}};
}

// Chooses the manager call in fetchRanking. A new value needs a case there and an entry in
// getTrendingTools.
enum class Ranking { Gainers, Losers, Volume, DexPairs };

// Common last step of the four rankings. An error passes through unchanged; an empty list is a
// success with count 0 and an empty items array.
template <class T>
base::Result<ToolData> listData(std::string title, base::Result<std::vector<T>> r) {
  if (!r.ok()) return base::fail(std::move(r).error());
  ToolData items = ToolData::array();
  for (const auto& item : *r) items.push_back(itemOf(item));
  // The count comes from r, not from items, so it does not depend on when items is moved.
  return ToolData{{"title", std::move(title)}, {"count", r->size()}, {"items", std::move(items)}};
}

// Each case awaits its own manager call because the result types differ: the first three rankings
// yield tickers and the last yields pairs. The limit is handed to the manager and the returned
// list is not cut again here.
awaitable<base::Result<ToolData>> fetchRanking(ExchangeManagerPtr em, Ranking ranking, std::string title, json args) {
  int limit = static_cast<int>(integerArg(args, "limit").value_or(DEFAULT_LIMIT));
  switch (ranking) {
    case Ranking::Gainers: {
      auto r = co_await em->getTopGainers(limit);
      co_return listData(std::move(title), std::move(r));
    }
    case Ranking::Losers: {
      auto r = co_await em->getTopLosers(limit);
      co_return listData(std::move(title), std::move(r));
    }
    case Ranking::Volume: {
      auto r = co_await em->getHighestVolume(limit);
      co_return listData(std::move(title), std::move(r));
    }
    case Ranking::DexPairs: {
      auto r = co_await em->getDexTrendingPairs(limit);
      co_return listData(std::move(title), std::move(r));
    }
  }
  // Reached only by a value outside the enumeration, since each named case returns.
  co_return base::fail("unknown ranking");
}

json LimitInputSchema() {
  return schema::object({schema::optional("limit", schema::integer("Max items to return", 1, 50))});
}

// The title is copied into a std::string that the handler owns, and each call passes a fresh copy
// to the coroutine, so nothing is used up between calls.
AgentTool createTrendingTool(const char* name, const char* description, const char* title, ExchangeManagerPtr em,
                             Ranking ranking) {
  return makeTool(name, description, LimitInputSchema(), [em, ranking, title = std::string(title)](json args) {
    return fetchRanking(em, ranking, title, std::move(args));
  });
}

}  // namespace

// The four tools share one manager and one input shape; they differ in name, texts and Ranking
// value.
ToolList getTrendingTools(ExchangeManagerPtr em) {
  return {
      createTrendingTool("get_top_gainers", "Get top gainers from exchange spot market by 24h price change.",
                         "Top Gainers", em, Ranking::Gainers),
      createTrendingTool("get_top_losers", "Get top losers from exchange spot market by 24h price change.",
                         "Top Losers", em, Ranking::Losers),
      createTrendingTool("get_highest_volume", "Get tokens with highest 24h quote volume from exchange spot market.",
                         "Highest Volume", em, Ranking::Volume),
      createTrendingTool("get_dex_trending_pairs",
                         "Get trending DEX pairs from DexScreener (boosted tokens and active pairs).",
                         "DexScreener Trending Pairs", em, Ranking::DexPairs),
  };
}

}  // namespace trading_tools
