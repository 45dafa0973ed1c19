/*
 * Answers token lookups by scanning a small fixed table, by symbol or by mint, and by scanning the
 * fetched token list held in the process-wide caches. Lookups return pointers into that storage,
 * with null for no match; `tokenMint` copies the mint out instead.
 */
#include "exchange/solana/tokens.hpp"

#include <array>

namespace exchange::solana {

namespace {

constexpr std::array<KnownToken, 8> kTokens = {{
    {"SOL", "So11111111111111111111111111111111111111112", 9},
    {"USDC", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", 6},
    {"USDT", "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB", 6},
    {"JUP", "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN", 6},
    {"BONK", "DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263", 5},
    {"WIF", "EKpQGSJtjMFqKZ9KQanSqYXRcF8fBopzLHYxdM65zcjm", 6},
    {"RAY", "4k3Dyjzvzp8eMZWUXbBCjEvwSkkk59S5iCNLY3QrkX6R", 6},
    {"ORCA", "orcaEKTdK7LKz57vaAYr9QeNsVEPfiu6QeMU1kektZE", 6},
}};

// `upper` must already be upper case, since only `a` is folded, and only its ASCII letters: "bonk"
// matches "BONK".
bool sameUpper(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::span<const KnownToken> knownTokens() { return kTokens; }

const KnownToken* knownToken(std::string_view symbol) {
  for (const auto& t : kTokens)
    if (sameUpper(symbol, t.symbol)) return &t;
  return nullptr;
}

// Compared exactly, because case is significant in Base58.
const KnownToken* knownTokenByMint(std::string_view mint) {
  for (const auto& t : kTokens)
    if (mint == t.mint) return &t;
  return nullptr;
}

std::optional<std::string> tokenMint(std::string_view symbol) {
  if (const auto* t = knownToken(symbol)) return std::string(t->mint);
  return std::nullopt;
}

// Null means either no list yet or no such mint. The list's age is not checked here, and replacing
// the list invalidates the pointer.
const ListedToken* TokenCaches::listed(std::string_view mint) const {
  if (!tokenListCache) return nullptr;
  for (const auto& t : tokenListCache->tokens)
    if (t.address == mint) return &t;
  return nullptr;
}

TokenCaches& sharedTokenCaches() {
  static TokenCaches caches;
  return caches;
}

}  // namespace exchange::solana
