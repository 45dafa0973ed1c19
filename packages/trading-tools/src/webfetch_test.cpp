/*
 * Exercises the fetch from URL check to finished answer against a local fake server, and at the
 * end the same work through the `webfetch` tool. Tests queue replies, which the server gives out
 * in order, or install a handler for an unlimited supply, then read back the recorded requests to
 * see what was sent. The `fetch` helper runs the coroutine to its end and folds a run that did not
 * finish into an ordinary failure, so tests look at a single Result. Request counts show that
 * refused URLs caused no traffic.
 */
#include "trading_tools/webfetch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_async.hpp"
#include "support/http_fake_server.hpp"
#include "trading_tools/tool_sets.hpp"
#include "trading_tools/web3_testing.hpp"

namespace trading_tools {
namespace {

using support::FakeHttpServer;
using support::HttpReply;

// Without this folding each test would have to check an empty outer result before it could look at
// the fetch's own. The defaults match those of the tool's constants, so a test names only the
// limit it is about.
base::Result<nlohmann::ordered_json> fetch(const std::string& url, double maxChars = kDefaultMaxChars,
                                           WebfetchLimits limits = {}) {
  auto r = support::run_for(fetchWebPage(url, maxChars, limits));
  if (!r) return base::fail("did not finish");
  return std::move(*r);
}

HttpReply redirectTo(std::string location, int status = 302) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

TEST(Webfetch, ConvertsHtmlAndSendsItsHeaders) {
  FakeHttpServer server;
  server.enqueue(HttpReply::text(200, "<h1>Hi</h1><p>a &amp; b</p>", "text/html; charset=utf-8"));
  auto r = fetch(server.url() + "/page?q=1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Comparing the dumped text checks the order of the keys as well as their values. The length 10
  // is that of the converted text "Hi\n\n a & b", not of the HTML.
  EXPECT_EQ(r->dump(), nlohmann::ordered_json({{"url", server.url() + "/page?q=1"},
                                               {"status", 200},
                                               {"contentType", "text/html; charset=utf-8"},
                                               {"contentLength", 10},
                                               {"truncated", false},
                                               {"content", "Hi\n\n a & b"}})
                           .dump());
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/page?q=1");
  EXPECT_EQ(got[0].header("User-Agent"), "Tavik-Agent/1.0");
  EXPECT_EQ(got[0].header("Accept"), "text/html,application/json,text/plain,text/markdown,*/*");
}

TEST(Webfetch, PrettyPrintsJsonAndPassesOtherTypesAsText) {
  FakeHttpServer server;
  server.enqueue(HttpReply::text(200, R"({"a":1})", "application/json"));
  auto json = fetch(server.url() + "/api");
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ((*json)["content"], "{\n  \"a\": 1\n}");
  EXPECT_EQ((*json)["contentType"], "application/json");

  // This reply names no content type. The missing header is reported as "" and the markup comes
  // through untouched, since conversion depends on the declared type and not on what the body
  // looks like.
  HttpReply bare;
  bare.parts = {{"<b>not converted</b>", {}}};
  server.enqueue(bare);
  auto plain = fetch(server.url() + "/raw");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ((*plain)["contentType"], "");
  EXPECT_EQ((*plain)["content"], "<b>not converted</b>");

  // A body declared as JSON must parse; it is not handed over as plain text instead.
  server.enqueue(HttpReply::text(200, "{broken", "application/json"));
  auto broken = fetch(server.url() + "/api");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().message().find("JSON"), std::string::npos);

  // Nested so deep that pretty-printing it would overflow the stack.
  server.enqueue(HttpReply::text(200, std::string(200000, '[') + std::string(200000, ']'), "application/json"));
  // The brackets balance, so it is the depth that makes the parse fail, before dump could recurse
  // into the value.
  auto deep = fetch(server.url() + "/api");
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().message().find("JSON"), std::string::npos);
}

TEST(Webfetch, CutsLongTextWithTheMarker) {
  FakeHttpServer server;
  server.enqueue(HttpReply::text(200, std::string(25000, 'a')));
  auto r = fetch(server.url() + "/long");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["content"], std::string(10000, 'a') + "\n...[truncated]");
  // The length is that of the whole text, which tells the model how much was left out.
  EXPECT_EQ((*r)["contentLength"], 25000);
  EXPECT_EQ((*r)["truncated"], true);
}

// Lengths are UTF-16 code units (an emoji counts two); a cut never splits a character, and bytes
// that are not UTF-8 read as U+FFFD.
TEST(Webfetch, CountsAndCutsWholeCharacters) {
  // `length` is counted before the cut and without the marker, so the first two rows both expect 5
  // although their contents differ.
  struct Case {
    const char* name;
    std::string body;
    double maxChars;
    std::string content;
    int length;
  };
  // In UTF-8 these take four, two and three bytes, but two, one and one UTF-16 units, so a count
  // of bytes would fail the rows below.
  const std::string emoji = "\xf0\x9f\x98\x80", eacute = "\xc3\xa9", fffd = "\xef\xbf\xbd";
  // In the row of invalid bytes, 0xFF can never occur in UTF-8 and 0xC3 lacks its second byte, so
  // each becomes one U+FFFD and the length is 4. The two bytes of an unfinished three-byte
  // sequence become a single U+FFFD: 2 + 1 = 3.
  const Case cases[] = {
      {"cut before a surrogate pair", "a" + eacute + emoji + "b", 3, "a" + eacute + "\n...[truncated]", 5},
      {"pair fits", "a" + eacute + emoji + "b", 4, "a" + eacute + emoji + "\n...[truncated]", 5},
      {"whole text fits", "a" + eacute + emoji + "b", 5, "a" + eacute + emoji + "b", 5},
      {"invalid bytes", "x\xff\xc3y", 100, "x" + fffd + fffd + "y", 4},
      {"a cut sequence at the end", "ab\xe2\x82", 100, "ab" + fffd, 3},
      {"fraction rounds down", "abcdef", 2.9, "ab\n...[truncated]", 6},
      {"zero reads as one", "abc", 0, "a\n...[truncated]", 3},
      {"below zero reads as one", "abc", -7, "a\n...[truncated]", 3},
      {"huge limit", "abc", 1e300, "abc", 3},
  };
  FakeHttpServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(HttpReply::text(200, c.body));
    auto r = fetch(server.url() + "/t", c.maxChars);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)["content"], c.content);
    EXPECT_EQ((*r)["contentLength"], c.length);
  }
}

TEST(Webfetch, FollowsRedirectsUpToTenHops) {
  FakeHttpServer server;
  server.enqueue(redirectTo("/b", 301));
  // The first redirect is relative and this one absolute; both forms must resolve to the same
  // server.
  server.enqueue(redirectTo(server.url() + "/c", 307));
  server.enqueue(HttpReply::text(201, "done"));
  auto r = fetch(server.url() + "/a");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The answer reports the URL that was asked for, while the status and content are those of the
  // last hop.
  EXPECT_EQ((*r)["url"], server.url() + "/a");
  EXPECT_EQ((*r)["status"], 201);
  EXPECT_EQ((*r)["content"], "done");
  auto got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].target, "/c");
  EXPECT_EQ(got[2].header("User-Agent"), "Tavik-Agent/1.0");

  // Ten hops are followed; the eleventh redirect is the answer, and not a success.
  FakeHttpServer loop;
  // A handler is used because the redirects must not run out before the client stops following
  // them.
  loop.set_handler([](const support::HttpRequestRecord&) { return redirectTo("/again"); });
  auto endless = fetch(loop.url() + "/start");
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), "HTTP 302: Found");
  // The first request plus ten followed hops make 11.
  EXPECT_EQ(loop.request_count(), 11u);
}

TEST(Webfetch, RefusesWhatIsNotAnHttpUrlWithoutFetching) {
  FakeHttpServer server;
  // The handler would answer a request with 200, so a URL that slipped through the check would
  // turn up as a success.
  server.set_handler([](const support::HttpRequestRecord&) { return HttpReply::text(200, "secret"); });
  const std::string port = std::to_string(server.port());
  // The list covers other schemes, texts without "://", an empty host and a URL with a user name.
  // Where a port is given it is the fake's own, so a fetch made by mistake would be counted.
  for (const std::string& url : std::vector<std::string>{
           "ftp://127.0.0.1:" + port + "/x", "file:///etc/passwd", "javascript:alert(1)", "127.0.0.1:" + port + "/x",
           "/relative/path", "http://", "http://user@127.0.0.1:" + port}) {
    SCOPED_TRACE(url);
    auto r = fetch(url);
    EXPECT_FALSE(r.ok());
  }
  // A redirect to another scheme is not followed either.
  server.enqueue(redirectTo("file:///etc/passwd"));
  EXPECT_FALSE(fetch(server.url() + "/go").ok());
  // The one request is that for "/go"; the count also covers the loop above, which must have sent
  // none.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(Webfetch, FailsOnErrorStatusAndOversizedBody) {
  FakeHttpServer server;
  server.enqueue(HttpReply::text(404, "<h1>missing</h1>", "text/html"));
  auto missing = fetch(server.url() + "/gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "HTTP 404: Not Found");

  // 5 << 20 is 5,242,880 bytes. One byte more is refused, while a body of exactly that size passes
  // below, so the limit is inclusive.
  server.enqueue(HttpReply::text(200, std::string((5u << 20) + 1, 'x')));
  auto big = fetch(server.url() + "/big");
  ASSERT_FALSE(big.ok());
  server.enqueue(HttpReply::text(200, std::string(5u << 20, 'x')));
  EXPECT_TRUE(fetch(server.url() + "/big", 10).ok());
}

TEST(Webfetch, StalledServerFailsAtTheLimit) {
  FakeHttpServer server;
  HttpReply slow = HttpReply::text(200, "late");
  slow.hang = true;
  // With this framing the body ends when the connection closes, so a connection left open keeps
  // the client waiting even if the text has arrived. The time limit must therefore cover the body,
  // not just the head.
  slow.framing = HttpReply::Framing::CloseDelimited;
  server.enqueue(slow);
  WebfetchLimits limits;
  limits.timeout = std::chrono::milliseconds(100);
  auto r = fetch(server.url() + "/slow", kDefaultMaxChars, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), base::Errc::TimedOut);
}

TEST(Webfetch, NormalisesTheUrlItReports) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Port 443 is the default of https and goes, 8080 stays; a fragment is kept, and no "/" is added
  // to a bare host. In the row with "\r\n" the line break vanishes and the rest joins the path, so
  // it cannot become a header line.
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com"},
      {"https://a.example:443/x?y=1#top", "https://a.example/x?y=1#top"},
      {"http://a.example:8080/", "http://a.example:8080/"},
      {"  http://a.example/a b\n", "http://a.example/a%20b"},
      {"http://a.example/x\r\nHost: evil", "http://a.example/xHost:%20evil"},
      {"http://a.example/caf\xc3\xa9", "http://a.example/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normaliseWebUrl(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.out);
  }
}

TEST(Webfetch, ToolAnswersItsEnvelope) {
  FakeHttpServer server;
  server.enqueue(HttpReply::text(200, "hello world"));
  auto tools = getWebfetchTools();
  ASSERT_EQ(tools.size(), 1u);
  // Only `url` is required; `maxChars` may be left out.
  EXPECT_EQ(tools[0].parameters["required"], nlohmann::json({"url"}));
  // The tool wraps the fetched data with `success` and its own name. "hello world" has 11 units
  // and is cut to 5, so both the full length and the cut show in the envelope.
  auto ok = testing::callTool(tools, "webfetch", {{"url", server.url() + "/x"}, {"maxChars", 5}});
  EXPECT_EQ(ok.dump(), R"({"success":true,"tool":"webfetch","data":{"url":")" + server.url() +
                           R"(/x","status":200,"contentType":"text/plain","contentLength":11,"truncated":true,)"
                           R"("content":"hello\n...[truncated]"}})");
  // A failed fetch comes back as an envelope too, with the error's message as text.
  auto refused = testing::callTool(tools, "webfetch", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(refused["success"], false);
  EXPECT_EQ(refused["error"], "Only http:// and https:// URLs can be fetched");
  // Only the first call reached the server.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace trading_tools
