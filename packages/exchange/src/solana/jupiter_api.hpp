#pragma once
// The DEX aggregator's HTTP API as the Solana client and the price service call it: price,
// chart history, swap order and execute on the aggregator's host, the token list on its own
// host. Each call answers the status and the JSON body as they came (callers word their own
// failures); transport failures and time-outs are errors. The API key goes in "x-api-key" on
// every request when it is not empty, and never into a URL or an error text.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exchange/config.hpp"
#include "exchange/solana/http_json.hpp"

namespace exchange::solana {

inline constexpr const char* kDefaultJupiterBaseUrl = "https://api.jup.ag";
inline constexpr const char* kDefaultJupiterTokensBaseUrl = "https://token.jup.ag";
inline constexpr std::chrono::milliseconds kJupiterTimeout{20000};

struct JupiterEndpoints {
  std::string baseUrl = kDefaultJupiterBaseUrl;  // price, history, order, execute
  std::string tokensBaseUrl = kDefaultJupiterTokensBaseUrl;
  std::string apiKey;
  std::chrono::milliseconds timeout = kJupiterTimeout;  // for each whole request
};

// The hosts and key of the configuration; unset hosts keep the public defaults.
JupiterEndpoints jupiterEndpoints(const SolanaConfig& solana);

struct OrderRequest {
  std::string inputMint;
  std::string outputMint;
  std::string amount;  // atomic units, a decimal text
  int slippageBps = 50;
  std::optional<std::string> taker;
};

class JupiterApi {
 public:
  explicit JupiterApi(JupiterEndpoints endpoints) : endpoints_(std::move(endpoints)) {}

  const JupiterEndpoints& endpoints() const { return endpoints_; }

  // GET /price/v3?ids=<mints joined by ",">
  boost::asio::awaitable<base::Result<JsonReply>> price(std::vector<std::string> mints);
  // GET /v2/history?mint=..&interval=..
  boost::asio::awaitable<base::Result<JsonReply>> history(std::string mint, std::string interval);
  // GET /ultra/v1/order?inputMint=..&outputMint=..&amount=..&slippageBps=..[&taker=..]
  boost::asio::awaitable<base::Result<JsonReply>> order(OrderRequest request);
  // POST /ultra/v1/execute {"requestId", "signedTransaction"}
  boost::asio::awaitable<base::Result<JsonReply>> execute(std::string requestId, std::string signedTransaction);
  // GET /strict on the token-list host.
  boost::asio::awaitable<base::Result<JsonReply>> tokenList();

 private:
  boost::asio::awaitable<base::Result<JsonReply>> get(std::string url);
  http::Headers headers() const;

  JupiterEndpoints endpoints_;
};

// A price entry's USD price: usdPrice, else price, when a number; none otherwise.
std::optional<double> entryUsdPrice(const nlohmann::json& entry);

}  // namespace exchange::solana
