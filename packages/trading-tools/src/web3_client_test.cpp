/*
 * Drives the web3 client's coroutine against a fake HTTP service and checks how it judges answers,
 * what it puts on the wire and when it gives up. The request tests give a FakeWeb3 its reply, aim
 * the options at it with optionsFor and run web3Call through run_for. The result has two layers,
 * read in this order: the outer one is empty when the call did not finish, the inner one holds the
 * answer or the call's error. The last two tests need no service and cover the environment lookup
 * and the UUID generator.
 */
#include "trading_tools/web3_client.hpp"

#include <cstdlib>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/fake_web3.hpp"
#include "support/http_async.hpp"
#include "trading_tools/web3_testing.hpp"

namespace trading_tools::web3 {
namespace {

using support::FakeWeb3;
using Kind = Web3Answer::Kind;
using trading_tools::testing::optionsFor;

// A refused answer is still a successful Result: in each row the call itself is ok and the verdict
// sits in `kind`, with `message` empty unless the service sent one.
TEST(Web3Client, JudgesAnswersByStatusSuccessAndData) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"list", 200, R"({"success":true,"data":[{"a":1}]})", Kind::Ok, ""},
      {"empty list is data", 200, R"({"success":true,"data":[]})", Kind::Ok, ""},
      {"empty object is data", 200, R"({"success":true,"data":{}})", Kind::Ok, ""},
      {"null data", 200, R"({"success":true,"data":null})", Kind::ServiceFailure, ""},
      {"absent data", 200, R"({"success":true})", Kind::ServiceFailure, ""},
      {"false data", 200, R"({"success":true,"data":false})", Kind::ServiceFailure, ""},
      {"zero data", 200, R"({"success":true,"data":0})", Kind::ServiceFailure, ""},
      {"empty text data", 200, R"({"success":true,"data":""})", Kind::ServiceFailure, ""},
      {"success false", 200, R"({"success":false,"data":[1],"message":"busy"})", Kind::ServiceFailure, "busy"},
      {"success as text", 200, R"({"success":"true","data":[1]})", Kind::ServiceFailure, ""},
      {"not an object", 200, R"([1,2])", Kind::ServiceFailure, ""},
      {"http failure, body ignored", 503, "upstream down", Kind::HttpFailure, ""},
  };
  FakeWeb3 fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is set anew for each row, so one fake and one path serve the whole table.
    fake.setReply(FakeWeb3::TOKEN_INFO, c.status, c.body);
    Web3Request req;
    req.path = FakeWeb3::TOKEN_INFO;
    auto r = support::run_for(web3Call(optionsFor(fake), req));
    ASSERT_TRUE(r && r->ok()) << (r ? r->error().message() : "");
    EXPECT_EQ((*r)->kind, c.kind);
    EXPECT_EQ((*r)->message, c.message);
    EXPECT_EQ((*r)->status, c.status);
    // Only the 503 row checks the reason phrase. Its body is not JSON, yet the call succeeds, so a
    // non-2xx status is judged without the body having to parse.
    if (c.kind == Kind::HttpFailure) {
      EXPECT_EQ((*r)->statusText, "Service Unavailable");
    }
  }
}

TEST(Web3Client, AnswerThatIsNotJsonFails) {
  FakeWeb3 fake;
  fake.setReply(FakeWeb3::TOKEN_INFO, 200, "<html>maintenance</html>");
  Web3Request req;
  req.path = FakeWeb3::TOKEN_INFO;
  auto r = support::run_for(web3Call(optionsFor(fake), req));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_NE(r->error().message().find("not JSON"), std::string::npos);

  // Data nested so deep that copying it would overflow the stack.
  fake.setReply(FakeWeb3::TOKEN_INFO, 200,
                R"({"success":true,"data":)" + std::string(200000, '[') + std::string(200000, ']') + "}");
  // The brackets balance, so this is well-formed JSON; it is refused for its depth alone, with the
  // same error as text that does not parse.
  r = support::run_for(web3Call(optionsFor(fake), req));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_NE(r->error().message().find("not JSON"), std::string::npos);
}

TEST(Web3Client, SendsCommonHeadersEncodedQueryAndCompactBody) {
  FakeWeb3 fake;
  Web3Request get;
  get.path = FakeWeb3::TOKEN_SEARCH;
  // A raw "&" in the value would start a second parameter, so the blank, "/", "&" and "=" must
  // arrive as %20, %2F, %26 and %3D.
  get.query = {{"keyword", "dog wif/hat&x=1"}, {"orderBy", "volume24h"}};
  get.headers = {{"clienttype", "web"}};
  ASSERT_TRUE(support::run_for(web3Call(optionsFor(fake), get)).value().ok());

  Web3Request post;
  post.method = "POST";
  post.path = FakeWeb3::TOKEN_AUDIT;
  post.userAgent = AUDIT_USER_AGENT;
  // "b" stands before "a" on purpose: ordered_json keeps insertion order, where plain json would
  // sort the keys and send "a" first.
  post.body = nlohmann::ordered_json{{"b", 1}, {"a", "x y"}};
  ASSERT_TRUE(support::run_for(web3Call(optionsFor(fake), post)).value().ok());

  auto got = fake.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, std::string(FakeWeb3::TOKEN_SEARCH) + "?keyword=dog%20wif%2Fhat%26x%3D1&orderBy=volume24h");
  EXPECT_EQ(got[0].header("Accept-Encoding"), "identity");
  EXPECT_EQ(got[0].header("User-Agent"), "binance-web3/1.0 (Agent)");
  EXPECT_EQ(got[0].header("clienttype"), "web");
  EXPECT_EQ(got[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(got[0].body, "");

  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, FakeWeb3::TOKEN_AUDIT);
  EXPECT_EQ(got[1].header("User-Agent"), "binance-web3/1.4 (Agent)");
  EXPECT_EQ(got[1].header("Content-Type"), "application/json");
  EXPECT_EQ(got[1].body, R"({"b":1,"a":"x y"})");
}

TEST(Web3Client, StalledServiceFailsAtTheLimit) {
  FakeWeb3 fake;
  support::HttpReply stall;
  // The status line is held back for an hour, so only the client's own limit of 100 ms can end the
  // call.
  stall.head_delay = std::chrono::hours(1);
  fake.server().enqueue(stall);
  Web3Options o = optionsFor(fake);
  o.timeout = std::chrono::milliseconds(100);
  Web3Request req;
  req.path = FakeWeb3::TOKEN_INFO;
  auto r = support::run_for(web3Call(o, req));
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().code(), base::Errc::TimedOut);
}

// The environment belongs to the whole process, so the variable is cleared before the first read
// and again after the last change, leaving nothing behind for later tests.
TEST(Web3Client, HostComesFromTheEnvironmentWithThePublicDefault) {
  ::unsetenv("TAVIK_BINANCE_WEB3_BASE_URL");
  EXPECT_EQ(web3OptionsFromEnv().baseUrl, "https://web3.binance.com");
  ::setenv("TAVIK_BINANCE_WEB3_BASE_URL", "http://127.0.0.1:1234/", 1);
  // The trailing "/" is dropped, which keeps the rule that baseUrl has none.
  EXPECT_EQ(web3OptionsFromEnv().baseUrl, "http://127.0.0.1:1234");
  ::setenv("TAVIK_BINANCE_WEB3_BASE_URL", "", 1);
  EXPECT_EQ(web3OptionsFromEnv().baseUrl, "https://web3.binance.com");
  ::unsetenv("TAVIK_BINANCE_WEB3_BASE_URL");
  EXPECT_EQ(web3OptionsFromEnv().timeout, std::chrono::milliseconds(20000));
}

TEST(Web3Client, GeneratesVersionFourUuids) {
  // The third group opens with the version, 4; the fourth with 8, 9, a or b, the digits whose top
  // two bits are 10.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = generateUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 50 entries mean 50 distinct ids.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace trading_tools::web3
