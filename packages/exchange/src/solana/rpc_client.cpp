/*
 * Turns typed Solana queries into JSON-RPC POSTs and the replies back into typed results. A query
 * method builds its positional params with a small helper and awaits call, which wraps them in a
 * request body, sends it and extracts the result member; then passes that to the matching reader.
 * A failure in transport, reply or shape ends the chain as an error Result, so a reader runs only
 * on a result that arrived. The calls on one object share its endpoint, commitment, timeout and a
 * request id counter that goes up with each call.
 */
#include "exchange/solana/rpc_client.hpp"

#include <fmt/format.h>

#include "exchange/solana/http_json.hpp"

namespace exchange::solana {

using nlohmann::json;

namespace {

// Request bodies and reply readers are plain functions: GCC 12 miscompiles braced lists inside
// coroutine bodies.

base::Unexpected malformed(const std::string& method) {
  return base::fail(fmt::format("Solana RPC {} failed: unexpected result", method), base::Errc::InvalidInput);
}

std::string requestBody(uint64_t id, const std::string& method, json params) {
  json body = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  return body.dump();
}

// Looks for an error object before the HTTP status, so a reply with status 429 and an error body
// reports the server's message, not just the number. An "error": null is not an object and falls
// through to the later checks.
base::Result<json> readReply(const std::string& method, const JsonReply& reply) {
  const json& j = reply.body;
  if (const json* error = jsonAt(j, {"error"}); error && error->is_object()) {
    std::string message = jsonText(*error, "message");
    return base::fail(fmt::format("Solana RPC {} failed: {}", method, message.empty() ? error->dump() : message),
                      base::Errc::Rpc);
  }
  if (!reply.success()) return base::fail(fmt::format("Solana RPC {} failed: HTTP {}", method, reply.status));
  const json* result = jsonAt(j, {"result"});
  if (!result) return malformed(method);
  return *result;
}

// json::array keeps the outer level a positional list while the inner name and value pair becomes
// an object, giving for example [{"commitment":"finalized"}].
json commitmentOnly(const std::string& commitment) { return json::array({{{"commitment", commitment}}}); }

json keyAndCommitment(const PublicKey& key, const std::string& commitment) {
  return json::array({key.toBase58(), {{"commitment", commitment}}});
}

json keyAndParsed(const PublicKey& key, const std::string& commitment) {
  return json::array({key.toBase58(), {{"encoding", "jsonParsed"}, {"commitment", commitment}}});
}

json ownerAndProgram(const PublicKey& owner, const std::string& programId, const std::string& commitment) {
  return json::array(
      {owner.toBase58(), {{"programId", programId}}, {{"encoding", "jsonParsed"}, {"commitment", commitment}}});
}

base::Result<uint64_t> readSlot(const json& result) {
  // A negative or fractional number fails here instead of being converted to a wrong uint64_t.
  if (!result.is_number_unsigned()) return malformed("getSlot");
  return result.get<uint64_t>();
}

base::Result<uint64_t> readBalance(const json& result) {
  const json* value = jsonAt(result, {"value"});
  if (!value || !value->is_number_unsigned()) return malformed("getBalance");
  return value->get<uint64_t>();
}

// Only a missing or non-array value fails the whole read. An entry without parsed info is still
// added, with its defaults, so the output has one element per reply entry, in the same order.
base::Result<std::vector<TokenAccount>> readTokenAccounts(const json& result) {
  const json* value = jsonAt(result, {"value"});
  if (!value || !value->is_array()) return malformed("getTokenAccountsByOwner");
  std::vector<TokenAccount> out;
  for (const auto& entry : *value) {
    TokenAccount a;
    a.pubkey = jsonText(entry, "pubkey");
    if (const json* info = jsonAt(entry, {"account", "data", "parsed", "info"})) {
      a.mint = jsonText(*info, "mint");
      if (const json* amount = jsonAt(*info, {"tokenAmount"})) {
        a.amount = jsonText(*amount, "amount");
        a.uiAmountString = jsonText(*amount, "uiAmountString");
        const json* d = jsonAt(*amount, {"decimals"});
        // Decimals scale the atomic amount: amount "1500000" with decimals 6 is 1.5 whole tokens.
        if (d && d->is_number_integer()) a.decimals = d->get<int64_t>();
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

base::Result<json> readAccountValue(const json& result) {
  const json* value = jsonAt(result, {"value"});
  // A missing value member is an error, but a JSON null is passed on as a success, so callers must
  // test for null.
  if (!value) return malformed("getAccountInfo");
  return *value;
}

// T is deduced from the reader's signature, so the reader passed in fixes the type the query
// returns.
template <class T>
base::Result<T> then(base::Result<json> r, base::Result<T> (*read)(const json&)) {
  if (!r.ok()) return base::fail(std::move(r).error());
  return read(*r);
}

}  // namespace

SolanaRpc::SolanaRpc(std::string url, std::string commitment, std::chrono::milliseconds timeout)
    : url_(std::move(url)), commitment_(std::move(commitment)), timeout_(timeout) {}

// The arguments are taken by value because they must live in the coroutine frame: method is still
// needed for error texts after the await.
boost::asio::awaitable<base::Result<json>> SolanaRpc::call(std::string method, json params) {
  // The id is taken before the first suspension, so calls interleaved on one thread get different
  // ids: 1, then 2.
  std::string body = requestBody(nextId_++, method, std::move(params));
  http::Headers headers;
  headers.emplace_back("Content-Type", "application/json");
  auto reply = co_await requestJson("POST", url_, std::move(headers), std::move(body), timeout_);
  // The transport error's code is kept, so callers can still tell such failures apart by code.
  if (!reply.ok())
    co_return base::fail(fmt::format("Solana RPC {} failed: {}", method, reply.error().message()),
                         reply.error().code());
  co_return readReply(method, *reply);
}

boost::asio::awaitable<base::Result<uint64_t>> SolanaRpc::getSlot() {
  co_return then(co_await call("getSlot", commitmentOnly(commitment_)), &readSlot);
}

boost::asio::awaitable<base::Result<uint64_t>> SolanaRpc::getBalance(PublicKey account) {
  co_return then(co_await call("getBalance", keyAndCommitment(account, commitment_)), &readBalance);
}

boost::asio::awaitable<base::Result<std::vector<TokenAccount>>> SolanaRpc::getParsedTokenAccountsByOwner(
    PublicKey owner, std::string programId) {
  co_return then(co_await call("getTokenAccountsByOwner", ownerAndProgram(owner, programId, commitment_)),
                 &readTokenAccounts);
}

boost::asio::awaitable<base::Result<json>> SolanaRpc::getParsedAccountInfo(PublicKey account) {
  co_return then(co_await call("getAccountInfo", keyAndParsed(account, commitment_)), &readAccountValue);
}

}  // namespace exchange::solana
