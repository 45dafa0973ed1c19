// Wallet and token tools of the portfolio list: any wallet's token positions, a token's security
// audit, token search and a token's market data, from the web3 market-data API.
#include <string>

#include <fmt/format.h>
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
using web3::Web3Answer;
using web3::Web3Options;

// Stands in for a chainId that is missing or empty in the wallet, audit and market tools. Token
// search does not use it: there, no chain ids means no chain filter in the request.
constexpr const char* DEFAULT_CHAIN = "56";

// "<status> <status text>" after the tool's own words, as its HTTP failure reads.
template <const char* Prefix>
std::string httpFailure(const Web3Answer& a) {
  // The prefix is a template argument, so each instantiation is an ordinary function that
  // answerData can take as its failure text. With kWalletHttp, status 502 and text "Bad Gateway"
  // it gives "Error fetching wallet data: 502 Bad Gateway".
  return fmt::format("{}: {} {}", Prefix, a.status, a.statusText);
}

// Named arrays with static storage, because a string literal cannot be passed directly as a
// template argument to httpFailure.
constexpr char kWalletHttp[] = "Error fetching wallet data";
constexpr char kAuditHttp[] = "Error fetching audit data";
constexpr char kSearchHttp[] = "Error searching tokens";
constexpr char kInfoHttp[] = "Error fetching token data";

// Sends one GET for the wallet's positions, then adds up their value locally. Options and
// arguments are taken by value so the coroutine frame owns them across the co_await.
awaitable<base::Result<ToolData>> trackWallet(Web3Options options, json args) {
  std::string address = requiredText(args, "address");
  std::string chainId = fallbackText(args, "chainId", DEFAULT_CHAIN);
  int64_t offset = fallbackInteger(args, "offset", 0);
  web3::Web3Request req;
  req.path = "/bapi/defi/v3/public/wallet-direct/buw/wallet/address/pnl/active-position-list";
  req.query = {{"address", address}, {"chainId", chainId}, {"offset", std::to_string(offset)}};
  req.headers = {{"clienttype", "web"}, {"clientversion", "1.2.0"}};
  // This is the one tool here that passes the service's own message on to the caller; the other
  // three answer a fixed sentence whenever the service reports failure or sends no data.
  auto data = web3::answerData(
      co_await web3::web3Call(std::move(options), std::move(req)), httpFailure<kWalletHttp>, [](const Web3Answer& a) {
        return "API returned error: " + (a.message.empty() ? std::string("Unknown error") : a.message);
      });
  if (!data.ok()) co_return base::fail(std::move(data).error());
  // A reference into *data, or to a shared null when the key is absent, so data must stay alive
  // and unchanged while list is in use.
  const ToolData& list = web3::member(*data, "list");
  // An answer without a list array is still a success: tokens becomes empty, and count and total
  // are both 0.
  ToolData tokens = list.is_array() ? list : ToolData::array();
  // A price or quantity that is not a number counts as 0.
  double total = 0;
  // Prices and quantities may arrive as text, so both go through decimalValue. Rows of "2" times
  // "3.5", no price times "100", and "x" times "1" add 7, 0 and 0, giving 7.0 with a count of 3.
  // The sum covers just the positions in this answer, starting at the given offset.
  for (const auto& t : tokens)
    total += web3::decimalValue(web3::member(t, "price")).value_or(0) *
             web3::decimalValue(web3::member(t, "remainQty")).value_or(0);
  // Read before tokens is moved into the reply below.
  size_t count = tokens.size();
  co_return ToolData{{"address", address}, {"chainId", chainId},     {"offset", offset},
                     {"count", count},     {"totalValueUsd", total}, {"tokens", std::move(tokens)}};
}

// Serves as both filter and order: the reply carries these keys in this sequence, whatever order
// the service used, and any other key in the answer is dropped.
constexpr const char* kAuditFields[] = {"hasResult", "isSupported", "riskLevelEnum", "riskLevel",
                                        "extraInfo", "riskItems",   "requestId"};

// The only POST among these tools; it also sends its own user agent and a source header.
awaitable<base::Result<ToolData>> auditToken(Web3Options options, json args) {
  std::string contract = requiredText(args, "contractAddress");
  std::string chainId = fallbackText(args, "chainId", DEFAULT_CHAIN);
  web3::Web3Request req;
  req.method = "POST";
  req.path = "/bapi/defi/v1/public/wallet-direct/security/token/audit";
  req.userAgent = web3::AUDIT_USER_AGENT;
  req.headers = {{"source", "agent"}};
  // A new requestId is generated for each call, so two audits of the same contract send different
  // ids.
  req.body = ToolData{{"binanceChainId", chainId}, {"contractAddress", contract}, {"requestId", web3::generateUUID()}};
  auto data =
      web3::answerData(co_await web3::web3Call(std::move(options), std::move(req)), httpFailure<kAuditHttp>,
                       [](const Web3Answer&) { return std::string("Audit failed: Unable to retrieve security data"); });
  if (!data.ok()) co_return base::fail(std::move(data).error());
  ToolData out{{"contractAddress", contract}, {"chainId", chainId}};
  for (const char* key : kAuditFields) {
    // member gives null both for a missing key and for a key holding null, which is why the next
    // statement asks contains as well: a null that the service did send is kept.
    const auto& v = web3::member(*data, key);
    // A field the answer lacks is left out rather than reported as null.
    out[key] = data->is_object() && data->contains(key) ? v : absent();
  }
  co_return out;
}

awaitable<base::Result<ToolData>> searchTokens(Web3Options options, json args) {
  std::string keyword = requiredText(args, "keyword");
  // Kept optional so the reply can tell the cases apart: omitted chain ids are echoed as null and
  // empty text as "", although neither adds chainIds to the query.
  std::optional<std::string> chainIds = textArg(args, "chainIds");
  int64_t limit = fallbackInteger(args, "limit", 10);
  web3::Web3Request req;
  req.path = "/bapi/defi/v5/public/wallet-direct/buw/wallet/market/token/search";
  req.query = {{"keyword", keyword}};
  if (chainIds && !chainIds->empty()) req.query.emplace_back("chainIds", *chainIds);
  req.query.emplace_back("orderBy", "volume24h");
  auto data =
      web3::answerData(co_await web3::web3Call(std::move(options), std::move(req)), httpFailure<kSearchHttp>,
                       [](const Web3Answer&) { return std::string("Search failed: Unable to retrieve token data"); });
  if (!data.ok()) co_return base::fail(std::move(data).error());
  ToolData tokens = ToolData::array();
  // Data of another shape, such as an object, yields an empty token list with count 0 rather than
  // an error.
  if (data->is_array())
    for (const auto& t : *data) {
      // The limit is not sent to the service, so the cut happens here and keeps the service's
      // order: 12 matches with limit 10 keep the first 10. Testing before the push means a limit
      // of 0 keeps none. The cast avoids comparing signed with unsigned.
      if (static_cast<int64_t>(tokens.size()) >= limit) break;
      tokens.push_back(t);
    }
  size_t count = tokens.size();
  co_return ToolData{{"keyword", keyword},
                     {"chainIds", orNull(chainIds)},
                     {"limit", limit},
                     {"count", count},
                     {"tokens", std::move(tokens)}};
}

// Returns the service's fields flat beside the two request values, not nested under a key of their
// own.
awaitable<base::Result<ToolData>> tokenMarketInfo(Web3Options options, json args) {
  std::string contract = requiredText(args, "contractAddress");
  std::string chainId = fallbackText(args, "chainId", DEFAULT_CHAIN);
  web3::Web3Request req;
  req.path = "/bapi/defi/v4/public/wallet-direct/buw/wallet/market/token/dynamic/info";
  req.query = {{"chainId", chainId}, {"contractAddress", contract}};
  auto data =
      web3::answerData(co_await web3::web3Call(std::move(options), std::move(req)), httpFailure<kInfoHttp>,
                       [](const Web3Answer&) { return std::string("Failed to retrieve market data for token"); });
  if (!data.ok()) co_return base::fail(std::move(data).error());
  // The requested values go in first and so lead the reply. If the answer has its own chainId,
  // that value wins but stays in second position.
  ToolData out{{"contractAddress", contract}, {"chainId", chainId}};
  if (data->is_object())
    for (auto& [key, value] : data->items()) out[key] = value;  // the answer's own key replaces in place
  co_return out;
}

using Body = awaitable<base::Result<ToolData>> (*)(Web3Options, json);

// The handler is a plain lambda that hands copies of the options and the arguments to a free
// coroutine. The running frame therefore never refers to the lambda's captures, and the handler
// can be called repeatedly.
AgentTool trackingTool(const char* name, const char* description, json parameters, Web3Options options, Body body) {
  return makeTool(name, description, std::move(parameters),
                  [options, body](json args) { return body(options, std::move(args)); });
}

}  // namespace

// Each tool gets its own copy of the options. The names and their order are checked by the tests.
ToolList getTrackingTools(Web3Options o) {
  using namespace schema;
  return {
      trackingTool(
          "track_wallet_address",
          "Track and query token holdings for any on-chain wallet address. Returns all token balances with prices, "
          "24h changes, and total portfolio value.",
          object({required("address", text("Wallet address to query (e.g., '0x1234...' for EVM or Solana address)")),
                  optional("chainId", text("Chain ID: '56' (BSC), '8453' (Base), 'CT_501' (Solana). Default: '56'")),
                  optional("offset", integer("Pagination offset. Default: 0", 0))}),
          o, trackWallet),
      trackingTool(
          "audit_token_security",
          "Perform security audit on a token to detect honeypots, rug pulls, scams, and malicious contract functions. "
          "Returns risk level, tax info, and detailed security checks.",
          object({required("contractAddress", text("Token contract address to audit")),
                  optional(
                      "chainId",
                      text("Chain ID: '56' (BSC), '8453' (Base), 'CT_501' (Solana), '1' (Ethereum). Default: '56'"))}),
          o, auditToken),
      trackingTool(
          "search_tokens",
          "Search for tokens by name, symbol, or contract address across multiple chains. Returns matching tokens "
          "with price, volume, market cap, and liquidity data.",
          object({required("keyword", text("Search keyword (token name, symbol, or contract address)")),
                  optional("chainIds", text("Comma-separated chain IDs (e.g., '56,8453,CT_501'). Default: all chains")),
                  optional("limit", integer("Max results to return. Default: 10", 1, 50))}),
          o, searchTokens),
      trackingTool(
          "get_token_market_info",
          "Get comprehensive real-time market data for a token including price, volume, market cap, holder analysis, "
          "and smart money metrics.",
          object({required("contractAddress", text("Token contract address")),
                  optional("chainId", text("Chain ID: '56' (BSC), '8453' (Base), 'CT_501' (Solana). Default: '56'"))}),
          o, tokenMarketInfo),
  };
}

// The environment is read once per call of this overload; tools already built keep the options
// they were given.
ToolList getTrackingTools() { return getTrackingTools(web3::web3OptionsFromEnv()); }

}  // namespace trading_tools
