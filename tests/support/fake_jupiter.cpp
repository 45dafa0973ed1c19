/*
 * Answers price, history, order, execute and token list requests from canned state that tests
 * change through the setters. An order that carries a transaction is kept under its request id,
 * and a later execute must name that id and bring the same transaction back signed. Handlers and
 * setters share one mutex, so a setter called between two requests takes effect on the next one.
 * The execute checks go from cheap lookups to the signature itself, and the first failure ends
 * them and is remembered as text.
 */
#include "support/fake_jupiter.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/base64.hpp"

namespace support {

using nlohmann::json;

// Ed25519 hashes internally, so the digest type stays null and the whole message goes through the
// one-shot verify call. OpenSSL may return 0 or a negative number on failure, hence the comparison
// with 1. Both free calls accept null, so a failed context allocation takes the same way out.
bool opensslVerifyEd25519(const Key32& key, const std::string& message, const std::string& signature) {
  if (signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

// The API handler takes no lock itself because the routes behind it lock the mutex, which is not
// recursive; the token handler has no such route and locks here. Both capture this, and the
// servers are declared last in the class, so they are destroyed before the state their handlers
// read.
FakeJupiter::FakeJupiter() {
  orderLayout_ = [](const Key32& taker) { return TxLayout::swapFor(taker); };
  api_.set_handler([this](const HttpRequestRecord& r) { return answer(r); });
  tokens_.set_handler([this](const HttpRequestRecord& r) {
    std::lock_guard lk(mu_);
    if (r.method == "GET" && r.path == "/strict") return HttpReply::json(tokenList_.first, tokenList_.second);
    return HttpReply::json(404, {{"error", "Not found"}});
  });
}

void FakeJupiter::setPrice(const std::string& mint, json entry) {
  std::lock_guard lk(mu_);
  prices_[mint] = std::move(entry);
}
void FakeJupiter::setPriceStatus(int status) {
  std::lock_guard lk(mu_);
  priceStatus_ = status;
}
void FakeJupiter::setHistory(json body) {
  std::lock_guard lk(mu_);
  history_ = std::move(body);
}
void FakeJupiter::setWallet(const Key32& wallet) {
  std::lock_guard lk(mu_);
  wallet_ = wallet;
}
void FakeJupiter::setOrderLayout(std::function<TxLayout(const Key32&)> layout) {
  std::lock_guard lk(mu_);
  orderLayout_ = std::move(layout);
}
void FakeJupiter::setOutAmount(std::string outAmount) {
  std::lock_guard lk(mu_);
  outAmount_ = std::move(outAmount);
}
void FakeJupiter::setOrderReply(int status, json body) {
  std::lock_guard lk(mu_);
  orderReply_ = {status, std::move(body)};
}
void FakeJupiter::setExecuteMode(ExecuteMode mode) {
  std::lock_guard lk(mu_);
  executeMode_ = mode;
}
void FakeJupiter::setExecuteSignature(std::string signature) {
  std::lock_guard lk(mu_);
  executeSignature_ = std::move(signature);
}
void FakeJupiter::setTokenList(int status, json list) {
  std::lock_guard lk(mu_);
  tokenList_ = {status, std::move(list)};
}
size_t FakeJupiter::verifiedExecutes() const {
  std::lock_guard lk(mu_);
  return verified_;
}
// Keeps the latest failure even after a later execute succeeds; it is empty until one fails.
std::string FakeJupiter::lastExecuteFault() const {
  std::lock_guard lk(mu_);
  return lastFault_;
}

HttpReply FakeJupiter::answer(const HttpRequestRecord& r) {
  if (r.method == "GET" && r.path == "/price/v3") {
    std::lock_guard lk(mu_);
    if (priceStatus_ != 200) return HttpReply::json(priceStatus_, {{"error", "price unavailable"}});
    json out = json::object();
    std::string ids = r.query("ids").value_or("");
    size_t start = 0;
    // Splits the comma-separated ids: "a,b" yields "a" with start moving to 2, then "b", where no
    // comma is found and the loop ends. The bound includes ids.size() so that a trailing comma
    // gives one last empty id, for which substr is still valid. Mints without a price entry are
    // left out of the answer.
    while (start <= ids.size()) {
      size_t comma = ids.find(',', start);
      std::string id = ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (prices_.contains(id)) out[id] = prices_[id];
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return HttpReply::json(200, out);
  }
  if (r.method == "GET" && r.path == "/v2/history") {
    std::lock_guard lk(mu_);
    return HttpReply::json(200, history_);
  }
  if (r.method == "GET" && r.path == "/ultra/v1/order") return order(r);
  if (r.method == "POST" && r.path == "/ultra/v1/execute") return execute(r);
  return HttpReply::json(404, {{"error", "Not found"}});
}

void FakeJupiter::setOrderFields(json fields) {
  std::lock_guard lk(mu_);
  orderFields_ = std::move(fields);
}

HttpReply FakeJupiter::order(const HttpRequestRecord& r) {
  std::lock_guard lk(mu_);
  // A scripted reply wins before the parameters are looked at, and no transaction is issued with
  // it.
  if (orderReply_) return HttpReply::json(orderReply_->first, orderReply_->second);
  auto input = r.query("inputMint"), output = r.query("outputMint"), amount = r.query("amount");
  if (!input || !output || !amount || amount->empty() ||
      !std::all_of(amount->begin(), amount->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return HttpReply::json(400,
                           {{"error", "Invalid request: inputMint, outputMint and an integer amount are required"}});
  // Ids run req-1, req-2 and so on; a quote without a taker uses one up too.
  std::string requestId = fmt::format("req-{}", nextRequest_++);
  json body = {{"mode", "ultra"},
               {"inputMint", *input},
               {"outputMint", *output},
               {"inAmount", *amount},
               {"outAmount", outAmount_},
               {"swapMode", "ExactIn"},
               {"slippageBps", std::stoi(r.query("slippageBps").value_or("50"))},
               {"priceImpactPct", "0.0001"},
               {"routePlan", json::array()},
               {"requestId", requestId},
               {"transaction", nullptr}};
  // Without a taker the order is a quote only and carries no transaction.
  if (auto taker = r.query("taker"); taker && !taker->empty()) {
    body["taker"] = *taker;
    if (!wallet_) return HttpReply::json(400, {{"error", "Taker has insufficient input"}});
    // The layout callback runs with the mutex held, so it must not call back into this object's
    // locking methods.
    TxLayout layout = orderLayout_(*wallet_);
    std::string wire = buildTransaction(layout);
    Issued issued;
    // The parts are stored separately because execute compares message and signatures each on its
    // own.
    if (!splitTransaction(wire, issued.signatures, issued.message)) issued.message = wire;
    issued.taker = *wallet_;
    issued_[requestId] = std::move(issued);
    body["transaction"] = base::base64_encode(wire);
  }
  // Applied last so that these fields win over the ones built above. The order is already stored,
  // so replacing requestId here changes only what the client sees, and an execute with the
  // replaced id finds no order under it.
  body.update(orderFields_);
  return HttpReply::json(200, body);
}

HttpReply FakeJupiter::execute(const HttpRequestRecord& r) {
  std::lock_guard lk(mu_);
  json req = r.json();
  auto fault = [&](std::string why) {
    lastFault_ = why;
    return HttpReply::json(400, {{"status", "Failed"}, {"error", why}, {"code", -2}});
  };
  // Indexing a non-const json object with a missing key inserts null, so an absent field fails
  // is_string instead of throwing.
  if (!req.is_object() || !req["requestId"].is_string() || !req["signedTransaction"].is_string())
    return fault("signedTransaction and requestId are required");
  // This mode and the stall below return before the order is looked up, so the order stays issued
  // and nothing is counted as verified.
  if (executeMode_ == ExecuteMode::ServerError) return HttpReply::text(502, "upstream connect error");
  if (executeMode_ == ExecuteMode::Stall) {
    HttpReply stall = HttpReply::json(200, {{"status", "Success"}});
    stall.head_delay = std::chrono::minutes(5);
    return stall;
  }
  auto it = issued_.find(req["requestId"].get<std::string>());
  if (it == issued_.end()) return fault("Order not found");
  auto wire = base::base64_decode(req["signedTransaction"].get<std::string>());
  if (!wire) return fault("signedTransaction is not Base64");
  std::vector<std::string> sigs;
  std::string message;
  if (!splitTransaction(*wire, sigs, message)) return fault("signature section cut short");
  const Issued& issued = it->second;
  if (message != issued.message) return fault("message bytes changed");
  if (sigs.size() != issued.signatures.size()) return fault("signature count changed");
  // The taker's slot is its position among the account keys; the header's 4th byte (v0) or 3rd
  // (legacy) starts the key list, which the test builder always writes with a one-byte count.
  size_t keysAt = (uint8_t(message[0]) & 0x80) ? 5 : 4;
  // sigs.size() stands for "not found". Signers lead the account keys, so signature i belongs to
  // key i: in a v0 message, slot 1 is compared with bytes 37 to 68.
  size_t slot = sigs.size();
  for (size_t i = 0; i < sigs.size(); ++i) {
    if (message.compare(keysAt + i * 32, 32, std::string(issued.taker.begin(), issued.taker.end())) == 0) slot = i;
  }
  if (slot == sigs.size()) return fault("taker is not a signer");
  for (size_t i = 0; i < sigs.size(); ++i)
    if (i != slot && sigs[i] != issued.signatures[i]) return fault("another signer's slot changed");
  if (!opensslVerifyEd25519(issued.taker, message, sigs[slot])) return fault("Invalid signature");
  // Only a fully checked order is used up: sending it again gets "Order not found", while one that
  // failed a check can be submitted again. The erase also ends the life of the issued reference.
  ++verified_;
  issued_.erase(it);
  // A failed swap still answers HTTP 200 and counts as verified, so the client has to read the
  // status field to tell it from success.
  if (executeMode_ == ExecuteMode::Fail)
    return HttpReply::json(200, {{"status", "Failed"},
                                 {"signature", executeSignature_},
                                 {"error", "Slippage tolerance exceeded"},
                                 {"code", 6001}});
  return HttpReply::json(200, {{"status", "Success"},
                               {"signature", executeSignature_},
                               {"slot", "301000000"},
                               {"code", 0},
                               {"inputAmountResult", "1"},
                               {"outputAmountResult", "1"}});
}

}  // namespace support
