/*
 * Pins down URL parsing, reference resolution and the loopback test, then the HTTP date and
 * Retry-After readers of the same namespace. Most tests are tables walked by a loop that streams
 * the input into the failure message, so a new case is usually one more row. The time tests use
 * fixed instants instead of the clock.
 */
#include <gtest/gtest.h>

#include "net/http_date.h"
#include "net/url.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;

TEST(URL, ParsesPartsAsWritten) {
  auto u = ParseURL("HTTPS://user:pw@API.Example.com:8443/a/b%20c?x=1&y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUserinfo);
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "API.Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  // The text comes back whole except for the scheme, which is the one part that changes case.
  EXPECT_EQ(u->String(), "https://user:pw@API.Example.com:8443/a/b%20c?x=1&y#frag");

  auto v6 = ParseURL("http://[::1]/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->HostPort(), "[::1]:80");
  EXPECT_EQ(ParseURL("https://sunat.gob.pe")->HostPort(), "sunat.gob.pe:443");

  // Each entry breaks one rule: a blank, two bad escapes, a port of letters, an open bracket, text
  // after a bracket, a scheme starting with a digit, an empty scheme, a control character, and "<"
  // in the host.
  for (const char* bad : {"https://a b", "https://x/%zz", "https://x/%4", "https://x:port/", "https://[::1",
                          "https://[::1]x/", "1http://x", "://x", "a:b/c\x01", "https://x<y/"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
  auto rel = ParseURL("../up?q");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->scheme.empty());
  EXPECT_FALSE(rel->hasAuthority);
}

TEST(URL, ResolvesReferences) {
  // RFC 3986 section 5.4.
  const auto base = *ParseURL("http://a/b/c/d;p?q");
  // Relative paths join "/b/c/", the base path up to its last slash. "../../../g" takes off "c"
  // and "b", has nothing left for the third "..", and ends as "/g". In the last row ".." removes
  // the whole segment "g;x=1".
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (auto [ref, want] : cases) {
    auto r = ParseURL(ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(ResolveReference(base, *r).String(), want) << ref;
  }
}

TEST(URL, LoopbackHosts) {
  for (const char* h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.9.9", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  // The name has to match as a whole, so "localhost" as a mere prefix is refused.
  for (const char* h : {"localhost.example.com", "128.0.0.1", "::2", ""}) EXPECT_FALSE(IsLoopbackHost(h)) << h;
}

TEST(HTTPDate, FormatsIMFFixdateAndReadsAllThreeForms) {
  const base::SysTime t(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(FormatHTTPDate(base::SysTime(std::chrono::seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
  // Milliseconds are cut off, not rounded up to :38.
  EXPECT_EQ(FormatHTTPDate(t + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same instant as IMF-fixdate, as RFC 850 with a two-digit year, as asctime with a padded
  // day, and with blanks around it.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT  "}) {
    EXPECT_EQ(ParseHTTPDate(form), t) << form;
  }
  // The year 70 is read as 1970. The epoch equals a default SysTime, so it must still count as a
  // date and not as a failure.
  EXPECT_EQ(ParseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), base::SysTime());
  for (const char* bad :
       {"yesterday", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
        "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 94 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(bad)) << bad;
  }
}

TEST(RetryAfter, SecondsOrDateWithOneCap) {
  const base::SysTime now(std::chrono::seconds(784111777));  // Sun, 06 Nov 1994 08:49:37 GMT
  // "both" is the wait when seconds and dates are accepted, "secondsOnly" when a date counts as
  // unusable. Zero stands for empty, malformed and past values alike. 86401 is one second over the
  // 24h cap, and the twenty-digit number, too large for 64 bits, must reach the cap instead of
  // wrapping. 08:50:07 lies 30s after now.
  struct Case {
    const char* in;
    std::chrono::milliseconds both, secondsOnly;
  } cases[] = {
      {"", 0ms, 0ms},
      {"  ", 0ms, 0ms},
      {"120", 120s, 120s},
      {" 5 ", 5s, 5s},
      {"0", 0ms, 0ms},
      {"-3", 0ms, 0ms},
      {"1.5", 0ms, 0ms},
      {"86401", 24h, 24h},
      {"99999999999999999999", 24h, 24h},
      {"Sun, 06 Nov 1994 08:50:07 GMT", 30s, 0ms},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60s, 0ms},
      {"Sun Nov  6 08:51:37 1994", 120s, 0ms},
      {"Sun, 06 Nov 1994 08:49:00 GMT", 0ms, 0ms},  // in the past
      {"Sun, 06 Nov 1999 08:49:37 GMT", 24h, 0ms},
      {"mañana", 0ms, 0ms},
      {"Sun, 31 Feb 1994 08:50:07 GMT", 0ms, 0ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.in, now), c.both) << c.in;
    EXPECT_EQ(ParseRetryAfter(c.in, now, RetryAfterForms::kSecondsOnly), c.secondsOnly) << c.in;
  }
}

}  // namespace
}  // namespace qv::net
