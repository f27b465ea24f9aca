// What a person reads in the answers of the whole API: a SUNAT failure as
// one Spanish sentence, the caller's own mistakes as 400 before SUNAT is
// asked, a full disk as such (507) with nothing half saved, and every
// refusal inside the JSON envelope.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "cpe/client.h"
#include "fakes/fake_server.h"
#include "fakes/zip_builder.h"
#include "sire/draft/store.h"
#include "support/free_port.h"
#include "support/sire_test_rig.h"

namespace qv::api {
namespace {

using namespace std::chrono_literals;
using siretest::kRUC;
using siretest::SireRig;
using testrig::Answer;

// The period sits inside the path: 202508 here is the one Download() asks for. Change one without
// the other and the answers scripted on this path no longer meet the request.
constexpr const char* kExportPath =
    "/v1/contribuyente/migeigv/libros/rce/propuesta/web/propuesta/202508/exportacioncomprobantepropuesta";

// The files below a folder, by path.
std::set<std::string> FilesBelow(const std::filesystem::path& dir) {
  // Two of these sets compared tell whether a file appeared or went away between two moments. A
  // file rewritten in place keeps its path, so that change does not show.
  std::set<std::string> out;
  // A folder that does not exist sets ec instead of throwing; the loop is then skipped and the set
  // comes back empty, which suits a downloads folder nothing has written to yet.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out.insert(it->path().string());
  return out;
}

// What no answer meant for a person may hold: addresses, statuses, bodies,
// the client id, and the words of a library or of SUNAT's gateway.
void ExpectSentence(const Answer& a, const std::string& what) {
  // The ASSERTs leave this helper alone, not the test that called it, so the loop over the cases
  // goes on. The object check comes first because the next line indexes the body by name.
  ASSERT_TRUE(a.body.is_object()) << what << ": " << a.raw;
  ASSERT_TRUE(a.body["error"].is_string()) << what << ": " << a.raw;
  const std::string text = a.body["error"];
  // The search is by substring and minds the case, hence both http and HTTP. The opening brace
  // catches a JSON body pasted into the sentence, and the client prefix catches the id that the
  // fake's token requests carry.
  for (std::string_view banned : {"http", "HTTP", "dial", "{", "127.0.0.1", "client-", "OAuth", "tcp"})
    EXPECT_EQ(text.find(banned), std::string::npos) << what << ": \"" << text << "\" holds " << banned;
  // The second check works on whole words, lowercased so that "Service" and "service" are one.
  // Whole words matter: "to" or "not" as substrings would refuse good Spanish such as "intente
  // nuevamente en unos minutos" or "nota".
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string word;
  // The added space ends the last word; without it a sentence that closes on an English word would
  // not have that word looked up.
  for (char c : lower + " ") {
    // Bytes from 0x80 up are the pieces of UTF-8 letters such as the accented ones. They count as
    // part of the word, so an accent does not cut a Spanish word into fragments that could match a
    // short English one.
    if (std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      word += c;
      continue;
    }
    static const std::set<std::string> english = {"the",     "error",       "failed", "connection", "refused",
                                                  "timeout", "timed",       "out",    "invalid",    "grant",
                                                  "service", "unavailable", "not",    "found",      "unauthorized",
                                                  "request", "response",    "to",     "of"};
    // Two separators in a row look up an empty word, which is not in the set, so punctuation does
    // no harm. An underscore separates as well: invalid_grant is read as "invalid" and "grant",
    // and both are refused.
    EXPECT_FALSE(english.contains(word)) << what << ": \"" << text << "\" holds the word " << word;
    word.clear();
  }
}

// ---------------------------------------------------------------------------
// SUNAT failures

class SunatSentences : public ::testing::Test {
 public:
  // Without this wait the request sent in the background could meet the answers a case scripts for
  // its own. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(rig_.rig.WaitForToken());  // the opening's own token request is over
  }
  // Drives the failures of the proposal export; the period must be the one in kExportPath.
  Answer Download() { return rig_.rig.Post("/api/sire/proposal/download", {{"periodo", "202508"}, {"libro", "RCE"}}); }
  // Drives the failures of the token request itself, whose time limit the timeout case shortens
  // through verifyTokenTimeout.
  Answer Verify() {
    return rig_.rig.Post("/api/companies/declaration-status", {{"company_id", rig_.companyID}, {"period", "202507"}});
  }

  SireRig rig_;
};

// One rig serves the whole table, so the loop clears what a case left behind before it arms the
// next. A case is a script for the fakes, the call that runs into it, and the sentence expected.
TEST_F(SunatSentences, EachFailureIsOneSentenceForAPerson) {
  // The fake tells token requests apart by client id, and this is the id for the rig's company.
  const std::string client = "client-" + std::string(kRUC);
  struct Case {
    const char* name;
    // Scripts run inside the loop, after the reset, not while the table is built; otherwise the
    // later cases would overwrite the earlier ones before any was called.
    std::function<void(SireRig&)> script;
    std::function<Answer(SunatSentences&)> call;
    std::string error;  // empty: any sentence
  };
  const std::vector<Case> cases = {
      {"refused password",
       [&](SireRig& r) {
         // The export's 401 has an empty body, so the expected words can come from one place: the
         // error_description of the token answer scripted below.
         r.rig.sire.Server().Script("GET", kExportPath, {fakes::FakeResponse{401, {}, "", "text/plain"}});
         r.rig.sunat.ScriptToken(
             client,
             {fakes::FakeResponse{
                 401, {}, R"({"error":"invalid_grant","error_description":"Usuario o clave SOL incorrectos"})"}});
       },
       [](SunatSentences& t) { return t.Download(); }, "Usuario o clave SOL incorrectos"},
      {"refused password without SUNAT's words",
       [&](SireRig& r) {
         r.rig.sire.Server().Script("GET", kExportPath, {fakes::FakeResponse{401, {}, "", "text/plain"}});
         // With no description to quote, the bare code invalid_grant must not be shown instead;
         // ExpectSentence would refuse it by its two English words.
         r.rig.sunat.ScriptToken(client, {fakes::FakeResponse{401, {}, R"({"error":"invalid_grant"})"}});
       },
       [](SunatSentences& t) { return t.Download(); }, ""},
      {"no proposal",
       [](SireRig& r) {
         // Of the three members just msg is meant for a person. The exact comparison fails if cod
         // or exc is added to it, and the 422 still reaches the caller as 502.
         r.rig.sire.Server().Script(
             "GET", kExportPath,
             {fakes::FakeResponse{
                 422, {}, R"({"cod": "422", "msg": "No existe propuesta para el periodo 202508", "exc": "x"})"}});
       },
       [](SunatSentences& t) { return t.Download(); }, "No existe propuesta para el periodo 202508"},
      {"SUNAT down",
       [](SireRig& r) {
         // The HTML page must be dropped whole: its text would be caught by the banned words
         // "service" and "unavailable".
         r.rig.sire.Server().Script("GET", kExportPath,
                                    {fakes::FakeResponse{503, {}, "<html>Service Unavailable</html>", "text/html"}});
       },
       [](SunatSentences& t) { return t.Download(); },
       "SUNAT no está atendiendo en este momento; intente nuevamente en unos minutos"},
      {"connection dropped",
       [](SireRig& r) {
         fakes::FakeResponse drop;
         // The peer hangs up without any HTTP answer, so there is neither a status nor a body to
         // build the sentence from.
         drop.close_connection = true;
         r.rig.sire.Server().Script("GET", kExportPath, {drop});
       },
       [](SunatSentences& t) { return t.Download(); },
       "No se pudo conectar con SUNAT; intente nuevamente en unos minutos"},
      {"token connection dropped",
       [&](SireRig& r) {
         // The same cut as before, now at the token host. The expected sentence is identical,
         // since a person need not know which of the two hosts failed.
         fakes::FakeResponse drop;
         drop.close_connection = true;
         r.rig.sunat.ScriptToken(client, {drop});
       },
       [](SunatSentences& t) { return t.Verify(); },
       "No se pudo conectar con SUNAT; intente nuevamente en unos minutos"},
      {"timeout",
       [&](SireRig& r) {
         // The fake waits 3 s against a limit of 300 ms, ten times as long, so the result does not
         // hang on the speed of the machine. Nothing in the loop sets the limit back; a case added
         // after this one has to reckon with it.
         r.rig.Configure([&](CompanyEndpointOptions& o) { o.verifyTokenTimeout = 300ms; });
         // The late answer holds a good token, so lateness is the one thing that can make this
         // call fail.
         fakes::FakeResponse slow = fakes::SunatFake::TokenAnswer("x");
         slow.delay = 3s;
         r.rig.sunat.ScriptToken(client, {slow});
       },
       [](SunatSentences& t) { return t.Verify(); }, "SUNAT no respondió a tiempo; intente nuevamente en unos minutos"},
  };
  for (const auto& c : cases) {
    // SUNAT gives tokens unless the case says otherwise; a refusal of the
    // case before is forgotten, as when the credentials are saved again.
    rig_.rig.tokens->ForgetRefusal(kRUC);
    // Nor is the token a case before was given used again.
    rig_.rig.tokens->InvalidateToken("token-de-prueba");
    // This default goes in before the case's script, so that a case with a token answer of its own
    // has the last word.
    rig_.rig.sunat.ScriptToken(client, {fakes::SunatFake::TokenAnswer("token-de-prueba")});
    c.script(rig_);
    Answer a = c.call(*this);
    // The caller sees 502 whether SUNAT answered 401, 422 or 503 or nothing at all. EXPECT is used
    // so that one bad case does not hide those after it.
    EXPECT_EQ(a.status, 502) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body["success"], false) << c.name;
    ExpectSentence(a, c.name);
    // The general rules of ExpectSentence hold in either case; the exact text is compared on top
    // where the case gives one.
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.name;
    }
  }
}

// What SUNAT's and the readers' failures leave to a person: a sentence in
// Spanish, without a status, a format's or a gateway's English name, nor
// two "error" prefixes stacked.
void ExpectPlainSpanish(const Answer& a, const std::string& what) {
  // Looser than ExpectSentence about the word "error": the sentences checked here may open with it
  // once, as in "Error leyendo Excel: ...".
  ASSERT_TRUE(a.body.is_object() && a.body["error"].is_string()) << what << ": " << a.raw;
  const std::string text = a.body["error"];
  EXPECT_FALSE(text.empty()) << what;
  for (std::string_view banned :
       {"Service Unavailable", "deadline", "JSON", "json", "base64", "Base64", "HTTP", "http", "ruta no simulada"})
    EXPECT_EQ(text.find(banned), std::string::npos) << what << ": \"" << text << "\" holds " << banned;
  // Counts the word in any case and also within longer words. "Error A: error B" gives 2 and
  // fails; the one prefix of the outermost layer gives 1 and passes.
  size_t errors = 0;
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t at = lower.find("error"); at != std::string::npos; at = lower.find("error", at + 1)) ++errors;
  EXPECT_LE(errors, 1u) << what << ": \"" << text << "\"";
  // No status code: no run of exactly three digits from 100 to 599.
  for (size_t i = 0; i < text.size();) {
    // j runs to the end of the digits that start at i, and j - i is the length of the run; on a
    // character that is not a digit it is 0.
    size_t j = i;
    while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
    // Length decides before value does: an 11-digit RUC, or the runs of 4, 2 and 2 in 2025-07-01,
    // are not taken for a status. Three digits also fit an int, so stoi cannot overflow.
    if (j - i == 3) {
      const int n = std::stoi(text.substr(i, 3));
      EXPECT_FALSE(n >= 100 && n < 600) << what << ": \"" << text << "\" holds " << n;
    }
    // A run is skipped whole. Moving on by one digit would read 2503 again from its second digit
    // and report a 503 that is not there; a character that is not a digit moves on by one so the
    // loop ends.
    i = j == i ? i + 1 : j;
  }
}

// Same plan as SunatSentences, for failures that pass through more layers: the token grant, the
// period lists, the GRE resource, the validity service and the reader of an uploaded file.
TEST(SunatAndReaderWords, EachFailureIsOneSpanishSentence) {
  SireRig r;
  ASSERT_TRUE(r.rig.WaitForToken());
  // The GRE resource and the validity service's sign-in, on one loopback
  // fake: what it is not scripted for it answers 404.
  fakes::FakeServer peer;
  // The addresses are changed while the services are put together again, because the groups take
  // their hosts when they are built. The peer has to live until the last case has been called.
  r.rig.Rebuild([&](ServerServices& svc) {
    svc.Shared.settings.hosts.Set(net::Host::kSunatAPI, peer.URL());
    svc.Shared.cpe =
        std::make_shared<cpe::Client>(cpe::ClientConfig{.security_url = peer.URL(), .api_url = peer.URL()});
  });
  // The rebuilt server is given its company again; the calls below work on the open company.
  ASSERT_EQ(r.rig.Post("/api/companies/select", {{"id", r.companyID}}).status, 200);
  // The open company's token would serve the checks: the cases ask for their own.
  if (auto t = r.rig.tokens->GetValidToken(base::Context::Background())) r.rig.tokens->InvalidateToken(*t);
  const std::string client = "client-" + std::string(kRUC);
  const std::string gre = "/v1/contribuyente/gre/comprobantes";
  // A register's code and "/periodos" complete this path; 080000 is the code the other tests use
  // with RCE.
  const std::string periods = "/v1/contribuyente/migeigv/libros/rvierce/padron/web/omisos/";
  auto verify = [&] {
    return r.rig.Post("/api/companies/declaration-status", {{"company_id", r.companyID}, {"period", "202507"}});
  };
  auto odsUpload = [&] {
    // The entry mimetype and the file name both say OpenDocument. The content is a stub, for the
    // file is to be refused for its kind and not for what is in it.
    const std::string ods = fakes::BuildZip(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", "<office:document/>"}});
    // The multipart body is written by hand: the boundary b of the header opens the part as --b
    // and closes it as --b--. The line break before the closing mark belongs to the mark, so the
    // archive's bytes arrive unchanged.
    const std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"excel\"; filename=\"lista.ods\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        ods + "\r\n--b--\r\n";
    return r.rig.Call("POST", "/api/excel/upload", body, true, {{"Content-Type", "multipart/form-data; boundary=b"}});
  };
  struct Case {
    const char* name;
    std::function<void()> script;
    std::function<Answer()> call;
    // Not fixed at 502 as in the table above: the validity sign-in and the unreadable spreadsheet
    // are answered with 400.
    int status;
    std::string error;  // empty: any sentence
  };
  const std::vector<Case> cases = {
      {"grant answered 503",
       [&] {
         // The body repeats the gateway's English phrase in two members, so quoting either of them
         // would fail the check.
         r.rig.sunat.ScriptToken(
             client,
             {fakes::FakeResponse{503, {}, R"({"error":"Service Unavailable","message":"Service Unavailable"})"}});
       },
       verify, 502, "SUNAT no está atendiendo en este momento; intente nuevamente en unos minutos"},
      {"period status answered 500",
       [&] {
         // Both registers fail, so that an answer for one cannot cover the failure of the other.
         // The expected text joins what was being asked with the general sentence, and neither
         // part brings the word "error".
         r.rig.sire.Server().Script("GET", periods + "140000/periodos", {fakes::FakeResponse{500, {}, "Internal"}});
         r.rig.sire.Server().Script("GET", periods + "080000/periodos", {fakes::FakeResponse{500, {}, "Internal"}});
       },
       verify, 502,
       "SUNAT no respondió el estado del período: SUNAT no está atendiendo en este momento; intente nuevamente en "
       "unos minutos"},
      {"GRE list unreadable",
       [&] {
         // The status is 200 and the list breaks at the bare word nope, which is not a JSON value;
         // the failure therefore lies in reading, not in the connection.
         peer.Script("GET", gre, {fakes::FakeResponse{200, {}, R"({"registros": [1, nope]})"}});
       },
       [&] {
         // The dates go in as 01/07/2025 and 10/07/2025 and come back at the head of the sentence
         // as 2025-07-01..2025-07-10, which tells the person which stretch could not be read.
         return r.rig.Post("/api/gre/search", {{"fecha_inicio_str", "01/07/2025"}, {"fecha_fin_str", "10/07/2025"}});
       },
       502,
       "2025-07-01..2025-07-10: SUNAT devolvió una lista de guías que no se pudo leer; intente nuevamente en unos "
       "minutos"},
      {"GRE XML in bad base64",
       [&] {
         // The answer is sound JSON, but @ is outside the base64 alphabet, so the decoding of the
         // member xml is what fails. The sentence may not name the encoding.
         peer.Script("GET", gre + "/*", {fakes::FakeResponse{200, {}, R"({"xml":"@@@ no es base64"})"}});
       },
       [&] { return r.rig.Call("GET", "/api/gre/download-xml?codigo=20100047223-09-T001-1"); }, 502,
       "SUNAT devolvió el XML de la guía en una forma que no se pudo leer; intente nuevamente en unos minutos"},
      {"validity audit sign-in answered 404", [] {},
       [&] {
         // The voucher is complete, so the request gets as far as the sign-in, where the peer has
         // nothing scripted and answers 404.
         return r.rig.Post("/api/sire/validate-cpe", {{"items",
                                                       {{{"tipo", "01"},
                                                         {"serie", "F001"},
                                                         {"numero", "1"},
                                                         {"ruc", "20600000001"},
                                                         {"fecha", "2024-03-05"},
                                                         {"importe_total", "118.00"}}}}});
       },
       400,
       "Error de autenticación con SUNAT: SUNAT no entregó el token a la dirección configurada; revise la dirección "
       "del servicio de seguridad de SUNAT o intente nuevamente más tarde"},
      {"voucher list as .ods", [] {}, odsUpload, 400,
       "Error leyendo Excel: el archivo es una hoja de cálculo OpenDocument (.ods), que no se puede leer; guárdela "
       "como .xlsx y vuelva a intentarlo"},
  };
  for (const auto& c : cases) {
    // A refusal remembered from an earlier case could decide this one before the fakes are asked.
    r.rig.tokens->ForgetRefusal(kRUC);
    // A token a case before was given is not used again.
    r.rig.tokens->InvalidateToken("token-de-prueba");
    r.rig.sunat.ScriptToken(client, {fakes::SunatFake::TokenAnswer("token-de-prueba")});
    c.script();
    // The clock starts after the script, so the call alone is timed.
    const auto start = std::chrono::steady_clock::now();
    Answer a = c.call();
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body["success"], false) << c.name;
    ExpectPlainSpanish(a, c.name);
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.name;
    }
    // SUNAT's refusal is told as it comes, not after a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The caller's own mistakes

TEST(CallerInput, RefusedWith400BeforeSunatIsAsked) {
  SireRig rig;
  struct Case {
    std::string method, target;
    // Null stands for a request without a body, as the GET cases have.
    base::Json body;
  };
  // Among the mistakes are periods with an impossible month (999999, 202513, 2025-13), unknown
  // names of books, actions and types, and empty lists. A cod_car left empty and a codCar holding
  // one space are two cases, since a blank must count as missing too.
  const std::vector<Case> cases = {
      {"GET", "/api/sire/adjustments/manage?period=999999", nullptr},
      {"GET", "/api/sire/adjustments/manage?period=202501&download=1&sub_type=otro", nullptr},
      {"POST", "/api/sire/adjustments/manage", {{"action", "register_rce"}, {"period", "202501"}, {"sub_type", "x"}}},
      {"POST",
       "/api/sire/adjustments/manage",
       {{"action", "register_rce"}, {"period", "202511"}, {"sub_type", "no_domiciliado"}}},
      {"POST",
       "/api/sire/preliminaries",
       {{"action", "delete_elaboration"}, {"book", "RCE"}, {"period", "202511"}, {"ind_eliminar", "9"}}},
      {"POST", "/api/sire/preliminaries", {{"action", "delete_registered"}, {"book", "RVIE"}, {"period", "202511"}}},
      {"POST", "/api/sire/preliminaries", {{"action", "borrar"}, {"book", "RCE"}, {"period", "202511"}}},
      {"GET", "/api/sire/tickets", nullptr},
      {"GET", "/api/sire/tickets?book=ZZ&period=202510", nullptr},
      {"GET", "/api/sire/tickets?period=202513", nullptr},
      {"GET", "/api/sire/preliminaries", nullptr},
      {"GET", "/api/sire/reports?type=casillas&period=202501&tipo_descarga=pdf", nullptr},
      {"POST", "/api/sire/proposal/download", {{"periodo", "2025-13"}, {"libro", "RCE"}}},
      {"POST", "/api/sire/proposal/download", {{"periodo", "202501"}, {"libro", "XYZ"}}},
      // The register operations: a mistake is told before the period's
      // state is asked or its evidence written.
      {"POST",
       "/api/sire/stage2/operations",
       {{"action", "exclude_rvie_voucher"}, {"period", "202511"}, {"cod_car", ""}}},
      {"POST",
       "/api/sire/stage2/operations",
       {{"action", "delete_proposal_vouchers"},
        {"book", "RCE"},
        {"period", "202511"},
        {"vouchers", base::Json::array()}}},
      {"POST",
       "/api/sire/stage2/operations",
       {{"action", "delete_preliminary_vouchers"},
        {"book", "RVIE"},
        {"period", "202511"},
        {"vouchers", base::Json::array()}}},
      {"POST",
       "/api/sire/stage2/operations",
       {{"action", "delete_nodom_vouchers"}, {"period", "202511"}, {"vouchers", base::Json::array()}}},
      {"POST",
       "/api/sire/stage2/operations",
       {{"action", "update_fv0621_rce"}, {"period", "202511"}, {"fv0621_field", "otro"}, {"fv0621_value", 1}}},
      {"POST",
       "/api/sire/stage2/operations",
       {{"action", "bulk_tc_rvie"}, {"period", "202511"}, {"mass_tc", base::Json::array()}}},
      {"POST",
       "/api/sire/stage2/operations",
       {{"action", "single_tc_rvie"}, {"period", "202511"}, {"single_tc", {{"codCar", " "}}}}},
      {"POST",
       "/api/sire/stage2/operations",
       {{"action", "delete_proposal_vouchers"},
        {"book", "XYZ"},
        {"period", "202511"},
        {"vouchers", {{{"codCar", "1"}, {"codTipoCDP", "01"}, {"numSerieCDP", "F001"}, {"numCDP", "1"}}}}}},
      {"POST", "/api/download/item", base::Json::object()},
      {"POST",
       "/api/download/item",
       {{"comprobante", {{"ruc", kRUC}, {"tipo", "01"}, {"serie", "F001"}, {"numero", "1"}}}, {"tipo", "ZIP"}}},
  };
  // The token the opening of the company fetches on its own is in first.
  ASSERT_TRUE(rig.rig.WaitForToken());
  // Counts are taken after the background token request has ended; counted earlier, that request
  // would show up at the end as one made by a case.
  const size_t asked = rig.rig.sire.Server().Received().size();
  const size_t tokens = rig.rig.sunat.TokenRequests().size();
  auto filesNow = [&] { return FilesBelow(rig.downloads); };
  const std::set<std::string> files = filesNow();
  for (const auto& c : cases) {
    // A null body is sent as empty text, because dump() would turn it into the four letters null.
    Answer a = rig.rig.Call(c.method, c.target, c.body.is_null() ? "" : c.body.dump());
    EXPECT_EQ(a.status, 400) << c.method << " " << c.target << " " << a.raw;
    // Picks out one case, the one whose voucher is well formed and whose book alone is wrong. The
    // download case with XYZ names its book libro and so does not match; is_object() comes first
    // because value() throws on a null body.
    if (c.body.is_object() && c.body.value("book", "") == "XYZ" && c.target == "/api/sire/stage2/operations") {
      EXPECT_EQ(a.body["error"], "Libro o periodo inválido");
    }
    // Compared after every case, so that the failure names the request that wrote the file; the
    // requests to SUNAT are compared once, after the loop.
    EXPECT_EQ(filesNow(), files) << c.target << " " << c.body.dump();
    EXPECT_EQ(a.body["success"], false) << c.target;
    EXPECT_TRUE(a.body["error"].is_string() && !a.body["error"].get<std::string>().empty()) << c.target;
  }
  EXPECT_EQ(rig.rig.sire.Server().Received().size(), asked);
  EXPECT_EQ(rig.rig.sunat.TokenRequests().size(), tokens);
}

// ---------------------------------------------------------------------------
// A full disk

// Every write of the process past its first byte fails (EFBIG); SIGXFSZ is
// ignored, as the program ignores it.
void LimitFileSize() {
  // By default the signal ends the process at the first write over the limit. Ignored, it lets the
  // write return an error that the program can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{0, 0};
  // The current limits are read first so that the hard one stays as it is. Lowering it too could
  // not be undone by a process without privileges, and FullDiskRun raises the soft limit again at
  // its end.
  getrlimit(RLIMIT_FSIZE, &lim);
  lim.rlim_cur = 0;
  // Status 3 differs from the 0 and 1 of FullDiskRun, so a limit that could not be set is not
  // mistaken for a wrong answer.
  if (setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(3);
}

// Runs in a process of its own (the limit would reach every other test);
// exits 0 when every answer said so and nothing was kept.
[[noreturn]] void FullDiskRun() {
  std::string failures;  // told once the limit is lifted again
  // Failures are gathered as text because the parent process sees the exit status and stderr of
  // this one, not its gtest expectations.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures += "FALLO: " + what + "\n";
  };
  {
    // The rig is built before the limit, while its database and folders can still be written, and
    // it is gone again at the end of this block, before the limit is lifted.
    SireRig rig;
    // The export is scripted to succeed from the ticket to the archive, so that the full disk is
    // the one cause left for the download to fail.
    fakes::FakeSIRE::Ticket t;
    t.number = "T1";
    t.period = "202501";
    t.bookCode = "080000";
    // The name ties the ticket to the archive set below under T1.zip.
    t.files = {{"T1.zip", "", ""}};
    rig.rig.sire.ExpectProposalExport("RCE", "202501", t);
    rig.rig.sire.SetArchive(
        "T1.zip", SireRig::Read(std::filesystem::path(QV_SOURCE_DIR) / "tests/fixtures/proposals/rce_small.zip"));
    // The period to accept is not generated: its evidence is what the full
    // disk refuses.
    rig.rig.sire.SetPeriodRows("080000", {{"202501", "2", "No generado"}});
    // The rig already has a company, so the count afterwards is compared with this one and not
    // with zero.
    const std::string companies = rig.rig.Scalar("SELECT count(*) FROM companies");
    auto filesNow = [&] { return FilesBelow(rig.downloads); };
    const std::set<std::string> before = filesNow();
    // Comes after all preparation: from here on neither the database nor the downloads folder can
    // grow.
    LimitFileSize();

    struct Case {
      std::string method, target;
      base::Json body;
      std::string error;  // empty: the general sentence
    };
    // The cases reach the disk by different ways: rows in the database, a downloaded archive and
    // the evidence of an acceptance. Where the text is given, it names what could not be saved.
    const std::vector<Case> cases = {
        {"POST",
         "/api/companies",
         {{"ruc", "20600000001"}, {"razon_social", "Nueva SAC"}},
         "No hay espacio en el disco para guardar la empresa; libere espacio e intente nuevamente"},
        {"POST", "/api/rer/closure", {{"period", "202501"}}, ""},
        {"POST",
         "/api/mvp/telemetry",
         {{"event_type", "module_opened"}, {"module_id", "viewRce"}},
         "No hay espacio en el disco para guardar el evento de uso; libere espacio e intente nuevamente"},
        {"POST", "/api/sire/proposal/download", {{"periodo", "202501"}, {"libro", "RCE"}}, ""},
        {"POST",
         "/api/sire/proposal/accept",
         {{"book", "RCE"}, {"period", "202501"}, {"confirmation", "ACEPTAR RCE 202501"}},
         ""},
    };
    for (const auto& c : cases) {
      Answer a = rig.rig.Call(c.method, c.target, c.body.dump());
      check(a.status == 507, c.target + " answered " + std::to_string(a.status) + " " + a.raw);
      // Anything but an error text becomes an empty string, which then fails the check of the
      // opening words instead of throwing.
      const std::string error =
          a.body.is_object() && a.body["error"].is_string() ? a.body["error"].get<std::string>() : "";
      check(error.starts_with("No hay espacio en el disco"), c.target + ": " + error);
      if (!c.error.empty()) check(error == c.error, c.target + ": " + error);
      // The Spanish "disco" does not contain "disk", so a hit means that a library's own message
      // came through.
      check(error.find("disk") == std::string::npos && error.find("I/O") == std::string::npos, c.target + ": " + error);
    }
    // Reading still works under the limit, so the tables can be asked while the disk is full. The
    // other tables held nothing before and must be at zero.
    check(rig.rig.Scalar("SELECT count(*) FROM companies") == companies, "a company was kept");
    check(rig.rig.Scalar("SELECT count(*) FROM rer_closures") == "0", "a RER closure was kept");
    check(rig.rig.Scalar("SELECT count(*) FROM mvp_telemetry_events") == "0", "a usage event was kept");
    check(rig.rig.Scalar("SELECT count(*) FROM sire_draft_sources") == "0", "a draft source was kept");
    check(filesNow() == before, "a file was kept in the downloads folder");
  }
  rlimit lim{0, 0};
  getrlimit(RLIMIT_FSIZE, &lim);
  // Any process may raise its soft limit as far as its hard one, which LimitFileSize left alone.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_FSIZE, &lim);
  // Written now because stderr may be a file, and the limit would have swallowed the text. The
  // flush is needed: _Exit leaves without emptying buffers.
  std::cerr << failures << std::flush;
  std::_Exit(failures.empty() ? 0 : 1);
}

TEST(FullDisk, Answers507InSpanishAndKeepsNothing) {
  // In this style the child starts the test program afresh and runs this test alone, instead of
  // going on from a fork that lacks the parent's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit status 0 means that the list of failures was empty; 1 and 3 fail the test.
  EXPECT_EXIT(FullDiskRun(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// The envelope

TEST(Envelope, EveryRefusalIsJSONInSpanish) {
  SireRig rig;
  // The six proposal audits answer another method in plain text, as they
  // are fixed to.
  const std::set<std::string> plainAudits = {"/api/sire/validate-tc",   "/api/sire/validate-cpe",
                                             "/api/sire/validate-ssco", "/api/sire/ssco/refresh",
                                             "/api/sire/cuadre/detect", "/api/sire/correlativos/detect"};
  // Counts the routes that did refuse, so that the loop cannot pass by skipping them all.
  int checked = 0;
  for (const std::string& path : rig.rig.mux.Patterns()) {
    // Left out are paths outside the API, patterns that end in a slash and so stand for a whole
    // subtree, and the plain-text audits.
    if (!path.starts_with("/api/") || path.ends_with("/") || plainAudits.contains(path)) continue;
    // PROPFIND is a WebDAV method, which makes the refusal one of method and spares the test a
    // valid body for each route.
    Answer a = rig.rig.Call("PROPFIND", path);
    if (a.status < 400) continue;  // a route that takes any method
    ++checked;
    EXPECT_TRUE(a.header("Content-Type").starts_with("application/json")) << path << " " << a.header("Content-Type");
    EXPECT_TRUE(a.body.is_object() && a.body["success"] == false && a.body["error"].is_string())
        << path << " " << a.status << " " << a.raw;
  }
  // A floor and not an exact number: a route more or less does not break the test, while an
  // emptied table or a loop that skips too much does.
  EXPECT_GT(checked, 80);

  // A range past the end of a file answers inside the envelope.
  std::filesystem::create_directories(rig.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202501");
  { std::ofstream(rig.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202501" / "a.pdf") << "%PDF-1.4 x"; }
  // The file written above has 10 bytes, so a range from byte 999999 has nothing to give. It had
  // to be closed first, which the braces around the stream see to.
  for (const std::string& target : {std::string("/api/files/view?download=1&path=") +
                                    (rig.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202501" / "a.pdf").string()}) {
    Answer a = rig.rig.Call("GET", target, "", true, {{"Range", "bytes=999999-"}});
    EXPECT_EQ(a.status, 416) << a.raw;
    EXPECT_TRUE(a.header("Content-Type").starts_with("application/json")) << a.header("Content-Type");
    // The request asks for a download, but its refusal must not carry the attachment header, or a
    // browser would save the JSON error as if it were the PDF.
    EXPECT_EQ(a.header("Content-Disposition"), "");
    EXPECT_EQ(a.body["success"], false) << a.raw;
    EXPECT_EQ(a.body["error"], "El rango pedido no está dentro del archivo");
  }
}

}  // namespace
}  // namespace qv::api
