/*
 * Implements an exchange client on Solana: prices, candles and swaps go through the aggregator's
 * API, balances and unknown token decimals through an RPC node. connect creates the RPC client and
 * loads the wallet, which later calls test for or use. A swap asks for an order, compares it with
 * the request, signs it locally and posts it; once it has been posted, an unclear answer is
 * reported as an unknown outcome and not as a failure, because a retry could spend twice. Token
 * names are kept in caches reached through options_.
 */
#include "exchange/solana/jupiter_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "exchange/decimal.hpp"
#include "exchange/errors.hpp"
#include "exchange/log.hpp"
#include "exchange/solana/amount.hpp"
#include "exchange/solana/base58.hpp"
#include "exchange/solana/transaction.hpp"
#include "exchange/solana/wallet_key.hpp"
#include "http/url.hpp"

namespace exchange::solana {

using nlohmann::json;

namespace {

// Readers and builders are plain functions: GCC 12 miscompiles braced lists inside coroutines.

constexpr const char* kUnverified = "Unable to verify connection. Check JUPITER_API_KEY and SOLANA_RPC_URL.";
constexpr const char* kNoWallet = "Jupiter order creation requires a configured Solana wallet";

// Changes ASCII letters only, independent of the locale, so the bytes of other UTF-8 characters
// pass through untouched.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// "BASE/QUOTE" split at the first "/"; the quote is none without a "/", and ends at a second one.
std::pair<std::string, std::optional<std::string>> splitSymbol(const std::string& symbol) {
  size_t slash = symbol.find('/');
  if (slash == std::string::npos) return {symbol, std::nullopt};
  // "SOL/" gives an empty quote, which is not the same as none: createOrder treats both as a bad
  // symbol, but fetchTicker looks the empty name up. "SOL/USDC/X" gives SOL and USDC.
  std::string quote = symbol.substr(slash + 1);
  quote = quote.substr(0, quote.find('/'));
  return {symbol.substr(0, slash), quote};
}

base::Unexpected failure(std::string message, base::Errc code = base::Errc::Other) {
  return base::fail(std::move(message), code);
}

// Whole tokens in the atomic units of a token of `decimals`, rounded half up.
base::Result<std::string> atomicAmountOf(double amount, int decimals) {
  // An amount too small for the token is an error here and not a zero order: 0.0000004 at 6
  // decimals is 0.4 of a unit, which rounds to 0 and so to none.
  auto atomic = toAtomicAmount(plainDecimal(amount), decimals);
  if (!std::isfinite(amount) || amount <= 0 || !atomic)
    return failure(fmt::format("Invalid amount conversion for decimals={}", decimals), base::Errc::InvalidParams);
  return *atomic;
}

// The answer's "error" text, or "unknown error".
std::string errorOf(const JsonReply& reply) {
  std::string e = jsonText(reply.body, "error");
  return e.empty() ? "unknown error" : e;
}

std::optional<double> numberAt(const json& j, const char* key) {
  const json* v = jsonAt(j, {key});
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

const json* priceEntry(const json& body, const std::string& mint) { return jsonMember(body, mint); }

// An amount the aggregator writes as a number or as a decimal text.
std::optional<double> atomicField(const json& body, const char* key, int decimals) {
  const json* v = jsonAt(body, {key});
  if (!v) return std::nullopt;
  // A JSON number is divided directly, while text goes through fromAtomicAmount, which also
  // refuses trailing characters. Either way the result is a double, fit for showing a quote and
  // not for building an order.
  if (v->is_number()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d / std::pow(10.0, decimals);
  }
  if (v->is_string()) return fromAtomicAmount(v->get<std::string>(), decimals);
  return std::nullopt;
}

// The whole text must be a number: "12abc" gives 0 and not 12. Callers skip amounts that are not
// positive, so unreadable text is treated like an empty account.
double leadingNumber(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return 0;
  return v;
}

std::vector<Candle> candlesOf(const json& data, int64_t nowMs) {
  std::vector<Candle> out;
  for (const auto& row : data) {
    // Cells that are missing or not numbers read as 0, so a malformed row still yields a candle
    // and the number of candles equals the number of rows.
    auto at = [&](size_t i) {
      return row.is_array() && row.size() > i && row[i].is_number() ? row[i].get<double>() : 0.0;
    };
    Candle c;
    double t = at(0);
    // A row without a positive time gets the current time.
    c.timestamp = t > 0 ? int64_t(t) : nowMs;
    c.open = at(1);
    c.high = at(2);
    c.low = at(3);
    c.close = at(4);
    c.volume = at(5);
    out.push_back(c);
  }
  return out;
}

// Keeps an entry even when fields are missing: absent texts become empty and absent decimals stay
// unset, which lets fetchTokenMeta choose the fallbacks.
std::vector<ListedToken> tokensOf(const json& list) {
  std::vector<ListedToken> out;
  for (const auto& t : list) {
    ListedToken lt;
    lt.address = jsonText(t, "address");
    lt.symbol = jsonText(t, "symbol");
    const json* d = jsonAt(t, {"decimals"});
    if (d && d->is_number_integer()) lt.decimals = d->get<int>();
    out.push_back(std::move(lt));
  }
  return out;
}

base::Unexpected orderFailed(const JsonReply& reply) {
  return failure(fmt::format("Jupiter Ultra order failed: HTTP {} {}", reply.status, errorOf(reply)));
}

// Builds the order record from what was asked, not from what the chain reports: filled equals
// amount, and price is whatever the caller passed in. The status is closed because a swap that
// succeeded leaves nothing open.
ExchangeOrder closedMarketOrder(std::string id, std::string symbol, std::string side, double price, double amount,
                                int64_t nowMs) {
  ExchangeOrder o;
  o.id = std::move(id);
  o.symbol = std::move(symbol);
  o.type = "market";
  o.side = std::move(side);
  o.price = price;
  o.amount = amount;
  o.filled = amount;
  o.status = "closed";
  o.timestamp = nowMs;
  return o;
}

std::optional<int64_t> mintDecimals(const json& value) {
  // This is the place of the decimals in an account that the RPC node returns in parsed form. An
  // account that is not a mint lacks the path, or part of it, and reads as none.
  const json* d = jsonAt(value, {"data", "parsed", "info", "decimals"});
  if (!d || !d->is_number_integer()) return std::nullopt;
  int64_t v = d->get<int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

// What the execute answer says about a swap that was posted. `landed` none: unknown.
struct ExecuteOutcome {
  std::optional<bool> landed;
  std::string message;  // the failure text when it did not land
  std::string signature;
};

// Sorts the answer into landed, not landed or unknown. Success and failure need a clear statement;
// a 2xx answer with a missing or unfamiliar status stays unknown, just like a 5xx.
ExecuteOutcome readExecute(const JsonReply& reply) {
  ExecuteOutcome out;
  out.signature = jsonText(reply.body, "signature");
  if (!reply.success()) {
    // A refusal the aggregator wrote out did not go further; a server failure or an unreadable
    // answer may have come after the transaction was sent on.
    if (reply.status >= 400 && reply.status < 500 && reply.json) {
      out.landed = false;
      out.message = fmt::format("Jupiter Ultra execute failed: HTTP {} {}", reply.status, errorOf(reply));
    }
    return out;
  }
  // The status is compared without regard to case, so "Success" and "success" mean the same.
  std::string status = lower(jsonText(reply.body, "status"));
  if (status == "success") {
    out.landed = true;
  } else if (status == "failed") {
    out.landed = false;
    std::string why = jsonText(reply.body, "error");
    if (why.empty()) {
      // The reason is taken from the error text, then the code, then the status word. A numeric
      // code 7 becomes the text "7", and a code given as text is used without JSON quotes.
      if (const json* code = jsonAt(reply.body, {"code"}); code && !code->is_null())
        why = code->is_string() ? code->get<std::string>() : code->dump();
    }
    if (why.empty()) why = jsonText(reply.body, "status");
    out.message = "Jupiter Ultra swap failed: " + why;
  }
  return out;
}

// The signature comes from the local signing and not from the answer, so the user can look the
// transaction up even when no answer arrived. The separate error kind lets callers tell this case
// from a plain failure.
base::Error outcomeUnknown(const std::string& signature, const std::string& cause) {
  return makeError(ErrorKind::OrderOutcomeUnknown,
                   fmt::format("Jupiter Ultra swap outcome unknown: the signed transaction {} was sent and may have "
                               "landed. Check it on chain before swapping again. ({})",
                               signature, cause));
}

}  // namespace

// api_ is built from options_ and not from the moved-from parameter, so options_ must stay
// declared before api_ in the class.
JupiterClient::JupiterClient(JupiterClientOptions options) : options_(std::move(options)), api_(options_.endpoints) {}

bool JupiterClient::offers(Operation op) const {
  return op == Operation::GetSwapQuoteByMint || op == Operation::CreateSwapByMint;
}

std::optional<PublicKey> JupiterClient::walletPublicKey() const {
  if (!wallet_) return std::nullopt;
  return wallet_->publicKey();
}

// Checks the URL, creates the RPC client, loads the wallet and then proves that at least one
// service answers. A missing or unreadable wallet key only logs a warning, since prices and quotes
// work without it; a bad URL or no answering service fails the call.
boost::asio::awaitable<base::Status> JupiterClient::connect() {
  // The endpoint's URL may carry a provider key: a failure names the scheme rule, never the URL.
  if (!http::parse_url(options_.rpcUrl).ok()) {
    std::string message = "Solana RPC URL must start with http: or https: and name a host";
    logWarn("[Jupiter] Failed to connect: " + message);
    co_return failure(message, base::Errc::InvalidParams);
  }
  // The RPC client is set before anything is verified and stays set if verification fails, so a
  // later test of rpc_ says that connect got this far, not that it succeeded.
  rpc_ = std::make_shared<SolanaRpc>(options_.rpcUrl, "confirmed", options_.endpoints.timeout);

  if (!base::utf8::trim(options_.privateKey).empty()) {
    auto key = readWalletKey(options_.privateKey);
    if (key.ok()) {
      std::string pk = key->keypair.publicKey().toBase58();
      if (!key->seedFormat.empty())
        logInfo(fmt::format("[Jupiter] Loaded wallet from 32-byte seed ({}): {}", key->seedFormat, pk));
      wallet_ = std::make_shared<const Keypair>(key->keypair);
      logInfo("[Jupiter] Wallet loaded: " + pk);
    } else {
      // Drops a wallet left from an earlier connect, so an unreadable key cannot leave the
      // previous one signing.
      wallet_.reset();
      logWarn(
          fmt::format("[Jupiter] Failed to load wallet private key ({}). Supported formats: JSON array, hex, "
                      "base64, base58. Balances will be empty.",
                      key.error().message()));
    }
  } else {
    wallet_.reset();
    logWarn("[Jupiter] No private key provided. Wallet not loaded.");
  }

  bool verified = false;
  // The price probe is tried only with an API key, and its failure is not final: the RPC node
  // below is asked next, and either answer is enough.
  if (!options_.endpoints.apiKey.empty()) {
    auto reply = co_await api_.price(std::vector<std::string>(1, kSolMint));
    if (reply.ok() && reply->success()) {
      const json* entry = priceEntry(reply->body, kSolMint);
      // A 2xx answer alone does not count; it must hold a positive SOL price.
      auto price = entry ? entryUsdPrice(*entry) : std::nullopt;
      if (price && *price > 0) {
        verified = true;
        logInfo("[Jupiter] Verified via Price API");
      }
    }
  }
  if (!verified) {
    auto slot = co_await rpc_->getSlot();
    if (slot.ok() && *slot > 0) {
      verified = true;
      logInfo(fmt::format("[Jupiter] Verified via Solana RPC (slot: {})", *slot));
    }
  }
  connected_ = verified;
  if (!verified) {
    logWarn(std::string("[Jupiter] Failed to connect: ") + kUnverified);
    co_return failure(kUnverified, base::Errc::Unavailable);
  }
  logInfo("[Jupiter] Connected to Solana via Jupiter API");
  if (options_.endpoints.apiKey.empty())
    logWarn("[Jupiter] Warning: JUPITER_API_KEY not set. Price/ticker APIs may fail.");
  co_return base::Status();
}

boost::asio::awaitable<void> JupiterClient::disconnect() {
  // Only the flag is cleared. The RPC client and the wallet stay as they are until the next
  // connect.
  connected_ = false;
  logInfo("[Jupiter] Disconnected");
  co_return;
}

// Prices the base token in USD, or in the quote token when that is a known one. A quote that is
// missing or unknown leaves the price in USD, while an unknown base is an error.
Task<Ticker> JupiterClient::fetchTicker(std::string symbol) {
  auto parts = splitSymbol(symbol);
  std::string base = upper(parts.first);
  std::optional<std::string> quote;
  if (parts.second) quote = upper(*parts.second);
  if (base.empty()) co_return failure("Invalid symbol: " + symbol, base::Errc::InvalidParams);
  const KnownToken* baseToken = knownToken(base);
  if (!baseToken) co_return failure("Unknown token: " + base, base::Errc::InvalidParams);
  const KnownToken* quoteToken = quote ? knownToken(*quote) : nullptr;

  // Both mints go into one request, so the two prices of a cross rate come from the same answer.
  std::vector<std::string> mints(1, baseToken->mint);
  if (quoteToken) mints.push_back(quoteToken->mint);
  auto reply = co_await api_.price(mints);
  if (!reply.ok()) co_return base::fail(std::move(reply).error());
  if (!reply->success()) co_return failure(fmt::format("Failed to fetch ticker for {}: HTTP {}", base, reply->status));

  const json* baseEntry = priceEntry(reply->body, baseToken->mint);
  double basePrice = baseEntry ? entryUsdPrice(*baseEntry).value_or(0) : 0;
  // Zero stands for a missing price as well as a stated zero; refusing it here also keeps the
  // division below from having a zero divisor on the quote side.
  if (basePrice == 0) co_return failure("No price data for " + base);
  std::optional<double> baseChange = baseEntry ? numberAt(*baseEntry, "priceChange24h") : std::nullopt;
  double last = basePrice;
  double change = baseChange.value_or(0);
  if (quoteToken) {
    const json* quoteEntry = priceEntry(reply->body, quoteToken->mint);
    double quotePrice = quoteEntry ? entryUsdPrice(*quoteEntry).value_or(0) : 0;
    if (quotePrice == 0) co_return failure("No price data for " + *quote);
    std::optional<double> quoteChange = quoteEntry ? numberAt(*quoteEntry, "priceChange24h") : std::nullopt;
    // Both prices are in USD, so their ratio is the price in the quote token: 150 over 0.5 gives
    // 300.
    last = basePrice / quotePrice;
    if (baseChange && quoteChange)
      change = ((1 + *baseChange / 100) / (1 + *quoteChange / 100) - 1) * 100;
    else
      change = baseChange.value_or(0);
  }
  if (!std::isfinite(last) || last <= 0) co_return failure("Invalid computed price for " + symbol);

  Ticker t;
  t.symbol = symbol;
  t.last = last;
  // The price entry yields a single price, so bid and ask repeat it and show no spread.
  t.bid = last;
  t.ask = last;
  // The volume is asked for last, once the price is known to be usable. volumeOf answers 0 when
  // its source fails, so it cannot spoil the ticker.
  t.volume = co_await volumeOf(baseToken->mint, base, quote);
  t.change24h = std::isfinite(change) ? change : 0;
  t.timestamp = options_.clock.nowMs();
  co_return t;
}

boost::asio::awaitable<double> JupiterClient::volumeOf(std::string mint, std::string base,
                                                       std::optional<std::string> quote) {
  // Volume is optional: without a pair source, or when it fails, the result is 0 and no error.
  if (!options_.tokenPairs) co_return 0.0;
  auto pairs = co_await options_.tokenPairs("solana", mint);
  if (!pairs.ok()) co_return 0.0;
  std::vector<const DexPair*> matching;
  // Prefers pairs whose names match base and quote; without a quote the base alone decides. The
  // names are compared in upper case, which is why the caller passes upper-case ones.
  for (const auto& p : *pairs) {
    auto names = splitSymbol(p.symbol);
    if (upper(names.first) != base) continue;
    if (quote && upper(names.second.value_or("")) != *quote) continue;
    matching.push_back(&p);
  }
  // When no pair matches, all pairs of the mint are considered. The pointers refer into `pairs`,
  // so it must not change before the loop below is done.
  if (matching.empty())
    for (const auto& p : *pairs) matching.push_back(&p);
  double best = 0;
  // The largest single pair is reported, not the sum. Values that are not finite or are negative
  // never win.
  for (const DexPair* p : matching)
    if (std::isfinite(p->volume24h) && p->volume24h > best) best = p->volume24h;
  co_return best;
}

Task<std::vector<Candle>> JupiterClient::fetchChart(std::string symbol, std::string timeframe, int limit,
                                                    std::optional<std::string>) {
  // The candles come from the aggregator and not from the RPC node; rpc_ is tested only as the
  // sign that connect has been called with a usable URL.
  if (!rpc_) co_return failure("Not connected", base::Errc::Unavailable);
  std::string base = symbol.substr(0, symbol.find('/'));
  const KnownToken* token = knownToken(base);
  if (!token) co_return failure("Unknown token: " + base, base::Errc::InvalidParams);
  // Not inline in the co_await: GCC 12 destroys a conditional's temporary there twice.
  std::string interval = timeframe.empty() ? std::string("1h") : timeframe;
  auto reply = co_await api_.history(token->mint, interval);
  if (!reply.ok()) co_return base::fail(std::move(reply).error());
  const json* data = jsonMember(reply->body, "data");
  // The status is not judged separately but named in the error, so an HTTP failure without a data
  // list shows its code there.
  if (!data || !data->is_array())
    co_return failure(fmt::format("Jupiter chart answer for {} has no data list (HTTP {})", upper(base), reply->status),
                      base::Errc::InvalidInput);
  std::vector<Candle> candles = candlesOf(*data, options_.clock.nowMs());
  // Keeps the tail of the list: 500 candles with a limit of 100 lose the first 400. A limit of 0
  // or less keeps all of them.
  if (limit > 0 && candles.size() > size_t(limit)) candles.erase(candles.begin(), candles.end() - limit);
  co_return candles;
}

// Lists SOL first, then one row for each token account with a positive amount, so two accounts of
// the same mint give two rows. Without a wallet the answer is an empty list and a warning, not an
// error.
Task<std::vector<ExchangeBalance>> JupiterClient::fetchBalance() {
  std::vector<ExchangeBalance> rows;
  if (!rpc_ || !wallet_) {
    logWarn("[Jupiter] Balance fetching requires Solana wallet configuration");
    co_return rows;
  }
  // A wallet that is configured and readable but whose holdings cannot be read is a failure, not
  // an empty wallet: the portfolio must not show nothing where there is something.
  auto fail = [](base::Error e) {
    logWarn("[Jupiter] fetchBalance failed: " + e.message());
    return e;
  };
  PublicKey owner = wallet_->publicKey();
  auto lamports = co_await rpc_->getBalance(owner);
  if (!lamports.ok()) co_return fail(std::move(lamports).error());
  // The node reports lamports, of which 1e9 make one SOL, so 1500000000 becomes 1.5.
  double sol = double(*lamports) / 1e9;
  if (sol > 0) {
    ExchangeBalance b;
    b.currency = "SOL";
    b.free = b.total = sol;
    rows.push_back(b);
  }
  auto accounts = co_await rpc_->getParsedTokenAccountsByOwner(owner, kTokenProgramId);
  if (!accounts.ok()) co_return fail(std::move(accounts).error());

  // Names are resolved before any token row is built. Each unknown mint is listed once, and empty
  // accounts are left out so that they cost no lookup.
  std::vector<std::string> unknown;
  for (const auto& a : *accounts) {
    if (a.mint.empty() || leadingNumber(a.uiAmountString) <= 0 || knownTokenByMint(a.mint)) continue;
    if (std::find(unknown.begin(), unknown.end(), a.mint) == unknown.end()) unknown.push_back(a.mint);
  }
  // One after another: the first refreshes a stale token list and the rest read it.
  for (const auto& mint : unknown) co_await fetchTokenMeta(mint);

  for (const auto& a : *accounts) {
    double amount = leadingNumber(a.uiAmountString);
    if (amount <= 0 || a.mint.empty()) continue;
    ExchangeBalance b;
    // The name comes from the built-in tokens, then the cache that the lookups above filled, then
    // the first six characters of the mint. The last case means a failed name lookup never hides a
    // holding.
    if (const KnownToken* t = knownTokenByMint(a.mint))
      b.currency = t->symbol;
    else if (auto it = options_.caches->tokenMetaCache.find(a.mint); it != options_.caches->tokenMetaCache.end())
      b.currency = it->second.symbol;
    else
      b.currency = a.mint.substr(0, 6);
    b.free = b.total = amount;
    rows.push_back(b);
  }
  co_return rows;
}

// Answers from the per-mint cache first, then from the token list, which is fetched again only
// when it is no longer fresh. Failure to fetch is not reported: the caller gets none when the mint
// cannot be found.
Task<std::optional<TokenMeta>> JupiterClient::fetchTokenMeta(std::string mint) {
  TokenCaches& caches = *options_.caches;
  if (auto it = caches.tokenMetaCache.find(mint); it != caches.tokenMetaCache.end()) co_return it->second;
  int64_t now = options_.clock.nowMs();
  if (!caches.listFresh(now)) {
    auto reply = co_await api_.tokenList();
    // Only a successful answer holding an array replaces the cached list, so an outage does not
    // overwrite it with nothing.
    if (reply.ok() && reply->success() && reply->body.is_array()) {
      TokenCaches::List list;
      list.tokens = tokensOf(reply->body);
      // The time was taken before the request, so the list's age includes the time spent fetching
      // it.
      list.fetchedAtMs = now;
      caches.tokenListCache = std::move(list);
    }
  }
  const ListedToken* t = caches.listed(mint);
  // A miss is not cached, so the mint is looked up again on the next call and can be found once
  // the list has it.
  if (!t) co_return std::nullopt;
  TokenMeta meta;
  // A listed token may lack a symbol or decimals; it then gets the first six characters of its
  // mint and 6 decimals. These fallbacks are cached like real values.
  meta.symbol = t->symbol.empty() ? mint.substr(0, 6) : t->symbol;
  meta.decimals = t->decimals.value_or(6);
  caches.tokenMetaCache[mint] = meta;
  co_return meta;
}

// Decodes, checks and signs the order's transaction and returns it with its id. It needs wallet_
// to be set, which createOrder and prepareSwap check before swap gets here. Nothing is sent from
// this method, so its failures are plain ones.
base::Result<JupiterClient::SignedOrder> JupiterClient::signOrder(const std::string& transaction) const {
  auto wire = base::base64_decode(transaction);
  if (!wire) return failure("Jupiter Ultra order transaction is not Base64", base::Errc::InvalidInput);
  auto tx = Transaction::parse(toBytes(*wire));
  if (!tx.ok()) return base::fail(std::move(tx).error().with("Refusing to sign the Jupiter Ultra order"));
  const PublicKey& ours = wallet_->publicKey();
  // The fee payer must be the configured wallet, both because that account pays and because the
  // first signature, taken below as the id, is the fee payer's.
  if (!(tx->message().feePayer() == ours))
    return failure(fmt::format("Refusing to sign the Jupiter Ultra order: its fee payer is {}, not the configured "
                               "wallet {}",
                               tx->message().feePayer().toBase58(), ours.toBase58()),
                   base::Errc::InvalidInput);
  auto signedOk = tx->sign(*wallet_);
  if (!signedOk.ok()) return base::fail(std::move(signedOk).error().with("Refusing to sign the Jupiter Ultra order"));
  // The fee payer's signature comes first and is the transaction's id.
  return SignedOrder{base::base64_encode(toText(tx->serialize())), base58Encode(tx->signatures()[0])};
}

// Runs the swap from order to execution and returns the id for the order record. Callers must have
// checked wallet_ and resolved the mints. Up to the execute call an error means nothing was sent
// by this client; after it, only an explicit refusal or failed status counts as a failure.
Task<std::string> JupiterClient::swap(std::string inputMint, std::string outputMint, double amount, int decimals) {
  auto atomic = atomicAmountOf(amount, decimals);
  if (!atomic.ok()) co_return base::fail(std::move(atomic).error());
  OrderRequest req;
  req.inputMint = inputMint;
  req.outputMint = outputMint;
  req.amount = *atomic;
  req.slippageBps = 50;
  // The wallet is named as taker so that the order comes back with a transaction for it to sign.
  req.taker = wallet_->publicKey().toBase58();
  auto order = co_await api_.order(req);
  if (!order.ok()) co_return base::fail(std::move(order).error());
  if (!order->success()) co_return orderFailed(*order);
  std::string transaction = jsonText(order->body, "transaction");
  std::string requestId = jsonText(order->body, "requestId");
  if (transaction.empty() || requestId.empty())
    co_return failure("Jupiter Ultra order missing transaction/requestId: " + errorOf(*order));
  // The order states the swap it built; one that is not the swap asked for (and approved) is not
  // signed: other tokens, another input amount, or an exact-output swap.
  for (const auto& [key, asked] : {std::pair<const char*, std::string>{"inputMint", inputMint},
                                   {"outputMint", outputMint},
                                   {"inAmount", req.amount},
                                   {"swapMode", "ExactIn"}}) {
    // The comparison is by text. For inAmount that works because toAtomicAmount writes plain
    // digits without leading zeros, so an equal amount written the usual way has the same
    // characters.
    const std::string stated = jsonText(order->body, key);
    if (!stated.empty() && stated != asked)
      co_return failure(fmt::format("Refusing to sign the Jupiter Ultra order: its {} is {}, not the {} asked for", key,
                                    stated, asked));
  }

  auto signedTx = signOrder(transaction);
  if (!signedTx.ok()) co_return base::fail(std::move(signedTx).error());
  // Kept before posting, since both unknown outcomes below need it.
  std::string signature = signedTx->signature;

  auto executed = co_await api_.execute(requestId, signedTx->transaction);
  // A transport error or time-out does not show whether the request arrived, so it must not look
  // like a failure that is fine to repeat.
  if (!executed.ok()) co_return outcomeUnknown(signature, executed.error().message());
  ExecuteOutcome outcome = readExecute(*executed);
  if (!outcome.landed)
    co_return outcomeUnknown(signature,
                             fmt::format("the aggregator answered HTTP {} without a final status", executed->status));
  if (!*outcome.landed) co_return failure(outcome.message);
  // The id is normally the transaction signature; if a successful answer leaves it out, the
  // request id is returned in its place.
  co_return outcome.signature.empty() ? requestId : outcome.signature;
}

// Supports only market sells of one known token for another. Type, wallet, amount, symbol and side
// are all checked before the first request, so a refused order has no effect outside this method.
Task<ExchangeOrder> JupiterClient::createOrder(std::string symbol, std::string type, std::string side, double amount,
                                               std::optional<double> price) {
  if (lower(type) != "market")
    co_return failure("Jupiter Ultra only supports market-style swaps via createOrder", base::Errc::InvalidParams);
  if (!wallet_) co_return failure(kNoWallet, base::Errc::InvalidParams);
  if (!std::isfinite(amount) || amount <= 0)
    co_return failure("Order amount must be greater than 0", base::Errc::InvalidParams);
  auto parts = splitSymbol(symbol);
  std::string base = upper(parts.first), quote = upper(parts.second.value_or(""));
  if (base.empty() || quote.empty())
    co_return failure("Invalid symbol format for Jupiter: " + symbol, base::Errc::InvalidParams);
  const KnownToken* baseToken = knownToken(base);
  const KnownToken* quoteToken = knownToken(quote);
  if (!baseToken || !quoteToken)
    co_return failure("Unsupported token pair for Jupiter: " + symbol, base::Errc::InvalidParams);
  std::string s = lower(side);
  if (s != "buy" && s != "sell")
    co_return failure("Unsupported order side for Jupiter: " + side, base::Errc::InvalidParams);
  // The amount counts the base token, which for a buy is the output of the swap. Buying 2 SOL with
  // USDC would need the exact USDC input, and only the input can be fixed here.
  if (s == "buy")
    co_return failure(fmt::format("Jupiter cannot buy an exact amount of {0}: a swap spends an exact amount of its "
                                  "input. Swap {1} for {0} with swap_by_mint, giving the amount of {1} to spend.",
                                  base, quote),
                      base::Errc::InvalidParams);
  auto id = co_await swap(baseToken->mint, quoteToken->mint, amount, baseToken->decimals);
  if (!id.ok()) co_return base::fail(std::move(id).error());
  // The caller's price is copied into the record only; it sets no limit on the swap.
  co_return closedMarketOrder(*id, symbol, s, price.value_or(0), amount, options_.clock.nowMs());
}

// Orders are reported closed as soon as they exist, so there is nothing to cancel; the answer is
// false and not an error.
Task<bool> JupiterClient::cancelOrder(std::string, std::string) { co_return false; }

base::Result<std::pair<std::string, std::string>> JupiterClient::resolvePair(const SwapRequest& request) const {
  auto inputMint = resolveMint(request.inputMintOrSymbol);
  if (!inputMint.ok()) return base::fail(std::move(inputMint).error());
  auto outputMint = resolveMint(request.outputMintOrSymbol);
  if (!outputMint.ok()) return base::fail(std::move(outputMint).error());
  // Compared after resolving, so a symbol and the mint it stands for count as the same token.
  if (*inputMint == *outputMint) return failure("Input and output token must be different", base::Errc::InvalidParams);
  return std::make_pair(*inputMint, *outputMint);
}

// Tries the known symbols first and then Base58 of 32 bytes. Success means only that the text is a
// well-formed key; whether a mint exists there shows when its decimals are read.
base::Result<std::string> JupiterClient::resolveMint(std::string identifier) const {
  std::string text(base::utf8::trim(identifier));
  if (const KnownToken* t = knownToken(text)) return std::string(t->mint);
  if (auto key = PublicKey::fromBase58(text)) return key->toBase58();
  return failure("Invalid Solana mint address or unsupported symbol: " + identifier, base::Errc::InvalidParams);
}

// Goes from cheap to costly: known symbol, known mint, then the RPC node. Only the last step needs
// connect to have been called.
Task<int> JupiterClient::resolveTokenDecimals(std::string identifier) {
  if (const KnownToken* t = knownToken(base::utf8::trim(identifier))) co_return t->decimals;
  auto mint = resolveMint(identifier);
  // A known token named by its mint is known too: quotes between known tokens need no endpoint.
  if (mint.ok())
    if (const KnownToken* t = knownTokenByMint(*mint)) co_return t->decimals;
  if (!rpc_) co_return failure("Jupiter client is not connected", base::Errc::Unavailable);
  if (!mint.ok()) co_return base::fail(std::move(mint).error());
  // The dereference relies on resolveMint: known tokens have returned above, so this text was
  // written by toBase58 and parses again.
  auto info = co_await rpc_->getParsedAccountInfo(*PublicKey::fromBase58(*mint));
  if (!info.ok()) co_return base::fail(std::move(info).error());
  auto decimals = mintDecimals(*info);
  // The token program stores decimals in one byte, so a value above 255 cannot belong to a mint.
  // The check also keeps the narrowing to int exact.
  if (!decimals || *decimals > 255) co_return failure("Unable to resolve token decimals for mint: " + *mint);
  co_return int(*decimals);
}

// Asks for an order to learn its amounts and signs nothing, so it works without a wallet. The
// decimals of both tokens are needed: the input's to write the amount and the output's to read the
// result.
Task<SwapQuote> JupiterClient::getSwapQuoteByMint(SwapRequest request) {
  if (!std::isfinite(request.amount) || request.amount <= 0)
    co_return failure("Quote amount must be greater than 0", base::Errc::InvalidParams);
  auto mints = resolvePair(request);
  if (!mints.ok()) co_return base::fail(std::move(mints).error());
  const std::string inputMint = mints->first, outputMint = mints->second;
  auto inDecimals = co_await resolveTokenDecimals(inputMint);
  if (!inDecimals.ok()) co_return base::fail(std::move(inDecimals).error());
  auto outDecimals = co_await resolveTokenDecimals(outputMint);
  if (!outDecimals.ok()) co_return base::fail(std::move(outDecimals).error());

  int slippage = 50;
  // Fractions are cut before clamping, so 0.4 becomes 0 and then 1, and 25000 becomes 10000.
  // Clamping as a double keeps the conversion to int in range; a missing or non-finite value keeps
  // the default of 50, which is 0.5 percent.
  if (request.slippageBps && std::isfinite(*request.slippageBps))
    slippage = int(std::clamp(std::trunc(*request.slippageBps), 1.0, 10000.0));
  auto atomic = atomicAmountOf(request.amount, *inDecimals);
  if (!atomic.ok()) co_return base::fail(std::move(atomic).error());
  OrderRequest req;
  req.inputMint = inputMint;
  req.outputMint = outputMint;
  req.amount = *atomic;
  req.slippageBps = slippage;
  if (wallet_) req.taker = wallet_->publicKey().toBase58();
  auto order = co_await api_.order(req);
  if (!order.ok()) co_return base::fail(std::move(order).error());
  if (!order->success()) co_return orderFailed(*order);
  // The quote shows the amounts the aggregator states and not the requested one, so a missing,
  // unreadable or zero amount fails the quote.
  auto in = atomicField(order->body, "inAmount", *inDecimals);
  if (!in || *in <= 0) co_return failure("Jupiter quote missing inAmount");
  auto out = atomicField(order->body, "outAmount", *outDecimals);
  if (!out || *out <= 0) co_return failure("Jupiter quote missing outAmount");

  SwapQuote q;
  q.inputMint = inputMint;
  q.outputMint = outputMint;
  q.inputAmount = *in;
  q.outputAmount = *out;
  q.slippageBps = slippage;
  std::string requestId = jsonText(order->body, "requestId");
  if (!requestId.empty()) q.requestId = requestId;
  co_return q;
}

// Holds the checks that the preview and the real swap share, so both refuse the same requests with
// the same messages. It may ask the RPC node for decimals but does not contact the aggregator.
Task<JupiterClient::PreparedSwap> JupiterClient::prepareSwap(SwapRequest request) {
  if (!wallet_) co_return failure(kNoWallet, base::Errc::InvalidParams);
  if (!std::isfinite(request.amount) || request.amount <= 0)
    co_return failure("Order amount must be greater than 0", base::Errc::InvalidParams);
  auto mints = resolvePair(request);
  if (!mints.ok()) co_return base::fail(std::move(mints).error());
  auto decimals = co_await resolveTokenDecimals(mints->first);
  if (!decimals.ok()) co_return base::fail(std::move(decimals).error());
  auto atomic = atomicAmountOf(request.amount, *decimals);
  if (!atomic.ok()) co_return base::fail(std::move(atomic).error());
  co_return PreparedSwap{mints->first, mints->second, *decimals, *atomic};
}

// Returns the amount that would really be spent after rounding to the token's units: 1.2345678 at
// 6 decimals becomes 1234568 units and so 1.234568. Nothing is ordered or signed.
Task<double> JupiterClient::previewSwapAmount(SwapRequest request) {
  auto prepared = co_await prepareSwap(std::move(request));
  if (!prepared.ok()) co_return base::fail(std::move(prepared).error());
  auto amount = fromAtomicAmount(prepared->atomic, prepared->decimals);
  if (!amount) co_return failure("Invalid amount conversion for decimals=" + std::to_string(prepared->decimals));
  co_return *amount;
}

Task<ExchangeOrder> JupiterClient::createSwapByMint(SwapRequest request) {
  auto prepared = co_await prepareSwap(request);
  if (!prepared.ok()) co_return base::fail(std::move(prepared).error());
  // swap converts the amount again from the same number and decimals, so it spends the units that
  // previewSwapAmount shows for the same request.
  auto id = co_await swap(prepared->inputMint, prepared->outputMint, request.amount, prepared->decimals);
  if (!id.ok()) co_return base::fail(std::move(id).error());
  // The input is what is given away, so the swap is recorded as a sell with the two mints as its
  // symbol. The price is 0 because none is worked out here.
  co_return closedMarketOrder(*id, prepared->inputMint + "/" + prepared->outputMint, "sell", 0, request.amount,
                              options_.clock.nowMs());
}

}  // namespace exchange::solana
