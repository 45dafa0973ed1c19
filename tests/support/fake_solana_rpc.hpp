#pragma once
// A fake Solana JSON-RPC endpoint on 127.0.0.1, port 0: JSON-RPC 2.0 over HTTP POST with the
// node's reply shapes for getSlot, getBalance, getTokenAccountsByOwner and getAccountInfo
// (encoding "jsonParsed"). Accounts are keyed by their Base58 text. A method can be made to
// answer with a JSON-RPC error, an HTTP error or not at all. Every request is recorded.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_fake_server.hpp"

namespace support {

inline constexpr const char* kSplTokenProgram = "TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA";

struct FakeTokenAccount {
  std::string pubkey;
  std::string mint;
  std::string amount;  // atomic units
  int decimals = 0;
  std::string uiAmountString;
  std::string program = kSplTokenProgram;
};

class FakeSolanaRpc {
 public:
  FakeSolanaRpc();

  std::string url() const { return http_.url(); }
  FakeHttpServer& http() { return http_; }

  void setSlot(uint64_t slot);
  void setBalance(const std::string& account, uint64_t lamports);
  void addTokenAccount(const std::string& owner, FakeTokenAccount account);
  void setMint(const std::string& mint, int decimals);

  enum class Fault { None, RpcError, HttpError, Stall };
  void setFault(const std::string& method, Fault fault);

  // The JSON bodies of the requests for one method, in arrival order.
  std::vector<nlohmann::json> calls(const std::string& method) const;

 private:
  HttpReply answer(const HttpRequestRecord& r);

  mutable std::mutex mu_;
  uint64_t slot_ = 301000000;
  std::map<std::string, uint64_t> balances_;
  std::map<std::string, std::vector<FakeTokenAccount>> tokenAccounts_;
  std::map<std::string, int> mints_;
  std::map<std::string, Fault> faults_;
  FakeHttpServer http_;
};

}  // namespace support
