/*
 * Checks encoder and signer against fixed texts, passing the encoder's own output to the signer so
 * that the two are also tested as a chain.
 */
#include "exchange/binance/signing.hpp"

#include <gtest/gtest.h>

namespace exchange::binance {
namespace {

// The example of the exchange's API documentation for signed endpoints.
TEST(Signing, MatchesTheExchangesPublishedExample) {
  const char* secret = "NhqMdurVZNhDcYAxH3XZu3Mcz5G0HFvS2l1XCnSvHtJF41MWplbaD0D1H7pFTf7v";
  Params params = {{"symbol", "LTCBTC"}, {"side", "BUY"},  {"type", "LIMIT"},      {"timeInForce", "GTC"},
                   {"quantity", "1"},    {"price", "0.1"}, {"recvWindow", "5000"}, {"timestamp", "1499827319559"}};
  std::string query = encodeParams(params);
  // Compared before the digest: a change in order or encoding would alter both, and this shows
  // which half broke.
  EXPECT_EQ(query,
            "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&"
            "timestamp=1499827319559");
  EXPECT_EQ(hmacSha256Hex(secret, query), "c8d5b171fc74832aac054fd25e2d78483328272bae31ca5f241efa34d8213d75");
}

TEST(Signing, EncodesEverythingButUnreservedCharacters) {
  // Separators inside a name or value are escaped; those between pairs stay bare.
  EXPECT_EQ(encodeParams({{"a b", "x/y&z=1"}, {"id", "tavik-AZaz09_.~"}}), "a%20b=x%2Fy%26z%3D1&id=tavik-AZaz09_.~");
  EXPECT_EQ(encodeParams({}), "");
}

}  // namespace
}  // namespace exchange::binance
