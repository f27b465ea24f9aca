// The TUS upload endpoint through the route table, against the fake SIRE's
// resumable-upload receivers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive/zip.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "support/sire_test_rig.h"

namespace qv::sire {
namespace {

namespace fs = std::filesystem;
using siretest::kRUC;
using siretest::SireRig;

const std::string kPath = "/api/sire/tus/upload";

// The number is fixed because the tests look for it in the answer's result.
fakes::FakeSIRE::Ticket ticket(std::string status) {
  fakes::FakeSIRE::Ticket t;
  t.number = "20240100000077";
  t.processCode.clear();
  t.finalStatus = std::move(status);
  return t;
}

// The status the ticket ends with picks the handler's path: "Terminado" gives the 200 answer,
// "Rechazado" the 502.
void enable(SireRig& r, const std::string& status = "Terminado") {
  fakes::FakeSIRE::TUSOptions o;
  o.ticketsOnComplete = {ticket(status)};
  r.rig.sire.EnableTUS(o);
}

// In the tus protocol PATCH requests carry the file's bytes, so zero means that no content left
// the program.
size_t uploads(SireRig& r) { return r.rig.sire.Requests("PATCH", "/tus/files/").size(); }

// The cases share one rig because none may send or archive anything; the counts after the loop
// cover them all.
TEST(SIRETUSUpload, RefusalsSendNothing) {
  SireRig r;
  enable(r);
  // The period is already presented, yet only the last case gets as far as the guard that notices.
  r.rig.sire.SetPeriodRows("140000", {{"202401", "1", "Presentado"}});
  struct Case {
    base::Json body;
    int status;
    std::string error;
  };
  // Each case passes the check that stopped the one before: body, book, kind, Base64, content,
  // guard. The last also shows that "rvie " is accepted as a book.
  for (const auto& c : std::vector<Case>{
           {"nada", 400, "Solicitud de carga TUS inválida"},
           {{{"book", "RHE"}, {"period", "202401"}, {"upload_kind", "cpf"}}, 400, "libro inválido; use RVIE o RCE"},
           {{{"book", "RVIE"}, {"period", "202401"}, {"upload_kind", "x"}},
            400,
            "modalidad de carga TUS desconocida: «x»"},
           {{{"book", "RVIE"}, {"period", "202401"}, {"upload_kind", "cpf"}, {"zip_base64", "%%"}},
            400,
            "El contenido zip_base64 no es Base64 válido"},
           {{{"book", "RVIE"}, {"period", "202401"}, {"upload_kind", "cpf"}},
            400,
            "debe enviar contenido TXT o un archivo ZIP para la carga TUS"},
           {{{"book", "rvie "}, {"period", "202401"}, {"upload_kind", "cpf"}, {"txt_content", "a|b"}},
            409,
            "El registro ya está presentado en SUNAT; consulte el registro generado"},
       }) {
    // A string case is sent as raw text, so the body is the bare word nada and not a quoted JSON
    // string.
    auto a = c.body.is_string() ? r.rig.Call("POST", kPath, c.body.get<std::string>()) : r.rig.Post(kPath, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.body["error"], c.error) << c.body.dump();
  }
  EXPECT_EQ(r.rig.Call("GET", kPath).status, 405);
  EXPECT_EQ(uploads(r), 0u);
  // The archive comes after the guard, so even the 409 case must leave the dossier folder empty.
  EXPECT_TRUE(r.FilesIn("202401", "EXPEDIENTE RER").empty());
}

// A fresh rig per case keeps the request counts and the uploaded bytes of one stage out of the
// next.
TEST(SIRETUSUpload, OnePerStage) {
  struct Case {
    const char* book;
    const char* kind;
    const char* category;
    bool guarded;
  };
  // The kinds vary in blanks and case on purpose: " cpf " must be recognised, echoed with its
  // blanks, and trimmed in the folder's name.
  for (const auto& c : std::vector<Case>{
           {"RVIE", " cpf ", "TUS_PROPUESTA", true},
           {"RCE", "PRELIMINAR_NUEVOS", "TUS_PRELIMINAR", true},
           {"RCE", "ajuste_sire_domiciliado", "TUS_AJUSTES", false},
       }) {
    SCOPED_TRACE(c.kind);
    SireRig r;
    enable(r);
    // Both registers are set as not presented, so the guard lets either book through.
    r.rig.sire.SetPeriodRows("080000", {{"202401", "0", "No presentado"}});
    r.rig.sire.SetPeriodRows("140000", {{"202401", "0", "No presentado"}});
    // Three lines, the middle one empty: the artifact must count 2 rows.
    auto a = r.rig.Post(
        kPath, {{"book", c.book}, {"period", "202401"}, {"upload_kind", c.kind}, {"txt_content", "1|2|3\n\n4|5|6"}});
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.body["upload_kind"], c.kind);
    EXPECT_EQ(a.body["artifact"]["rows"], 2);
    EXPECT_FALSE(a.body["artifact"].contains("issues"));
    EXPECT_EQ(a.body["result"]["ticket"], "20240100000077");
    const fs::path zip = a.body["archive_path"].get<std::string>();
    // The archived ZIP must be byte for byte what the receiver got.
    EXPECT_EQ(r.rig.sire.Uploaded(), SireRig::Read(zip));
    // Going up from the ZIP: its own folder, one level between, then the category.
    EXPECT_EQ(zip.parent_path().parent_path().parent_path().filename(), c.category);
    EXPECT_TRUE(zip.parent_path().filename().string().ends_with(std::string("-") + base::Trim(c.kind)));
    EXPECT_TRUE(fs::exists(zip.parent_path() / "respuesta-sunat.json"));
    EXPECT_TRUE(fs::exists(zip.parent_path() / "manifest.json"));
    // The period list is asked for once by the guard, and not at all for a post-adjustment.
    EXPECT_EQ(r.rig.sire.Requests("GET", "/v1/contribuyente/migeigv/libros/rvierce/padron").size(),
              c.guarded ? 1u : 0u);
  }
}

// Where nothing can be archived (a file stands where the dossier folder
// goes) a post-adjustment, which needs no guard, still goes.
TEST(SIRETUSUpload, ArchiveWinsAndRejectionIs502) {
  SireRig r;
  enable(r, "Rechazado");
  fs::create_directories(r.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202401");
  std::ofstream(r.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202401" / "EXPEDIENTE RER") << "x";
  auto zip = archive::ZipEntries({{"LE.txt", "1|2\r\n"}});
  ASSERT_TRUE(zip);
  // Both contents are sent: the ZIP must win over the text, and the blanks around its Base64 must
  // not spoil the decoding.
  auto a = r.rig.Post(kPath, {{"book", "RVIE"},
                              {"period", "202401"},
                              {"upload_kind", "ajuste_sire_domiciliado"},
                              {"txt_content", "ignorado"},
                              {"zip_base64", " " + base::Base64Encode(*zip) + " "}});
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.body["error"], "SUNAT rechazó la carga TUS (proceso 87): Rechazado");
  EXPECT_EQ(a.body["result"]["ticket"], "20240100000077");
  // Empty because the archive failed; the upload below still carried the whole ZIP.
  EXPECT_EQ(a.body["archive_path"], "");
  EXPECT_EQ(r.rig.sire.Uploaded(), *zip);
}

}  // namespace
}  // namespace qv::sire
