// Accept, register preliminary and register RCE through the route table,
// against the fake SIRE and a real RER store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "sire/http/routes.h"
#include "support/sire_test_rig.h"

namespace qv::sire {
namespace {

using siretest::kRUC;
using siretest::SireRig;
using Reg = fakes::FakeSIRE::Registration;

const std::string kAccept = "/api/sire/proposal/accept";
const std::string kPreliminary = "/api/sire/preliminary/register";
const std::string kRegisterRCE = "/api/sire/rce/register-preliminary";

// Gives both book codes a period row in state "0", so the guard lets a write through for RVIE as
// well as RCE. A test that expects a registration to reach the fake calls this first.
void notGenerated(SireRig& r, const std::string& period = "202401") {
  r.rig.sire.SetPeriodRows("080000", {{period, "0", "No presentado"}});
  r.rig.sire.SetPeriodRows("140000", {{period, "0", "No presentado"}});
}

// Sums the four registration kinds, so a write sent for the wrong book or operation still breaks
// an expected zero.
size_t registrationsSent(SireRig& r) {
  size_t n = 0;
  for (auto k : {Reg::kAcceptRVIE, Reg::kAcceptRCE, Reg::kPreliminaryRVIE, Reg::kPreliminaryRCE}) {
    n += r.rig.sire.Registrations(k).size();
  }
  return n;
}

// Returns a pointer into c.Obligations, or nullptr when the code is absent. It is valid only while
// that closure lives, so callers keep the closure in a variable of their own.
const rer::Obligation* obligation(const rer::Closure& c, std::string_view code) {
  for (const auto& ob : c.Obligations) {
    if (ob.Code == code) return &ob;
  }
  return nullptr;
}

// The cases run against one rig and one fake, so a single request count after the loop proves that
// no case reached SUNAT, not even to ask for a period's state.
TEST(SIRERegistration, RefusalsSendNothing) {
  SireRig r;
  notGenerated(r);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // Most bodies here differ from an accepted one in a single point. Book "rvie" is upper-cased
  // before the phrase is built, yet "aceptar rvie 202401" is refused, so the phrase is compared
  // with case. A preliminary without a book is asked for 'REGISTRAR RVIE 202401', which shows RVIE
  // as the default. The RCE route refuses even a trailing blank, while accept trims its phrase, as
  // the next test shows.
  for (const auto& c : std::vector<Case>{
           {"GET", kAccept, "", 405, "Método no permitido"},
           {"POST", kAccept, "{", 400, "Solicitud inválida"},
           {"POST", kAccept,
            R"({"book":"RVIE","period":"202401","confirmation":"ACEPTAR RVIE 202401","options":{"a":1}})", 400,
            "Solicitud inválida: \"options.a\" debe ser texto"},
           {"POST", kAccept, R"({"book":"RHE","period":"202401","confirmation":"ACEPTAR RHE 202401"})", 400,
            "Use libro RVIE/RCE y periodo AAAAMM válido"},
           {"POST", kAccept, R"({"book":"rvie","period":"202401","confirmation":"aceptar rvie 202401"})", 400,
            "La confirmación escrita debe ser 'ACEPTAR RVIE 202401'"},
           {"POST", kAccept, R"({"book":"RVIE","period":"202401","confirmation":"ACEPTAR RVIE 202402"})", 400,
            "La confirmación escrita debe ser 'ACEPTAR RVIE 202401'"},
           {"POST", kPreliminary, R"({"period":"202401","confirmation":"REGISTRAR  202401"})", 400,
            "La confirmación escrita debe ser 'REGISTRAR RVIE 202401'"},
           {"POST", kRegisterRCE, R"({"period":"202401","confirmation":"REGISTRAR RCE 202401 "})", 400,
            "La confirmación escrita no coincide; no se registró nada en SUNAT"},
           {"POST", kRegisterRCE, R"({"period":"202413","confirmation":"REGISTRAR RCE 202413"})", 400,
            "el periodo debe tener formato AAAAMM"},
           {"PUT", kRegisterRCE, "", 405, "Método no permitido"},
       }) {
    auto a = r.rig.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.body["error"], c.error) << c.path << " " << c.body;
  }
  EXPECT_EQ(r.rig.sire.Server().Received().size(), 0u);

  // A closed dossier: refused before the lock and before SUNAT.
  ASSERT_TRUE(r.rerStore->Ensure(base::Context::Background(), r.companyID, kRUC, "202401"));
  // The Ensure above is what creates the row; without it this UPDATE would change nothing and the
  // call below would not meet a closed dossier.
  r.rig.Exec("UPDATE rer_closures SET status = 'CERRADO'");
  // The test holds the identity lock during the call. A handler that took the lock before looking
  // at the dossier would wait here instead of answering 409.
  auto held = r.server().Workspace().LockIdentity();
  auto a = r.rig.Post(kRegisterRCE, {{"period", "202401"}, {"confirmation", "REGISTRAR RCE 202401"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "El expediente está cerrado");
  // Released so that the later calls in this test can take the lock.
  held.unlock();

  // A presented period: the guard's refusal, and SUNAT's operation is not called.
  r.rig.sire.SetPeriodRows("140000", {{"202402", "1", "Presentado"}});
  // The phrase and the period are right for this request, so the state "1" set above is the only
  // thing left to refuse it.
  a = r.rig.Post(kAccept, {{"book", "RVIE"}, {"period", "202402"}, {"confirmation", "ACEPTAR RVIE 202402"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "El registro ya está presentado en SUNAT; consulte el registro generado");
  // Counts registrations rather than received requests, because the guard has to ask SUNAT for the
  // period's state before it can refuse.
  EXPECT_EQ(registrationsSent(r), 0u);

  // These bodies carry no confirmation at all and still get 409 rather than 400, so the active
  // company is checked before the phrase.
  r.server().clearActiveCompanySession();
  for (const auto& path : {kAccept, kPreliminary, kRegisterRCE}) {
    a = r.rig.Post(path, {{"book", "RVIE"}, {"period", "202401"}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body["error"], "No hay una empresa activa");
  }
}

// Each case gets a fresh rig, because the checks count registrations and files and would otherwise
// see those of the case before.
TEST(SIRERegistration, BookStepsFileTheReceiptAndMoveTheChecklist) {
  struct Case {
    std::string name, path;
    base::Json body;
    Reg sent;
    std::string book, label, status, source, query;
  };
  // The first case pads its values on purpose: " rvie " becomes RVIE, the phrase is trimmed, and
  // options {" a ": " 1 ", "b": " "} reach SUNAT as a=1, with the blank one dropped. Accepting a
  // proposal completes the obligation, while a preliminary registration only moves it to
  // EN_PROCESO.
  for (const auto& c : std::vector<Case>{
           {"accept RVIE with options",
            kAccept,
            {{"book", " rvie "},
             {"period", "202401"},
             {"confirmation", "  ACEPTAR RVIE 202401 "},
             {"options", {{" a ", " 1 "}, {"b", " "}}}},
            Reg::kAcceptRVIE,
            "RVIE",
            "-aceptar-propuesta.json",
            "COMPLETADO",
            "SUNAT SIRE - ACEPTAR PROPUESTA",
            "a=1"},
           {"accept RCE",
            kAccept,
            {{"book", "RCE"}, {"period", "202401"}, {"confirmation", "ACEPTAR RCE 202401"}},
            Reg::kAcceptRCE,
            "RCE",
            "-aceptar-propuesta.json",
            "COMPLETADO",
            "SUNAT SIRE - ACEPTAR PROPUESTA",
            ""},
           {"preliminary without book",
            kPreliminary,
            {{"period", " 202401 "}, {"confirmation", "REGISTRAR RVIE 202401"}},
            Reg::kPreliminaryRVIE,
            "RVIE",
            "-registrar-preliminar.json",
            "EN_PROCESO",
            "SUNAT SIRE - REGISTRO PRELIMINAR",
            ""},
       }) {
    SCOPED_TRACE(c.name);
    SireRig r;
    notGenerated(r);
    auto a = r.rig.Post(c.path, c.body);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_FALSE(a.body.contains("warning")) << a.raw;
    ASSERT_EQ(r.rig.sire.Registrations(c.sent).size(), 1u);
    EXPECT_EQ(r.rig.sire.Registrations(c.sent)[0].query, c.query);
    // Comparing the dumped text pins the member order too: ticket comes before raw_response, which
    // sorted keys would reverse. The ticket is lifted out of data.numTicket, and SUNAT's answer is
    // kept whole beside it.
    EXPECT_EQ(
        a.body["result"].dump(),
        R"({"book":")" + c.book +
            R"(","period":"202401","ticket":"REG-202401","raw_response":{"cod":"1","data":{"numTicket":"REG-202401"}}})");

    // Receipts are foldered by book, so finding exactly one here also shows that the right book
    // was used.
    auto receipts = r.FilesIn("202401", "EXPEDIENTE RER/SIRE/CONSTANCIAS/" + c.book);
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(a.body["receipt_path"], receipts[0].string());
    EXPECT_TRUE(receipts[0].string().ends_with(c.label));
    // The guard's confirming status is on file too.
    EXPECT_EQ(r.FilesIn("202401", "SIRE/ESTADOS").size(), 1u);

    auto closure = r.rerStore->Get(base::Context::Background(), r.companyID, "202401");
    ASSERT_TRUE(closure);
    // The answer must carry the closure as it stands after the update. A page holding an older
    // version would have its next checklist change refused.
    EXPECT_EQ(a.body["closure"]["version"], closure->Version);
    const auto* ob = obligation(*closure, c.book);
    ASSERT_NE(ob, nullptr);
    EXPECT_EQ(ob->Status, c.status);
    EXPECT_EQ(ob->Source, c.source);
    EXPECT_EQ(ob->EvidencePath, receipts[0].string());
    // The hash is taken from the bytes on disk, so the recorded evidence can later be checked
    // against the file itself.
    EXPECT_EQ(ob->EvidenceHash, base::Sha256Hex(SireRig::Read(receipts[0])));
    EXPECT_EQ(ob->Reference, "REG-202401");
  }
}

TEST(SIRERegistration, LocalFailuresAfterSUNATStillAnswerSuccess) {
  // The receipt cannot be written: no evidence for "COMPLETADO" either.
  SireRig r;
  notGenerated(r);
  // An ofstream does not create directories, so the parents have to exist before the blocking file
  // can be written.
  std::filesystem::create_directories(r.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202401");
  // A plain file takes the name of the folder the receipt needs, so creating the folders beneath
  // it fails. The temporary stream closes at the end of this statement, before the request is
  // sent.
  std::ofstream(r.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202401" / "EXPEDIENTE RER") << "x";
  auto a = r.rig.Post(kAccept, {{"book", "RVIE"}, {"period", "202401"}, {"confirmation", "ACEPTAR RVIE 202401"}});
  // SUNAT has already done the write at this point. An error status would invite the user to
  // repeat it, so local trouble is told in the warning instead.
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["receipt_path"], "");
  // Passes for a null member and for a missing one, since operator[] on a non-const object adds a
  // null for an unknown name.
  EXPECT_TRUE(a.body["closure"].is_null());
  // Two local steps failed, and both messages are expected in one text joined by "; ", the receipt
  // first and the checklist second.
  const std::string warning = a.body["warning"];
  EXPECT_TRUE(warning.starts_with("SUNAT registró la operación, pero no se archivó la constancia local: ")) << warning;
  EXPECT_NE(warning.find("; SUNAT registró la operación, pero el expediente RER no se actualizó: "), std::string::npos)
      << warning;
}

TEST(SIRERegistration, SUNATFailuresAre502WithoutReceipt) {
  struct Case {
    std::string path;
    base::Json body;
    Reg sent;
    fakes::FakeResponse answer;
    std::string error;
  };
  // The first answer is a plain 500 whose 400-character body must not show up in the message. The
  // second is a 200 with HTML: the write may well have been done, so the text tells the user to
  // look at the state before repeating.
  for (const auto& c : std::vector<Case>{
           {kAccept,
            {{"book", "RVIE"}, {"period", "202401"}, {"confirmation", "ACEPTAR RVIE 202401"}},
            Reg::kAcceptRVIE,
            {500, {}, std::string(400, 'e')},
            "SUNAT no está atendiendo en este momento; intente nuevamente en unos minutos"},
           {kRegisterRCE,
            {{"period", "202401"}, {"confirmation", "REGISTRAR RCE 202401"}},
            Reg::kPreliminaryRCE,
            {200, {}, "<html>ok</html>", "text/html"},
            "SUNAT registró el RCE pero devolvió una respuesta no JSON; verifique el estado antes de repetir. "
            "Consulte el estado SIRE antes de repetir la operación"},
       }) {
    SireRig r;
    notGenerated(r);
    r.rig.sire.SetRegistrationAnswer(c.sent, c.answer);
    auto a = r.rig.Post(c.path, c.body);
    EXPECT_EQ(a.status, 502) << a.raw;
    // One request even after a 500: a write is not retried, because a second one could register
    // twice.
    EXPECT_EQ(r.rig.sire.Registrations(c.sent).size(), 1u);
    EXPECT_EQ(a.body["error"], c.error);
    // Looks at the whole RER folder. The guard's status file goes under SIRE/ESTADOS, outside it,
    // so it does not disturb this check.
    EXPECT_TRUE(r.FilesIn("202401", "EXPEDIENTE RER").empty());
  }
}

// SUNAT reads the write on the connection kept from the period check and
// the answer never comes: the write was sent once, and the page is told it
// may have been done.
TEST(SIRERegistration, ALostAnswerIsSentOnceAndSaysItMayHaveReachedSUNAT) {
  struct Case {
    std::string path;
    base::Json body;
    Reg sent;
    std::string phrase;
  };
  // The last two cases reach the same SUNAT operation, once through the general preliminary route
  // with book RCE and once through the RCE route, and must behave alike.
  for (const auto& c : std::vector<Case>{
           {kAccept,
            {{"book", "RVIE"}, {"period", "202401"}, {"confirmation", "ACEPTAR RVIE 202401"}},
            Reg::kAcceptRVIE,
            "aceptando propuesta RVIE: "},
           {kPreliminary,
            {{"book", "RCE"}, {"period", "202401"}, {"confirmation", "REGISTRAR RCE 202401"}},
            Reg::kPreliminaryRCE,
            "registrando preliminar RCE: "},
           {kRegisterRCE,
            {{"period", "202401"}, {"confirmation", "REGISTRAR RCE 202401"}},
            Reg::kPreliminaryRCE,
            "registrando preliminar RCE: "},
       }) {
    SCOPED_TRACE(c.path);
    SireRig r;
    notGenerated(r);
    fakes::FakeResponse lost;
    // The fake records the request and then drops the connection, so the client cannot tell
    // whether the write was carried out.
    lost.close_connection = true;
    r.rig.sire.SetRegistrationAnswer(c.sent, lost);
    auto a = r.rig.Post(c.path, c.body);
    EXPECT_EQ(a.status, 502) << a.raw;
    // HTTP clients often resend when a reused connection closes without an answer. For a write
    // that would risk a double registration, and a count of 2 here would reveal it.
    EXPECT_EQ(r.rig.sire.Registrations(c.sent).size(), 1u);
    // Falls back to an empty text when the member is missing, so the test fails on the comparison
    // below instead of throwing.
    const std::string error = a.body.value("error", "");
    EXPECT_TRUE(
        error.starts_with("SUNAT no respondió y la operación pudo haber llegado a SUNAT; consulte su estado "
                          "antes de repetirla"))
        << c.phrase << error;
    // Told in Spanish, without SUNAT's internal address.
    for (const char* leak : {"http://", "EOF", "Post ", "127.0.0.1"})
      EXPECT_EQ(error.find(leak), std::string::npos) << error;
  }
}

TEST(SIRERegistration, RegisterRCE) {
  const base::Json body = {{"period", "202401"}, {"confirmation", "REGISTRAR RCE 202401"}};
  // The blocks below install their own handler on exactly this path, which lets them change local
  // state between the sending of the write and its answer.
  const std::string path = fakes::FakeSIRE::RegistrationPath(Reg::kPreliminaryRCE, "202401");
  {
    // The checklist changes while SUNAT registers: the version is read
    // after the call, so the registration is still recorded.
    SireRig r;
    notGenerated(r);
    // Runs while the route handler is waiting for SUNAT. It captures the rig by reference, which
    // holds because the rig outlives the Post in this block. The closure can be read here already,
    // so it is created before the write goes out.
    r.rig.sire.Server().Handle("POST", path, [&](const fakes::FakeRequest&) {
      auto c = r.rerStore->Get(base::Context::Background(), r.companyID, "202401");
      // Updating another obligation moves the closure's version on. A version read before the call
      // would now be stale, and the RCE update would be refused.
      rer::ObligationUpdate u{.Code = "FV621", .Status = "EN_PROCESO", .Version = c->Version};
      (void)r.rerStore->UpdateObligation(base::Context::Background(), r.companyID, "202401", u);
      // This ticket sits at the top level, not under data as in the book tests, and has to be
      // found in both places.
      return fakes::FakeResponse{200, {}, R"({"numTicket":"T-9"})"};
    });
    auto a = r.rig.Post(kRegisterRCE, body);
    ASSERT_EQ(a.status, 200) << a.raw;
    auto receipts = r.FilesIn("202401", "EXPEDIENTE RER/SIRE/CONSTANCIAS/RCE");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(receipts[0].string().ends_with("-registro.json"));
    EXPECT_EQ(a.body["receipt_path"], receipts[0].string());
    EXPECT_EQ(a.body["result"]["ticket"], "T-9");
    auto closure = r.rerStore->Get(base::Context::Background(), r.companyID, "202401");
    const auto* ob = obligation(*closure, "RCE");
    EXPECT_EQ(ob->Status, "EN_PROCESO");
    EXPECT_EQ(ob->Notes, "Registro solicitado; falta confirmar el estado oficial del periodo.");
    EXPECT_EQ(ob->EvidencePath, receipts[0].string());
    // The change made during the call survives, so recording the RCE does not write back an older
    // copy of the checklist.
    EXPECT_EQ(obligation(*closure, "FV621")->Status, "EN_PROCESO");
    EXPECT_EQ(a.body["closure"]["version"], closure->Version);
  }
  {
    // The company is switched while SUNAT registers: the receipt is kept,
    // the checklist untouched, and the user told to check.
    SireRig r;
    notGenerated(r);
    r.rig.sire.Server().Handle("POST", path, [&](const fakes::FakeRequest&) {
      // Activates the same company again, with the same ID and RUC, and it still counts as a
      // change. Comparing company IDs would therefore not be enough to detect it.
      r.server().Workspace().activateCompanySession(r.companyID, kRUC, siretest::kBusinessName);
      return fakes::FakeResponse{200, {}, R"({"numTicket":"T-9"})"};
    });
    auto a = r.rig.Post(kRegisterRCE, body);
    // Although this is an error answer, it carries the ticket and the receipt path, because the
    // registration did take place.
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.body["error"], "La empresa activa cambió; consulte el estado SIRE antes de repetir");
    EXPECT_EQ(a.body["result"]["ticket"], "T-9");
    auto receipts = r.FilesIn("202401", "EXPEDIENTE RER/SIRE/CONSTANCIAS/RCE");
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_EQ(a.body["receipt_path"], receipts[0].string());
    auto closure = r.rerStore->Get(base::Context::Background(), r.companyID, "202401");
    EXPECT_EQ(obligation(*closure, "RCE")->Status, "PENDIENTE");
    // Version 1 is the closure as it was created, so no obligation at all was updated.
    EXPECT_EQ(closure->Version, 1);
  }
}

}  // namespace
}  // namespace qv::sire
