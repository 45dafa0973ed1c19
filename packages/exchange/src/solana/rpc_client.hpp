#pragma once
// The Solana JSON-RPC calls the wallet views need, over HTTP POST to the configured endpoint, all
// at one commitment level. Every call has a time limit for the whole exchange. Error texts name
// the method and what failed, never the endpoint, whose URL may carry a provider's key.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "exchange/solana/ed25519.hpp"

namespace exchange::solana {

inline constexpr const char* kTokenProgramId = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";

// One token account as the parsed ("jsonParsed") encoding describes it; texts are empty and
// numbers 0 where the endpoint left them out.
struct TokenAccount {
  std::string pubkey;
  std::string mint;
  std::string amount;          // atomic units, a decimal text
  std::string uiAmountString;  // whole tokens, a decimal text
  int64_t decimals = 0;
};

class SolanaRpc {
 public:
  SolanaRpc(std::string url, std::string commitment, std::chrono::milliseconds timeout);

  const std::string& commitment() const { return commitment_; }

  // The result member of the reply, or the reply's error message.
  boost::asio::awaitable<base::Result<nlohmann::json>> call(std::string method, nlohmann::json params);

  boost::asio::awaitable<base::Result<uint64_t>> getSlot();
  // Lamports.
  boost::asio::awaitable<base::Result<uint64_t>> getBalance(PublicKey account);
  boost::asio::awaitable<base::Result<std::vector<TokenAccount>>> getParsedTokenAccountsByOwner(PublicKey owner,
                                                                                                std::string programId);
  // The account's "value" in the parsed encoding: null when the account does not exist.
  boost::asio::awaitable<base::Result<nlohmann::json>> getParsedAccountInfo(PublicKey account);

 private:
  std::string url_;
  std::string commitment_;
  std::chrono::milliseconds timeout_;
  uint64_t nextId_ = 1;
};

}  // namespace exchange::solana
