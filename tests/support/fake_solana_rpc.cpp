/*
 * Answers Solana JSON-RPC requests from values a test has set. The HTTP server calls answer() on
 * its own thread; it parses the body, applies the fault set for the method, then looks the result
 * up in the maps. The setters and answer() share those maps under mu_, so a test can change them
 * while the server runs. calls() reads the server's request log instead.
 */
#include "support/fake_solana_rpc.hpp"

namespace support {

using nlohmann::json;

// The handler captures this and runs on the server's thread. http_ is declared last in the class,
// so it is destroyed first and its thread has ended before the maps and mu_ go.
FakeSolanaRpc::FakeSolanaRpc() {
  http_.set_handler([this](const HttpRequestRecord& r) { return answer(r); });
}

void FakeSolanaRpc::setSlot(uint64_t slot) {
  std::lock_guard lk(mu_);
  slot_ = slot;
}
void FakeSolanaRpc::setBalance(const std::string& account, uint64_t lamports) {
  std::lock_guard lk(mu_);
  balances_[account] = lamports;
}
void FakeSolanaRpc::addTokenAccount(const std::string& owner, FakeTokenAccount account) {
  std::lock_guard lk(mu_);
  tokenAccounts_[owner].push_back(std::move(account));
}
void FakeSolanaRpc::setMint(const std::string& mint, int decimals) {
  std::lock_guard lk(mu_);
  mints_[mint] = decimals;
}
// The fault stays for later requests of the method until it is set to Fault::None.
void FakeSolanaRpc::setFault(const std::string& method, Fault fault) {
  std::lock_guard lk(mu_);
  faults_[method] = fault;
}

// The server logs a request before it is answered, so calls that met a fault or an error reply are
// in the list too.
std::vector<json> FakeSolanaRpc::calls(const std::string& method) const {
  std::vector<json> out;
  for (const auto& r : http_.requests()) {
    json j = r.json();
    if (j.is_object() && j.value("method", "") == method) out.push_back(std::move(j));
  }
  return out;
}

HttpReply FakeSolanaRpc::answer(const HttpRequestRecord& r) {
  std::lock_guard lk(mu_);
  json req = r.json();
  if (r.method != "POST" || !req.is_object() || !req["method"].is_string())
    return HttpReply::json(
        200, {{"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "Invalid request"}}}, {"id", nullptr}});
  const std::string method = req["method"];
  // The id goes back as it came, number or string, so the client can match the reply; without one
  // it is null.
  json id = req.value("id", json());
  json params = req.value("params", json::array());
  auto reply = [&](json result) { return HttpReply::json(200, {{"jsonrpc", "2.0"}, {"result", result}, {"id", id}}); };
  auto error = [&](int code, std::string message) {
    return HttpReply::json(200, {{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", id}});
  };
  auto context = json{{"apiVersion", "2.0.15"}, {"slot", slot_}};

  // Faults come before the parameter checks and the method lookup, so they also work for a method
  // that has no answer below.
  if (auto f = faults_.find(method); f != faults_.end()) {
    switch (f->second) {
      case Fault::None:
        break;
      case Fault::RpcError:
        return error(-32005, "Node is behind by 42 slots");
      case Fault::HttpError:
        return HttpReply::text(503, "Service Unavailable");
      case Fault::Stall: {
        // The body is ready but its head waits five minutes, so a client with a shorter time-out
        // gives up first.
        HttpReply stall = reply(nullptr);
        stall.head_delay = std::chrono::minutes(5);
        return stall;
      }
    }
  }
  // A missing position reads as null, and key() turns anything but a string into an empty one, so
  // the branches need no bounds checks.
  auto param = [&](size_t i) { return params.is_array() && params.size() > i ? params[i] : json(); };
  auto key = [&](size_t i) { return param(i).is_string() ? param(i).get<std::string>() : std::string(); };

  if (method == "getSlot") return reply(slot_);
  if (method == "getBalance") {
    if (key(0).empty()) return error(-32602, "Invalid param: missing account");
    auto it = balances_.find(key(0));
    return reply({{"context", context}, {"value", it == balances_.end() ? 0 : it->second}});
  }
  if (method == "getTokenAccountsByOwner") {
    json filter = param(1);
    json options = param(2);
    if (!filter.is_object() || !filter["programId"].is_string())
      return error(-32602, "Invalid params: expected a mint or programId filter");
    if (!options.is_object() || options.value("encoding", "") != "jsonParsed")
      return error(-32602, "Invalid params: this fake answers the jsonParsed encoding only");
    json value = json::array();
    // An owner without accounts gets an empty list here, which makes an empty value and no error.
    for (const auto& a : tokenAccounts_[key(0)]) {
      if (a.program != filter["programId"].get<std::string>()) continue;
      // An amount of 1500000 with 6 decimals and uiAmountString 1.5 gives uiAmount 1.5. The number
      // comes from the string, not from amount, so a test must keep the fields in step; an empty
      // string gives null.
      json tokenAmount = {{"amount", a.amount},
                          {"decimals", a.decimals},
                          {"uiAmount", a.uiAmountString.empty() ? json() : json(std::stod(a.uiAmountString))},
                          {"uiAmountString", a.uiAmountString}};
      json info = {{"isNative", false},
                   {"mint", a.mint},
                   {"owner", key(0)},
                   {"state", "initialized"},
                   {"tokenAmount", tokenAmount}};
      value.push_back(
          {{"account",
            {{"data", {{"parsed", {{"info", info}, {"type", "account"}}}, {"program", "spl-token"}, {"space", 165}}},
             {"executable", false},
             {"lamports", 2039280},
             {"owner", a.program},
             {"rentEpoch", 18446744073709551615ull},
             {"space", 165}}},
           {"pubkey", a.pubkey}});
    }
    return reply({{"context", context}, {"value", value}});
  }
  if (method == "getAccountInfo") {
    auto it = mints_.find(key(0));
    // Only mints named through setMint() exist here; another key, a token account's included, gets
    // a null value.
    if (it == mints_.end()) return reply({{"context", context}, {"value", nullptr}});
    json info = {{"decimals", it->second},
                 {"freezeAuthority", nullptr},
                 {"isInitialized", true},
                 {"mintAuthority", nullptr},
                 {"supply", "1000000000000"}};
    return reply({{"context", context},
                  {"value",
                   {{"data", {{"parsed", {{"info", info}, {"type", "mint"}}}, {"program", "spl-token"}, {"space", 82}}},
                    {"executable", false},
                    {"lamports", 1461600},
                    {"owner", kSplTokenProgram},
                    {"rentEpoch", 18446744073709551615ull},
                    {"space", 82}}}});
  }
  return error(-32601, "Method not found");
}

}  // namespace support
