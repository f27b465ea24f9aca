// The SIRE evidence files as they land on disk: place, name, bytes, modes
// and the hash the RER checklist verifies.

#include "sire/checks/evidence.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "rer/evidence.h"
#include "sire/upload/sireupload.h"
#include "sunat/sire_records.h"
#include "support/sire_test_rig.h"

namespace qv::sire {
namespace {

namespace fs = std::filesystem;
using siretest::kRUC;
using siretest::SireRig;

// Builds a confirmed status for 202401 from three choices. The code, classification and presented
// flag follow from them: any book but RCE gets 140000, and any description but "Presentado" gives
// not_generated and false.
sunat::SIREPeriodStatus status(const std::string& book, const std::string& description, std::string raw) {
  sunat::SIREPeriodStatus s;
  s.Book = book;
  s.BookCode = book == "RCE" ? "080000" : "140000";
  s.Period = "202401";
  s.Year = "2024";
  s.StatusCode = "1";
  s.Description = description;
  s.Classification = description == "Presentado" ? "generated" : "not_generated";
  s.Presented = description == "Presentado";
  s.Confirmed = true;
  s.QueriedAt = base::SysTime(std::chrono::seconds(1704067200));  // 2024-01-01T00:00:00Z
  s.SourceURL = "http://127.0.0.1/periodos";
  s.Raw = std::move(raw);
  return s;
}

// Keeps the nine permission bits, since st_mode also holds the file type. The struct starts
// zeroed, so a path that cannot be read gives 0, which matches neither 0600 nor 0700.
int mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<int>(st.st_mode & 0777);
}

// Every row has a single fault, so the text returned shows which check caught it.
TEST(SIREStatusEvidence, RefusesWhatItCannotFile) {
  struct Case {
    const char* ruc;
    const char* period;
    bool files;
    const char* error;
  };
  // The letter fails the digit test; ten digits and no digits at all pass that test and fail the
  // RUC check; month 13 and the dash fail the period check. The last row is valid throughout and
  // lacks only the file manager.
  for (auto c : std::vector<Case>{{"2010004722A", "202401", true, "RUC activo inválido"},
                                  {"2010004722", "202401", true, "empresa o periodo inválido"},
                                  {"", "202401", true, "empresa o periodo inválido"},
                                  {kRUC, "202413", true, "empresa o periodo inválido"},
                                  {kRUC, "2024-1", true, "empresa o periodo inválido"},
                                  {kRUC, "202401", false, "gestor de archivos no disponible"}}) {
    SireRig r({.files = c.files});
    auto got = saveSIREStatusEvidence(r.files(), c.ruc, c.period, {status("RCE", "Presentado", "[]")});
    ASSERT_FALSE(got) << c.ruc << " " << c.period;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Pins the file byte for byte, because the hash the checklist verifies depends on key order and
// indentation as much as on the values.
TEST(SIREStatusEvidence, FileBytesHashAndPlace) {
  SireRig r;
  // RVIE given first and then again: the file lists both, keys RCE before
  // RVIE, the later RVIE answer kept; SUNAT's numbers stay as written.
  std::vector<sunat::SIREPeriodStatus> statuses = {
      status("RVIE", "No presentado", "{\"old\":1}"),
      status("RCE", "Presentado",
             " {\"lisPeriodos\":[{\"perTributario\":\"202401\",\"monto\":1.50,\"x\":{},\"y\":[]}]} "),
      status("RVIE", "No presentado", ""),
  };
  // The expected text further down has no key for a conflict, so this one must be false for the
  // RCE entry to match.
  statuses[1].Conflict = false;
  auto saved = saveSIREStatusEvidence(r.files(), kRUC, "202401", statuses);
  ASSERT_TRUE(saved) << saved.error().message();
  auto files = r.FilesIn("202401", "EXPEDIENTE RER/SIRE");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].string(), saved->Path);
  EXPECT_TRUE(files[0].filename().string().starts_with("estado-periodo-"));
  // The stamp differs on each run, so only the length is compared. The sample name shows the
  // fixed-width form: time to the nanosecond, then a four-digit suffix.
  EXPECT_EQ(files[0].filename().string().size(),
            std::string("estado-periodo-20260305T140709.120000000Z-0007.json").size());
  EXPECT_EQ(mode(files[0]), 0600);
  EXPECT_EQ(mode(files[0].parent_path()), 0700);

  const std::string bytes = SireRig::Read(files[0]);
  // Hashed again from what was read back from disk, so a difference between the bytes hashed and
  // the bytes written would show here.
  EXPECT_EQ(saved->Sha256, base::Sha256Hex(bytes));
  EXPECT_TRUE(rer::VerifyEvidence(kRUC, "202401", saved->Path, saved->Sha256));

  // The archive time cannot be known beforehand, so it is read from the file and put into the
  // expected text.
  auto doc = nlohmann::json::parse(bytes);
  const std::string archived = doc["archived_at"];
  EXPECT_TRUE(archived.ends_with("Z"));
  // Renders one entry of "statuses" as the file must hold it, braces at four spaces and keys at
  // six. SUNAT's raw answer is not among the keys; it appears only under "raw_responses".
  auto st = [](const char* book, const char* desc, const char* cls, bool presented) {
    return std::string("    {\n      \"book\": \"") + book + "\",\n      \"book_code\": \"" +
           (std::string(book) == "RCE" ? "080000" : "140000") +
           "\",\n      \"period\": \"202401\",\n      \"year\": \"2024\",\n      \"status_code\": \"1\",\n"
           "      \"description\": \"" +
           desc + "\",\n      \"presented\": " + (presented ? "true" : "false") + ",\n      \"classification\": \"" +
           cls +
           "\",\n      \"confirmed\": true,\n      \"queried_at\": \"2024-01-01T00:00:00Z\",\n"
           "      \"source_url\": \"http://127.0.0.1/periodos\"\n    }";
  };
  // The list keeps the order given, RVIE, RCE, RVIE, while the raw answers are sorted by book.
  // RVIE is null because its second status, with an empty answer, replaced {"old":1}. The spaces
  // around the RCE answer are gone, 1.50 keeps its zero, the empty object and array stay closed on
  // one line, and no newline ends the file.
  const std::string want =
      std::string("{\n  \"ruc\": \"") + kRUC + "\",\n  \"period\": \"202401\",\n" + "  \"archived_at\": \"" + archived +
      "\",\n  \"statuses\": [\n" + st("RVIE", "No presentado", "not_generated", false) + ",\n" +
      st("RCE", "Presentado", "generated", true) + ",\n" + st("RVIE", "No presentado", "not_generated", false) +
      "\n  ],\n  \"raw_responses\": {\n"
      "    \"RCE\": {\n      \"lisPeriodos\": [\n        {\n"
      "          \"perTributario\": \"202401\",\n          \"monto\": 1.50,\n"
      "          \"x\": {},\n          \"y\": []\n        }\n      ]\n    },\n"
      "    \"RVIE\": null\n  }\n}";
  EXPECT_EQ(bytes, want);

  // The guard's folder is another one.
  auto state = saveSIREPeriodStateEvidence(r.files(), kRUC, "202401", {statuses[0]});
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(r.FilesIn("202401", "SIRE/ESTADOS").size(), 1u);
  // Still the single file from the first call, so the state evidence went to its own folder and
  // nowhere else.
  EXPECT_EQ(r.FilesIn("202401", "EXPEDIENTE RER/SIRE").size(), 1u);
}

// Two calls with the same arguments must leave two files; the stamp is the only part of their
// names that can differ.
TEST(SIREReceipt, FiledOncePerCallNeverOverwritten) {
  SireRig r;
  sunat::SIRERegistrationResult res{
      .Book = "RVIE", .Period = "202401", .Ticket = "T-1", .RawResponse = "{\"numTicket\":\"T-1\"}"};
  auto a = archiveSIREReceiptJSON(r.files(), kRUC, "202401", "RVIE", "aceptar-propuesta", res);
  auto b = archiveSIREReceiptJSON(r.files(), kRUC, "202401", "RVIE", "aceptar-propuesta", res);
  ASSERT_FALSE(a.Path.empty());
  ASSERT_FALSE(b.Path.empty());
  EXPECT_NE(a.Path, b.Path);
  auto files = r.FilesIn("202401", "EXPEDIENTE RER/SIRE/CONSTANCIAS/RVIE");
  ASSERT_EQ(files.size(), 2u);
  const std::string bytes = SireRig::Read(a.Path);
  EXPECT_EQ(a.Sha256, base::Sha256Hex(bytes));
  EXPECT_TRUE(fs::path(a.Path).filename().string().ends_with("-aceptar-propuesta.json"));
  auto doc = nlohmann::json::parse(bytes);
  // Parsed objects iterate in sorted key order, so of the two keys "recorded_at" comes first and
  // "result" is the other, compared below.
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.begin().key(), "recorded_at");
  // RawResponse is held as text but is filed as a nested object, not as a quoted string. Fields of
  // the result left unset do not appear.
  EXPECT_EQ(
      doc["result"],
      nlohmann::json::parse(R"({"book":"RVIE","period":"202401","ticket":"T-1","raw_response":{"numTicket":"T-1"}})"));
  EXPECT_NE(bytes.back(), '\n');

  // With no file manager the call gives no error to look at; the two empty fields are the caller's
  // only sign that nothing was filed.
  SireRig none({.files = false});
  auto c = archiveSIREReceiptJSON(none.files(), kRUC, "202401", "RVIE", "aceptar-propuesta", res);
  EXPECT_TRUE(c.Path.empty());
  EXPECT_TRUE(c.Sha256.empty());
}

// Follows one replacement from the built artifact through its archive folder to the receipt beside
// the ZIP, first for an accepted upload and then for a rejected one.
TEST(SIREUploadArchive, TheFileSentItsManifestAndSUNATsAnswer) {
  SireRig r;
  // One proposal row is enough, and it is what the manifest's "rows" is checked against.
  sirerow::ProposalItem it;
  it.Fecha = "15/01/2024";
  it.Tipo = "01";
  it.Serie = "F001";
  it.Numero = "1";
  it.ImporteTotal = "0.00";
  it.Moneda = "PEN";
  auto artifact = sireupload::BuildReplacement("RVIE", kRUC, "Comercial Andina SAC", "202401", {it});
  ASSERT_TRUE(artifact) << artifact.error().message();

  auto zip = archiveSIREArtifact(r.files(), kRUC, "202401", "REEMPLAZOS", "prepare", *artifact);
  ASSERT_TRUE(zip) << zip.error().message();
  const fs::path folder = fs::path(*zip).parent_path();
  // The parent of the stamped folder is compared in full, which fixes the nesting: category first,
  // then book, then one folder per call.
  EXPECT_EQ(folder.parent_path(), r.downloads / "APP DESCARGAS" / "CPE" / kRUC / "202401" / "EXPEDIENTE RER" / "SIRE" /
                                      "REEMPLAZOS" / "RVIE");
  EXPECT_TRUE(folder.filename().string().ends_with("-prepare"));
  EXPECT_EQ(mode(folder), 0700);
  EXPECT_EQ(SireRig::Read(folder / artifact->TXTName), artifact->TXT);
  EXPECT_EQ(SireRig::Read(*zip), artifact->ZIP);
  EXPECT_EQ(mode(*zip), 0600);
  // The artifact's own hash verifies the ZIP on disk, so SHA256 covers the ZIP and not the TXT
  // inside it.
  EXPECT_TRUE(rer::VerifyEvidence(kRUC, "202401", *zip, artifact->SHA256));
  auto manifest = nlohmann::json::parse(SireRig::Read(folder / "manifest.json"));
  // Iteration runs in sorted order, so the expected names are listed alphabetically and the
  // comparison fixes exactly which keys exist.
  std::vector<std::string> keys;
  for (auto k = manifest.begin(); k != manifest.end(); ++k) keys.push_back(k.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"book", "generated_at", "period", "rows", "sha256", "state", "txt_name",
                                            "zip_name"}));
  EXPECT_EQ(manifest["state"], "PREPARE");
  EXPECT_EQ(manifest["sha256"], artifact->SHA256);
  EXPECT_EQ(manifest["rows"], 1);

  sunat::SIREUploadResult result{
      .Book = "RVIE", .Period = "202401", .ProcessCode = "3", .Ticket = "T-9", .InformedCount = 1, .Processing = false};
  auto receipt = saveReplacementReceipt(*zip, *artifact, result);
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(receipt->Path, (folder / "respuesta-sunat.json").string());
  const std::string bytes = SireRig::Read(receipt->Path);
  EXPECT_EQ(receipt->Sha256, base::Sha256Hex(bytes));
  auto doc = nlohmann::json::parse(bytes);
  // On success the key is left out altogether; it is not written as null.
  EXPECT_FALSE(doc.contains("error"));
  EXPECT_EQ(
      doc["result"],
      nlohmann::json::parse(
          R"({"book":"RVIE","period":"202401","process_code":"3","ticket":"T-9","informed_count":1,"processing":false})"));
  EXPECT_EQ(doc["zip_name"], artifact->ZIPName);

  // A second answer in the same folder is refused; the first stays.
  const base::Result<sunat::SIREUploadResult> rejected =
      base::Fail(base::Error::WithPayload(base::ErrorKind::kInvalidInput, "SUNAT rechazó el reemplazo: Error", result));
  auto again = saveReplacementReceipt(*zip, *artifact, rejected);
  // The new receipt has other content, yet it is refused because its name is already taken in that
  // folder. Reading the file again shows that the first answer kept its bytes.
  EXPECT_FALSE(again);
  EXPECT_EQ(SireRig::Read(receipt->Path), bytes);

  // Archiving the same artifact again opens another stamped folder, where the receipt's name is
  // still free.
  auto submit = archiveSIREArtifact(r.files(), kRUC, "202401", "REEMPLAZOS", "submit", *artifact);
  ASSERT_TRUE(submit);
  auto failed = saveReplacementReceipt(*submit, *artifact, rejected);
  // Success here is about the receipt, not the upload: the rejected upload is recorded and its
  // message lands in "error".
  ASSERT_TRUE(failed);
  EXPECT_EQ(nlohmann::json::parse(SireRig::Read(failed->Path))["error"], "SUNAT rechazó el reemplazo: Error");

  SireRig none({.files = false});
  auto refused = archiveSIREArtifact(none.files(), kRUC, "202401", "REEMPLAZOS", "prepare", *artifact);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "gestor de archivos no disponible");
}

}  // namespace
}  // namespace qv::sire
