/*
 * Runs the SUNAT client against a scripted HTTP fake and checks what the downloads return, which
 * addresses they ask and in what words they fail. A test scripts answers for a method and path,
 * calls the client, then compares the file name, content or error text, or the requests the fake
 * received. The fixture shares one fake and one client within a test, so the loops that count
 * requests reset the fake before each case. The last tests need no server: they call the query
 * type and UBL description helpers directly, the latter also on fixture files.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/sunat_fake.h"
#include "fakes/zip_builder.h"
#include "sunat/sunat_client.h"
#include "sunat/voucher_format.h"

namespace qv::sunat {
namespace {

using namespace std::chrono_literals;
using fakes::BuildZip;
using fakes::FakeResponse;
using fakes::SunatFake;

// Hands out the same token on every call and ignores invalidation, so no test here depends on
// renewal. The token has to equal the one the fixture tells the fake to require.
class FixedTokens : public TokenProvider {
 public:
  base::Result<std::string> ForceRefresh(const base::Context&) override { return std::string("tok"); }
  base::Result<std::string> GetValidToken(const base::Context&) override { return std::string("tok"); }
  void InvalidateToken(const std::string&) override {}
};

// Builds a voucher of the one issuer these tests use. The empty default book is asked for as "1",
// which is why the scripted paths carry "1" in the book position although the voucher leaves it
// blank.
records::Comprobante Voucher(std::string tipo, std::string serie, std::string numero = "1", std::string libro = "") {
  records::Comprobante c;
  c.RUC = "20100066603";
  c.Tipo = std::move(tipo);
  c.Serie = std::move(serie);
  c.Numero = std::move(numero);
  c.Libro = std::move(libro);
  return c;
}

class DownloadsTest : public ::testing::Test {
 protected:
  DownloadsTest()
      : client(std::make_shared<FixedTokens>(),
               SunatClientOptions{5s, fake.APIURL(), std::make_shared<base::FakeClock>(), 0}) {
    // This runs after the client is built, which is soon enough because the requests come later,
    // from the test bodies.
    fake.RequireBearer("tok");
  }
  base::Context ctx = base::Context::Background();
  // Must stay declared before the client: members are built in declaration order, and the client's
  // initializer reads this fake's address.
  SunatFake fake;
  SunatClient client;
};

// Has to match the RUC set in Voucher(). The scripted paths are built from this constant and the
// requested ones from the voucher, so a difference would leave the scripted answers unused.
const std::string kRUC = "20100066603";

// Walks through the body forms an XML download accepts (plain, zipped, JSON-wrapped, and
// JSON-wrapped ZIP) from either address, and through the error told when neither address yields an
// XML.
TEST_F(DownloadsTest, XMLAnswerForms) {
  const std::string xml = "<?xml version=\"1.0\"?><Invoice/>";
  const std::string path = SunatFake::VoucherPath(kRUC, "01", "F001", "1", "1", "/02");
  const std::string fallback = SunatFake::FallbackPath(kRUC, "01", "F001", "1");
  // A row has one of three outcomes. With err set, the whole message must match; with both err and
  // name null, the download must fail with a message checked by its beginning only; otherwise it
  // must succeed under that name.
  struct Case {
    const char* what;
    FakeResponse primary;
    FakeResponse backup;
    const char* err;  // whole message; nullptr: ok
    const char* name;
    bool used_fallback;
  };
  // Which error is told when both addresses fail: 404 then 503 tells only the fallback's, 502 then
  // 404 only the primary's, and 404 then 403 joins both as "primario" and "respaldo". An unusable
  // ZIP or Base64 body from the primary outranks a fallback 404, just as the 502 does. After an
  // empty primary body the fallback's 404 stands alone. The %w rows prove that SUNAT's text is
  // copied into the joined message literally, not read as a format.
  const std::vector<Case> cases = {
      {"plain XML", SunatFake::Bytes(xml, "application/xml"), SunatFake::Status(500), nullptr,
       "20100066603-01-F001-1.xml", false},
      {"ZIP with upper-case .XML entry",
       SunatFake::Bytes(BuildZip({{"leeme.txt", "hola"}, {"20100066603-01-F001-1.XML", xml, true}}), "application/zip"),
       SunatFake::Status(500), nullptr, "20100066603-01-F001-1.xml", false},
      {"JSON-wrapped XML with another extension", SunatFake::JsonFile("documento.txt", xml), SunatFake::Status(500),
       nullptr, "20100066603-01-F001-1.xml", false},
      {"JSON-wrapped ZIP: the voucher names the file",
       SunatFake::JsonFile("x.zip", BuildZip({{"sub/F001-1.xml", xml}})), SunatFake::Status(500), nullptr,
       "20100066603-01-F001-1.xml", false},
      {"empty body goes to the fallback", SunatFake::Bytes("", "application/xml"),
       SunatFake::Bytes(xml, "application/xml"), nullptr, "20100066603-01-F001-1.xml", true},
      {"primary 500, fallback XML", SunatFake::Status(500), SunatFake::Bytes(xml, "application/xml"), nullptr,
       "20100066603-01-F001-1.xml", true},
      {"ZIP with only a text file", SunatFake::Bytes(BuildZip({{"leeme.txt", "hola"}}), "application/zip"),
       SunatFake::Status(404, "no"),
       "descargando XML desde consultacpe: el ZIP de SUNAT contiene un archivo que no es XML", nullptr, true},
      {"JSON Base64 neither XML nor ZIP", SunatFake::JsonFile("a.xml", "hola"), SunatFake::Status(404, "no"),
       "descargando XML desde consultacpe: SUNAT respondió contenido Base64 que no es XML ni ZIP", nullptr, true},
      {"fallback transient wins", SunatFake::Status(404, "a"), SunatFake::Status(503, "b"),
       "descargando XML desde controlcpe: SUNAT respondio HTTP 503: b", nullptr, true},
      {"primary transient", SunatFake::Status(502, "a"), SunatFake::Status(404, "b"),
       "descargando XML desde consultacpe: SUNAT respondio HTTP 502: a", nullptr, true},
      {"both final", SunatFake::Status(404, "a"), SunatFake::Status(403, "b"),
       "descargando XML (primario: SUNAT respondio HTTP 404: a, respaldo: SUNAT respondio HTTP 403: b)", nullptr, true},
      {"both final, SUNAT's texts holding %w", SunatFake::Status(404, "use %w"), SunatFake::Status(403, "b %w"),
       "descargando XML (primario: SUNAT respondio HTTP 404: use %w, respaldo: SUNAT respondio HTTP 403: b %w)",
       nullptr, true},
      {"empty primary, fallback fails", SunatFake::Bytes("", "application/xml"), SunatFake::Status(404, "b"),
       "descargando XML desde controlcpe: SUNAT respondio HTTP 404: b", nullptr, true},
      {"fallback answers a ZIP, its entry named otherwise", SunatFake::Status(404, "a"),
       SunatFake::Bytes(BuildZip({{"cpe/20100066603-01-F001-9.xml", xml, true}}), "application/zip"), nullptr,
       "20100066603-01-F001-1.xml", true},
      {"fallback answers JSON Base64", SunatFake::Status(500, "a"), SunatFake::JsonFile("respaldo.xml", xml), nullptr,
       "20100066603-01-F001-1.xml", true},
      {"fallback body unreadable", SunatFake::Status(404, "a"), SunatFake::Bytes("{roto", "application/json"), nullptr,
       nullptr, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Clears the request log along with the scripts; without it the fallback count of one case
    // would add to the next and the exact 0 or 1 below would not hold.
    fake.api().Reset();
    fake.api().Script("GET", path, {tc.primary});
    // The fallback is scripted even in rows that should not reach it, so a needless request shows
    // up in the count and not as some other failure.
    fake.api().Script("GET", fallback, {tc.backup});
    auto r = client.DownloadXML(ctx, Voucher("01", "F001"));
    EXPECT_EQ(fake.api().Count("GET", fallback), tc.used_fallback ? 1u : 0u);
    if (tc.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), tc.err);
      continue;
    }
    // The tail of this message is left out of the comparison, so the test pins only which address
    // is blamed and that the body was not valid JSON.
    if (!tc.name) {
      ASSERT_FALSE(r.has_value());
      // Text that speaks of JSON counts as transient, so the fallback's error is the one told.
      EXPECT_TRUE(
          r.error().message().starts_with("descargando XML desde controlcpe: la respuesta no es un JSON válido"))
          << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The name comes from the voucher and not from the answer: the row whose ZIP entry ends in
    // F001-9 still expects F001-1, and the one wrapped as documento.txt still ends in .xml.
    EXPECT_EQ(r->FileName, tc.name);
    EXPECT_EQ(r->Content, xml);
    EXPECT_EQ(r->ContentType, "application/xml");
    // ZIP answers are unpacked for XML downloads, so the content is the bare document and this
    // flag stays false in every successful row. The CDR download differs, as it keeps its ZIP.
    EXPECT_FALSE(r->IsZip);
  }
}

// A dropped connection on the primary must still lead to the fallback. The fallback's 400 then
// decides the outcome, so the error is not transient even though a lost connection came first.
TEST_F(DownloadsTest, XMLFallbackAfterEOFWithDefinitiveCode) {
  FakeResponse drop;
  drop.close_connection = true;
  const std::string path = SunatFake::VoucherPath(kRUC, "01", "F001", "1", "1", "/02");
  fake.api().Script("GET", path, {drop});
  fake.api().Script("GET", SunatFake::FallbackPath(kRUC, "01", "F001", "1"),
                    {SunatFake::Status(400, R"({ "codError" : "301", "msg":"no existe"})")});
  auto r = client.DownloadXML(ctx, Voucher("01", "F001"));
  ASSERT_FALSE(r.has_value());
  // Searching backwards from position 0 can match only at position 0, so this is a prefix test;
  // the body that follows the status is left unchecked.
  EXPECT_EQ(r.error().message().rfind("descargando XML desde controlcpe: SUNAT respondio HTTP 400", 0), 0u)
      << r.error().message();
  EXPECT_FALSE(IsTransientDownloadError(r.error()));
}

// Calls the fallback address directly, once as a download and once as a probe, and checks that
// both fail with the wording DownloadXML uses for that address.
TEST_F(DownloadsTest, FallbackAloneAndItsProbe) {
  const std::string fallback = SunatFake::FallbackPath(kRUC, "01", "F001", "1");
  // One scripted answer serves both the download and the probe that follow, which is why exactly
  // two requests are expected.
  fake.api().Script("GET", fallback, {SunatFake::Bytes("<Invoice/>", "application/xml")});
  auto r = client.DownloadXMLFallback(ctx, Voucher("01", "F001"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->FileName, "20100066603-01-F001-1.xml");
  EXPECT_TRUE(client.ProbeXMLFallback(ctx, Voucher("01", "F001")).has_value());
  EXPECT_EQ(fake.api().Received().size(), 2u);  // the primary address is never asked

  // Scripting the same path again replaces the earlier answer, so the probe now meets the 403.
  fake.api().Script("GET", fallback, {SunatFake::Status(403, "prohibido")});
  auto p = client.ProbeXMLFallback(ctx, Voucher("01", "F001"));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "descargando XML desde controlcpe: SUNAT respondio HTTP 403: prohibido");
}

// Pins the two addresses asked for a note. The voucher path takes the query type, the fallback
// path the two-digit type: type "7" with series E001 goes out as F7 first and as 07 second. Book
// "2" appears only in the voucher path, and the lower-case series b001 keeps its case in both.
TEST_F(DownloadsTest, QueryAddresses) {
  struct Case {
    records::Comprobante c;
    std::string xml_path;
    std::string fallback_path;
  };
  const Case cases[] = {
      {Voucher("07", "F001"), SunatFake::VoucherPath(kRUC, "F7", "F001", "1", "1", "/02"),
       SunatFake::FallbackPath(kRUC, "07", "F001", "1")},
      {Voucher("7", "E001", "1", "2"), SunatFake::VoucherPath(kRUC, "F7", "E001", "1", "2", "/02"),
       SunatFake::FallbackPath(kRUC, "07", "E001", "1")},
      {Voucher("07", "EB01"), SunatFake::VoucherPath(kRUC, "B7", "EB01", "1", "1", "/02"),
       SunatFake::FallbackPath(kRUC, "07", "EB01", "1")},
      {Voucher("B8", "b001"), SunatFake::VoucherPath(kRUC, "B8", "b001", "1", "1", "/02"),
       SunatFake::FallbackPath(kRUC, "08", "b001", "1")},
  };
  for (const auto& tc : cases) {
    // Nothing is scripted after the reset, so the primary yields no XML and the client goes on to
    // the fallback. That gives the two requests compared below; the download result itself does
    // not matter.
    fake.api().Reset();
    (void)client.DownloadXML(ctx, tc.c);
    auto got = fake.api().Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].path, tc.xml_path);
    EXPECT_EQ(got[1].path, tc.fallback_path);
  }
}

// Checks that a PDF is found inside a JSON-wrapped ZIP, that its name always comes from the
// voucher, and that a type without a PDF is refused before any request.
TEST_F(DownloadsTest, PDF) {
  const std::string path = SunatFake::VoucherPath(kRUC, "01", "F001", "1", "1", "/01");
  // The XML entry stands first and the PDF sits in a folder with an upper-case extension, so
  // taking the first entry or matching ".pdf" by exact case would fail here.
  fake.api().Script("GET", path,
                    {SunatFake::JsonFile("x.zip", BuildZip({{"a.xml", "<a/>"}, {"dir/F001-1.PDF", "%PDF-zip"}}))});
  auto r = client.DownloadPDF(ctx, Voucher("01", "F001"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->FileName, "20100066603-01-F001-1.pdf");  // the entry's name is SUNAT's
  EXPECT_EQ(r->Content, "%PDF-zip");
  EXPECT_FALSE(r->IsZip);
  EXPECT_EQ(r->ContentType, "application/pdf");

  // A package that yields no PDF is a failed PDF, whatever it is named.
  const std::string broken = "PK\x03\x04 esto no es un zip";
  for (const auto& [name, zip] : std::vector<std::pair<std::string, std::string>>{
           {"../../evil.pdf", broken}, {"", broken}, {"F001-1.zip", "PK\x05\x06"}}) {
    // The three names claim a PDF, nothing and a ZIP, yet the error begins the same way: the bytes
    // decide, not the name.
    fake.api().Script("GET", path, {SunatFake::JsonFile(name, zip)});
    r = client.DownloadPDF(ctx, Voucher("01", "F001"));
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith("el ZIP de SUNAT no contiene un PDF legible")) << name;
  }

  // A bare PDF inside the JSON needs no unpacking. Its name holds a parent folder step, which must
  // not reach FileName.
  fake.api().Script("GET", path, {SunatFake::JsonFile("../otro.pdf", "%PDF-named")});
  r = client.DownloadPDF(ctx, Voucher("01", "F001"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->FileName, "20100066603-01-F001-1.pdf");

  // An empty name is no obstacle either, since the voucher supplies the one that is returned.
  fake.api().Script("GET", path, {SunatFake::JsonFile("", "%PDF-json")});
  r = client.DownloadPDF(ctx, Voucher("01", "F001"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->FileName, "20100066603-01-F001-1.pdf");

  // JSON that carries a message and no file turns into an error quoting that message, so the
  // person reads SUNAT's own reason.
  fake.api().Script("GET", path, {SunatFake::Bytes(R"({"msgRespuesta":"sin PDF"})", "application/json")});
  r = client.DownloadPDF(ctx, Voucher("01", "F001"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SUNAT reportó mensaje: sin PDF");

  // Empties the request log so that the final check can prove type 30 is refused without asking
  // SUNAT at all.
  fake.api().Reset();
  r = client.DownloadPDF(ctx, Voucher("30", "F001"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "SUNAT no publica PDF para documentos del adquirente con tarjetas emitidas por terceros");
  EXPECT_TRUE(fake.api().Received().empty());
}

// Covers the forms a CDR arrives in. A ZIP is handed over still packed, as "R-" plus the voucher
// stem and .zip, while an XML gets the same stem with .xml.
TEST_F(DownloadsTest, CDR) {
  const std::string path = SunatFake::VoucherPath(kRUC, "01", "F001", "1", "1", "/03");
  const std::string cdr = "<ApplicationResponse><ResponseCode>0</ResponseCode></ApplicationResponse>";
  const std::string zip = BuildZip({{"R-20100066603-01-F001-1.xml", cdr}});
  struct Case {
    const char* what;
    FakeResponse answer;
    const char* err;
    const char* name;
    bool is_zip;
  };
  // A 404 or 422 means the voucher has no CDR, whereas a 500 is told as a failed download naming
  // issuer, series and number. The raw XML row begins with two spaces, so leading blanks must not
  // hide that it is XML. In the last row err is only the beginning of the message.
  const std::vector<Case> cases = {
      {"zip body", SunatFake::Bytes(zip, "application/zip"), nullptr, "R-20100066603-01-F001-1.zip", true},
      {"json zip", SunatFake::JsonFile("cualquiera.zip", zip), nullptr, "R-20100066603-01-F001-1.zip", true},
      {"json xml without name", SunatFake::JsonFile("", cdr), nullptr, "R-20100066603-01-F001-1.xml", false},
      {"json xml plain name", SunatFake::JsonFile("20100066603-01-F001-1.xml", cdr), nullptr,
       "R-20100066603-01-F001-1.xml", false},
      // SUNAT's own names never name the file.
      {"json xml r- name", SunatFake::JsonFile("r-otro.xml", cdr), nullptr, "R-20100066603-01-F001-1.xml", false},
      {"json xml -CDR.ZIP name", SunatFake::JsonFile("../x-CDR.XML", cdr), nullptr, "R-20100066603-01-F001-1.xml",
       false},
      {"raw xml", SunatFake::Bytes("  " + cdr, "application/xml"), nullptr, "R-20100066603-01-F001-1.xml", false},
      {"404", SunatFake::Status(404, "no"), "comprobante sin CDR en SUNAT (HTTP 404)", nullptr, false},
      {"422", SunatFake::Status(422, "no"), "comprobante sin CDR en SUNAT (HTTP 422)", nullptr, false},
      {"500", SunatFake::Status(500, "x"),
       "error descargando CDR de SUNAT (20100066603-F001-1): SUNAT respondio HTTP 500: x", nullptr, false},
      {"garbage", SunatFake::Bytes("hola", "text/plain"), "la respuesta no es un JSON válido: ", nullptr, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // No reset is needed between cases: each script replaces the answer for this path and nothing
    // here counts requests.
    fake.api().Script("GET", path, {tc.answer});
    auto r = client.DownloadCDR(ctx, Voucher("01", "F001"));
    if (tc.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message().rfind(tc.err, 0), 0u) << r.error().message();
      // A missing CDR must carry no HTTP status and must not look transient, or a caller relying
      // on either would take a settled answer for a failure worth repeating.
      if (std::string(tc.err).find("sin CDR") != std::string::npos) {
        EXPECT_EQ(AsHTTPStatusError(r.error()), nullptr);
        EXPECT_FALSE(IsTransientDownloadError(r.error()));
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->FileName, tc.name);
    EXPECT_EQ(r->IsZip, tc.is_zip);
    EXPECT_EQ(r->ContentType, tc.is_zip ? "application/zip" : "application/xml");
  }
}

// Credit and debit notes are asked for under SUNAT's query type (F7, B8...)
// but every document of theirs is named with the voucher's own two-digit
// type, as the archive and the file index read it.
TEST_F(DownloadsTest, NotesAreNamedByTheirOwnType) {
  const std::string pdf = "%PDF-1.4 nota";
  const std::string cdr = "<ApplicationResponse><ResponseCode>0</ResponseCode></ApplicationResponse>";
  const std::string xml = "<CreditNote/>";
  // The query column is the type that goes into the address, and own is the type that must appear
  // in the file names. Type "B8" with series EB01 is asked as B8 but named with 08.
  struct Case {
    const char* tipo;
    const char* serie;
    const char* query;
    const char* own;
  } cases[] = {{"07", "F001", "F7", "07"},
               {"7", "E001", "F7", "07"},
               {"07", "B001", "B7", "07"},
               {"08", "F002", "F8", "08"},
               {"B8", "EB01", "B8", "08"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.tipo) + " " + tc.serie);
    const auto v = Voucher(tc.tipo, tc.serie);
    // For the first row this gives 20100066603-07-F001-1, the stem shared by the PDF, CDR and XML
    // names below.
    const std::string stem = std::string(kRUC) + "-" + tc.own + "-" + tc.serie + "-1";
    fake.api().Reset();
    fake.api().Script("GET", SunatFake::VoucherPath(kRUC, tc.query, tc.serie, "1", "1", "/01"),
                      {SunatFake::Bytes(pdf, "application/pdf")});
    // The two answers are used in order: the first CDR download receives the ZIP and the second
    // the bare XML. Swapping them would break the .zip and .xml expectations.
    fake.api().Script(
        "GET", SunatFake::VoucherPath(kRUC, tc.query, tc.serie, "1", "1", "/03"),
        {SunatFake::Bytes(BuildZip({{"R-x.xml", cdr}}), "application/zip"), SunatFake::Bytes(cdr, "application/xml")});
    fake.api().Script("GET", SunatFake::VoucherPath(kRUC, tc.query, tc.serie, "1", "1", "/02"),
                      {SunatFake::Bytes(xml, "application/xml")});
    auto p = client.DownloadPDF(ctx, v);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->FileName, stem + ".pdf");
    auto zipped = client.DownloadCDR(ctx, v);
    ASSERT_TRUE(zipped.has_value()) << zipped.error().message();
    EXPECT_EQ(zipped->FileName, "R-" + stem + ".zip");
    auto plain = client.DownloadCDR(ctx, v);
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(plain->FileName, "R-" + stem + ".xml");
    auto x = client.DownloadXML(ctx, v);
    ASSERT_TRUE(x.has_value()) << x.error().message();
    EXPECT_EQ(x->FileName, stem + ".xml");
  }
}

// Checks how item texts, concept, observation and plate from several vouchers in one answer are
// merged into a single description.
TEST_F(DownloadsTest, Description) {
  const std::string path = SunatFake::VoucherPath(kRUC, "01", "F001", "1", "1", "");
  fake.api().Script("GET", path,
                    {SunatFake::Bytes(R"({"comprobantes":[
        {"placaVehicular":"ABC-123","desConcepto":"Servicio de transporte","desObservacion":"  urgente ",
         "informacionItems":[{"desItem":"Flete Lima"},{"desItem":" "}]},
        {"placaVehicular":"abc-123","desConcepto":"SERVICIO DE TRANSPORTE","desObservacion":"",
         "informacionItems":[{"desItem":"flete lima"},{"desItem":"Ñandú"}]}]})",
                                      "application/json")});
  // The book is given as " 1 " on purpose: this download trims it, so the request still reaches
  // the scripted path with book "1".
  auto r = client.DownloadDescription(ctx, Voucher("01", "F001", "1", " 1 "));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Each voucher contributes its items, then its concept, then its observation. The first gives
  // "Flete Lima" (the blank item is dropped), "Servicio de transporte" and "Observación: urgente";
  // the second repeats two of them in another case and adds only "Ñandú".
  EXPECT_EQ(r->Description, "Flete Lima; Servicio de transporte; Observación: urgente; Ñandú");
  // The second plate differs only in letter case, so it is not listed again and the first spelling
  // is kept.
  EXPECT_EQ(r->VehiclePlate, "ABC-123");

  // An empty list is an error and not an empty description, so callers can tell that there was
  // nothing to read.
  fake.api().Script("GET", path, {SunatFake::Bytes(R"({"comprobantes":[]})", "application/json")});
  auto empty = client.DownloadDescription(ctx, Voucher("01", "F001"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "SUNAT no devolvió descripción para el comprobante (HTTP 422)");

  // An object where the list belongs is a malformed answer, told apart from the empty list by its
  // own message.
  fake.api().Script("GET", path, {SunatFake::Bytes(R"({"comprobantes":{}})", "application/json")});
  auto bad = client.DownloadDescription(ctx, Voucher("01", "F001"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("respuesta de descripción inválida: ", 0), 0u);
}

TEST(VoucherFormatTest, QueryTipo) {
  // An E series counts as factura unless it starts with EB, and a blank series falls to the B
  // side. "8" is padded before the choice, and "123" comes back untouched despite its F series
  // because only two-character types are mapped.
  const std::tuple<const char*, const char*, const char*> query[] = {
      {"07", "F001", "F7"}, {"07", "e001", "F7"}, {"07", "EB01", "B7"}, {"07", "B001", "B7"}, {"07", "", "B7"},
      {"08", "F001", "F8"}, {"8", "B001", "B8"},  {"30", "F001", "30"}, {"42", "", "42"},     {"123", "F", "123"}};
  for (auto [t, s, want] : query) EXPECT_EQ(QueryTipo(t, s), want) << t << "/" << s;
}

// Returns an empty string when the file cannot be opened, so callers must check for that before
// parsing. Binary mode keeps the bytes as stored, which matters for a file that is not in UTF-8.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(QV_FIXTURES_DIR) / "sunat-xml" / name, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExtractUBLDescriptionTest, Groups) {
  // The first property qualifies by code and by name, the second only by its name since its code
  // is 5000, and the third by neither. The CreditNoteLine must be ignored because an InvoiceLine
  // is present.
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<Invoice xmlns:cac="urn:cac" xmlns:cbc="urn:cbc">
  <cac:InvoiceLine>
    <cac:Item>
      <cbc:Description>Transporte de carga</cbc:Description>
      <cbc:Description><![CDATA[Ruta Lima - Ica]]></cbc:Description>
      <cac:AdditionalItemProperty><cbc:Name>Número de Placa del Vehículo</cbc:Name><cbc:NameCode>7000</cbc:NameCode><cbc:Value>ABC-123</cbc:Value></cac:AdditionalItemProperty>
      <cac:AdditionalItemProperty><cbc:Name>placa vehicular</cbc:Name><cbc:NameCode>5000</cbc:NameCode><cbc:Value>XYZ-999</cbc:Value></cac:AdditionalItemProperty>
      <cac:AdditionalItemProperty><cbc:Name>Otro</cbc:Name><cbc:NameCode>3000</cbc:NameCode><cbc:Value>no</cbc:Value></cac:AdditionalItemProperty>
    </cac:Item>
    <cac:SubInvoiceLine><cac:Item><cbc:Description>Sub ítem</cbc:Description></cac:Item></cac:SubInvoiceLine>
    <cac:AllowanceCharge><cbc:ID>00</cbc:ID><cbc:AllowanceChargeReason>Descuento</cbc:AllowanceChargeReason></cac:AllowanceCharge>
  </cac:InvoiceLine>
  <cac:CreditNoteLine><cac:Item><cbc:Description>no se lee</cbc:Description></cac:Item></cac:CreditNoteLine>
</Invoice>)";
  auto r = ExtractUBLDescription(doc);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The order is item, sub-line, then allowance, and the allowance's ID "00" is kept as a text of
  // its own before the reason.
  EXPECT_EQ(r->Description, "Transporte de carga; Ruta Lima - Ica; Sub ítem; 00; Descuento");
  EXPECT_EQ(r->Plate, "ABC-123; XYZ-999");

  // Mismatched tags have to fail as a whole, without returning whatever was read before the error.
  EXPECT_FALSE(ExtractUBLDescription("<Invoice><a></Invoice>").has_value());

  std::string credit = Fixture("notacr-fac.xml");
  std::string debit = Fixture("notadb-fac.xml");
  // Stops here when a fixture is missing, so a wrong directory is not mistaken for a parser
  // failure.
  ASSERT_FALSE(credit.empty() || debit.empty()) << "fixtures not found under " << QV_FIXTURES_DIR;
  auto cr = ExtractUBLDescription(credit);
  ASSERT_TRUE(cr.has_value()) << cr.error().message();
  EXPECT_FALSE(cr->Description.empty());
  auto db = ExtractUBLDescription(debit);  // declared ISO-8859-1
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_FALSE(db->Description.empty());
}

}  // namespace
}  // namespace qv::sunat
