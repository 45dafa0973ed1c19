// Swap tools of the Solana DEX aggregator: a quote without execution and the swap itself (gated),
// by mint address or known symbol with an exact input amount. Each runs only while the aggregator
// is the active exchange (`ensureJupiter`).
#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>

#include "exchange/decimal.hpp"
#include "exchange/manager.hpp"
#include "trading_tools/exchange_guard.hpp"
#include "trading_tools/tool_params.hpp"
#include "trading_tools/tool_response.hpp"
#include "trading_tools/tool_sets.hpp"

namespace trading_tools {
namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Out = base::Result<ToolData>;

base::Result<exchange::SwapRequest> swapRequest(const json& args) {
  exchange::SwapRequest r;
  r.inputMintOrSymbol = requiredText(args, "inputMintOrSymbol");
  r.outputMintOrSymbol = requiredText(args, "outputMintOrSymbol");
  auto amount = positiveFiniteArg(args, "amount");
  if (!amount) return base::fail("amount must be a finite number greater than 0", base::Errc::InvalidParams);
  r.amount = *amount;
  return r;
}

base::Result<exchange::ExchangeClientPtr> swapClient(const exchange::ExchangeManager& em, exchange::Operation op) {
  auto c = em.getActiveExchange();
  if (!c || !c->offers(op)) return base::fail("Active exchange does not support token swaps");
  return c;
}

awaitable<Out> previewSwap(ExchangeManagerPtr em, json args) {
  if (auto g = ensureJupiter(*em); !g.ok()) co_return base::fail(std::move(g).error());
  auto request = swapRequest(args);
  if (!request.ok()) co_return base::fail(std::move(request).error());
  if (auto bps = integerArg(args, "slippageBps")) request->slippageBps = static_cast<double>(*bps);
  auto client = swapClient(*em, exchange::Operation::GetSwapQuoteByMint);
  if (!client.ok()) co_return base::fail(std::move(client).error());
  auto quote = co_await (*client)->getSwapQuoteByMint(*request);
  if (!quote.ok()) co_return base::fail(std::move(quote).error());
  co_return ToolData{{"inputMint", quote->inputMint},     {"inputAmount", quote->inputAmount},
                     {"outputMint", quote->outputMint},   {"outputAmount", quote->outputAmount},
                     {"slippageBps", quote->slippageBps}, {"requestId", orNull(quote->requestId)}};
}

awaitable<Out> swapByMint(ExchangeManagerPtr em, json args) {
  if (auto g = ensureJupiter(*em); !g.ok()) co_return base::fail(std::move(g).error());
  auto request = swapRequest(args);
  if (!request.ok()) co_return base::fail(std::move(request).error());
  auto client = swapClient(*em, exchange::Operation::CreateSwapByMint);
  if (!client.ok()) co_return base::fail(std::move(client).error());
  auto order = co_await (*client)->createSwapByMint(*request);
  if (!order.ok()) co_return base::fail(std::move(order).error());
  // The argument texts, not the resolved mints: what the user asked to swap.
  co_return ToolData{{"txId", order->id},
                     {"inputMint", request->inputMintOrSymbol},
                     {"outputMint", request->outputMintOrSymbol},
                     {"inputAmount", request->amount}};
}

// The swap as the client will send it, for the approval request: the input amount at the input
// token's decimals, so the user approves what leaves the wallet, and a swap the client would
// refuse (less than one atomic unit, an unknown token) is refused before anyone is asked.
awaitable<deep_agent::OrderFacts> describeSwap(ExchangeManagerPtr em, json args) {
  deep_agent::OrderFacts facts;
  // Without the aggregator active, or with bad arguments, the swap fails on its own message.
  if (!ensureJupiter(*em).ok()) co_return facts;
  auto request = swapRequest(args);
  if (!request.ok()) co_return facts;
  auto client = swapClient(*em, exchange::Operation::CreateSwapByMint);
  if (!client.ok()) co_return facts;
  auto sent = co_await (*client)->previewSwapAmount(*request);
  if (!sent.ok()) {
    if (sent.error().code() == base::Errc::InvalidParams) {
      facts.refusal = sent.error().message();
    } else {
      facts.risks.push_back(
          fmt::format("Could not read the input token's decimals ({}): the amount may be rounded when the swap is sent",
                      sent.error().message()));
    }
    co_return facts;
  }
  facts.amount = *sent;
  if (*sent != request->amount)
    facts.risks.push_back(fmt::format("Amount rounded to the token's decimals: {} (asked {})",
                                      exchange::plainDecimal(*sent), exchange::plainDecimal(request->amount)));
  co_return facts;
}

}  // namespace

ToolList getJupiterTools(ExchangeManagerPtr em) {
  using namespace schema;
  const json input = text("Input token mint address or symbol (e.g., SOL, USDC, So111... )");
  const json output = text("Output token mint address or symbol");
  AgentTool swap = makeTool(
      "swap_by_mint", "Swap Solana tokens on Jupiter using mint addresses (or known symbols) with exact input amount.",
      object({required("inputMintOrSymbol", input), required("outputMintOrSymbol", output),
              required("amount", positive("Exact input amount to swap"))}),
      [em](json args) { return swapByMint(em, std::move(args)); });
  swap.describeOrder = [em](json args) { return describeSwap(em, std::move(args)); };
  return {
      makeTool("preview_swap_by_mint",
               "Preview Jupiter swap quote using Solana mint addresses or known symbols without execution.",
               object({required("inputMintOrSymbol", input), required("outputMintOrSymbol", output),
                       required("amount", positive("Exact input amount to simulate")),
                       optional("slippageBps", integer("Optional slippage in bps, default 50", 1, 5000))}),
               [em](json args) { return previewSwap(em, std::move(args)); }),
      std::move(swap),
  };
}

}  // namespace trading_tools
