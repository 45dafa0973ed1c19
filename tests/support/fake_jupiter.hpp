#pragma once
// A fake Solana DEX aggregator on 127.0.0.1, port 0, speaking its public HTTP API: price
// (GET /price/v3), chart history (GET /v2/history), swap orders (GET /ultra/v1/order, answered
// with a v0 transaction paid by the order's taker) and execution (POST /ultra/v1/execute); and,
// on a second port, the token list (GET /strict). Execute checks the submitted transaction on
// its own: the message must be byte for byte the one the order handed out, the other signature
// slots untouched, and the taker's slot a valid Ed25519 signature over the message, checked with
// OpenSSL rather than the client's signer. Every request is recorded.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_fake_server.hpp"
#include "support/solana_tx.hpp"

namespace support {

class FakeJupiter {
 public:
  FakeJupiter();

  std::string url() const { return api_.url(); }
  std::string tokensUrl() const { return tokens_.url(); }
  FakeHttpServer& api() { return api_; }
  FakeHttpServer& tokens() { return tokens_; }

  // Price entries by mint, as /price/v3 lists them ({"usdPrice": ..., "priceChange24h": ...}).
  void setPrice(const std::string& mint, nlohmann::json entry);
  void setPriceStatus(int status);
  // The /v2/history answer.
  void setHistory(nlohmann::json body);

  // The taker's key in raw bytes; orders for any other taker are refused (as an unfunded
  // taker would be). The order's transaction is `orderLayout(taker)` (TxLayout::swapFor by default).
  void setWallet(const Key32& wallet);
  void setOrderLayout(std::function<TxLayout(const Key32& taker)> layout);
  // The order's outAmount text (its inAmount is the asked amount).
  void setOutAmount(std::string outAmount);
  // Fields that replace the order answer's own (an aggregator answering another swap than asked).
  void setOrderFields(nlohmann::json fields);
  // Replaces the whole order answer (status and body).
  void setOrderReply(int status, nlohmann::json body);

  enum class ExecuteMode {
    Land,         // verify, then answer "Success"
    Fail,         // verify, then answer "Failed" with an error and a code
    ServerError,  // 502 with a text body, after the transaction arrived
    Stall,        // never answer
  };
  void setExecuteMode(ExecuteMode mode);
  // The signature text the execute answer reports.
  void setExecuteSignature(std::string signature);

  void setTokenList(int status, nlohmann::json list);

  // Executes whose transaction passed every check, and the last check's failure when one failed.
  size_t verifiedExecutes() const;
  std::string lastExecuteFault() const;

 private:
  HttpReply answer(const HttpRequestRecord& r);
  HttpReply order(const HttpRequestRecord& r);
  HttpReply execute(const HttpRequestRecord& r);

  mutable std::mutex mu_;
  nlohmann::json prices_ = nlohmann::json::object();
  int priceStatus_ = 200;
  nlohmann::json history_ = {{"data", nlohmann::json::array()}};
  std::optional<Key32> wallet_;
  std::function<TxLayout(const Key32&)> orderLayout_;
  std::string outAmount_ = "1000000";
  std::optional<std::pair<int, nlohmann::json>> orderReply_;
  nlohmann::json orderFields_ = nlohmann::json::object();
  ExecuteMode executeMode_ = ExecuteMode::Land;
  std::string executeSignature_ = "fakeSignature";
  struct Issued {
    std::string message;
    std::vector<std::string> signatures;
    Key32 taker;
  };
  std::map<std::string, Issued> issued_;  // by request id
  size_t nextRequest_ = 1;
  size_t verified_ = 0;
  std::string lastFault_;
  std::pair<int, nlohmann::json> tokenList_{200, nlohmann::json::array()};
  FakeHttpServer api_;
  FakeHttpServer tokens_;
};

// True when `signature` (64 bytes) is `key`'s Ed25519 signature of `message`, by OpenSSL.
bool opensslVerifyEd25519(const Key32& key, const std::string& message, const std::string& signature);

}  // namespace support
