/*
 * Drives the session store through its public calls and checks both the cookies it sends and what
 * later requests find. The path is a round trip: CreateForRequest writes a Set-Cookie header, the
 * helpers cut the token out of it and put it in a new request, and Lookup must return the record.
 * One fake clock per test stands in for time, so lifetimes of hours are crossed by advancing it. A
 * restart is played by letting one Manager go out of scope and attaching another to the same
 * database: the map is lost, the rows stay.
 */
#include "session/manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "db/db.h"
#include "net/http_date.h"
#include "secrets/protector.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fills a 32-byte key with the given byte, so protectors built from equal bytes open each other's
// records and those built from 1 and 2 do not. A restart test must pass the same byte both times.
std::shared_ptr<const secrets::Protector> protectorOf(std::uint8_t key) {
  return std::make_shared<const secrets::Protector>(
      secrets::Protector::New(std::vector<std::uint8_t>(32, key), "Mfvtq/Lhwox-zrnpkjdsyg-bhume/test").value());
}

// The Set-Cookie headers of an answer.
std::vector<std::string> setCookies(const net::ResponseWriter& w) {
  std::vector<std::string> out;
  // Header names compare without regard to case. Every match is kept, so a test can notice a
  // second cookie as well as a missing one.
  for (const auto& [k, v] : w.headers())
    if (base::EqualFoldASCII(k, "Set-Cookie")) out.push_back(v);
  return out;
}

// Takes what lies between the first '=' and the first ';'. For "quorvane_session=abc; Path=/"
// these are at 16 and 20, so three characters are read from 17. The token's alphabet holds neither
// sign, so the cut cannot fall inside it.
std::string tokenOf(const std::string& set_cookie) {
  auto eq = set_cookie.find('=');
  auto semi = set_cookie.find(';');
  return set_cookie.substr(eq + 1, semi - eq - 1);
}

net::ServerRequest requestWith(const std::string& cookie_header) {
  net::ServerRequest r;
  r.method = "GET";
  r.path = "/api/companies";
  // An empty argument gives a request with no Cookie header at all, a different case from a
  // session cookie with an empty value.
  if (!cookie_header.empty()) r.headers.emplace_back("Cookie", cookie_header);
  return r;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's directory;
    // the removal below clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("qv_session_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The database is closed before its directory is removed. It is only open if the test asked
    // for it.
    if (db_) (void)db_->Close();
    fs::remove_all(dir_);
  }

  // Opens on first use, so memory-only tests create no database. Later calls return the same
  // handle, which is how successive managers in a test share rows.
  std::shared_ptr<db::Database> database() {
    if (!db_) db_ = db::Database::Open((dir_ / "q.db").string()).value();
    return db_;
  }

  // Issues a session and returns the request that carries its cookie.
  net::ServerRequest issue(Manager& m, Record rec, bool remember = false) {
    net::ResponseWriter w;
    // The null request means no Secure attribute. The checks below are EXPECT because ASSERT needs
    // a function returning void; the empty-list guard then keeps a failed issue from indexing
    // nothing.
    auto st = m.CreateForRequest(w, nullptr, remember, std::move(rec));
    EXPECT_TRUE(st) << st.error().message();
    auto cookies = setCookies(w);
    EXPECT_EQ(cookies.size(), 1u);
    return requestWith("quorvane_session=" + (cookies.empty() ? "" : tokenOf(cookies[0])));
  }

  // Counts expired rows too, as it reads the table without going through the store. The table must
  // exist, so a manager has to be attached first.
  std::int64_t rows() {
    auto l = database()->Acquire();
    auto st = l->Query("SELECT count(*) FROM web_sessions");
    EXPECT_TRUE(st && *st->Next());
    return st->Int(0);
  }

  fs::path dir_;
  std::shared_ptr<db::Database> db_;
  // Shared by every manager of a test, so a restarted one sees the time where the previous one
  // left it.
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>();
};

TEST_F(SessionTest, CookieAttributesAndLifetimes) {
  Manager m(clock_);
  // Read once: the fake clock stands still until advanced, so expiries can be compared exactly.
  const base::SysTime now = clock_->Now();

  // One row per combination that matters: the lifetime follows remember (12 h or 720 h, that is 2
  // 592 000 s), and Secure follows the proxy header, which counts despite spaces and capitals but
  // only when it says https.
  struct Case {
    bool remember;
    std::string proto;
    std::chrono::seconds life;
    bool max_age;
    bool secure;
  } cases[] = {
      {false, "", 12h, false, false},
      {true, "", 720h, true, false},
      {false, "  HTTPS ", 12h, false, true},
      {true, "http", 720h, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.remember) + " '" + c.proto + "'");
    net::ServerRequest req;
    if (!c.proto.empty()) req.headers.emplace_back("X-Forwarded-Proto", c.proto);
    net::ResponseWriter w;
    ASSERT_TRUE(m.CreateForRequest(w, &req, c.remember, Record{.Username = "  Ana@Estudio.PE "}));
    auto cookies = setCookies(w);
    ASSERT_EQ(cookies.size(), 1u);
    const std::string& sc = cookies[0];
    std::string token = tokenOf(sc);
    // 43 characters are what 32 bytes take in unpadded base64: ten groups of three give 40, the
    // last two bytes give 3.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(sc.starts_with("quorvane_session=" + token + "; Path=/; Expires=" + net::FormatHTTPDate(now + c.life)))
        << sc;
    EXPECT_EQ(sc.find("Max-Age=2592000") != std::string::npos, c.max_age) << sc;
    // Needed beside the line above: a session without remember that carried some other Max-Age
    // would pass that check, but not this one.
    EXPECT_EQ(sc.find("Max-Age") != std::string::npos, c.max_age) << sc;
    EXPECT_NE(sc.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(sc.find("; SameSite=Lax"), std::string::npos);
    EXPECT_EQ(sc.find("; Secure") != std::string::npos, c.secure) << sc;
    // Without a Domain attribute the browser returns the cookie to the issuing host only, not to
    // its subdomains.
    EXPECT_EQ(sc.find("Domain"), std::string::npos);

    auto rec = m.Lookup(requestWith("quorvane_session=" + token));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Username, "ana@estudio.pe");
    EXPECT_EQ(rec->CookieExpiresAt, now + c.life);
    EXPECT_EQ(rec->Remember, c.remember);
  }
}

TEST_F(SessionTest, LookupFindsOnlyLiveSessionsOfTheFirstCookie) {
  Manager m(clock_);
  net::ServerRequest a = issue(m, Record{.Username = "guest", .IsGuest = true});
  std::string token_a = a.Cookie("quorvane_session");
  net::ServerRequest b = issue(m, Record{.Username = "otro"});
  std::string token_b = b.Cookie("quorvane_session");

  EXPECT_FALSE(m.Lookup(nullptr));
  EXPECT_FALSE(m.Lookup(requestWith("")));
  EXPECT_FALSE(m.Lookup(requestWith("quorvane_session=")));
  EXPECT_FALSE(m.Lookup(requestWith("quorvane_session=desconocido")));
  // A valid token under another cookie name must not count.
  EXPECT_FALSE(m.Lookup(requestWith("otra=" + token_a)));

  // Two session cookies: the first counts, even across Cookie headers.
  auto both = requestWith("x=1; quorvane_session=" + token_b + "; quorvane_session=" + token_a);
  ASSERT_TRUE(m.Lookup(both));
  EXPECT_EQ(m.Lookup(both)->Username, "otro");
  auto split = requestWith("quorvane_session=" + token_a);
  split.headers.emplace_back("Cookie", "quorvane_session=" + token_b);
  EXPECT_EQ(m.Lookup(split)->Username, "guest");

  // Live at the exact instant of its expiry; gone one second later, for good.
  clock_->Advance(12h);
  ASSERT_TRUE(m.Lookup(a));
  EXPECT_TRUE(m.Lookup(a)->IsGuest);
  clock_->Advance(1s);
  EXPECT_FALSE(m.Lookup(a));
  // The clock now stands 11 h 0 min 1 s after issue, within the lifetime again, so a record merely
  // skipped as expired would reappear here.
  clock_->Advance(-1h);
  EXPECT_FALSE(m.Lookup(a)) << "an expired session is removed, not hidden";
}

TEST_F(SessionTest, UpdateDeleteAndReplace) {
  Manager m(clock_);
  // Issued with remember on, so that the update below, which passes false, can show the stored
  // value wins.
  net::ServerRequest r = issue(m, Record{.Username = "guest", .IsGuest = true}, /*remember=*/true);
  const base::SysTime expiry = m.Lookup(r)->CookieExpiresAt;

  // Remember and a zero expiry keep their stored values; the name is normalised.
  m.UpdateRecord(&r, Record{.Username = " Ana@X.pe ", .FullName = "Ana", .Remember = false, .IsGuest = false});
  auto rec = m.Lookup(r);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Username, "ana@x.pe");
  EXPECT_EQ(rec->FullName, "Ana");
  EXPECT_TRUE(rec->Remember);
  EXPECT_FALSE(rec->IsGuest);
  EXPECT_EQ(rec->CookieExpiresAt, expiry);
  // A non-zero expiry does replace the stored one, unlike the zero value in the update before.
  m.UpdateRecord(&r, Record{.Username = "ana@x.pe", .CookieExpiresAt = expiry - 1h});
  EXPECT_EQ(m.Lookup(r)->CookieExpiresAt, expiry - 1h);

  // Unknown cookies change nothing; Delete always expires the cookie.
  auto unknown = requestWith("quorvane_session=nada");
  m.UpdateRecord(&unknown, Record{.Username = "x"});
  EXPECT_FALSE(m.Lookup(unknown));
  for (const net::ServerRequest* req : std::vector<const net::ServerRequest*>{nullptr, &unknown}) {
    net::ResponseWriter w;
    m.Delete(w, req);
    ASSERT_EQ(setCookies(w).size(), 1u);
    EXPECT_EQ(setCookies(w)[0], "quorvane_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  }
  // Deleting with a null request or an unknown token must leave other sessions alone.
  EXPECT_TRUE(m.Lookup(r));

  // Replace: the old session ends, the new cookie carries a new one.
  net::ResponseWriter w;
  // Remember comes from the argument: the old session had it on, the new one must not inherit it.
  ASSERT_TRUE(m.ReplaceForRequest(w, &r, false, Record{.Username = "Luis"}));
  EXPECT_FALSE(m.Lookup(r));
  auto fresh = requestWith("quorvane_session=" + tokenOf(setCookies(w)[0]));
  EXPECT_EQ(m.Lookup(fresh)->Username, "luis");
  EXPECT_FALSE(m.Lookup(fresh)->Remember);

  net::ResponseWriter del;
  m.Delete(del, &fresh);
  EXPECT_FALSE(m.Lookup(fresh));
}

TEST_F(SessionTest, RandomFailureIssuesNothing) {
  Manager m(clock_, [](std::span<std::uint8_t>) -> base::Status {
    return base::Fail(base::ErrorKind::kInternal, "sin entropía");
  });
  net::ResponseWriter w;
  auto st = m.CreateForRequest(w, nullptr, false, Record{.Username = "a"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sin entropía");
  EXPECT_TRUE(setCookies(w).empty());
}

TEST_F(SessionTest, DesktopSessionsEndWithTheProcess) {
  std::string cookie;
  {
    Manager m(clock_);
    // Only the cookie text outlives the manager, as in a browser that stays open while the program
    // restarts.
    cookie = issue(m, Record{.Username = "guest", .IsGuest = true}).headers[0].second;
  }
  Manager restarted(clock_);
  EXPECT_FALSE(restarted.Lookup(requestWith(cookie)));
}

TEST_F(SessionTest, ServerModeSessionsSurviveARestartSealed) {
  net::ServerRequest account, guest_named, guest_unnamed;
  {
    Manager m(clock_);
    ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
    account = issue(m, Record{.Username = "Ana@X.pe", .FullName = "Ana Q", .ServerURL = "https://c"}, true);
    guest_named = issue(m, Record{.Username = "guest:dev1", .IsGuest = true});
    // Blanks trim to an empty name, so of the three sessions issued only two get a row.
    guest_unnamed = issue(m, Record{.Username = "  ", .IsGuest = true});
    EXPECT_EQ(rows(), 2) << "a session without a user name stays in memory";
    // The token itself is never stored, nor the record in the clear.
    auto l = database()->Acquire();
    auto st = l->Query("SELECT session_hash, record_enc FROM web_sessions");
    while (*st->Next()) {
      EXPECT_EQ(st->Text(0).size(), 64u);
      EXPECT_NE(st->Text(0), account.Cookie("quorvane_session"));
      auto blob = st->Bytes(1);
      // Searches for the lower-cased name, the form the store writes; the spelling passed in would
      // be absent even from a clear record.
      EXPECT_EQ(std::string(blob.begin(), blob.end()).find("ana@x.pe"), std::string::npos);
    }
  }
  Manager m(clock_);
  ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
  // This manager's map starts empty, so the record can only come from the table.
  auto rec = m.Lookup(account);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Username, "ana@x.pe");
  EXPECT_EQ(rec->FullName, "Ana Q");
  EXPECT_EQ(rec->ServerURL, "https://c");
  EXPECT_TRUE(rec->Remember);
  EXPECT_EQ(rec->CookieExpiresAt, clock_->Now() + 720h);
  EXPECT_TRUE(m.Lookup(guest_named));
  EXPECT_TRUE(m.Lookup(guest_named)->IsGuest);
  EXPECT_FALSE(m.Lookup(guest_unnamed));

  // An update reaches the row, so the next start sees it.
  m.UpdateRecord(&guest_named, Record{.Username = "Luis", .IsGuest = false});
  Manager again(clock_);
  ASSERT_TRUE(again.AttachDB(database(), protectorOf(1)));
  ASSERT_TRUE(again.Lookup(guest_named));
  EXPECT_EQ(again.Lookup(guest_named)->Username, "luis");
  EXPECT_FALSE(again.Lookup(guest_named)->IsGuest);

  // Delete removes the row too.
  net::ResponseWriter w;
  again.Delete(w, &account);
  EXPECT_EQ(rows(), 1);
}

TEST_F(SessionTest, RowsSealedElsewhereDoNotOpenAndStay) {
  net::ServerRequest r;
  {
    Manager m(clock_);
    ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
    r = issue(m, Record{.Username = "ana"});
  }
  Manager other(clock_);
  ASSERT_TRUE(other.AttachDB(database(), protectorOf(2)));
  EXPECT_FALSE(other.Lookup(r));
  // A row that fails to open reads as no session but is not deleted, so the right key can still
  // open it later.
  EXPECT_EQ(rows(), 1);
  // The owner's name is inside the sealed record, so a row must be opened before it can be matched
  // to a user.
  other.DeleteAllForUser("ana");  // cannot see the owner either
  EXPECT_EQ(rows(), 1);
}

TEST_F(SessionTest, ExpiryInTheTable) {
  net::ServerRequest short_lived, long_lived;
  {
    Manager m(clock_);
    ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
    short_lived = issue(m, Record{.Username = "a"});
    long_lived = issue(m, Record{.Username = "b"}, true);
  }
  // At the exact expiry the row stays; one second later the next start purges it.
  clock_->Advance(12h);
  {
    Manager m(clock_);
    ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
    EXPECT_EQ(rows(), 2);
  }
  clock_->Advance(1s);
  {
    Manager m(clock_);
    ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
    EXPECT_EQ(rows(), 1);
    EXPECT_FALSE(m.Lookup(short_lived));
    EXPECT_TRUE(m.Lookup(long_lived));
  }
  // A lookup past the expiry removes the row at once.
  Manager m(clock_);
  ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
  // Loads the record into memory first. After the next advance the time is 732 h 1 s past issue,
  // beyond the 720 h lifetime, and the lookup must drop the row as well as the cached record.
  ASSERT_TRUE(m.Lookup(long_lived));
  clock_->Advance(720h);
  EXPECT_FALSE(m.Lookup(long_lived));
  EXPECT_EQ(rows(), 0);
}

TEST_F(SessionTest, DeleteAllForUserReachesRowsNeverLoaded) {
  net::ServerRequest mem1, mem2, other;
  {
    Manager m(clock_);
    ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
    // For the second manager this session exists only as a row, as nothing looks it up before the
    // deletion.
    mem1 = issue(m, Record{.Username = "ana@x.pe"});
    other = issue(m, Record{.Username = "luis@x.pe"});
  }
  Manager m(clock_);
  ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
  mem2 = issue(m, Record{.Username = "Ana@X.pe", .IsGuest = false});
  net::ServerRequest memory_only = issue(m, Record{.Username = "", .IsGuest = true});
  // Updating a session that still has no name must not create a row: the three counted are mem1,
  // other and mem2.
  m.UpdateRecord(&memory_only, Record{.Username = ""});
  EXPECT_EQ(rows(), 3);

  // A blank name must match nobody, not the sessions whose own name is empty; memory_only, checked
  // at the end, would be lost otherwise.
  m.DeleteAllForUser("   ");
  EXPECT_EQ(rows(), 3);
  m.DeleteAllForUser(" ANA@X.PE ");
  EXPECT_EQ(rows(), 1);
  EXPECT_FALSE(m.Lookup(mem1));
  EXPECT_FALSE(m.Lookup(mem2));
  EXPECT_TRUE(m.Lookup(other));
  EXPECT_TRUE(m.Lookup(memory_only));
}

TEST_F(SessionTest, AttachWithoutDatabaseIsANoOp) {
  Manager m(clock_);
  // A protector alone changes nothing: without a database the store keeps working from memory.
  EXPECT_TRUE(m.AttachDB(nullptr, protectorOf(1)));
  net::ServerRequest r = issue(m, Record{.Username = "a"});
  EXPECT_TRUE(m.Lookup(r));
}

// Six threads run 40 rounds each on one store. Every thread has its own user, so one thread's
// DeleteAllForUser must not end another's session, and every round removes what it issued, so the
// table must end empty.
TEST_F(SessionTest, ConcurrentIssueLookupAndDelete) {
  Manager m(clock_);
  ASSERT_TRUE(m.AttachDB(database(), protectorOf(1)));
  constexpr int kThreads = 6, kRounds = 40;
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        std::string user = "u" + std::to_string(t);
        net::ResponseWriter w;
        if (!m.CreateForRequest(w, nullptr, i % 2 == 0, Record{.Username = user})) ++failures;
        auto r = requestWith("quorvane_session=" + tokenOf(setCookies(w)[0]));
        auto rec = m.Lookup(r);
        if (!rec || rec->Username != user) ++failures;
        // Rounds 0, 3, ... 39 (14 of 40) delete by user, which goes through rows other threads are
        // adding and removing; the other 26 delete by cookie.
        if (i % 3 == 0)
          m.DeleteAllForUser(user);
        else
          m.Delete(w, &r);
      }
    });
  }
  // Destroying a jthread joins it, so the checks below run only after all rounds are done.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rows(), 0);
}

}  // namespace
}  // namespace qv::session
