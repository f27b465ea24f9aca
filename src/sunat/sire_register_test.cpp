/*
 * Drives the SIRE client's book operations against local fake servers and checks the exact
 * requests they send and how the answers become results or error messages. One table of cases
 * feeds two tests: the first compares method, path, query, body, statuses and messages against a
 * scripted HTTP fake, and the second replays the non-GET rows against a raw peer that drops
 * connections. The remaining tests cover special answers, the 405 fallback, argument checks and
 * optional filters. A Rig carries the client, its context, the token source and the fake server,
 * so received requests pile up until Reset or a new Rig.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "fakes/raw_server.h"
#include "net/http_client.h"
#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"
#include "sunat/sire_testing.h"

namespace qv::sunat {
namespace {

using fakes::FakeRequest;
using fakes::FakeResponse;
using testing::Rig;

// Spelled out here instead of being taken from the client's own path constant, so a changed prefix
// in the client shows up as a mismatch in these tests.
const std::string L = "/v1/contribuyente/migeigv/libros";

// Builds a scripted answer from a status and an optional body. Leaving the body out stands for an
// empty answer, which several operations treat differently from a JSON one.
FakeResponse Resp(int status, std::string body = "") {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Reduces a registration result to its raw response, so that operations returning the full struct
// fit the same call signature as those returning a plain string. Errors pass through unchanged.
base::Result<std::string> raw(base::Result<SIRERegistrationResult> r) {
  if (!r) return base::Fail(r.error());
  return r->RawResponse;
}

// These references and the JSON below describe the same voucher and have to change together.
// Bodies are compared as exact strings, so the key order in the JSON matters too.
const std::vector<SIREVoucherRef> kRefs = {{"CAR1", "01", "F001", "12"}};
const std::string kRefsJSON = R"([{"codCar":"CAR1","codTipoCDP":"01","numSerieCDP":"F001","numCDP":"12"}])";

// One row per operation: what it must send, which statuses count as
// success, and the phrase its messages start with.
struct OpCase {
  std::string name;
  // Takes the Rig as an argument instead of capturing one, because the same row runs repeatedly,
  // and in another test against a different server.
  std::function<base::Result<std::string>(Rig&)> call;
  // The query is the encoded text without the question mark, with its keys in alphabetical order.
  // Both query and body are compared byte for byte, and an empty string means that nothing may be
  // sent there.
  std::string method, path, query, body;
  // Each listed status is tried in turn, and the list also decides which status serves as the
  // refused one.
  std::vector<int> success;
  std::string phrase;
  // Selects the expectations as well: these rows skip the Accept and Content-Type checks, and
  // their error message carries the answer's body uncut.
  bool retrying = false;  // a read-only GET through the retrying fetch
};

// Builds a new vector on each call, so a reference to a row is valid only while the caller keeps
// that vector alive. The arguments deliberately mix letter case, padding and blanks, while the
// expected requests show the normalised form: " 202401 " becomes perIni=202401, and page 0 with
// size 0 becomes page=1 with perPage=20 or 50, depending on the operation.
std::vector<OpCase> operationTable() {
  return {
      {"accept RVIE",
       [](Rig& r) {
         // Names and values of the extra parameters are trimmed before encoding, so this padded
         // pair has to arrive as a=1. The lower-case book still gives RVIE in the messages.
         return raw(r.client.AcceptProposal(r.ctx, "rvie", "202401", {{" a ", " 1 "}}));
       },
       "POST",
       L + "/rvie/propuesta/web/propuesta/202401/aceptapropuesta",
       "a=1",
       "",
       {200, 201},
       "aceptando propuesta RVIE"},
      {"accept RCE",
       [](Rig& r) { return raw(r.client.AcceptProposal(r.ctx, "RCE", "202401", {})); },
       "POST",
       L + "/rce/propuesta/web/registroslibros/202401/aceptarpropuesta",
       "",
       "",
       {200, 201},
       "aceptando propuesta RCE"},
      {"register RVIE preliminary",
       [](Rig& r) { return raw(r.client.RegisterPreliminary(r.ctx, "rvie", "202401")); },
       "POST",
       L + "/rvierce/gestionlibro/web/registroslibros/202401/registrapreliminar",
       "",
       "",
       {200, 201},
       "registrando preliminar RVIE"},
      {"register RCE preliminary",
       [](Rig& r) { return raw(r.client.RegisterPreliminary(r.ctx, "rce", "202401")); },
       "POST",
       L + "/rce/preliminar/web/registroslibros/202401/registrapreliminares",
       "",
       "",
       {200, 201},
       "registrando preliminar RCE"},
      {"delete preliminary in elaboration RVIE",
       [](Rig& r) { return r.client.DeletePreliminaryInElaboration(r.ctx, "RVIE", "202401", "2"); },
       "PUT",
       L + "/rvierce/gestionlibro/web/registroslibros/202401/eliminarreemplazo",
       "codLibro=140000",
       "",
       {200, 204},
       "eliminando preliminar en elaboración RVIE"},
      {"delete preliminary in elaboration RCE",
       [](Rig& r) { return r.client.DeletePreliminaryInElaboration(r.ctx, "RCE", "202401", " "); },
       "PUT",
       L + "/rce/preliminar/web/registroslibros/202401/1/eliminapreliminar",
       "",
       "",
       {200, 204},
       "eliminando preliminar en elaboración RCE"},
      {"list registered preliminaries",
       [](Rig& r) { return r.client.ListRegisteredPreliminaries(r.ctx, " 202401 ", "", 0, 0); },
       "GET",
       L + "/rvierce/gestionlibro/web/registroslibros/consultapreliminaresregistro",
       "page=1&perFin=202401&perIni=202401&perPage=20",
       "",
       {200},
       "consultando preliminares registrados",
       true},
      {"delete registered preliminary",
       [](Rig& r) { return r.client.DeleteRegisteredPreliminary(r.ctx, "rce", "202401", " 77 ", ""); },
       "PUT",
       L + "/rvierce/gestionlibro/web/registroslibros/202401/eliminapreliminar",
       "codLibro=080000",
       R"({"codTipoRegistro":"8","id":"77"})",
       {200, 204},
       "eliminando preliminar registrado RCE"},
      {"query tickets",
       [](Rig& r) { return r.client.QueryTickets(r.ctx, "202401", "202403", " ", "rvie", "", 0, 0); },
       "GET",
       std::string(kTicketListPath),
       "codLibro=140000&page=1&perFin=202403&perIni=202401&perPage=50",
       "",
       {200},
       "consultando tickets SIRE",
       true},
      {"exclude RVIE voucher",
       [](Rig& r) { return r.client.ExcludeRVIEVoucher(r.ctx, "202401", " CAR 1 ", ""); },
       "POST",
       L + "/rvie/propuesta/web/propuesta/202401/retiracomprobante",
       "codCar=CAR+1&codSituacion=0",
       "",
       {200, 201, 204},
       "excluyendo comprobante RVIE"},
      {"delete proposal vouchers RVIE",
       [](Rig& r) { return r.client.DeleteProposalVouchers(r.ctx, "RVIE", "202401", kRefs); },
       "DELETE",
       L + "/rvie/propuesta/web/propuesta/202401/eliminacomprobante",
       "",
       kRefsJSON,
       {200, 204},
       "eliminando comprobante(s) de propuesta RVIE"},
      {"delete proposal vouchers RCE",
       [](Rig& r) { return r.client.DeleteProposalVouchers(r.ctx, "RCE", "202401", kRefs); },
       "DELETE",
       L + "/rce/propuesta/web/propuestarce/202401",
       "",
       kRefsJSON,
       {200, 204},
       "eliminando comprobante(s) de propuesta RCE"},
      {"delete preliminary vouchers RVIE",
       [](Rig& r) { return r.client.DeletePreliminaryVouchers(r.ctx, "RVIE", "202401", kRefs); },
       "POST",
       L + "/rvierce/gestionlibro/web/registroslibros/202401/comprobantepreliminar",
       "",
       kRefsJSON,
       {200, 204},
       "eliminando comprobante(s) de preliminar RVIE"},
      {"delete preliminary vouchers RCE",
       [](Rig& r) { return r.client.DeletePreliminaryVouchers(r.ctx, "RCE", "202401", kRefs); },
       "POST",
       L + "/rce/preliminar/web/comprobanteslibroscompras/202401/eliminacomprobante",
       "",
       kRefsJSON,
       {200, 204},
       "eliminando comprobante(s) de preliminar RCE"},
      {"delete non-domiciled preliminary vouchers",
       [](Rig& r) { return r.client.DeleteNoDomPreliminaryVouchersRCE(r.ctx, "202401", kRefs); },
       "PUT",
       L + "/rce/libronodomiciliado/web/nodomiciliados/202401/eliminarcomprobantepreliminarnd",
       "",
       R"({"noDomiciliados":)" + kRefsJSON + "}",
       {200, 204},
       "eliminando comprobante(s) no domiciliado RCE"},
      {"bulk exchange rate",
       [](Rig& r) {
         // The amounts are strings and have to stay strings in the body: 100.00 keeps both zeros,
         // which a conversion to a number would lose.
         return r.client.BulkExchangeRateRVIE(r.ctx, "202401", {{"01/01/2024", "USD", "3.712", "100.00"}});
       },
       "POST",
       L + "/rvie/propuesta/web/masivo/202401/guardacomplementomasivo",
       "",
       R"([{"fecEmision":"01/01/2024","codMoneda":"USD","mtoTipoCambio":"3.712","mtoCambioMonedaExt":"100.00"}])",
       {200, 201, 204},
       "guardando tipo de cambio masivo RVIE"},
      {"single exchange rate",
       [](Rig& r) {
         // The values are positional: codCar, codMoneda, mtoTipoCambio and mtoCambioMonedaExt.
         // Unlike the bulk call, the expected body is a single object and not an array.
         return r.client.SingleExchangeRateRVIE(r.ctx, "202401", {"CAR1", "USD", "3.7", "10"});
       },
       "PUT",
       L + "/rvie/propuesta/web/propuesta/202401/complementoindividual",
       "",
       R"({"codCar":"CAR1","codMoneda":"USD","mtoTipoCambio":"3.7","mtoCambioMonedaExt":"10"})",
       {200, 204},
       "guardando tipo de cambio individual RVIE"},
      {"exchange rate summary",
       [](Rig& r) { return r.client.QueryExchangeRateSummaryRCE(r.ctx, "202401"); },
       "GET",
       L + "/rce/propuesta/web/202401/080000/resumenfechatipocambio",
       "",
       "",
       {200},
       "consultando resumen de fechas de tipo de cambio RCE",
       true},
      {"update FV0621 prorrata",
       [](Rig& r) { return r.client.UpdateFV0621RCE(r.ctx, "202401", " Prorrata ", 0.25); },
       "PUT",
       L + "/rce/propuesta/web/202401/grabacreditofiscal",
       "",
       R"({"registros":{"factProrrata":0.25}})",
       {200, 204},
       "actualizando dato FV0621 ( Prorrata ) RCE"},
      {"update FV0621 cfe",
       [](Rig& r) { return r.client.UpdateFV0621RCE(r.ctx, "202401", "especial", 1500); },
       "PUT",
       L + "/rce/propuesta/web/202401/grabacreditofiscalespecial",
       "",
       R"({"registros":{"valorCFE":1500}})",
       {200, 204},
       "actualizando dato FV0621 (especial) RCE"},
      {"update FV0621 rcf",
       [](Rig& r) { return r.client.UpdateFV0621RCE(r.ctx, "202401", "RCF", 12.5); },
       "PUT",
       L + "/rce/propuesta/web/202401/grabacreditofiscal",
       "",
       R"({"registros":{"valorRCF":12.5}})",
       {200, 204},
       "actualizando dato FV0621 (RCF) RCE"},
      {"query FV0621",
       [](Rig& r) { return r.client.QueryFV0621RCE(r.ctx, "202401"); },
       "PUT",
       L + "/rce/propuesta/web",
       "periodoSeleccionado=202401&tipoInfo=FV0621",
       "",
       {200},
       "consultando datos FV0621 RCE"},
  };
}

// Takes every row through three stages: each success status, one refused status, and a token
// source that fails. The stages share a Rig, so each has to leave it usable for the next.
TEST(SIRERegisterOperations, SendWhatTheTableSaysAndJudgeTheStatus) {
  // The line breaks around the JSON make sure that padding does not stop an answer from being
  // accepted as JSON.
  const std::string answer = "\n  {\"numTicket\":\"T9\",\"cod\":\"0\"}\n";
  // One client and one fake for every row: the fake forgets its handlers
  // and what it received before each call, so each call is judged alone.
  Rig rig;
  // Reset has to come first, since it would otherwise discard the handler just installed. The
  // handler copies status and body because it runs later, after this lambda has returned.
  auto answerWith = [&rig](const OpCase& c, int status, const std::string& body) {
    rig.sire.Server().Reset();
    rig.sire.Server().Handle(c.method, c.path, [status, body](const FakeRequest&) { return Resp(status, body); });
  };
  for (const auto& c : operationTable()) {
    SCOPED_TRACE(c.name);
    for (int status : c.success) {
      SCOPED_TRACE(status);
      answerWith(c, status, answer);
      auto got = c.call(rig);
      // An assertion rather than an expectation, because the next line dereferences the result. A
      // failure here ends the whole test, so the remaining rows do not run; the traces name the
      // row and status.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(isValidJSON(*got));
      auto reqs = rig.sire.Server().Received();
      // The count is asserted before reqs[0] is read. It also proves that one call makes exactly
      // one request.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].method, c.method);
      EXPECT_EQ(reqs[0].path, c.path);
      EXPECT_EQ(reqs[0].query, c.query);
      EXPECT_EQ(reqs[0].body, c.body);
      EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
      // The retrying reads go through a different fetch, so these two headers are not pinned for
      // them.
      if (!c.retrying) {
        EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
        EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
      }
    }

    // A status outside the success set.
    int refused = 0;
    // Picks the first candidate that the row does not accept. For {200, 204} that is 201, which
    // shows that another 2xx status is still a failure; for {200, 201} it is 409.
    for (int s : {201, 409}) {
      if (std::find(c.success.begin(), c.success.end(), s) == c.success.end()) {
        refused = s;
        break;
      }
    }
    // Replaces the 201 that the loop finds for a {200} row. The request count checked below shows
    // that the retrying fetch gives up on a 404 at once.
    if (c.retrying) refused = 404;
    // Longer than the 300 characters that the non-retrying operations quote, so that the cut
    // becomes visible in the message.
    std::string longBody(1000, 'x');
    answerWith(c, refused, longBody);
    auto got = c.call(rig);
    ASSERT_FALSE(got);
    if (c.retrying) {
      EXPECT_EQ(got.error().message(), c.phrase + ": SUNAT respondio HTTP 404: " + longBody);
    } else {
      // The body is quoted up to 300 characters and then closed with an ellipsis: 1000 x's shrink
      // to 300 plus the mark.
      EXPECT_EQ(got.error().message(),
                c.phrase + ": HTTP " + std::to_string(refused) + ": " + std::string(300, 'x') + "…");
    }
    EXPECT_EQ(rig.sire.Server().Received().size(), 1u);  // writes are never repeated

    // A token that cannot be had.
    rig.tokens->failGet = true;
    got = c.call(rig);
    rig.tokens->failGet = false;
    ASSERT_FALSE(got);
    // The token failure is wrapped in the operation's own phrase, so the caller can still tell
    // which operation was under way.
    EXPECT_EQ(got.error().message(), c.phrase + ": obteniendo token SUNAT: sin empresa activa");
  }
}

// A 503 is a status that a read could reasonably try again. A write may already have taken effect,
// so repeating it could apply it twice.
TEST(SIRERegisterOperations, WritesAreNotRetriedOnTransientStatuses) {
  Rig rig;
  rig.sire.Server().Script("POST", L + "/rvie/propuesta/web/propuesta/202401/aceptapropuesta", {Resp(503, "")});
  auto got = rig.client.AcceptProposal(rig.ctx, "RVIE", "202401", {});
  ASSERT_FALSE(got);
  // With an empty body the message still ends in a colon and a space, which is part of the
  // expected text.
  EXPECT_EQ(got.error().message(), "aceptando propuesta RVIE: HTTP 503: ");
  EXPECT_EQ(rig.sire.Server().Received().size(), 1u);
  // No recorded sleep means that the client did not even wait for a second attempt.
  EXPECT_TRUE(rig.Sleeps().empty());
}

// Every write, each on a client whose pooled connection the peer drops
// after reading the write: the write goes out once, on a connection of its
// own, and when its answer is lost the failure says the operation may have
// reached SUNAT (and is still a transport failure).
TEST(SIRERegisterOperations, WritesGoOutOnceWhenTheirAnswerIsLost) {
  using fakes::RawServer;
  // The name serves the trace. Calls are reduced to a bare Status, since this test judges what was
  // sent and how it failed, not the returned values.
  struct Write {
    std::string name;
    std::function<base::Status(Rig&)> call;
    std::vector<std::string> sent;  // "METHOD target" of each write, in order
  };
  std::vector<Write> writes;
  for (const auto& c : operationTable()) {
    // The filter goes by HTTP method, so the FV0621 query stays in: it reads data, but it goes out
    // as a PUT and is held to the same rule.
    if (c.method == "GET") continue;
    // The function is copied into the lambda because c refers to a table that is destroyed when
    // this loop ends. The question mark is added only when there is a query, giving for example a
    // target ending in eliminarreemplazo?codLibro=140000.
    writes.push_back({c.name,
                      [call = c.call](Rig& r) -> base::Status {
                        if (auto got = call(r); !got) return base::Fail(got.error());
                        return base::Ok();
                      },
                      {c.method + " " + c.path + (c.query.empty() ? "" : "?" + c.query)}});
  }
  // Added by hand because the table has no row for it. The domiciliado argument has to appear as
  // the segment 2 in the path.
  writes.push_back({"register RCE adjustment",
                    [](Rig& r) -> base::Status {
                      if (auto got = r.client.RegisterRCEAdjustment(r.ctx, "202401", "domiciliado", "", "", "", "");
                          !got)
                        return base::Fail(got.error());
                      return base::Ok();
                    },
                    {"POST " + L +
                     "/rce/ajustesposteriores/web/comprobantesajuspost/202401/2/"
                     "registrarajustesposterioresrc"}});
  // The upload lambda holds this by reference, so it has to stay in the test's own scope until the
  // last write has run.
  const std::string content(1000, 'z');
  writes.push_back({"TUS upload",
                    [&content](Rig& r) -> base::Status {
                      // The one operation here that makes two writes: a POST that creates the
                      // upload and a PATCH to the location returned by that POST.
                      auto out = r.client.UploadTUSStage(r.ctx, "propuesta", "RVIE", "20512345678", "202401", "3", "01",
                                                         "a.zip", "a.txt", content, {});
                      if (!out) return base::Fail(out.error());
                      return base::Ok();
                    },
                    {"POST " + L + "/rvierce/receptorpropuesta/web/propuesta/upload", "PATCH /tus/1"}});

  // Requests arrive as method and target without the HTTP version, which is what lets ends_with
  // recognise the upload path. The Location sent back leads to the PATCH /tus/1 that the upload
  // row expects.
  auto answers = [](const std::string& request) -> std::string {
    if (request.starts_with("POST ") && request.ends_with("/upload"))
      return "HTTP/1.1 201 Created\r\nLocation: /tus/1\r\nContent-Length: 0\r\n\r\n";
    // A 204 has no body by definition, so the answer needs no Content-Length for the client to
    // know where it ends.
    if (request.starts_with("PATCH ")) return "HTTP/1.1 204 No Content\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  };
  // Leaves out the GET that warms up the connection pool, so that the result can be compared
  // directly with the list of expected writes.
  auto writesSent = [](const RawServer& peer) {
    std::vector<std::string> out;
    for (const auto& r : peer.Requests())
      if (!r.starts_with("GET ")) out.push_back(r);
    return out;
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    {
      // First variant: writes are lost only on a reused connection. The full list is expected,
      // including the upload's PATCH, and each write exactly once. The peer is declared before the
      // Rig so that the client is destroyed first.
      RawServer peer(RawServer::Mode::kLoseWritesOnReuse, answers);
      Rig rig(peer.URL());
      // A read leaves a kept-alive connection in the client's pool.
      ASSERT_TRUE(rig.client.doSIRERequest(rig.ctx, "GET", peer.URL() + "/antes", std::nullopt, {}));
      (void)w.call(rig);
      EXPECT_EQ(writesSent(peer), w.sent);
    }
    // Second variant: the answer to a write is lost on any connection, so the call has to fail. A
    // new peer and Rig keep the first variant's requests out of the count.
    RawServer peer(RawServer::Mode::kLoseWrites, answers);
    Rig rig(peer.URL());
    ASSERT_TRUE(rig.client.doSIRERequest(rig.ctx, "GET", peer.URL() + "/antes", std::nullopt, {}));
    auto got = w.call(rig);
    ASSERT_FALSE(got);
    // Matched as a substring because each message also carries text of its own operation.
    EXPECT_THAT(got.error().message(),
                ::testing::HasSubstr("SUNAT no respondió y la operación pudo haber llegado a SUNAT; consulte su "
                                     "estado antes de repetirla"));
    // The wrapped error still has to expose the transport error beneath it, so that callers can
    // tell a lost answer from a refusal by SUNAT.
    EXPECT_NE(net::AsTransportError(got.error()), nullptr);
    // Just the first write may appear. For the upload this means the POST alone: its answer was
    // lost, so there is no location to send the PATCH to.
    EXPECT_EQ(writesSent(peer), std::vector<std::string>{w.sent.front()});
  }
}

// Registration cannot be repeated blindly, so these cases fix what is made of unusual answers.
// Each block has its own Rig and script.
TEST(SIRERegisterOperations, RegistrationAnswers) {
  const std::string rce = L + "/rce/preliminar/web/registroslibros/202401/registrapreliminares";
  const std::string rvie = L + "/rvierce/gestionlibro/web/registroslibros/202401/registrapreliminar";
  {
    Rig rig;
    // An empty 200 for the RCE is reported as an error although the status is a success. The text
    // says that the registration took place and asks to verify it before repeating.
    rig.sire.Server().Script("POST", rce, {Resp(200, "")});
    auto got = rig.client.RegisterRCEPreliminary(rig.ctx, "202401");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "SUNAT registró el RCE pero devolvió una respuesta no JSON; verifique el estado antes de repetir");
  }
  {
    Rig rig;
    // The ticket sits inside an array under data and its key is in capitals, so the search has to
    // descend into the answer and ignore letter case.
    std::string answer = R"( {"data":{"items":[{"NUMTICKET":"2024TK"}]}} )";
    rig.sire.Server().Script("POST", rce, {Resp(201, answer)});
    auto got = rig.client.RegisterRCEPreliminary(rig.ctx, "202401");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Ticket, "2024TK");
    EXPECT_EQ(got->RawResponse, answer);  // an exact copy
  }
  {
    Rig rig;
    // A numeric numTicket is not taken as a ticket: the field stays empty and the JSON has no
    // ticket entry. The raw response is embedded as an object, not as a quoted string.
    rig.sire.Server().Script("POST", rvie, {Resp(200, R"({"numTicket":12345})")});
    auto got = rig.client.RegisterRVIEPreliminary(rig.ctx, "202401");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Ticket, "");
    EXPECT_EQ(base::EncodeJSON(got->ToJSON()),
              R"({"book":"RVIE","period":"202401","raw_response":{"numTicket":12345}})");
  }
  {
    // SUNAT's own bytes: a decimal keeps its trailing zero and a long
    // number all of its digits.
    Rig rig;
    const std::string answer = R"({"monto": 1.50, "id": 123456789012345678901234, "nota": "<ok>"})";
    rig.sire.Server().Script("POST", rvie, {Resp(200, answer)});
    auto got = rig.client.RegisterRVIEPreliminary(rig.ctx, "202401");
    ASSERT_TRUE(got);
    EXPECT_EQ(base::EncodeJSON(got->ToJSON()),
              R"({"book":"RVIE","period":"202401","raw_response":{"monto": 1.50, "id": 123456789012345678901234, )"
              R"("nota": "\u003cok\u003e"}})");
  }
  {
    Rig rig;
    // Plain text on the RVIE side is wrapped in a message object, so that RawResponse is still
    // valid JSON.
    rig.sire.Server().Script("POST", rvie, {Resp(200, "registrado")});
    auto got = rig.client.RegisterRVIEPreliminary(rig.ctx, "202401");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->RawResponse, R"({"message":"registrado"})");
  }
  {
    Rig rig;
    // A 204 is outside the accepted 200 and 201 for this operation, so it fails even though HTTP
    // counts it as a success.
    rig.sire.Server().Script("POST", rvie, {Resp(204, "")});
    auto got = rig.client.RegisterRVIEPreliminary(rig.ctx, "202401");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "registrando preliminar RVIE: HTTP 204: ");
  }
}

// The three blocks cover a fallback that works, one that is refused as well, and a status that
// must not trigger it.
TEST(SIRERegisterOperations, QueryFV0621FallsBackToGETOn405Only) {
  const std::string path = L + "/rce/propuesta/web";
  {
    Rig rig;
    rig.sire.Server().Script("PUT", path, {Resp(405)});
    rig.sire.Server().Script("GET", path, {Resp(200, "")});
    auto got = rig.client.QueryFV0621RCE(rig.ctx, "202401");
    ASSERT_TRUE(got) << got.error().message();
    // An empty 200 is turned into a small JSON object, so callers receive something they can
    // parse.
    EXPECT_EQ(*got, R"({"ok":true})");
    auto reqs = rig.sire.Server().Received();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].query, "periodoSeleccionado=202401&tipoInfo=FV0621");
  }
  {
    Rig rig;
    rig.sire.Server().Script("PUT", path, {Resp(405)});
    // The second 405 ends the exchange. The body "no" in the expected message comes from the GET,
    // which shows that the last answer is the one reported.
    rig.sire.Server().Script("GET", path, {Resp(405, "no")});
    auto got = rig.client.QueryFV0621RCE(rig.ctx, "202401");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "consultando datos FV0621 RCE: HTTP 405: no");
  }
  {
    Rig rig;
    // No GET is scripted here, and the count of one request confirms that a 500 is final.
    rig.sire.Server().Script("PUT", path, {Resp(500, "caído")});
    auto got = rig.client.QueryFV0621RCE(rig.ctx, "202401");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "consultando datos FV0621 RCE: HTTP 500: caído");
    EXPECT_EQ(rig.sire.Server().Received().size(), 1u);
  }
}

// Invalid arguments have to be caught before any request goes out. Periods such as 202413 and
// 202499 have six digits but no such month, and blank strings count as missing.
TEST(SIRERegisterOperations, ArgumentChecksSendNothing) {
  struct Case {
    std::string name;
    std::function<base::Error(Rig&)> call;
    std::string err;
  };
  // Generic because the operations return different result types. An unexpected success becomes a
  // default error, whose message cannot equal any of the expected texts, so the case still fails.
  auto E = [](auto r) { return r ? base::Error() : r.error(); };
  std::vector<Case> cases = {
      {"bad book", [&](Rig& r) { return E(r.client.AcceptProposal(r.ctx, "RVI", "202401", {})); },
       "tipo de propuesta inválido; use RCE o RVIE"},
      {"bad period", [&](Rig& r) { return E(r.client.RegisterRVIEPreliminary(r.ctx, "202413")); },
       "el periodo debe tener formato AAAAMM"},
      {"indEliminar 3", [&](Rig& r) { return E(r.client.DeletePreliminaryInElaboration(r.ctx, "RCE", "202401", "3")); },
       "indEliminar inválido para RCE; use 1 (todo el preliminar) o 2 (solo no domiciliados)"},
      {"perIni", [&](Rig& r) { return E(r.client.ListRegisteredPreliminaries(r.ctx, "2024", "", 1, 1)); },
       "perIni inválido: el periodo debe tener formato AAAAMM"},
      {"perFin", [&](Rig& r) { return E(r.client.QueryTickets(r.ctx, "202401", "202499", "", "", "", 1, 1)); },
       "perFin inválido: el periodo debe tener formato AAAAMM"},
      {"id", [&](Rig& r) { return E(r.client.DeleteRegisteredPreliminary(r.ctx, "RCE", "202401", " ", "")); },
       "el id del preliminar registrado es obligatorio"},
      {"codCar", [&](Rig& r) { return E(r.client.ExcludeRVIEVoucher(r.ctx, "202401", "", "1")); },
       "codCar es obligatorio para excluir o incluir comprobante en RVIE"},
      {"proposal list", [&](Rig& r) { return E(r.client.DeleteProposalVouchers(r.ctx, "RCE", "202401", {})); },
       "debe indicar al menos un comprobante para eliminar de la propuesta"},
      {"preliminary list", [&](Rig& r) { return E(r.client.DeletePreliminaryVouchers(r.ctx, "RCE", "202401", {})); },
       "debe indicar al menos un comprobante para eliminar del preliminar"},
      {"no-dom list", [&](Rig& r) { return E(r.client.DeleteNoDomPreliminaryVouchersRCE(r.ctx, "202401", {})); },
       "debe indicar al menos un comprobante no domiciliado para eliminar"},
      {"bulk list", [&](Rig& r) { return E(r.client.BulkExchangeRateRVIE(r.ctx, "202401", {})); },
       "debe proporcionar al menos un registro de tipo de cambio"},
      {"single codCar",
       [&](Rig& r) {
         // A codCar of one space is treated like an empty one, so the check has to come after
         // trimming.
         return E(r.client.SingleExchangeRateRVIE(r.ctx, "202401", {" ", "", "", ""}));
       },
       "codCar es obligatorio para el tipo de cambio individual RVIE"},
      {"field type", [&](Rig& r) { return E(r.client.UpdateFV0621RCE(r.ctx, "202401", "igv", 1)); },
       "fieldType FV0621 inválido; use rcf, cfe o prorrata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig per case keeps a request sent by one case from being blamed on the next.
    Rig rig;
    EXPECT_EQ(c.call(rig).message(), c.err);
    EXPECT_TRUE(rig.sire.Server().Received().empty());
  }
}

TEST(SIRERegisterOperations, OptionalFiltersAndBookCodes) {
  Rig rig;
  // One scripted answer serves both queries below.
  rig.sire.Server().Script("GET", std::string(kTicketListPath), {Resp(200, "{}")});
  // An empty end period takes the value of the start period, and the book may be given by its code
  // as well as by its name. Ticket and origin are trimmed.
  ASSERT_TRUE(rig.client.QueryTickets(rig.ctx, "202401", "", " T1 ", "080000", " 2 ", 3, 10));
  // Blank filters have to be left out of the query instead of being sent empty. A page and size of
  // 1 are kept, unlike 0, which stands for the default.
  ASSERT_TRUE(rig.client.QueryTickets(rig.ctx, "202401", "", "", "Rce", "", 1, 1));
  auto reqs = rig.sire.Server().Received();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query,
            "codLibro=080000&codOrigenEnvio=2&numTicket=T1&page=3&perFin=202401&perIni=202401&perPage=10");
  EXPECT_EQ(reqs[1].query, "codLibro=080000&page=1&perFin=202401&perIni=202401&perPage=1");

  // For the RCE the indicator is a path segment, 2 here, and the 204 without a body has to come
  // back as the ok object.
  rig.sire.Server().Script("PUT", L + "/rce/preliminar/web/registroslibros/202401/2/eliminapreliminar", {Resp(204)});
  auto got = rig.client.DeletePreliminaryInElaboration(rig.ctx, "rce", "202401", " 2 ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"ok":true})");

  rig.sire.Server().Script("POST", L + "/rvie/propuesta/web/propuesta/202401/aceptapropuesta", {Resp(200, "[]")});
  // A pair is dropped when either its name or its value is blank, so neither of these reaches the
  // query.
  ASSERT_TRUE(rig.client.AcceptProposal(rig.ctx, "RVIE", "202401", {{" ", "x"}, {"y", " "}}));
  // The last request is read because this Rig still holds those of the earlier calls.
  EXPECT_EQ(rig.sire.Server().Received().back().query, "");
}

}  // namespace
}  // namespace qv::sunat
