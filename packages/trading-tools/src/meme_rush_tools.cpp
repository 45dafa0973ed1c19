// Meme and topic rush tools: launchpad meme tokens by lifecycle stage (new, about to migrate to a
// DEX, just migrated) and hot topics by money inflow, on BSC and Solana, from the web3
// market-data API. Records pass on as the service sends them, with display names of the launch
// protocol and the chain added.
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "exchange/decimal.hpp"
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

// These names are shared by the protocol table, the list titles and the tool descriptions, so a
// change here shows in the answers and in the tool texts.
constexpr const char* PUMPFUN = "Pump.fun";
constexpr const char* FOURMEME = "Four.meme";

// Chain ids are texts, since one of them is not a number. They serve as the default chain, as the
// fixed chain of the launchpad tools and as the choices in the parameter schema.
struct ChainIds {
  static constexpr const char* BSC = "56";
  static constexpr const char* SOLANA = "CT_501";
};
// The keys repeat the values of ChainIds. A chain added there but not here still works, but is
// shown by its bare id.
const std::map<std::string, std::string> CHAIN_NAMES = {{"56", "BSC"}, {"CT_501", "Solana"}};

// A code not listed here is shown as "Protocol-" and the code. The codes 1001 and 2001 are also
// written out in pumpfunTokens and fourmemeTokens, so the two places must agree.
const std::map<int64_t, std::string> PROTOCOL_NAMES = {
    {1001, PUMPFUN},         {1002, "Moonit"},
    {1003, "Pump AMM"},      {1004, "Launch Lab"},
    {1005, "Raydium V4"},    {1006, "Raydium CPMM"},
    {1007, "Raydium CLMM"},  {1008, "BONK"},
    {1009, "Dynamic BC"},    {1010, "Moonshot"},
    {1011, "Jup Studio"},    {1012, "Bags"},
    {1013, "Believer"},      {1014, "Meteora DAMM V2"},
    {1015, "Meteora Pools"}, {1016, "Orca"},
    {2001, FOURMEME},        {2002, "Flap"},
};

// The stage numbers sent to the service as rankType in the token request.
struct MEME_RANK_TYPES {
  static constexpr int NEW = 10, FINALIZING = 20, MIGRATED = 30;
};
// Topic stages use the same numbers as the meme stages but go to another endpoint, so the two sets
// are not interchangeable in meaning.
struct TOPIC_RANK_TYPES {
  static constexpr int LATEST = 10, RISING = 20, VIRAL = 30;
};
// Sent as sort beside the topic stage. The numbers overlap with TOPIC_RANK_TYPES, and being plain
// ints they can be mixed up without a compile error.
struct TOPIC_SORT_TYPES {
  static constexpr int CREATE_TIME = 10, NET_INFLOW = 20, VIRAL_TIME = 30;
};

// A stage text that matches neither comparison counts as new. getRankTypeTitle has the same
// fallback, so the title and the number sent describe the same stage; change them together.
int getRankTypeValue(const std::string& rankType) {
  if (rankType == "finalizing") return MEME_RANK_TYPES::FINALIZING;
  if (rankType == "migrated") return MEME_RANK_TYPES::MIGRATED;
  return MEME_RANK_TYPES::NEW;
}
std::string getRankTypeTitle(const std::string& rankType) {
  if (rankType == "finalizing") return "Finalizing (About to Migrate)";
  if (rankType == "migrated") return "Recently Migrated";
  return "New Meme Tokens";
}
// Here the fallback is viral, matching both the default stage of the topic tools and the fallback
// in getTopicRankTypeTitle.
int getTopicRankTypeValue(const std::string& rankType) {
  if (rankType == "latest") return TOPIC_RANK_TYPES::LATEST;
  if (rankType == "rising") return TOPIC_RANK_TYPES::RISING;
  return TOPIC_RANK_TYPES::VIRAL;
}
std::string getTopicRankTypeTitle(const std::string& rankType) {
  if (rankType == "latest") return "Latest Hot Topics";
  if (rankType == "rising") return "Rising Hot Topics";
  return "Viral Hot Topics";
}
// Without a sort, viral topics asked for by name rank by when they went viral; everything else
// (an absent stage included) by creation time.
int getTopicSortValue(const std::optional<std::string>& sortBy, const std::optional<std::string>& rankType) {
  // An empty sort text counts as none given. Any other text that is not recognised means creation
  // time, without a look at the stage.
  if (sortBy && !sortBy->empty()) {
    if (*sortBy == "net_inflow") return TOPIC_SORT_TYPES::NET_INFLOW;
    if (*sortBy == "viral_time") return TOPIC_SORT_TYPES::VIRAL_TIME;
    return TOPIC_SORT_TYPES::CREATE_TIME;
  }
  // An absent stage does not equal "viral". So a topicRush call without arguments asks for stage
  // 30 with sort 10, while one that names viral asks for stage 30 with sort 30.
  return rankType == std::optional<std::string>("viral") ? TOPIC_SORT_TYPES::VIRAL_TIME : TOPIC_SORT_TYPES::CREATE_TIME;
}

// An id the service may send as a text or a number, as text.
std::optional<std::string> idText(const ToolData& v) {
  if (v.is_string()) return v.get<std::string>();
  // Dumping an integer gives its plain digits, so the number 56 and the text "56" find the same
  // chain. Fractions, null, objects and the like have no id text.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return std::nullopt;
}

// An unknown id is returned as it came, so titles and records still show something usable.
std::string chainName(const std::string& chainId) {
  auto it = CHAIN_NAMES.find(chainId);
  return it == CHAIN_NAMES.end() ? chainId : it->second;
}

// Turns a code into a display name and gives a text for every input: the listed name, "Protocol-"
// with the code, or "Protocol-unknown" when the code is neither text nor integer.
std::string protocolName(const ToolData& code) {
  auto text = idText(code);
  if (!text) return "Protocol-unknown";
  auto n = web3::decimalValue(*text);
  // The number must print back to exactly the same text before it is looked up. "1001" does and
  // becomes Pump.fun; "01001" does not and stays "Protocol-01001". A code such as 999 passes this
  // check but is not in the table, so it becomes "Protocol-999".
  if (n && std::to_string(static_cast<int64_t>(*n)) == *text)
    if (auto it = PROTOCOL_NAMES.find(static_cast<int64_t>(*n)); it != PROTOCOL_NAMES.end()) return it->second;
  return "Protocol-" + *text;
}

// Works on its own copy of the record and adds two keys beside those of the service. An entry that
// is not an object is handed back unchanged, as it has no place for keys.
ToolData withMemeMetadata(ToolData token) {
  if (!token.is_object()) return token;
  token["protocolName"] = protocolName(web3::member(token, "protocol"));
  auto chain = idText(web3::member(token, "chainId"));
  // Without a usable chain id the name is marked absent rather than given a made-up text, unlike
  // protocolName above.
  token["chainName"] = chain ? ToolData(chainName(*chain)) : absent();
  return token;
}

// The topic counterpart of withMemeMetadata; it adds the chain name and no protocol name.
ToolData withTopicMetadata(ToolData topic) {
  if (!topic.is_object()) return topic;
  auto chain = idText(web3::member(topic, "chainId"));
  topic["chainName"] = chain ? ToolData(chainName(*chain)) : absent();
  return topic;
}

// The parameters are taken by value so that they live in the coroutine frame while the request is
// awaited; references to a caller's locals could dangle by then.
awaitable<base::Result<ToolData>> fetchMemeRushTokens(Web3Options options, std::string chainId, int rankType,
                                                      int64_t limit, ToolData filters) {
  web3::Web3Request req;
  req.method = "POST";
  req.path = "/bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/pulse/rank/list";
  ToolData body{{"chainId", chainId}, {"rankType", rankType}, {"limit", limit}};
  // Filters are written after the three base keys, so a filter named chainId, rankType or limit
  // would replace the base value.
  for (auto& [key, value] : filters.items()) body[key] = value;
  req.body = std::move(body);
  auto data = web3::answerData(co_await web3::web3Call(std::move(options), std::move(req)));
  if (!data.ok()) co_return base::fail(std::move(data).error());
  ToolData tokens = ToolData::array();
  // A successful answer whose data is not an array gives an empty list, not an error.
  if (data->is_array())
    for (auto& t : *data) tokens.push_back(withMemeMetadata(std::move(t)));
  co_return tokens;
}

// Gathers what varies between topic requests. An optional left unset is not sent at all, so
// callers must leave out a filter rather than store an empty text in it.
struct TopicQuery {
  std::string chainId;
  int rankType = TOPIC_RANK_TYPES::VIRAL;
  int sort = TOPIC_SORT_TYPES::CREATE_TIME;
  std::optional<std::string> keywords, netInflowMin, tokenSizeMin;
};

// The service is asked without a limit; the first `limit` topics are kept.
awaitable<base::Result<ToolData>> fetchTopicRushTopics(Web3Options options, TopicQuery q, int64_t limit) {
  web3::Web3Request req;
  req.path = "/bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/social-rush/rank/list";
  // These four keys go out with each topic request; asc=false asks for descending order, so the
  // entries kept by the limit below are the top ones of the chosen sort.
  req.query = {{"chainId", q.chainId},
               {"rankType", std::to_string(q.rankType)},
               {"sort", std::to_string(q.sort)},
               {"asc", "false"}};
  if (q.keywords) req.query.emplace_back("keywords", *q.keywords);
  if (q.netInflowMin) req.query.emplace_back("netInflowMin", *q.netInflowMin);
  if (q.tokenSizeMin) req.query.emplace_back("tokenSizeMin", *q.tokenSizeMin);
  auto data = web3::answerData(co_await web3::web3Call(std::move(options), std::move(req)));
  if (!data.ok()) co_return base::fail(std::move(data).error());
  ToolData topics = ToolData::array();
  if (data->is_array())
    for (auto& t : *data) {
      // The count is checked before adding, so a limit of 2 keeps two topics out of five and a
      // limit of 0 keeps none. The size is cast to a signed type so that a negative limit also
      // ends the loop at once instead of turning into a huge unsigned number.
      if (static_cast<int64_t>(topics.size()) >= limit) break;
      topics.push_back(withTopicMetadata(std::move(t)));
    }
  co_return topics;
}

// Solana is the chain for the tools that let the caller choose one and get no choice.
std::string chainArg(const json& args) { return fallbackText(args, "chainId", ChainIds::SOLANA); }
// Returns the argument just as the caller gave it, or null when the key is missing. The tools use
// it to report filters back, not to build requests.
ToolData orNullArg(const json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? ToolData(nullptr) : ToolData(*it);
}

// A meme list in the common data form: title, chainId, rankType, limit, the tool's own keys, count, tokens.
awaitable<base::Result<ToolData>> memeList(Web3Options options, std::string title, std::string chainId,
                                           std::string rankType, int rankValue, int64_t limit, ToolData filters,
                                           ToolData extra) {
  // chainId is copied here while options and filters are moved, because the id is needed again for
  // the answer.
  auto tokens = co_await fetchMemeRushTokens(std::move(options), chainId, rankValue, limit, std::move(filters));
  if (!tokens.ok()) co_return base::fail(std::move(tokens).error());
  ToolData out{{"title", std::move(title)}, {"chainId", chainId}, {"rankType", std::move(rankType)}, {"limit", limit}};
  for (auto& [key, value] : extra.items()) out[key] = value;
  // The count has to be read before the next line moves the list away.
  out["count"] = tokens->size();
  out["tokens"] = std::move(*tokens);
  co_return out;
}

// A plain function that reads its arguments and returns the awaitable of memeList, as the other
// meme list tools do. Its locals are gone before that awaitable runs, which works because memeList
// takes its parameters by value.
awaitable<base::Result<ToolData>> memeRushTokens(Web3Options o, json args) {
  std::string chain = chainArg(args), rankType = fallbackText(args, "rankType", "new");
  // Without arguments the title is "Meme Rush - New Meme Tokens (Solana)" and the limit is 20. No
  // filters are sent, so this tool does not exclude wash trading as the narrower ones do.
  return memeList(o, fmt::format("Meme Rush - {} ({})", getRankTypeTitle(rankType), chainName(chain)), chain, rankType,
                  getRankTypeValue(rankType), fallbackInteger(args, "limit", 20), ToolData::object(),
                  ToolData::object());
}

// Sent as decimal texts.
constexpr const char* kDecimalFilters[] = {"progressMin",  "progressMax",  "marketCapMin",
                                           "marketCapMax", "liquidityMin", "volumeMin"};

awaitable<base::Result<ToolData>> filteredMemeTokens(Web3Options o, json args) {
  std::string chain = chainArg(args), rankType = fallbackText(args, "rankType", "new");
  ToolData filters = ToolData::object();
  // The test is for presence, not for the value, so a filter given as 0 is still sent.
  for (const char* key : kDecimalFilters)
    if (auto v = numberArg(args, key)) filters[key] = exchange::plainDecimal(*v);
  if (auto v = integerArg(args, "holdersMin")) filters["holdersMin"] = *v;
  // Absent and true both switch the exclusion on; it takes an explicit false to switch it off.
  // devSoldAll below works the other way round and is off unless asked for.
  bool excludeWash = boolArg(args, "excludeDevWashTrading") != std::optional<bool>(false);
  bool devSoldAll = boolArg(args, "devSoldAll").value_or(false);
  // When a switch is off its key is left out of the request instead of being sent with another
  // value.
  if (excludeWash) filters["excludeDevWashTrading"] = 1;
  if (devSoldAll) filters["devPosition"] = 2;
  // The list of protocol codes goes through as the caller wrote it, with no check against
  // PROTOCOL_NAMES.
  if (args.contains("protocol")) filters["protocol"] = args["protocol"];

  // The answer repeats the filters so that the caller can see what was applied. Numbers and
  // protocol appear as given, or null; the two switches appear as resolved, so a call that omits
  // excludeDevWashTrading reads true here.
  ToolData reported = ToolData::object();
  for (const char* key : kDecimalFilters) reported[key] = orNullArg(args, key);
  reported["holdersMin"] = orNullArg(args, "holdersMin");
  reported["excludeDevWashTrading"] = excludeWash;
  reported["devSoldAll"] = devSoldAll;
  reported["protocol"] = orNullArg(args, "protocol");
  return memeList(o, fmt::format("Filtered Meme Tokens - {} ({})", getRankTypeTitle(rankType), chainName(chain)), chain,
                  rankType, getRankTypeValue(rankType), fallbackInteger(args, "limit", 20), std::move(filters),
                  ToolData{{"filters", std::move(reported)}});
}

// The stage and the wash trading filter are fixed, and the filter is not reported in the answer
// because the extra keys are empty.
awaitable<base::Result<ToolData>> newMemeLaunches(Web3Options o, json args) {
  std::string chain = chainArg(args);
  return memeList(o, fmt::format("New Meme Launches ({})", chainName(chain)), chain, "new", MEME_RANK_TYPES::NEW,
                  fallbackInteger(args, "limit", 15), ToolData{{"excludeDevWashTrading", 1}}, ToolData::object());
}

awaitable<base::Result<ToolData>> finalizingMemes(Web3Options o, json args) {
  std::string chain = chainArg(args);
  // One value is used in two forms: as decimal text for the title and the progressMin filter, and
  // as a number for the reported minProgress. With the default the title reads "Finalizing Memes
  // (90%+ Progress, Solana)".
  double minProgress = fallbackNumber(args, "minProgress", 90);
  std::string progress = exchange::plainDecimal(minProgress);
  return memeList(o, fmt::format("Finalizing Memes ({}%+ Progress, {})", progress, chainName(chain)), chain,
                  "finalizing", MEME_RANK_TYPES::FINALIZING, fallbackInteger(args, "limit", 15),
                  ToolData{{"progressMin", progress}, {"excludeDevWashTrading", 1}},
                  ToolData{{"minProgress", minProgress}});
}

awaitable<base::Result<ToolData>> migratedMemes(Web3Options o, json args) {
  std::string chain = chainArg(args);
  auto minLiquidity = numberArg(args, "minLiquidity");
  ToolData filters{{"excludeDevWashTrading", 1}};
  // A liquidity of 0 means no filter here, while filteredMemeTokens sends a given 0. The answer
  // still reports the 0 as given.
  if (minLiquidity && *minLiquidity != 0) filters["liquidityMin"] = exchange::plainDecimal(*minLiquidity);
  return memeList(o, fmt::format("Recently Migrated Memes ({})", chainName(chain)), chain, "migrated",
                  MEME_RANK_TYPES::MIGRATED, fallbackInteger(args, "limit", 15), std::move(filters),
                  ToolData{{"minLiquidity", orNullArg(args, "minLiquidity")}});
}

// Sends the same devPosition value as devSoldAll in filteredMemeTokens, plus two wash trading
// exclusions. These are filters applied by the service; nothing is checked again on the records
// that come back.
awaitable<base::Result<ToolData>> safeMemeTokens(Web3Options o, json args) {
  std::string chain = chainArg(args), rankType = fallbackText(args, "rankType", "new");
  return memeList(o, fmt::format("Safer Meme Tokens - Dev Sold ({})", chainName(chain)), chain, rankType,
                  getRankTypeValue(rankType), fallbackInteger(args, "limit", 15),
                  ToolData{{"devPosition", 2}, {"excludeDevWashTrading", 1}, {"excludeInsiderWashTrading", 1}},
                  ToolData::object());
}

// Shared by the two launchpad tools. Chain and protocol come from the caller in code, so a chainId
// or protocol among the tool arguments has no effect; rankType and limit are still read from them.
awaitable<base::Result<ToolData>> launchpadTokens(Web3Options o, json args, const char* chain, int64_t protocol,
                                                  std::string titlePrefix) {
  std::string rankType = fallbackText(args, "rankType", "new");
  return memeList(o, titlePrefix + getRankTypeTitle(rankType), chain, rankType, getRankTypeValue(rankType),
                  fallbackInteger(args, "limit", 20),
                  ToolData{{"protocol", ToolData::array({protocol})}, {"excludeDevWashTrading", 1}},
                  ToolData::object());
}

awaitable<base::Result<ToolData>> pumpfunTokens(Web3Options o, json args) {
  return launchpadTokens(std::move(o), std::move(args), ChainIds::SOLANA, 1001, std::string(PUMPFUN) + " Tokens - ");
}

awaitable<base::Result<ToolData>> fourmemeTokens(Web3Options o, json args) {
  return launchpadTokens(std::move(o), std::move(args), ChainIds::BSC, 2001,
                         std::string(FOURMEME) + " Tokens (BSC) - ");
}

// A topic list in the common data form: title, chainId, rankType, the tool's own keys, limit and
// filters, count, topics.
awaitable<base::Result<ToolData>> topicList(Web3Options options, std::string title, TopicQuery q, std::string rankType,
                                            int64_t limit, ToolData before, ToolData after) {
  // The chain id is saved first because the next line moves the query away, and the answer still
  // needs it.
  std::string chain = q.chainId;
  auto topics = co_await fetchTopicRushTopics(std::move(options), std::move(q), limit);
  if (!topics.ok()) co_return base::fail(std::move(topics).error());
  ToolData out{{"title", std::move(title)}, {"chainId", chain}, {"rankType", std::move(rankType)}};
  // The tool's own keys come in two groups so that they land on either side of limit: topicRush
  // puts sortBy before it, filteredTopicRush puts filters after it.
  for (auto& [key, value] : before.items()) out[key] = value;
  out["limit"] = limit;
  for (auto& [key, value] : after.items()) out[key] = value;
  out["count"] = topics->size();
  out["topics"] = std::move(*topics);
  co_return out;
}

awaitable<base::Result<ToolData>> topicRush(Web3Options o, json args) {
  TopicQuery q;
  q.chainId = chainArg(args);
  // The stage is read twice on purpose. rankArg stays empty when the caller gave none, which
  // getTopicSortValue must be able to see, while rankType has the default filled in for the
  // request and the title.
  auto rankArg = textArg(args, "rankType");
  auto sortBy = textArg(args, "sortBy");
  std::string rankType = fallbackText(args, "rankType", "viral");
  q.rankType = getTopicRankTypeValue(rankType);
  q.sort = getTopicSortValue(sortBy, rankArg);
  // The title is built in its own statement because the call below moves q, and the order in which
  // arguments are evaluated is not fixed.
  std::string title = fmt::format("Topic Rush - {} ({})", getTopicRankTypeTitle(rankType), chainName(q.chainId));
  // sortBy is reported as the caller asked, null when absent, and not as the sort that was picked
  // in its place.
  return topicList(o, std::move(title), std::move(q), rankType, fallbackInteger(args, "limit", 10),
                   ToolData{{"sortBy", orNull(sortBy)}}, ToolData::object());
}

awaitable<base::Result<ToolData>> filteredTopicRush(Web3Options o, json args) {
  TopicQuery q;
  q.chainId = chainArg(args);
  std::string rankType = fallbackText(args, "rankType", "viral");
  q.rankType = getTopicRankTypeValue(rankType);
  // The sort is fixed to net inflow, so a sortBy argument has no influence here.
  q.sort = TOPIC_SORT_TYPES::NET_INFLOW;
  // Empty keywords and zero minimums count as no filter and are not sent.
  if (auto k = textArg(args, "keywords"); k && !k->empty()) q.keywords = *k;
  if (auto n = numberArg(args, "minNetInflow"); n && *n != 0) q.netInflowMin = exchange::plainDecimal(*n);
  if (auto n = integerArg(args, "minTokens"); n && *n != 0) q.tokenSizeMin = std::to_string(*n);
  std::string title = fmt::format("Filtered Topics - {} ({})", getTopicRankTypeTitle(rankType), chainName(q.chainId));
  // The raw arguments are reported, so a minTokens of 0 shows as 0 although it was left out of the
  // request.
  ToolData filters{{"keywords", orNullArg(args, "keywords")},
                   {"minNetInflow", orNullArg(args, "minNetInflow")},
                   {"minTokens", orNullArg(args, "minTokens")}};
  return topicList(o, std::move(title), std::move(q), rankType, fallbackInteger(args, "limit", 10), ToolData::object(),
                   ToolData{{"filters", std::move(filters)}});
}

// Stage and sort are set directly, which gives the same pair as topicRush when viral is named and
// no sort is given.
awaitable<base::Result<ToolData>> viralTopics(Web3Options o, json args) {
  TopicQuery q;
  q.chainId = chainArg(args);
  q.rankType = TOPIC_RANK_TYPES::VIRAL;
  q.sort = TOPIC_SORT_TYPES::VIRAL_TIME;
  std::string title = fmt::format("Viral Topics ({})", chainName(q.chainId));
  return topicList(o, std::move(title), std::move(q), "viral", fallbackInteger(args, "limit", 10), ToolData::object(),
                   ToolData::object());
}

using Body = awaitable<base::Result<ToolData>> (*)(Web3Options, json);

// The options are captured by value and copied again for each call, so a tool can be called
// repeatedly and does not depend on the caller's options staying alive. A new tool body has to
// match the Body signature.
AgentTool memeTool(std::string name, std::string description, json parameters, Web3Options options, Body body) {
  return makeTool(std::move(name), std::move(description), std::move(parameters),
                  [options, body](json args) { return body(options, std::move(args)); });
}

json chain(std::string description) { return schema::oneOf({ChainIds::BSC, ChainIds::SOLANA}, std::move(description)); }
// These texts must match the comparisons in getRankTypeValue and getRankTypeTitle. A choice added
// here alone would be accepted by the schema and then treated as new.
json stage(std::string description) { return schema::oneOf({"new", "finalizing", "migrated"}, std::move(description)); }
// Tied in the same way to getTopicRankTypeValue and getTopicRankTypeTitle, where an unmatched
// choice becomes viral.
json topicStage(std::string description) {
  return schema::oneOf({"latest", "rising", "viral"}, std::move(description));
}
// Adds bounds to a number schema; minimum and maximum are inclusive, so a range of 0 to 100 admits
// both ends.
json numberIn(std::string description, double min, double max) {
  json s = schema::number(std::move(description));
  s["minimum"] = min;
  s["maximum"] = max;
  return s;
}

}  // namespace

// Builds the list by pairing each name, description and schema with one of the bodies above.
// Defaults named in the descriptions are text for the reader; the values really applied are the
// fallbacks in the bodies, such as 20 in memeRushTokens and 15 in newMemeLaunches, so both must be
// changed together. Argument keys must likewise match those the bodies read.
ToolList getMemeRushTools(Web3Options o) {
  using namespace schema;
  // Held as std::string because two string literals or char pointers cannot be joined with +.
  const std::string pump = PUMPFUN, four = FOURMEME;
  const char* chainFull = "Chain ID: '56' for BSC, 'CT_501' for Solana. Default: 'CT_501'";
  const char* chainSolana = "Chain ID. Default: 'CT_501' (Solana)";
  const char* stageFull =
      "Stage: 'new' (freshly created), 'finalizing' (about to migrate), 'migrated' (just migrated to DEX). Default: "
      "'new'";
  const char* topicStageFull =
      "Topic stage: 'latest' (newest), 'rising' (ATH inflow $1k-$20k), 'viral' (ATH inflow >$20k). Default: 'viral'";
  // Gives the limit parameters a common lower bound of 1, while the upper bound is set per tool,
  // from 20 for viral topics to 100 for the general token lists.
  auto limit = [](const char* description, int64_t max) { return integer(description, 1, max); };
  return {
      memeTool("get_meme_rush_tokens",
               "Get real-time meme token lists from launchpads like " + pump + ", " + four +
                   ", etc. Shows tokens at different lifecycle stages: new (freshly created), finalizing (about to "
                   "migrate), or migrated (just moved to DEX).",
               object({optional("chainId", chain(chainFull)), optional("rankType", stage(stageFull)),
                       optional("limit", limit("Max tokens to return (max 100). Default: 20", 100))}),
               o, memeRushTokens),
      memeTool(
          "get_filtered_meme_tokens",
          "Get meme tokens with advanced filtering by bonding curve progress, market cap, liquidity, volume, "
          "holders, and dev behavior. Use for targeted meme token discovery.",
          object({optional("chainId", chain(chainFull)), optional("rankType", stage("Stage filter. Default: 'new'")),
                  optional("limit", limit("Max tokens to return. Default: 20", 100)),
                  optional("progressMin", numberIn("Minimum bonding curve progress (0-100%)", 0, 100)),
                  optional("progressMax", numberIn("Maximum bonding curve progress (0-100%)", 0, 100)),
                  optional("marketCapMin", number("Minimum market cap in USD")),
                  optional("marketCapMax", number("Maximum market cap in USD")),
                  optional("liquidityMin", number("Minimum liquidity in USD")),
                  optional("volumeMin", number("Minimum 24h volume in USD")),
                  optional("holdersMin", integer("Minimum holder count")),
                  optional("excludeDevWashTrading", boolean("Exclude tokens with dev wash trading. Default: true")),
                  optional("devSoldAll", boolean("Only show tokens where dev sold all position")),
                  optional("protocol", listOf(json{{"type", "number"}},
                                              "Filter by protocol codes (e.g., [1001] for " + pump + " only)"))}),
          o, filteredMemeTokens),
      memeTool(
          "get_new_meme_launches",
          "Get freshly created meme tokens still on bonding curve. Perfect for sniping new launches on " + pump + ", " +
              four + ", and other launchpads.",
          object({optional("chainId", chain(chainSolana)), optional("limit", limit("Max tokens. Default: 15", 50))}), o,
          newMemeLaunches),
      memeTool("get_finalizing_memes",
               "Get meme tokens about to migrate from bonding curve to DEX. These tokens have nearly completed their "
               "bonding curve and will soon have DEX liquidity. Best for catching early DEX entry.",
               object({optional("chainId", chain(chainSolana)), optional("limit", limit("Max tokens. Default: 15", 50)),
                       optional("minProgress", numberIn("Minimum bonding curve progress. Default: 90", 80, 100))}),
               o, finalizingMemes),
      memeTool("get_migrated_memes",
               "Get meme tokens that just migrated to DEX. These tokens recently completed their bonding curve and now "
               "have DEX liquidity. Good for post-migration trading opportunities.",
               object({optional("chainId", chain(chainSolana)), optional("limit", limit("Max tokens. Default: 15", 50)),
                       optional("minLiquidity", number("Minimum liquidity in USD"))}),
               o, migratedMemes),
      memeTool(
          "get_safe_meme_tokens",
          "Get meme tokens with safer characteristics: dev has sold all position or burned tokens, excluding wash "
          "trading. Lower rug risk.",
          object({optional("chainId", chain(chainSolana)), optional("rankType", stage("Stage filter. Default: 'new'")),
                  optional("limit", limit("Max tokens. Default: 15", 50))}),
          o, safeMemeTokens),
      memeTool(
          "get_topic_rush",
          "Get AI-powered market hot topics with associated tokens ranked by net inflow. Discover trending "
          "narratives and their top tokens. Perfect for narrative-based trading.",
          object({optional("chainId", chain(chainFull)), optional("rankType", topicStage(topicStageFull)),
                  optional("limit", limit("Max topics to return (max 50). Default: 10", 50)),
                  optional("sortBy", oneOf({"create_time", "net_inflow", "viral_time"},
                                           "Sort by: 'create_time', 'net_inflow', or 'viral_time'. Default based on "
                                           "rankType"))}),
          o, topicRush),
      memeTool("get_filtered_topic_rush",
               "Get hot topics with filtering by keywords, minimum net inflow, and minimum associated tokens. For "
               "targeted narrative discovery.",
               object({optional("chainId", chain("Chain ID. Default: 'CT_501'")),
                       optional("rankType", topicStage("Topic stage. Default: 'viral'")),
                       optional("limit", limit("Max topics. Default: 10", 50)),
                       optional("keywords", text("Keyword filter (case-insensitive)")),
                       optional("minNetInflow", number("Minimum topic net inflow in USD")),
                       optional("minTokens", integer("Minimum number of associated tokens"))}),
               o, filteredTopicRush),
      memeTool(
          "get_viral_topics",
          "Get viral hot topics with all-time high inflow above $20k. These are the most popular narratives with "
          "significant money flow.",
          object({optional("chainId", chain(chainSolana)), optional("limit", limit("Max topics. Default: 10", 20))}), o,
          viralTopics),
      memeTool("get_pumpfun_tokens",
               "Get meme tokens specifically from " + pump + " launchpad (Solana). Filter by lifecycle stage.",
               object({optional("rankType", stage("Stage: 'new', 'finalizing', or 'migrated'. Default: 'new'")),
                       optional("limit", limit("Max tokens. Default: 20", 50))}),
               o, pumpfunTokens),
      memeTool("get_fourmeme_tokens",
               "Get meme tokens specifically from " + four + " launchpad (BSC). Filter by lifecycle stage.",
               object({optional("rankType", stage("Stage: 'new', 'finalizing', or 'migrated'. Default: 'new'")),
                       optional("limit", limit("Max tokens. Default: 20", 50))}),
               o, fourmemeTokens),
  };
}

// The environment is read once, when the list is built; a later change to it does not reach tools
// that already exist.
ToolList getMemeRushTools() { return getMemeRushTools(web3::web3OptionsFromEnv()); }

}  // namespace trading_tools
