/*
 * Checks the account state through its public functions: address validation, the choice of server
 * at start-up, session changes, locking and the refusal of redirects. The state tests run one
 * manager through a sequence of calls, so their steps depend on the order they are written in. The
 * concurrency test pairs tokens with identifiers so that a torn read shows up as a mismatch. The
 * redirect test runs the real client against a scripted local server and looks at what that server
 * received.
 */
#include "accountstate/account_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fakes/fake_server.h"

namespace qv::accountstate {
namespace {

// The messages are spelled out instead of taken from the sentinels, so a change of wording fails
// the tests.
constexpr std::string_view kInvalid = "dirección del servidor inválida";
constexpr std::string_view kHTTPS = "el servidor requiere HTTPS";

// Runs each address through validateServerURL and compares the outcome with the table. The rows
// with an HTTPS message are well formed but have a scheme or host that is not accepted, which pins
// down which of the two errors is reported.
TEST(ValidateServerURL, AcceptsAndRefuses) {
  struct Case {
    std::string url;
    std::string_view want;  // "" = accepted
  } cases[] = {
      {"https://central.example.com", ""},
      {"https://central.example.com/", ""},
      {"HTTPS://central.example.com:8443", ""},
      {"https://central.example.com?", ""},
      {"https://central.example.com#", ""},
      {"http://localhost", ""},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1:9000", ""},
      {"http://[::1]", ""},
      {"http://[::1]:8080", ""},
      {"https://[2001:db8::1]:443", ""},
      {"https://central.example.com/api", kInvalid},
      {"https://user:pw@central.example.com", kInvalid},
      {"https://@central.example.com", kInvalid},
      {"https://central.example.com/?a=1", kInvalid},
      {"https://central.example.com/#top", kInvalid},
      {"central.example.com", kInvalid},
      {"", kInvalid},
      {"https://", kInvalid},
      {"https://:443", kInvalid},
      {"://central.example.com", kInvalid},
      {"https://central.example.com:port", kInvalid},
      {"https://central example.com", kInvalid},
      {"https://central.example.com ", kInvalid},
      {"https://[::1", kInvalid},
      {"https://central.example.com/%zz", kInvalid},
      {"https:central.example.com", kInvalid},
      {"https://central\x01.example.com", kInvalid},
      {"http://central.example.com", kHTTPS},
      {"http://LOCALHOST", kHTTPS},
      {"http://localhost.example.com", kHTTPS},
      {"http://127.0.0.2", kHTTPS},
      {"ftp://central.example.com", kHTTPS},
      {"ws://localhost", kHTTPS},
  };
  for (const auto& c : cases) {
    auto st = validateServerURL(c.url);
    if (c.want.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not read on an
      // accepted address.
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().message();
    } else {
      // An assertion rather than an expectation, because the next line reads the error and needs
      // one to be there.
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().message(), c.want) << c.url;
    }
  }
}

TEST(AccountManager, NewTrimsAddressAndDefaults) {
  // Both ends carry blanks and the address three slashes, so this also covers trimming in the
  // right order. The empty identifier asks for the placeholder.
  auto am = NewAccountManager("  https://central.example.com///  ", "");
  EXPECT_EQ(am->ServerURL(), "https://central.example.com");
  EXPECT_EQ(am->GetMachineID(), kPlaceholderMachineID);
  EXPECT_TRUE(am->IsGuest());
  EXPECT_EQ(am->CurrentUsername(), "");
  EXPECT_EQ(am->ClientIP(), "");

  // Not validated here.
  EXPECT_EQ(NewAccountManager("ftp://x/", "abc")->ServerURL(), "ftp://x");
  EXPECT_EQ(NewAccountManager("x", "abc")->GetMachineID(), "abc");

  // Configured: an address given (the flag) or the environment's; the
  // compiled-in default is not.
  EXPECT_TRUE(am->ServerConfigured());
  // The address start-up hands over for a flag and QUORVANE_CENTRAL_URL.
  auto started = [](std::string flag, std::string central) {
    // Stands in for the environment: the one variable yields the given value and any other name
    // yields an empty string.
    const net::Hosts hosts = net::Hosts::FromVariables(
        [&](std::string_view name) { return name == "QUORVANE_CENTRAL_URL" ? central : std::string(); });
    return NewAccountManager(CentralServerAddress(flag, hosts), "");
  };
  // " / " is not blank, so it is chosen as the flag, but trimming blanks and then the slash leaves
  // nothing, and the default takes over as not configured.
  auto unchosen = started(" / ", "");
  EXPECT_EQ(unchosen->ServerURL(), kDefaultCentralServerURL);
  EXPECT_FALSE(unchosen->ServerConfigured());
  // Setting an address later turns an unconfigured manager into a configured one.
  ASSERT_TRUE(unchosen->ConfigureServer("https://central.example.com"));
  EXPECT_TRUE(unchosen->ServerConfigured());
  EXPECT_EQ(started("", "https://other.example.com/")->ServerURL(), "https://other.example.com");
  EXPECT_TRUE(started("", "https://other.example.com/")->ServerConfigured());
  EXPECT_FALSE(started("", "  ")->ServerConfigured());
}

TEST(AccountManager, ConfigureServer) {
  auto am = NewAccountManager("https://central.example.com", "id");
  // The session has a token so that its disappearance can be checked at the end of the test.
  am->StartSession({"ana@example.com", "tok", ""});

  // Same address with trailing slashes keeps the account.
  ASSERT_TRUE(am->ConfigureServer("https://central.example.com//"));
  EXPECT_EQ(am->ServerURL(), "https://central.example.com");
  EXPECT_FALSE(am->IsGuest());

  // A refused address changes nothing.
  auto bad = am->ConfigureServer("http://elsewhere.example.com");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kHTTPS);
  bad = am->ConfigureServer(" https://elsewhere.example.com");  // blanks are not trimmed here
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), kInvalid);
  // Checked after both refusals: neither the address nor the session may have moved.
  EXPECT_EQ(am->ServerURL(), "https://central.example.com");
  EXPECT_FALSE(am->IsGuest());

  // A different address signs the account out.
  ASSERT_TRUE(am->ConfigureServer("https://elsewhere.example.com:8443/"));
  EXPECT_EQ(am->ServerURL(), "https://elsewhere.example.com:8443");
  EXPECT_TRUE(am->IsGuest());
  // Signing out must take the token along with the name.
  EXPECT_EQ(am->UpdateIdentity().first, "");
}

TEST(AccountManager, MachineIDAndSessions) {
  auto am = NewAccountManager("", "desk");
  // A blank identifier is ignored, while the next one is stored without its surrounding blanks.
  am->SetMachineID("   ");
  EXPECT_EQ(am->GetMachineID(), "desk");
  am->SetMachineID("  guest1 ");
  EXPECT_EQ(am->GetMachineID(), "guest1");

  // Without an account, or with an account that has no token: empty token.
  EXPECT_EQ(am->UpdateIdentity(), std::make_pair(std::string(), std::string("guest1")));
  // A signed-in account may have no token, so an empty token alone does not mean a guest. The
  // mixed-case name must come back unchanged.
  am->StartSession({"Ana@Example.com", "", "  "});
  EXPECT_EQ(am->GetMachineID(), "guest1");  // blank MachineID keeps the workspace's
  EXPECT_EQ(am->CurrentUsername(), "Ana@Example.com");
  EXPECT_EQ(am->UpdateIdentity(), std::make_pair(std::string(), std::string("guest1")));

  // Opens a second session without ending the first: the new one replaces it, and its trimmed
  // identifier becomes the workspace's.
  am->StartSession({"bob@example.com", "secret-token", " acct-id "});
  EXPECT_EQ(am->GetMachineID(), "acct-id");
  EXPECT_EQ(am->UpdateIdentity(), std::make_pair(std::string("secret-token"), std::string("acct-id")));

  // Changing the identifier in the middle of a session must reach the pair that UpdateIdentity
  // returns.
  am->SetMachineID("dev2");
  EXPECT_EQ(am->UpdateIdentity().second, "dev2");

  am->SetClientIP(" 10.0.0.7 ");
  EXPECT_EQ(am->ClientIP(), "10.0.0.7");
  // An empty address clears the stored one, unlike an empty machine identifier.
  am->SetClientIP("");
  EXPECT_EQ(am->ClientIP(), "");

  am->EndSession();
  EXPECT_TRUE(am->IsGuest());
  EXPECT_EQ(am->CurrentUsername(), "");
  EXPECT_EQ(am->GetMachineID(), "dev2");  // outlives the session
}

// Four readers poll while the main thread opens and closes sessions. Each session's token is "t-"
// plus its identifier, so a pair mixed from two sessions, such as "t-m5" with "m6", is detectable.
TEST(AccountManager, ConcurrentReadersAndWriters) {
  auto am = NewAccountManager("https://central.example.com", "id");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  // Declared after the manager and the flags, so the threads are joined before the objects they
  // refer to are destroyed.
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Token and identifier always come from the same session.
        auto [token, id] = am->UpdateIdentity();
        // Guests are left out because the identifier outlives a session while the token does not.
        // Mismatches are counted in an atomic, as several readers may find one at once.
        if (!token.empty() && token != "t-" + id) bad++;
        (void)am->IsGuest();
        (void)am->CurrentUsername();
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    std::string id = "m" + std::to_string(i);
    am->StartSession({"u", "t-" + id, id});
    // Ends the sessions of rounds 0, 3, 6 and so on, so readers also meet the guest state and its
    // transitions.
    if (i % 3 == 0) am->EndSession();
  }
  // Must come before clear(), which joins the threads: readers that were not told to stop would
  // loop forever and the join would hang.
  stop = true;
  readers.clear();
  // Read after the join, so the count is final.
  EXPECT_EQ(bad.load(), 0);
}

TEST(AccountManager, CentralClientRefusesRedirects) {
  fakes::FakeServer srv;
  srv.Script("GET", "/moved", {{.status = 302, .headers = {{"Location", "/elsewhere"}}, .body = ""}});
  // The redirect's target would answer normally, so a client that followed it would succeed and
  // the checks below would notice.
  srv.Script("GET", "/elsewhere", {{.status = 200, .body = "{}"}});
  srv.Script("GET", "/ok", {{.status = 200, .body = "{\"a\":1}"}});
  auto am = NewAccountManager(srv.URL(), "id");
  EXPECT_EQ(am->Client().options().timeout, std::chrono::milliseconds(8000));

  auto res = am->Do(base::Context::Background(), {.method = "GET", .url = srv.URL() + "/moved"});
  ASSERT_FALSE(res);
  // The returned error carries the HTTP status as well, so it is matched by sentinel and not by
  // its text.
  EXPECT_TRUE(res.error().Is(ErrRedirectRefused()));
  // Shows that the redirect was not followed at all, rather than followed and then reported.
  EXPECT_EQ(srv.Count("GET", "/elsewhere"), 0u);

  // The same manager must still serve an ordinary request after a refusal.
  res = am->Do(base::Context::Background(), {.method = "GET", .url = srv.URL() + "/ok"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace qv::accountstate
