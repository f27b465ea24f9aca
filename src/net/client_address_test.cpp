/*
 * Exercises ClientAddress and TrustedProxies::Parse together: a table of peers and headers checks
 * when a header may replace the peer's address, and a list of malformed entries checks what Parse
 * refuses. The requests are built by hand, with only remote_addr and headers filled in, so no
 * server or socket is involved.
 */
#include "net/client_address.h"

#include <gtest/gtest.h>

#include "net/server.h"

namespace qv::net {
namespace {

TEST(ClientAddress, HeadersCountOnlyFromTrustedProxies) {
  auto trusted = TrustedProxies::Parse(" 10.0.0.0/8 , 192.0.2.7, fd00::/8 ");
  ASSERT_TRUE(trusted) << trusted.error().message();
  struct Case {
    std::string remote;
    Headers headers;
    std::string want;
  } cases[] = {
      {"10.1.2.3:5000", {{"X-Real-IP", " 198.51.100.7 "}}, "198.51.100.7"},
      {"10.1.2.3:5000", {{"X-Real-IP", "nadie"}, {"X-Forwarded-For", " 203.0.113.5 , 10.0.0.1"}}, "203.0.113.5"},
      {"10.1.2.3:5000", {{"X-Forwarded-For", "unknown, 203.0.113.5"}}, "10.1.2.3"},
      {"10.1.2.3:5000", {}, "10.1.2.3"},
      {"192.0.2.7:80", {{"X-Real-IP", "2001:0db8::0001"}}, "2001:db8::1"},
      {"[::ffff:10.9.9.9]:80", {{"X-Real-IP", "198.51.100.8"}}, "198.51.100.8"},
      {"[fd12::1]:443", {{"X-Forwarded-For", "198.51.100.9"}}, "198.51.100.9"},
      // Anyone else's headers are never read.
      {"192.0.2.8:80", {{"X-Real-IP", "198.51.100.7"}, {"X-Forwarded-For", "198.51.100.7"}}, "192.0.2.8"},
      {"[::1]:80", {{"X-Real-IP", "198.51.100.7"}}, "::1"},
      {"11.0.0.1:80", {{"X-Real-IP", "198.51.100.7"}}, "11.0.0.1"},
      {"pipe", {{"X-Real-IP", "198.51.100.7"}}, "pipe"},
  };
  for (const auto& c : cases) {
    ServerRequest r;
    r.remote_addr = c.remote;
    r.headers = c.headers;
    EXPECT_EQ(ClientAddress(r, *trusted), c.want) << c.remote;
  }

  ServerRequest viaLoopback;
  viaLoopback.remote_addr = "127.0.0.1:4000";
  viaLoopback.headers = {{"X-Real-IP", "198.51.100.7"}};
  EXPECT_EQ(ClientAddress(viaLoopback, TrustedProxies::Loopback()), "198.51.100.7");
  // A default-constructed object and one parsed from an empty list both hold no ranges, so even a
  // loopback peer's header is ignored.
  EXPECT_EQ(ClientAddress(viaLoopback, TrustedProxies()), "127.0.0.1");
  EXPECT_EQ(ClientAddress(viaLoopback, *TrustedProxies::Parse("")), "127.0.0.1");
}

TEST(ClientAddress, BadProxyListsAreRefused) {
  // The entries fail at different checks: prefix above 32 or 128, a name instead of a numeric
  // address, no digits after the slash, trailing text, and a negative prefix.
  for (const char* bad : {"10.0.0.1/33", "::1/129", "proxy.local", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1"}) {
    auto got = TrustedProxies::Parse(bad);
    EXPECT_FALSE(got) << bad;
  }
  EXPECT_EQ(TrustedProxies::Parse("10.0.0.1/33").error().message(), "rango de proxy inválido: 10.0.0.1/33");
  // Parse stops at the first bad entry, so the message names "a" and not "proxy.local".
  EXPECT_EQ(TrustedProxies::Parse("a, proxy.local").error().message(), "dirección de proxy inválida: a");
}

}  // namespace
}  // namespace qv::net
