#include "support/fake_dex_screener.hpp"

#include <cctype>

namespace support {
namespace {

using nlohmann::json;

std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) && std::isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

FakeDexScreener::FakeDexScreener() {
  server_.set_handler([this](const HttpRequestRecord& r) { return answer(r); });
}

void FakeDexScreener::setBoosts(json list, int status) {
  std::lock_guard lk(mu_);
  boosts_ = {status, std::move(list)};
}

void FakeDexScreener::setPairs(const std::string& chainId, const std::string& tokenAddress, json list, int status) {
  std::lock_guard lk(mu_);
  auto& p = pairs_[{chainId, tokenAddress}];
  p.status = status;
  p.list = std::move(list);
}

void FakeDexScreener::delayPairs(const std::string& chainId, const std::string& tokenAddress,
                                 std::chrono::milliseconds delay) {
  std::lock_guard lk(mu_);
  pairs_[{chainId, tokenAddress}].delay = delay;
}

json FakeDexScreener::pair(const std::string& chainId, const std::string& pairAddress, const std::string& base,
                           const std::string& quote, double volume24h, const std::string& priceUsd) {
  return {{"chainId", chainId},
          {"dexId", "raydium"},
          {"url", "https://dexscreener.com/" + chainId + "/" + pairAddress},
          {"pairAddress", pairAddress},
          {"baseToken", {{"address", base + "Mint"}, {"name", base}, {"symbol", base}}},
          {"quoteToken", {{"address", quote + "Mint"}, {"name", quote}, {"symbol", quote}}},
          {"priceNative", "0.01"},
          {"priceUsd", priceUsd},
          {"txns", {{"h24", {{"buys", 10}, {"sells", 5}}}}},
          {"volume", {{"h24", volume24h}, {"h6", volume24h / 4}, {"h1", volume24h / 24}, {"m5", 0}}},
          {"priceChange", {{"h1", 0.5}, {"h6", 1.5}, {"h24", 12.5}}},
          {"liquidity", {{"usd", 250000.5}, {"base", 1000}, {"quote", 20}}},
          {"fdv", 1000000},
          {"marketCap", 900000},
          {"pairCreatedAt", 1700000000000}};
}

std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> FakeDexScreener::arrivals() const {
  std::lock_guard lk(mu_);
  return arrivals_;
}

HttpReply FakeDexScreener::answer(const HttpRequestRecord& r) {
  std::lock_guard lk(mu_);
  arrivals_.emplace_back(r.target, std::chrono::steady_clock::now());
  if (r.method != "GET") return HttpReply::json(405, {{"error", "Method not allowed"}});
  if (r.path == "/token-boosts/top/v1") return HttpReply::json(boosts_.first, boosts_.second);
  constexpr std::string_view kPairs = "/token-pairs/v1/";
  std::string_view path = r.path;
  if (path.substr(0, kPairs.size()) == kPairs) {
    auto rest = path.substr(kPairs.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return HttpReply::json(404, {{"error", "Not found"}});
    auto key = std::make_pair(percentDecoded(rest.substr(0, slash)), percentDecoded(rest.substr(slash + 1)));
    auto it = pairs_.find(key);
    if (it == pairs_.end()) return HttpReply::json(200, json::array());
    auto reply = HttpReply::json(it->second.status, it->second.list);
    reply.head_delay = it->second.delay;
    return reply;
  }
  return HttpReply::json(404, {{"error", "Not found"}});
}

}  // namespace support
