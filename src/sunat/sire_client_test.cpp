/*
 * Runs the SIRE client against a fake SUNAT server and checks both what the caller gets back and
 * what the server received. Each Rig joins a client, the fake server, a token source that counts
 * its refreshes and a record of the waits, so retry delays are compared as values. The tests climb
 * from single requests, through the text and JSON helpers, to Download, which asks for an export,
 * polls its ticket and fetches the archive. Scripts, tokens and waits build up inside a Rig, so
 * independent cases each make their own.
 */
#include "sunat/sire_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/zip_builder.h"
#include "records/records.h"
#include "sunat/http_status_error.h"
#include "sunat/sire_internal.h"
#include "sunat/sire_testing.h"

namespace qv::sunat {
namespace {

using namespace std::chrono_literals;
using fakes::FakeResponse;
using fakes::FakeSIRE;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Rig;
using Secs = std::vector<std::chrono::nanoseconds>;

FakeResponse Resp(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A real archive with one text entry, so that it passes the client's ZIP check and can be compared
// byte for byte with the downloaded content.
const std::string kZip = fakes::BuildZip({{"LE2060000000120240100140400021112.txt", "1|2|3\n"}});

// ---- getWithRetries ----

TEST(SIREGetWithRetries, TokenRefreshOn401CostsNoAttemptAndNoWait) {
  Rig rig;
  // The call below allows one attempt, so reaching the 200 at all proves that the resend with a
  // renewed token is not counted as one.
  rig.sire.Server().Script("GET", "/x", {Resp(401, "expirado"), Resp(200, "ok")});
  auto body = rig.client.getWithRetries(rig.ctx, rig.sire.URL() + "/x", 1);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "ok");
  EXPECT_EQ(rig.tokens->refreshes, 1);
  // The token source is told exactly which token was refused: tok-1, not the tok-2 that replaced
  // it.
  EXPECT_THAT(rig.tokens->invalidated, ElementsAre("tok-1"));
  EXPECT_TRUE(rig.Sleeps().empty());
  auto got = rig.sire.Server().Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(got[1].Header("Accept"), "*/*");
  EXPECT_EQ(got[1].Header("Content-Type"), "application/json");
}

TEST(SIREGetWithRetries, RefusedAnswersEndAtOnceUnwrapped) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> answers;
    int status;
    // What must reach the server, out of 5 permitted attempts: two requests for the 401 row,
    // because one resend with a renewed token is allowed, and one for the others.
    size_t requests;
  };
  std::vector<Case> cases = {
      {"second 401 after refresh", {Resp(401, "a"), Resp(401, " no autorizado \n")}, 401, 2},
      {"404", {Resp(404, "  no existe ")}, 404, 1},
      {"400", {Resp(400, "mal")}, 400, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.sire.Server().Script("GET", "/x", c.answers);
    auto body = rig.client.getWithRetries(rig.ctx, rig.sire.URL() + "/x", 5);
    ASSERT_FALSE(body);
    // The typed error must stay reachable from the returned one, so that the status can be read
    // without parsing the message.
    const HTTPStatusError* he = AsHTTPStatusError(body.error());
    ASSERT_NE(he, nullptr);
    EXPECT_EQ(he->StatusCode, c.status);
    EXPECT_EQ(body.error().message(), he->Message());  // not wrapped
    EXPECT_EQ(rig.sire.Server().Received().size(), c.requests);
    EXPECT_TRUE(rig.Sleeps().empty());
  }
}

TEST(SIREGetWithRetries, TransientAnswersBackOffThenGiveUp) {
  Rig rig;
  // One scripted answer serves all five requests, because the fake server goes on repeating the
  // last one.
  rig.sire.Server().Script("GET", "/x", {Resp(503, " ocupado ")});
  auto body = rig.client.getWithRetries(rig.ctx, rig.sire.URL() + "/x", 5);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "SUNAT SIRE falló tras 5 intentos: SUNAT respondio HTTP 503: ocupado");
  ASSERT_NE(AsHTTPStatusError(body.error()), nullptr);
  // Five attempts have four waits between them and none after the last. The delay doubles from 4 s
  // and is capped: the fourth is 30 s where doubling would give 32 s.
  EXPECT_EQ(rig.Sleeps(), (Secs{4s, 8s, 16s, 30s}));
  EXPECT_EQ(rig.sire.Server().Received().size(), 5u);
}

TEST(SIREGetWithRetries, RetryAfterSecondsReplaceTheDelayDatesDoNot) {
  {
    Rig rig;
    // The header's 10 s take the place of the first 4 s delay and also become the base for
    // doubling, so the 502, which has no header, waits 20 s and not 8 s.
    rig.sire.Server().Script("GET", "/x", {Resp(429, "", {{"Retry-After", "10"}}), Resp(502), Resp(200, "ok")});
    ASSERT_TRUE(rig.client.getWithRetries(rig.ctx, rig.sire.URL() + "/x", 5));
    EXPECT_EQ(rig.Sleeps(), (Secs{10s, 20s}));
  }
  {
    Rig rig;
    // The date form of the header is passed over, which leaves the ordinary first delay of 4 s.
    rig.sire.Server().Script("GET", "/x",
                             {Resp(503, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), Resp(200, "ok")});
    ASSERT_TRUE(rig.client.getWithRetries(rig.ctx, rig.sire.URL() + "/x", 5));
    EXPECT_EQ(rig.Sleeps(), (Secs{4s}));
  }
}

TEST(SIREGetWithRetries, TokenFailuresAndCancellation) {
  {
    Rig rig;
    // Without a token nothing may be sent, hence the check that the server received no request.
    rig.tokens->failGet = true;
    auto body = rig.client.getWithRetries(rig.ctx, rig.sire.URL() + "/x", 5);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "obteniendo token SUNAT: sin empresa activa");
    EXPECT_TRUE(rig.sire.Server().Received().empty());
  }
  {
    Rig rig;
    // The first token is handed out and refused, and then its renewal fails. This ends the call
    // under a phrase of its own, different from the one for a token that could not be obtained.
    rig.tokens->failRefresh = true;
    rig.sire.Server().Script("GET", "/x", {Resp(401)});
    auto body = rig.client.getWithRetries(rig.ctx, rig.sire.URL() + "/x", 5);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "renovando token SIRE: credenciales rechazadas");
  }
  {
    Rig rig;
    rig.sire.Server().Script("GET", "/x", {Resp(503)});
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    // The context is cancelled before the call starts. The error must still answer to ErrCanceled
    // and not turn into the message about used-up attempts.
    cancel();
    auto body = rig.client.getWithRetries(ctx, rig.sire.URL() + "/x", 5);
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().Is(base::ErrCanceled())) << body.error().message();
  }
}

// ---- doSIRERequest ----

TEST(SIREDoRequest, CutsLongAnswersAndRefreshesOnce) {
  Rig rig;
  rig.sire.Server().Guard(nullptr);  // this test sends a token of its own
  // The body is 2 MiB, twice kSmallAnswerLimit. The answer is cut to the first 1 MiB and still
  // counts as a success.
  rig.sire.Server().Script("POST", "/big", {Resp(200, std::string(2u << 20, 'a'))});
  // The header keys are in lower case here, so replacing the default Authorization has to work
  // whatever the letter case of the key.
  auto resp = rig.client.doSIRERequest(rig.ctx, "POST", rig.sire.URL() + "/big", std::string_view("{}"),
                                       {{"upload-offset", "7"}, {"authorization", "Bearer otro"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body.size(), size_t(1) << 20);
  auto got = rig.sire.Server().Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Upload-Offset"), "7");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer otro");  // a given header replaces the default
  EXPECT_EQ(got[0].body, "{}");

  rig.sire.Server().Script("PUT", "/w", {Resp(401, "a"), Resp(401, "b")});
  resp = rig.client.doSIRERequest(rig.ctx, "PUT", rig.sire.URL() + "/w", std::nullopt, {});
  // A result with a value means only that an answer arrived; its status has to be read separately.
  // In getWithRetries the same pair of 401s is an error.
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);  // the second 401 reaches the caller as an answer
  // The count spans both requests made with this Rig; the first got its 200 without a refresh.
  EXPECT_EQ(rig.tokens->refreshes, 1);
  EXPECT_EQ(rig.sire.Server().Count("PUT", "/w"), 2u);
}

// The request sent again after a 401 is the same request with the renewed
// token: same body, same headers, the refused token dropped.
TEST(SIREDoRequest, ResendAfter401CarriesTheNewTokenAndTheSameRequest) {
  Rig rig;
  rig.sire.Server().Script("PATCH", "/subida", {Resp(401, "expirado"), Resp(204)});
  auto resp = rig.client.doSIRERequest(rig.ctx, "PATCH", rig.sire.URL() + "/subida", std::string_view("bloque-1"),
                                       {{"upload-offset", "42"}, {"content-type", "application/offset+octet-stream"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  EXPECT_THAT(rig.tokens->invalidated, ElementsAre("tok-1"));
  auto got = rig.sire.Server().Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer tok-2");
  // Both sends meet the same expectations. The given Content-Type has to hold against the JSON
  // default on the resend as well as on the first send.
  for (const auto& r : got) {
    EXPECT_EQ(r.method, "PATCH");
    EXPECT_EQ(r.body, "bloque-1");
    EXPECT_EQ(r.Header("Upload-Offset"), "42");
    EXPECT_EQ(r.Header("Content-Type"), "application/offset+octet-stream");
  }
}

TEST(SIREDoRequest, LargeRequestRefusesAnswersOverItsLimit) {
  Rig rig;
  // One byte more than kLargeAnswerLimit. Unlike doSIRERequest, the large variant must fail here,
  // since a file that was cut short would otherwise pass as a whole one.
  rig.sire.Server().Script("GET", "/huge", {Resp(200, std::string((64u << 20) + 1, 'a'))});
  auto resp = rig.client.doSIRELargeRequest(rig.ctx, "GET", rig.sire.URL() + "/huge", std::nullopt, {});
  EXPECT_FALSE(resp);
}

// ---- helpers ----

TEST(SIREHelpers, ProposalDefinition) {
  struct Case {
    // An empty err marks a row that must succeed; the canonical name and the code are compared
    // only for those rows.
    std::string book, period, err, canonical, code;
  };
  // The bad periods cover month 13, month 00, five digits, a hyphen and a plus sign. The last two
  // have the right length of six, so checking the length alone would let them through.
  std::vector<Case> cases = {
      {"RCE", "202413", "el periodo debe tener formato AAAAMM", "", ""},
      {"RCE", "20241", "el periodo debe tener formato AAAAMM", "", ""},
      {"RCE", "2024-1", "el periodo debe tener formato AAAAMM", "", ""},
      {"XYZ", "202400", "el periodo debe tener formato AAAAMM", "", ""},  // the period is judged first
      {"RCE", "+20401", "el periodo debe tener formato AAAAMM", "", ""},
      {"RVI", "202401", "tipo de propuesta inválido; use RCE o RVIE", "", ""},
      {"rvie", "202401", "", "RVIE", "140000"},
      {"Rce", "202412", "", "RCE", "080000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.book + " " + c.period);
    auto d = proposalDefinitionFor(c.book, c.period);
    if (!c.err.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.err);
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->book, c.canonical);
      EXPECT_EQ(d->bookCode, c.code);
      // The number of polls depends on the book. The RCE downloads further down count on 15 when
      // they check waits and requests.
      EXPECT_EQ(d->pollAttempts, c.canonical == "RCE" ? 15 : 25);
    }
  }
}

// Together the rows fix the order of choice: a ZIP without pcw in its name, then a ZIP with it in
// either letter case, then another file that has a name. An empty list gives an empty Name, not an
// error.
TEST(SIREHelpers, DownloadableFile) {
  EXPECT_EQ(downloadableFile({{"a_pcw.zip", "", ""}, {"b.zip", "", ""}}).Name, "b.zip");
  EXPECT_EQ(downloadableFile({{"a_PCW.zip", "", ""}, {"c.txt", "", ""}}).Name, "a_PCW.zip");
  EXPECT_EQ(downloadableFile({{"", "", ""}, {"c.txt", "", ""}}).Name, "c.txt");
  EXPECT_EQ(downloadableFile({}).Name, "");
}

TEST(SIREHelpers, FindStringFieldAndMessages) {
  // The search goes down through objects and arrays and ignores letter case, so NumTicket inside
  // the second list element is found.
  auto j = base::ParseJSON(R"({"a":{"lista":[{"x":1},{"NumTicket":"2024001"}]}})");
  EXPECT_EQ(findStringField(*j, "numTicket"), "2024001");
  // Only text counts as a match: a ticket number sent as a JSON number is not converted and gives
  // an empty result.
  j = base::ParseJSON(R"({"numTicket":12345})");
  EXPECT_EQ(findStringField(*j, "numTicket"), "");
  // An empty text ends the search of its object only.
  j = base::ParseJSON(R"({"a":{"numTicket":"","b":{"numTicket":"x"}},"c":{"numTicket":"y"}})");
  EXPECT_EQ(findStringField(*j, "numTicket"), "y");

  std::string long1000(1000, 'e');
  // Trimming comes before the cut. If the two leading blanks counted towards the 300 bytes, only
  // 298 of the letters would remain.
  EXPECT_EQ(limitedMessage("  " + long1000 + "\n"), std::string(300, 'e') + "…");
  EXPECT_EQ(limitedMessage("  corto \n"), "corto");

  EXPECT_EQ(normalizeJSONRaw(" \n "), R"({"ok":true})");
  EXPECT_EQ(normalizeJSONRaw("\n\n{\"a\": 1}\n\n"), R"({"a": 1})");
  // Plain text is wrapped as a message with its angle brackets written as escapes, which a JSON
  // reader turns back into the same characters.
  EXPECT_EQ(normalizeJSONRaw(" hecho <ok> "), R"({"message":"hecho \u003cok\u003e"})");

  EXPECT_EQ(safeBaseName("../../etc/passwd", "x.zip"), "passwd");
  // Backslashes separate folders just as slashes do, while a colon inside the last part is kept.
  EXPECT_EQ(safeBaseName("C:\\temp\\a:b.zip", "x.zip"), "a:b.zip");
  EXPECT_EQ(safeBaseName("..", "x.zip"), "x.zip");
  EXPECT_EQ(safeBaseName("", "x.zip"), "x.zip");
}

TEST(SIREHelpers, TicketListIsStrictAboutTypes) {
  auto ok = parseTicketList(R"({"REGISTROS":[{"NUMTICKET":"1","detalleTicket":{"cntCPInformados":0,"cntCPError":null},
    "archivoReporte":[{"nomArchivoReporte":"a.zip","codTipoAchivoReporte":"01"}]}]})");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Number, "1");
  // A reported count of 0 and a null must stay distinguishable: the optional holds 0 for the first
  // and nothing for the second.
  EXPECT_EQ((*ok)[0].Detail.InformedCount, 0);
  EXPECT_FALSE((*ok)[0].Detail.ErrorCount);
  EXPECT_EQ((*ok)[0].Files[0].Typo, "01");
  // One member of the wrong type refuses the whole list; the row is not dropped or converted, even
  // though member names are matched loosely.
  EXPECT_FALSE(parseTicketList(R"({"registros":[{"numTicket":123}]})"));
  EXPECT_FALSE(parseTicketList(R"({"registros":[{"detalleTicket":{"cntCPError":"3"}}]})"));
  EXPECT_FALSE(parseTicketList("no json"));
}

// ---- proposal download ----

FakeSIRE::Ticket proposalTicket(std::string number, std::string period, std::string code, int lookups,
                                std::vector<FakeSIRE::File> files) {
  FakeSIRE::Ticket t;
  t.number = std::move(number);
  t.period = std::move(period);
  t.bookCode = std::move(code);
  // How many polls find the ticket unfinished: with 2, the third poll sees it done.
  t.lookupsUntilDone = lookups;
  t.files = std::move(files);
  return t;
}

TEST(SIREDownload, WaitsForTheTicketAndFetchesItsZip) {
  Rig rig;
  auto t = proposalTicket("20240100000042", "202401", "140000", 2, {{"a_pcw.zip", "", ""}, {"b.zip", "", ""}});
  t.loadDate = "01/02/2024";
  t.loadTime = "10:15:00";
  rig.sire.ExpectProposalExport("RVIE", "202401", t);
  // Only b.zip is given content, so the download also depends on the pcw file having been passed
  // over.
  rig.sire.SetArchive("b.zip", kZip);

  auto d = rig.client.Download(rig.ctx, "rvie", "202401", false);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Book, "RVIE");
  EXPECT_EQ(d->Period, "202401");
  EXPECT_EQ(d->Ticket, "20240100000042");
  EXPECT_EQ(d->FileName, "b.zip");
  EXPECT_EQ(d->Content, kZip);
  EXPECT_FALSE(d->Reused);
  // Date and time of loading are joined with one blank.
  EXPECT_EQ(d->Generated, "01/02/2024 10:15:00");
  // The first poll is made at once, so three polls need two waits of 2 s.
  EXPECT_EQ(rig.Sleeps(), (Secs{2s, 2s}));

  auto exportReq = rig.sire.Requests("GET", "/v1/contribuyente/migeigv/libros/rvie/propuesta/web/propuesta/202401");
  ASSERT_EQ(exportReq.size(), 1u);
  EXPECT_EQ(exportReq[0].query, "codTipoArchivo=0");
  auto polls = rig.sire.Requests("GET", std::string(kTicketListPath));
  ASSERT_EQ(polls.size(), 3u);
  // Parameters appear in ascending key order, as Query promises, which allows comparing the whole
  // text. The period is both start and end of the range.
  EXPECT_EQ(polls[0].query, "numTicket=20240100000042&page=1&perFin=202401&perIni=202401&perPage=50");
  auto archive = rig.sire.Requests("GET", std::string(kReportArchivePath));
  ASSERT_EQ(archive.size(), 1u);
  // The chosen file carries no type in either spelling, so 00 is sent for it; the reuse test below
  // expects the file's own 01.
  EXPECT_EQ(archive[0].query,
            "codLibro=140000&codProceso=10&codTipoArchivoReporte=00&nomArchivoReporte=b.zip&numTicket=20240100000042"
            "&perTributario=202401");
}

TEST(SIREDownload, ReusesAnEarlierProposalOnlyWhenAllowed) {
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse);
    Rig rig;
    auto old = proposalTicket("20240100000001", "202401", "080000", 0, {{"vieja.zip", "01", ""}});
    old.startedAt = "2024-02-01T08:00:00";
    rig.sire.AddTicket(old);
    // 1000 unfinished lookups outlast the 15 polls, so the new ticket never becomes ready in
    // either case.
    rig.sire.ExpectProposalExport("RCE", "202401", proposalTicket("20240100000002", "202401", "080000", 1000, {}));
    rig.sire.SetArchive("vieja.zip", kZip);

    auto d = rig.client.Download(rig.ctx, "RCE", "202401", reuse);
    // Both cases wait through all the polls first: an earlier proposal is a last resort, not a
    // shortcut past the new request.
    EXPECT_EQ(rig.Sleeps().size(), 14u);  // 15 polls of RCE
    if (reuse) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_TRUE(d->Reused);
      EXPECT_EQ(d->Ticket, "20240100000001");
      EXPECT_EQ(d->FileName, "vieja.zip");
      EXPECT_EQ(d->Generated, "2024-02-01T08:00:00");
      auto archive = rig.sire.Requests("GET", std::string(kReportArchivePath));
      ASSERT_EQ(archive.size(), 1u);
      EXPECT_THAT(archive[0].query, HasSubstr("codTipoArchivoReporte=01"));
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), "SUNAT no terminó de generar la propuesta (ticket 20240100000002, estado 02)");
    }
  }
}

TEST(SIREDownload, ReportWaitEndsOnFinalStatesWithoutFile) {
  struct Case {
    std::string code;
    std::string err;
  };
  // Codes are judged exactly as sent. 03 and 5 are final and get the message for a ticket without
  // a file, while 05 between blanks is not recognised and ends like a wait that ran out, its
  // blanks kept in the message.
  std::vector<Case> cases = {
      {"03", "SUNAT terminó el ticket T1 en estado 03 sin generar archivo"},
      {"5", "SUNAT terminó el ticket T1 en estado 5 sin generar archivo"},
      {" 05 ", "SUNAT no terminó de generar la propuesta (ticket T1, estado  05 )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Rig rig;
    auto t = proposalTicket("T1", "202401", "080000", 0, {});
    t.finalCode = c.code;
    rig.sire.ExpectProposalExport("RCE", "202401", t);
    auto d = rig.client.Download(rig.ctx, "RCE", "202401", false);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.err);
  }
}

TEST(SIREDownload, PollsThatNeverReachSUNATLeaveTheStateEmpty) {
  Rig rig;
  rig.sire.ExpectProposalExport("RCE", "202401", proposalTicket("T1", "202401", "080000", 0, {}));
  // A failed poll does not end the wait, so all 15 are made. None of them brings a state, which
  // leaves its place in the message empty.
  rig.sire.Server().Handle("GET", std::string(kTicketListPath), [](const fakes::FakeRequest&) { return Resp(500); });
  auto d = rig.client.Download(rig.ctx, "RCE", "202401", false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "SUNAT no terminó de generar la propuesta (ticket T1, estado )");
  EXPECT_EQ(rig.sire.Requests("GET", std::string(kTicketListPath)).size(), 30u);  // 15 polls x 2 attempts
}

TEST(SIREDownload, TicketRequestFailureIsNeverRescuedByReuse) {
  Rig rig;
  // T0 is finished, has a file and belongs to the same book and period, so it would qualify for
  // reuse. The failed export request must end the download before the ticket list is even queried.
  rig.sire.AddTicket(proposalTicket("T0", "202401", "080000", 0, {{"vieja.zip", "", ""}}));
  rig.sire.Server().Script(
      "GET", "/v1/contribuyente/migeigv/libros/rce/propuesta/web/propuesta/202401/exportacioncomprobantepropuesta",
      {Resp(422, "periodo cerrado")});
  auto d = rig.client.Download(rig.ctx, "RCE", "202401", true);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "solicitando ticket de propuesta: SUNAT respondio HTTP 422: periodo cerrado");
  EXPECT_TRUE(rig.sire.Requests("GET", std::string(kTicketListPath)).empty());

  // Scripting the path again replaces the 422, which would otherwise be repeated.
  rig.sire.Server().Script(
      "GET", "/v1/contribuyente/migeigv/libros/rce/propuesta/web/propuesta/202401/exportacioncomprobantepropuesta",
      {Resp(200, R"({"cod":"1"})")});
  d = rig.client.Download(rig.ctx, "RCE", "202401", true);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "SUNAT no devolvió numTicket");
  // SUNAT accepted the request, so a ticket may exist although no number came back. The sentence
  // therefore tells the user to look at the tickets before asking again.
  EXPECT_EQ(d.error().sentence(),
            "SUNAT respondió sin el número de ticket de la solicitud; revise sus tickets antes de volver a pedirla");
}

TEST(SIREDownload, ArchiveMustBeAZip) {
  Rig rig;
  rig.sire.ExpectProposalExport("RCE", "202401", proposalTicket("T1", "202401", "080000", 0, {{"p.zip", "", ""}}));
  // Begins with PK but has three bytes, one short of the four that isZipContent demands.
  rig.sire.SetArchive("p.zip", "PK\x03");
  auto d = rig.client.Download(rig.ctx, "RCE", "202401", false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "SUNAT respondió sin un archivo ZIP válido");
}

TEST(SIREDownload, NamesFromSUNATBecomeSafeBaseNames) {
  Rig rig;
  rig.sire.ExpectProposalExport("RCE", "202401",
                                proposalTicket("T1", "202401", "080000", 0, {{"../../propuesta.zip", "", ""}}));
  // The server knows the archive by its raw name, so the request must carry that name unchanged;
  // only the FileName handed back is reduced.
  rig.sire.SetArchive("../../propuesta.zip", kZip);
  auto d = rig.client.Download(rig.ctx, "RCE", "202401", false);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->FileName, "propuesta.zip");
}

TEST(SIREClient, ResetTransportKeepsWorking) {
  Rig rig;
  rig.sire.Server().Script("GET", "/x", {Resp(200, "uno")});
  ASSERT_TRUE(rig.client.getWithRetries(rig.ctx, rig.sire.URL() + "/x", 1));
  auto before = rig.client.currentHTTPClient();
  rig.client.ResetTransport();
  // The reset must put a different HTTP client in place, and the same call must then work through
  // it.
  EXPECT_NE(rig.client.currentHTTPClient(), before);
  auto body = rig.client.getWithRetries(rig.ctx, rig.sire.URL() + "/x", 1);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "uno");
}

}  // namespace
}  // namespace qv::sunat
