#pragma once
// JupiterClient: the exchange client "jupiter", which trades Solana tokens through the DEX
// aggregator (prices, an order that hands out a transaction to sign, and execution), reads the
// wallet's holdings from a Solana JSON-RPC endpoint, names unknown tokens from the token list
// and takes 24-hour volumes from the token screener. It offers the two swap operations beside
// the required ones.
//
// Before it signs a transaction the aggregator sent, it checks that the message parses and that
// the wallet is its fee payer; any other transaction is refused unsigned. An execute whose
// answer is missing or unreadable after the signed transaction went out fails as
// OrderOutcomeUnknown with the transaction's signature, since the swap may have landed.
// All calls run on the core service's one event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/clock.hpp"
#include "exchange/exchange_client.hpp"
#include "exchange/solana/ed25519.hpp"
#include "exchange/solana/jupiter_api.hpp"
#include "exchange/solana/rpc_client.hpp"
#include "exchange/solana/tokens.hpp"
#include "exchange/trending/trending_service.hpp"

namespace exchange::solana {

// The screener's pairs of one token ("solana", mint); empty when no screener is wired.
using TokenPairsLookup = std::function<Task<std::vector<DexPair>>(std::string chainId, std::string tokenAddress)>;

struct JupiterClientOptions {
  JupiterEndpoints endpoints;  // hosts, the aggregator key, the request time limit
  std::string rpcUrl;          // the Solana JSON-RPC endpoint, as configured
  std::string privateKey;      // the wallet key, as configured (never logged)
  TokenPairsLookup tokenPairs;
  Clock clock = systemClock();
  TokenCaches* caches = &sharedTokenCaches();
};

class JupiterClient : public ExchangeClient {
 public:
  explicit JupiterClient(JupiterClientOptions options);

  const std::string& name() const override { return name_; }
  bool offers(Operation op) const override;

  boost::asio::awaitable<base::Status> connect() override;
  boost::asio::awaitable<void> disconnect() override;
  bool isConnected() const override { return connected_; }
  Task<Ticker> fetchTicker(std::string symbol) override;
  Task<std::vector<Candle>> fetchChart(std::string symbol, std::string timeframe, int limit,
                                       std::optional<std::string> contractType) override;
  Task<std::vector<ExchangeBalance>> fetchBalance() override;
  // Market sells of a known pair, the amount in the base token. Market buys are refused: a swap
  // spends an exact amount of its input, so a buy's amount could not mean base units, and read
  // as quote units it would spend what the caller did not ask for.
  Task<ExchangeOrder> createOrder(std::string symbol, std::string type, std::string side, double amount,
                                  std::optional<double> price) override;
  Task<bool> cancelOrder(std::string orderId, std::string symbol) override;
  Task<SwapQuote> getSwapQuoteByMint(SwapRequest request) override;
  Task<double> previewSwapAmount(SwapRequest request) override;
  Task<ExchangeOrder> createSwapByMint(SwapRequest request) override;

  // A known symbol's mint, else the text itself when it is a Solana public key.
  base::Result<std::string> resolveMint(std::string identifier) const;
  // A known token's decimals (by symbol or mint), else the mint account's from the endpoint.
  Task<int> resolveTokenDecimals(std::string identifier);

  std::optional<PublicKey> walletPublicKey() const;

 private:
  // Both mints of a swap, which must differ.
  base::Result<std::pair<std::string, std::string>> resolvePair(const SwapRequest& request) const;
  Task<std::optional<TokenMeta>> fetchTokenMeta(std::string mint);
  // The screener's largest 24-hour volume of the pair, else of the token; 0 when unknown.
  boost::asio::awaitable<double> volumeOf(std::string mint, std::string base, std::optional<std::string> quote);
  Task<std::string> swap(std::string inputMint, std::string outputMint, double amount, int decimals);
  // What `createSwapByMint` checks and resolves before it asks for an order.
  struct PreparedSwap {
    std::string inputMint, outputMint;
    int decimals = 0;    // the input's
    std::string atomic;  // the input amount in atomic units
  };
  Task<PreparedSwap> prepareSwap(SwapRequest request);
  struct SignedOrder {
    std::string transaction;  // Base64, ready to post
    std::string signature;    // Base58: the transaction's id
  };
  base::Result<SignedOrder> signOrder(const std::string& transaction) const;

  std::string name_ = "jupiter";
  JupiterClientOptions options_;
  JupiterApi api_;
  std::shared_ptr<SolanaRpc> rpc_;
  std::shared_ptr<const Keypair> wallet_;
  bool connected_ = false;
};

}  // namespace exchange::solana
