/*
 * Runs the URL functions over tables of inputs and expected parts: URLs that parse, URLs that must
 * be refused, and the forms a redirect target may take. Query encoding is checked with single
 * expectations. The table tests put the current input into the failure output, so a broken row can
 * be told from its neighbours.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseUrl, SplitsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
    const char* authority;
  };
  // The rows also fix the finer points: an upper-case scheme is accepted, the host comes out in
  // lower case, a fragment is dropped, and an explicit 443 on https vanishes from the authority.
  const Case cases[] = {
      {"https://api.anthropic.com", true, "api.anthropic.com", "443", "/", "api.anthropic.com"},
      {"http://127.0.0.1:8123/v1/messages", false, "127.0.0.1", "8123", "/v1/messages", "127.0.0.1:8123"},
      {"HTTPS://OpenRouter.ai:443/api/v1/models?x=1#frag", true, "openrouter.ai", "443", "/api/v1/models?x=1",
       "openrouter.ai"},
      {"http://host?q=1", false, "host", "80", "/?q=1", "host"},
      {"http://[::1]:9000/a", false, "::1", "9000", "/a", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = http::parse_url(c.url);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->authority(), c.authority);
  }
}

TEST(ParseUrl, RefusesWhatItCannotConnectTo) {
  for (const char* bad : {"ftp://host/", "host:80", "http://", "http://:80/", "http://h:/", "http://h:99999/",
                          "http://h:0/", "http://user:secret@h/", "http://[::1/"}) {
    SCOPED_TRACE(bad);
    auto u = http::parse_url(bad);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().code(), base::Errc::InvalidParams);
    // Bites on the row with user info, the one input that contains this word.
    EXPECT_EQ(u.error().message().find("secret"), std::string::npos);
  }
}

TEST(ResolveLocation, HandlesEveryReferenceForm) {
  // The unusual port tells inheritance from defaults: "/root?z=2" keeps 8443, while
  // "//c.example/y" takes only the scheme and gets 443. "other" replaces "page" and loses the old
  // query.
  auto base = http::parse_url("https://a.example:8443/dir/page?x=1").value();
  struct Case {
    const char* location;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"http://b.example/x", "b.example", "80", "/x"},
      {"//c.example/y", "c.example", "443", "/y"},
      {"/root?z=2", "a.example", "8443", "/root?z=2"},
      {"other", "a.example", "8443", "/dir/other"},
      {"/p?next=http://evil/", "a.example", "8443", "/p?next=http://evil/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto u = http::resolve_location(base, c.location);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(EncodeQuery, KeepsUnreservedCharactersAndEscapesEveryOtherByte) {
  EXPECT_EQ(http::percent_encode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(http::percent_encode("a b/c?d=e&f+g%"), "a%20b%2Fc%3Fd%3De%26f%2Bg%25");
  // One character of two UTF-8 bytes gives two escapes.
  EXPECT_EQ(http::percent_encode("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(http::encode_query({{"ids", "a,b"}, {"x y", ""}}), "ids=a%2Cb&x%20y=");
  EXPECT_EQ(http::encode_query({}), "");
}

}  // namespace
