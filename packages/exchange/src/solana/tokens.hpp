#pragma once
// The Solana tokens the aggregator client knows by symbol, and the two token caches that the
// client and the price service share for the life of the process: the aggregator's token list
// (refreshed after ten minutes) and mint metadata (kept forever). All access is on the core
// service's one event-loop thread, so the caches need no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace exchange::solana {

struct KnownToken {
  const char* symbol;
  const char* mint;
  int decimals;
};

// SOL, USDC, USDT, JUP, BONK, WIF, RAY, ORCA.
std::span<const KnownToken> knownTokens();
// By symbol in any case.
const KnownToken* knownToken(std::string_view symbol);
const KnownToken* knownTokenByMint(std::string_view mint);
// The known mint of a symbol (any case).
std::optional<std::string> tokenMint(std::string_view symbol);

inline constexpr const char* kSolMint = "So11111111111111111111111111111111111111112";
inline constexpr int64_t TOKEN_LIST_CACHE_TTL = 600'000;

struct ListedToken {
  std::string address;  // the mint
  std::string symbol;
  std::optional<int> decimals;
};

struct TokenMeta {
  std::string symbol;
  int decimals = 6;
};

struct TokenCaches {
  struct List {
    std::vector<ListedToken> tokens;
    int64_t fetchedAtMs = 0;
  };
  std::optional<List> tokenListCache;
  std::map<std::string, TokenMeta> tokenMetaCache;  // by mint

  bool listFresh(int64_t nowMs) const {
    return tokenListCache && nowMs - tokenListCache->fetchedAtMs < TOKEN_LIST_CACHE_TTL;
  }
  const ListedToken* listed(std::string_view mint) const;
};

// The caches of this process.
TokenCaches& sharedTokenCaches();

}  // namespace exchange::solana
