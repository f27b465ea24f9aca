/*
 * Runs the workspace push and pull calls and the telemetry uploader against an in-process fake of
 * the central server, then inspects the requests that fake recorded. An account manager supplies
 * the address, machine id, token and client IP that end up in them. Workspace calls answer
 * directly with a result or an error, so their tests check the return value first. Telemetry is
 * queued and sent by workers, so those tests wait for idle, or for a request count, before reading
 * what arrived.
 */
#include "central/central_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "accountstate/account_manager.h"
#include "fakes/central_fake.h"
#include "net/http_client.h"

namespace qv::central {
namespace {

using fakes::CentralFake;
using Json = base::Json;
using namespace std::chrono_literals;

// Builds a manager pointed at the fake. The address carries two extra trailing slashes, so the
// tests using this helper also rely on those not spoiling the request paths. An empty token skips
// StartSession altogether, which leaves the manager without a session rather than with a blank
// one.
std::shared_ptr<accountstate::AccountManager> signedIn(const CentralFake& fake, std::string token = "tok-1") {
  auto mgr = accountstate::NewAccountManager(fake.URL() + "//", "machine-1");
  if (!token.empty()) mgr->StartSession({"ana@estudio.pe", token, ""});
  mgr->SetClientIP("203.0.113.9");
  return mgr;
}

// Lists the top-level keys of a body. Comparing the whole list makes an unexpected extra member
// fail a test just as a missing one does.
std::vector<std::string> keysOf(const std::string& body) {
  std::vector<std::string> keys;
  const Json doc = Json::parse(body);
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(WorkspaceSync, PushThenPullRoundTrip) {
  CentralFake fake;
  auto mgr = signedIn(fake);
  Json ws = {{"account_username", "ana@estudio.pe"}, {"companies", Json::array()}};
  ASSERT_TRUE(PushWorkspaceOnline(base::Context::Background(), *mgr, "Ana@Estudio.pe", ws));

  auto pushed = fake.Received(CentralFake::kPush);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(keysOf(pushed[0].body), (std::vector<std::string>{"account_username", "machine_id", "token", "workspace"}));
  auto body = Json::parse(pushed[0].body);
  EXPECT_EQ(body["account_username"], "Ana@Estudio.pe");  // sent as given
  EXPECT_EQ(body["machine_id"], "machine-1");
  EXPECT_EQ(body["token"], "tok-1");
  EXPECT_EQ(pushed[0].Header("X-Quorvane-Client-IP"), "203.0.113.9");
  EXPECT_EQ(pushed[0].Header("Content-Type"), "application/json");

  auto pulled = PullWorkspaceOnline(base::Context::Background(), *mgr, "Ana@Estudio.pe");
  ASSERT_TRUE(pulled) << pulled.error().message();
  // The fake answers a pull with the workspace it was last pushed, so the push above has to come
  // first.
  EXPECT_EQ((*pulled)["workspace"], ws);
  EXPECT_EQ(keysOf(fake.Received(CentralFake::kPull)[0].body),
            (std::vector<std::string>{"account_username", "machine_id", "token"}));
}

TEST(WorkspaceSync, WithoutTokenAConfiguredServerGetsAnEmptyTokenAndTheDefaultNothing) {
  CentralFake fake;
  // Configured (an address was given): sent, with an empty token.
  auto configured = signedIn(fake, "");
  // Having been given an address is enough here; no session was started on this manager.
  ASSERT_TRUE(SyncConfigured(*configured));
  ASSERT_TRUE(PushWorkspaceOnline(base::Context::Background(), *configured, "ana@estudio.pe", Json::object()));
  ASSERT_TRUE(PullWorkspaceOnline(base::Context::Background(), *configured, "ana@estudio.pe"));
  ASSERT_EQ(fake.Count(CentralFake::kPush), 1u);
  ASSERT_EQ(fake.Count(CentralFake::kPull), 1u);
  // The token member must be present as an empty string: a missing one would read as null and fail
  // the comparison.
  EXPECT_EQ(Json::parse(fake.Received(CentralFake::kPush)[0].body)["token"], "");
  EXPECT_EQ(Json::parse(fake.Received(CentralFake::kPull)[0].body)["token"], "");

  // The compiled-in default nobody chose (here at the fake's address):
  // nothing leaves the machine without a token; with one it is sent.
  fake.Reset();
  // Built directly instead of through NewAccountManager, because the server_configured flag has to
  // be false while the address still reaches the fake. A request sent by mistake would then be
  // recorded.
  accountstate::AccountManager unchosen(fake.URL(), "machine-1",
                                        std::make_shared<net::HttpClient>(net::ClientOptions{}),
                                        /*server_configured=*/false);
  unchosen.StartSession({"ana@estudio.pe", "", ""});
  EXPECT_FALSE(SyncConfigured(unchosen));
  auto push = PushWorkspaceOnline(base::Context::Background(), unchosen, "ana@estudio.pe", Json::object());
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().Is(ErrSyncNotConfigured()));
  auto pull = PullWorkspaceOnline(base::Context::Background(), unchosen, "ana@estudio.pe");
  ASSERT_FALSE(pull);
  EXPECT_TRUE(pull.error().Is(ErrSyncNotConfigured()));
  // Looks at the underlying server's whole record, so a request to some other path would be
  // noticed too.
  EXPECT_TRUE(fake.server().Received().empty());
  EXPECT_NE(LinkedAccountMessage(&unchosen).find("no está configurada"), std::string::npos);
  EXPECT_EQ(LinkedAccountMessage(&unchosen).find("sincronizada"), std::string::npos);

  // The same manager becomes configured once a session with a token starts, so the answer follows
  // the current session and is not fixed at construction.
  unchosen.StartSession({"ana@estudio.pe", "tok-9", ""});
  EXPECT_TRUE(SyncConfigured(unchosen));
  ASSERT_TRUE(PushWorkspaceOnline(base::Context::Background(), unchosen, "ana@estudio.pe", Json::object()));
  // The count is 1, not 2, because the reset above cleared the push made through the configured
  // manager.
  EXPECT_EQ(fake.Count(CentralFake::kPush), 1u);
}

// A plain HTTP address and one with a path are each refused with their own message, the same for
// push and pull. The path is what matters in the second case: the bare trailing slashes added by
// signedIn are accepted.
TEST(WorkspaceSync, UnusableAddressSendsNothing) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"http://central.example.com", "el servidor requiere HTTPS"},
      {"https://central.example.com/api", "dirección del servidor inválida"},
  };
  for (const auto& c : cases) {
    auto mgr = accountstate::NewAccountManager(c.url, "m");
    mgr->StartSession({"ana@estudio.pe", "tok", ""});
    auto push = PushWorkspaceOnline(base::Context::Background(), *mgr, "ana@estudio.pe", Json::object());
    ASSERT_FALSE(push) << c.url;
    EXPECT_EQ(push.error().message(), c.want);
    auto pull = PullWorkspaceOnline(base::Context::Background(), *mgr, "ana@estudio.pe");
    ASSERT_FALSE(pull) << c.url;
    EXPECT_EQ(pull.error().message(), c.want);
  }
}

// Push and pull judge statuses differently: 204 is a success for a push, while a pull, which needs
// a body to return, refuses even 201.
TEST(WorkspaceSync, StatusesAndAnswers) {
  CentralFake fake;
  auto mgr = signedIn(fake);
  auto ctx = base::Context::Background();

  fake.SetStatus(CentralFake::kPush, 204);
  EXPECT_TRUE(PushWorkspaceOnline(ctx, *mgr, "a", Json::object()));
  fake.SetStatus(CentralFake::kPush, 409);
  auto push = PushWorkspaceOnline(ctx, *mgr, "a", Json::object());
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().message(), "servidor devolvió estado 409");
  // Callers can get the status as a number from the error chain instead of parsing the message.
  // The null check is an ASSERT because the next line dereferences the result.
  ASSERT_NE(push.error().Find<StatusError>(), nullptr);
  EXPECT_EQ(push.error().Find<StatusError>()->status, 409);

  fake.SetStatus(CentralFake::kPull, 201);
  auto pull = PullWorkspaceOnline(ctx, *mgr, "a");
  ASSERT_FALSE(pull);
  EXPECT_EQ(pull.error().message(), "servidor devolvió estado 201");

  // Status 0 lifts the forced 201, so the scripted body below is judged on its content alone.
  fake.SetStatus(CentralFake::kPull, 0);
  // Decoding stops after the first complete JSON value, so the trailing text does no harm. A null
  // workspace is handed to the caller as null, not turned into an error.
  fake.SetRawBody(CentralFake::kPull, R"({"success":true,"workspace":null} trailing text)");
  pull = PullWorkspaceOnline(ctx, *mgr, "a");
  ASSERT_TRUE(pull) << pull.error().message();
  EXPECT_TRUE((*pull)["workspace"].is_null());

  // Cut off inside the workspace object, so there is no complete value to decode and the pull
  // fails.
  fake.SetRawBody(CentralFake::kPull, R"({"success":true,"workspace":{)");
  EXPECT_FALSE(PullWorkspaceOnline(ctx, *mgr, "a"));

  // The raw body is withdrawn first so that the oversized answer is what the pull meets.
  fake.SetRawBody(CentralFake::kPull, std::nullopt);
  fake.SetOversizedPull(kMaxPullAnswer);
  EXPECT_FALSE(PullWorkspaceOnline(ctx, *mgr, "a"));
}

TEST(WorkspaceSync, RedirectIsRefused) {
  CentralFake fake;
  auto mgr = signedIn(fake);
  fakes::FakeResponse redirect;
  redirect.status = 302;
  // The target is on the same fake, so following the redirect would leave a countable request
  // there.
  redirect.headers = {{"Location", fake.URL() + "/elsewhere"}};
  fake.server().Reset();  // drop the fake's own handlers so the script answers
  fake.server().Script("POST", std::string(CentralFake::kPull), {redirect});
  auto pull = PullWorkspaceOnline(base::Context::Background(), *mgr, "a");
  ASSERT_FALSE(pull);
  EXPECT_TRUE(pull.error().Is(accountstate::ErrRedirectRefused()));
  EXPECT_EQ(fake.server().Count("POST", "/elsewhere"), 0u);
}

// The caller's context allows 300 ms and the fake waits 10 s. The 5 s bound leaves room for a slow
// machine yet stays below the delay, so passing means the context ended the call and not the
// server's answer.
TEST(WorkspaceSync, SlowServerEndsAtTheCallersLimit) {
  CentralFake fake;
  auto mgr = signedIn(fake);
  fake.SetDelay(CentralFake::kPull, 10s);
  auto [ctx, cancel] = base::Context::Background().WithTimeout(300ms);
  auto started = std::chrono::steady_clock::now();
  auto pull = PullWorkspaceOnline(ctx, *mgr, "a");
  cancel();
  EXPECT_FALSE(pull);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// ---------------------------------------------------------------------------

TEST(Telemetry, MessageHasExactlyTheSevenMembersInOrder) {
  CentralFake fake;
  auto mgr = signedIn(fake);
  TelemetryUploader up;
  // Metadata keys go out sorted at every depth, as they are stored locally.
  ASSERT_TRUE(up.Send(mgr, " Ana@Estudio.pe", "module_opened ", "viewRce", "switch_view",
                      Json{{"ruc", "20100000001"}, {"b", {{"z", 1}, {"a", 2}}}, {"a", true}}));
  // A blank event type, empty names and null metadata are still accepted and sent as they are.
  ASSERT_TRUE(up.Send(mgr, "guest", "  ", "", "", Json()));
  // Send only queues, so the recorded requests are complete only once the uploader is idle.
  ASSERT_TRUE(up.WaitIdle(5s));
  auto got = fake.Received(CentralFake::kTelemetry);
  ASSERT_EQ(got.size(), 2u);
  // Two workers: the arrival order is not fixed.
  if (Json::parse(got[0].body)["account_email"] != " Ana@Estudio.pe") std::swap(got[0], got[1]);
  EXPECT_EQ(keysOf(got[0].body), (std::vector<std::string>{"account_email", "action_name", "event_type", "machine_id",
                                                           "metadata", "module_id", "token"}));
  auto m = Json::parse(got[0].body);
  EXPECT_EQ(m["event_type"], "module_opened ");  // untrimmed
  EXPECT_EQ(m["metadata"]["ruc"], "20100000001");
  // Searches the raw text so that the order on the wire is checked: ruc, b, a goes out as a, b,
  // ruc, and the nested z, a as a, z.
  EXPECT_NE(got[0].body.find(R"("metadata":{"a":true,"b":{"a":2,"z":1},"ruc":"20100000001"})"), std::string::npos)
      << got[0].body;
  EXPECT_EQ(m["machine_id"], "machine-1");
  EXPECT_EQ(m["token"], "tok-1");
  EXPECT_EQ(got[0].Header("X-Quorvane-Client-IP"), "203.0.113.9");
  auto blank = Json::parse(got[1].body);
  EXPECT_EQ(blank["event_type"], "  ");
  EXPECT_TRUE(blank["metadata"].is_null());
  EXPECT_EQ(up.stats().sent, 2u);
}

TEST(Telemetry, GuestSendsWithEmptyTokenAndBadAddressSendsNothing) {
  CentralFake fake;
  auto guest = signedIn(fake, "");
  TelemetryUploader up;
  ASSERT_TRUE(up.Send(guest, "guest", "module_opened", "viewRce", "switch_view", Json()));
  ASSERT_TRUE(up.WaitIdle(5s));
  ASSERT_EQ(fake.Count(CentralFake::kTelemetry), 1u);
  EXPECT_EQ(Json::parse(fake.TelemetryBodies()[0])["token"], "");

  // Unusable addresses are refused by Send itself, which returns false instead of accepting an
  // event that could not be delivered.
  for (std::string url : {"http://central.example.com", "https://central.example.com/x"}) {
    EXPECT_FALSE(up.Send(accountstate::NewAccountManager(url, "m"), "a", "e", "", "", Json())) << url;
  }
  // Without a manager there is no address or identity to send with, and Send reports that as false
  // too.
  EXPECT_FALSE(up.Send(nullptr, "a", "e", "", "", Json()));
}

TEST(Telemetry, QueueIsBoundedAndDropsWhenFull) {
  CentralFake fake;
  auto mgr = signedIn(fake);
  // The long delay keeps the first upload in flight for the rest of the test.
  fake.SetDelay(CentralFake::kTelemetry, 20s);
  {
    TelemetryUploader up({.queue_capacity = 2, .in_flight = 1, .timeout = 20s});
    ASSERT_TRUE(up.Send(mgr, "a", "e1", "", "", Json()));
    // Waits until the worker has taken e1 off the queue. If it still held one of the two slots,
    // the loop below could get fewer than two events accepted.
    ASSERT_TRUE(fake.WaitForCount(CentralFake::kTelemetry, 1, 5s));  // the one in flight
    int accepted = 0;
    // With one upload in flight and two free slots, six sends give two accepted and four dropped;
    // Send returns false for a dropped event instead of blocking.
    for (int i = 0; i < 6; ++i) accepted += up.Send(mgr, "a", "e", "", "", Json()) ? 1 : 0;
    EXPECT_EQ(accepted, 2);
    EXPECT_EQ(up.stats().dropped, 4u);
    EXPECT_EQ(fake.Count(CentralFake::kTelemetry), 1u);
    // Stopping cancels the upload in flight, drops the queue and refuses
    // later events; destruction after it has nothing left to do.
    up.Stop();
    // The four refused earlier plus the two still queued make six. The cancelled upload is not
    // counted as dropped.
    EXPECT_EQ(up.stats().dropped, 6u);
    EXPECT_FALSE(up.Send(mgr, "a", "late", "", "", Json()));
  }
  // Checked again after destruction: the two queued events never reached the server.
  EXPECT_EQ(fake.Count(CentralFake::kTelemetry), 1u);
}

TEST(Telemetry, RefusingServerCountsAsFailedWithoutRetry) {
  CentralFake fake;
  auto mgr = signedIn(fake);
  fake.SetStatus(CentralFake::kTelemetry, 500);
  TelemetryUploader up;
  // True means the event was queued, not delivered, so the 500 that follows does not show here.
  ASSERT_TRUE(up.Send(mgr, "a", "e", "", "", Json()));
  ASSERT_TRUE(up.WaitIdle(5s));
  // Idle with a single request recorded means that the refused event was not sent again.
  EXPECT_EQ(fake.Count(CentralFake::kTelemetry), 1u);
}

}  // namespace
}  // namespace qv::central
