/*
 * Runs the Solana JSON-RPC client against a fake node. Each test sets up the fake's data, fault or
 * raw reply, points a client at its URL, makes calls through `run`, and then checks the decoded
 * result. Where the request matters too, the test reads back what the fake recorded, so both
 * directions of the exchange are covered. The fake has to be scripted before the call, because the
 * reply is produced while `run` blocks.
 */
#include "exchange/solana/rpc_client.hpp"

#include <gtest/gtest.h>

#include "support/fake_solana_rpc.hpp"
#include "support/http_async.hpp"

namespace {

using namespace exchange::solana;
using namespace std::chrono_literals;
using support::FakeSolanaRpc;

const PublicKey kOwner = *PublicKey::fromBase58("FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z");
const PublicKey kUsdc = *PublicKey::fromBase58("EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v");

// Blocks until the coroutine ends and flattens two layers of failure into one. An empty outer
// result means it did not finish, which becomes a failed Result, so a hang shows up in the test's
// own `ok()` check instead of as a bad dereference.
template <class T>
base::Result<T> run(boost::asio::awaitable<base::Result<T>> task) {
  auto r = support::run_for(std::move(task));
  if (!r) return base::fail("did not finish");
  return std::move(*r);
}

TEST(SolanaRpc, SendsJsonRpcAtTheConfiguredCommitmentAndReadsResults) {
  FakeSolanaRpc fake;
  fake.setSlot(123456);
  // Larger than 2147483647, so a balance squeezed through a signed 32-bit integer would not
  // survive the comparison below.
  fake.setBalance(kOwner.toBase58(), 2500000000);
  fake.setMint(kUsdc.toBase58(), 6);
  SolanaRpc rpc(fake.url(), "confirmed", 5s);

  auto slot = run(rpc.getSlot());
  ASSERT_TRUE(slot.ok()) << slot.error().message();
  EXPECT_EQ(*slot, 123456u);
  auto balance = run(rpc.getBalance(kOwner));
  ASSERT_TRUE(balance.ok()) << balance.error().message();
  EXPECT_EQ(*balance, 2500000000u);
  auto info = run(rpc.getParsedAccountInfo(kUsdc));
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ((*info)["data"]["parsed"]["info"]["decimals"], 6);
  // The fake holds no account under this key. That counts as a successful answer whose value is
  // JSON null, so callers must test for null as well as for failure.
  auto missing = run(rpc.getParsedAccountInfo(kOwner));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->is_null());

  auto calls = fake.calls("getBalance");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["jsonrpc"], "2.0");
  // Parameters are positional: the key comes first and the options object second. getSlot has no
  // key, so its options stand at index 0.
  EXPECT_EQ(calls[0]["params"],
            nlohmann::json::parse(R"(["FVen3X669xLzsi6N2V91DoiyzHzg1uAgqiT8jZ9nS96Z",{"commitment":"confirmed"}])"));
  EXPECT_EQ(fake.calls("getSlot")[0]["params"], nlohmann::json::parse(R"([{"commitment":"confirmed"}])"));
  EXPECT_EQ(fake.calls("getAccountInfo")[0]["params"][1],
            nlohmann::json::parse(R"({"encoding":"jsonParsed","commitment":"confirmed"})"));
  // The first recorded request is the getSlot call made at the top of this test.
  EXPECT_EQ(fake.http().requests()[0].header("Content-Type"), "application/json");
  // Each request has its own id.
  EXPECT_NE(fake.calls("getSlot")[0]["id"], calls[0]["id"]);
}

TEST(SolanaRpc, ParsesTokenAccountsOfTheAskedProgram) {
  FakeSolanaRpc fake;
  fake.addTokenAccount(kOwner.toBase58(), {"Acc1", kUsdc.toBase58(), "12500000", 6, "12.5"});
  fake.addTokenAccount(kOwner.toBase58(), {"Acc2", "DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263", "0", 5, "0"});
  // This account names a different program, while the two above leave the program out. Asking for
  // `kTokenProgramId` must therefore give two accounts, not three.
  fake.addTokenAccount(kOwner.toBase58(),
                       {"Acc3", "Mint2022", "1", 0, "1", "TokenzQdBNbLqP5VEhdkAS6EPFLC1PHnBqCXEpPxuEb"});
  SolanaRpc rpc(fake.url(), "confirmed", 5s);

  auto accounts = run(rpc.getParsedTokenAccountsByOwner(kOwner, kTokenProgramId));
  ASSERT_TRUE(accounts.ok()) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].pubkey, "Acc1");
  EXPECT_EQ((*accounts)[0].mint, kUsdc.toBase58());
  // The raw amount stays a string of base units: 12500000 with 6 decimals is the 12.5 of
  // `uiAmountString`.
  EXPECT_EQ((*accounts)[0].amount, "12500000");
  EXPECT_EQ((*accounts)[0].uiAmountString, "12.5");
  EXPECT_EQ((*accounts)[0].decimals, 6);
  EXPECT_EQ((*accounts)[1].uiAmountString, "0");
  auto sent = fake.calls("getTokenAccountsByOwner");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"][1],
            nlohmann::json::parse(R"({"programId":"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA"})"));
  EXPECT_EQ(sent[0]["params"][2]["encoding"], "jsonParsed");
}

TEST(SolanaRpc, FailuresNameTheMethodAndWhatWentWrong) {
  // The code separates an error reported by the node, a bad HTTP status and a timeout, while the
  // message always starts with the method name.
  struct Case {
    FakeSolanaRpc::Fault fault;
    std::string message;
    base::Errc code;
  };
  const Case cases[] = {
      {FakeSolanaRpc::Fault::RpcError, "Solana RPC getBalance failed: Node is behind by 42 slots", base::Errc::Rpc},
      {FakeSolanaRpc::Fault::HttpError, "Solana RPC getBalance failed: HTTP 503", base::Errc::Other},
      {FakeSolanaRpc::Fault::Stall, "Solana RPC getBalance failed: read response from 127.0.0.1: timed out",
       base::Errc::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeSolanaRpc fake;
    fake.setFault("getBalance", c.fault);
    // Short, because the stalled case has to wait out the whole timeout before it fails.
    SolanaRpc rpc(fake.url(), "confirmed", 300ms);
    auto r = run(rpc.getBalance(kOwner));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), c.code);
  }
}

// The reply is well-formed JSON with status 200, so the refusal must come from the client's look
// at the result, not from the transport or a syntax error.
TEST(SolanaRpc, AnAnswerNestedBeyondReasonIsUnexpected) {
  FakeSolanaRpc fake;
  // Copying a value nested this deep would overflow the stack.
  fake.http().enqueue(support::HttpReply::text(
      200, R"({"jsonrpc":"2.0","id":1,"result":{"value":)" + std::string(200000, '[') + std::string(200000, ']') + "}}",
      "application/json"));
  SolanaRpc rpc(fake.url(), "confirmed", 5s);
  auto r = run(rpc.getParsedAccountInfo(kOwner));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Solana RPC getAccountInfo failed: unexpected result");
}

}  // namespace
