#pragma once
// A fake token screener on 127.0.0.1, port 0, speaking the screener's public API: the top boosted
// tokens (GET /token-boosts/top/v1) and the pairs of one token (GET /token-pairs/v1/<chain>/<token>,
// an empty list for a token it does not know, as the real one answers). Answers can be given a
// status or held back for a while; every request is recorded.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_fake_server.hpp"

namespace support {

class FakeDexScreener {
 public:
  FakeDexScreener();

  std::string url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }

  // The boosts answer: a list of {"chainId", "tokenAddress", ...} entries.
  void setBoosts(nlohmann::json list, int status = 200);
  // The pairs of one token, keyed by its decoded chain id and address.
  void setPairs(const std::string& chainId, const std::string& tokenAddress, nlohmann::json list, int status = 200);
  // Holds the head of that token's pairs answer back by `delay`.
  void delayPairs(const std::string& chainId, const std::string& tokenAddress, std::chrono::milliseconds delay);

  // When each request arrived (path as sent), so a test can tell requests made at once from
  // requests made one after another.
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals() const;

  // One pair as the screener writes it: texts for the prices, numbers for volume and liquidity.
  static nlohmann::json pair(const std::string& chainId, const std::string& pairAddress, const std::string& base,
                             const std::string& quote, double volume24h, const std::string& priceUsd = "1.5");

 private:
  HttpReply answer(const HttpRequestRecord& r);

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals_;
  std::pair<int, nlohmann::json> boosts_{200, nlohmann::json::array()};
  struct Pairs {
    int status = 200;
    nlohmann::json list = nlohmann::json::array();
    std::chrono::milliseconds delay{0};
  };
  std::map<std::pair<std::string, std::string>, Pairs> pairs_;
  FakeHttpServer server_;
};

}  // namespace support
