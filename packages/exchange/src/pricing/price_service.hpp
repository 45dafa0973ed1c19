#pragma once
// USD prices of assets, cached for a short time. It holds the aggregator settings it will price
// Solana tokens with; this build fetches no prices, so it has no operations yet.

#include <cstdint>

#include "exchange/config.hpp"

namespace exchange {

class PriceService {
 public:
  explicit PriceService(SolanaConfig solana, int64_t cacheTtlMs = 5000)
      : solana_(std::move(solana)), cacheTtlMs_(cacheTtlMs) {}

  int64_t cacheTtlMs() const { return cacheTtlMs_; }

 private:
  SolanaConfig solana_;
  int64_t cacheTtlMs_;
};

}  // namespace exchange
