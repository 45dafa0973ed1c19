#pragma once
// A fake of the exchange's public web3 market-data API on 127.0.0.1, port 0. It answers the
// paths the smart-money, wallet, audit, token and meme/topic tools use with the API's envelope
// {"success":true,"data":<data>} (the data set per path), or with a scripted status and body, and
// records every request as received (method, target, headers, body bytes).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_fake_server.hpp"

namespace support {

class FakeWeb3 {
 public:
  static constexpr const char* SMART_MONEY = "/bapi/defi/v1/public/wallet-direct/buw/wallet/web/signal/smart-money";
  static constexpr const char* WALLET_POSITIONS =
      "/bapi/defi/v3/public/wallet-direct/buw/wallet/address/pnl/active-position-list";
  static constexpr const char* TOKEN_AUDIT = "/bapi/defi/v1/public/wallet-direct/security/token/audit";
  static constexpr const char* TOKEN_SEARCH = "/bapi/defi/v5/public/wallet-direct/buw/wallet/market/token/search";
  static constexpr const char* TOKEN_INFO = "/bapi/defi/v4/public/wallet-direct/buw/wallet/market/token/dynamic/info";
  static constexpr const char* MEME_RANK = "/bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/pulse/rank/list";
  static constexpr const char* TOPIC_RANK =
      "/bapi/defi/v1/public/wallet-direct/buw/wallet/market/token/social-rush/rank/list";

  FakeWeb3();

  std::string url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }

  // The data of the success envelope of a path (its method is fixed by the API).
  void setData(const std::string& path, nlohmann::ordered_json data);
  // The whole answer of a path: status and body text as they go out.
  void setReply(const std::string& path, int status, std::string body);

  std::vector<HttpRequestRecord> requests() const { return server_.requests(); }

 private:
  HttpReply answer(const HttpRequestRecord& r);

  mutable std::mutex mu_;
  std::map<std::string, nlohmann::ordered_json> data_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  FakeHttpServer server_;
};

}  // namespace support
