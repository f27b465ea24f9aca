// The proposal download and the draft endpoint against the fake SIRE: what
// is filed, kept as evidence, registered as the draft's source and bound as
// the book's proposal, and the draft's versions as the page reads and saves
// them.

#include "sire/http/proposal_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "archive/zip.h"
#include "engine/download_engine.h"
#include "fakes/sire_fake.h"
#include "rer/evidence.h"
#include "sire/draft/store.h"
#include "sire/rowformat/row_format.h"
#include "support/engine_peer.h"
#include "support/sire_test_rig.h"
#include "voucherdesc/store.h"

namespace qv::sire {

using api::ComposeRoutes;
using api::RouteGroup;
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using siretest::kRUC;
using siretest::SireRig;

constexpr const char* kPeriod = "202501";

// The bytes come from the source tree, so tests can compare what was filed and hashed with exactly
// what the fake served.
std::string Fixture(const std::string& name) {
  return SireRig::Read(fs::path(QV_SOURCE_DIR) / "tests/fixtures/proposals" / name);
}

// GoogleTest builds this fixture anew for each test, so rig_ and with it the database, the
// downloads folder, the fake SIRE and the session start fresh. Tests can therefore reuse tickets
// such as T1 and count rows and files from zero.
class ProposalRoutesTest : public ::testing::Test {
 protected:
  // SUNAT's next proposal of the book: ticket, file name and ZIP.
  void Offer(const std::string& book, const std::string& ticket, const std::string& fixture) {
    OfferZIP(book, ticket, Fixture(fixture));
  }
  void OfferZIP(const std::string& book, const std::string& ticket, const std::string& zip) {
    fakes::FakeSIRE::Ticket t;
    t.number = ticket;
    t.period = kPeriod;
    // Any book other than "RCE" gets the RVIE code, so callers pass one of the two names in upper
    // case.
    t.bookCode = book == "RCE" ? "080000" : "140000";
    t.files = {{ticket + ".zip", "", ""}};
    t.loadDate = "05/02/2025";
    t.loadTime = "09:00:00";
    rig_.rig.sire.ExpectProposalExport(book, kPeriod, t);
    // The archive is registered under the same name the ticket lists, "T1.zip" for ticket T1. If
    // the two differed, the export would name a file the fake does not hold.
    rig_.rig.sire.SetArchive(ticket + ".zip", zip);
  }

  api::testrig::Answer Download(const std::string& book) {
    // The blank before the period is there on purpose: each download through this helper also
    // checks that the period is trimmed before it is used.
    return rig_.rig.Post("/api/sire/proposal/download", {{"periodo", std::string(" ") + kPeriod}, {"libro", book}});
  }

  api::testrig::Answer Draft(const std::string& query) { return rig_.rig.Call("GET", "/api/sire/draft?" + query); }
  api::testrig::Answer Save(base::Json body) {
    // The current session version replaces any context_version in the body, so a test of a stale
    // session has to post on its own and not through this helper.
    body["context_version"] = rig_.Snapshot().Version;
    return rig_.rig.Post("/api/sire/draft", body);
  }

  std::vector<fs::path> Evidence(const std::string& category) {
    return rig_.FilesIn(kPeriod, fs::path("EXPEDIENTE RER") / category);
  }

  SireRig rig_;
};

// The rows of a table of items in an answer.
std::vector<sirerow::ProposalItem> rowsOf(const base::Json& table) {
  // A table that cannot be read is recorded as a failure and gives an empty vector, so a test that
  // goes on to index the rows checks their number first.
  auto rows = sirerow::ItemsFromJSON(table);
  EXPECT_TRUE(rows.has_value() && table.is_object()) << table.dump().substr(0, 200);
  return rows ? std::move(*rows) : std::vector<sirerow::ProposalItem>{};
}

// What the workspace reads as the book's proposal rows.
std::vector<sirerow::ProposalItem> boundRows(const std::optional<api::proposalBinding>& bound) {
  if (!bound) return {};
  // The rows are read through the binding, the way the workspace gets them, and not from the
  // answer. A missing binding gives an empty vector without a failure of its own.
  auto rows = bound->ReadItems(base::Context::Background());
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  return rows ? std::move(*rows) : std::vector<sirerow::ProposalItem>{};
}

TEST_F(ProposalRoutesTest, FirstDownloadFilesRegistersAndBinds) {
  Offer("RCE", "T1", "rce_small.zip");
  auto a = Download("RCE");
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& b = a.body;
  EXPECT_EQ(b["libro"], "RCE");
  EXPECT_EQ(b["periodo"], kPeriod);
  EXPECT_EQ(b["ticket"], "T1");
  EXPECT_EQ(b["file_name"], "T1.zip");
  // The date is the ticket's load date and load time joined by a blank.
  EXPECT_EQ(b["generado_en"], "05/02/2025 09:00:00");
  EXPECT_EQ(b["reutilizado"], false);
  EXPECT_EQ(SireRig::Read(b["path"].get<std::string>()), Fixture("rce_small.zip"));
  EXPECT_TRUE(b["archivos_existentes"].is_array());
  EXPECT_EQ(b["draft"]["version"], 1);
  EXPECT_EQ(b["draft"]["reason"], "Propuesta original");
  // The draft of a first download is built on the source that the same download registered, so the
  // two identifiers agree. They part when new content arrives while a draft exists.
  EXPECT_EQ(b["draft"]["source_id"], b["draft_source"]["id"]);
  const std::string sourceID = b["draft_source"]["id"];
  // Each row once: in the draft, as a table; the preview and the source
  // carry no rows and no vouchers.
  const auto sent = rowsOf(b["draft"]["items"]);
  ASSERT_EQ(sent.size(), 3u);
  // A row's identifier is the first 20 characters of the source's identifier, a hyphen and the
  // row's place counted from 1, so the three rows end in -1, -2 and -3. Saves refer to rows by
  // these identifiers.
  EXPECT_EQ(sent[0].DraftRowID, sourceID.substr(0, 20) + "-1");
  EXPECT_EQ(b["preview"]["total_rows"], 3);
  for (const auto* part : {&b["preview"], &b["draft_source"]["preview"]}) {
    EXPECT_FALSE(part->contains("items"));
    EXPECT_FALSE(part->contains("comprobantes"));
  }

  auto evidence = Evidence("FUENTES_SIRE");
  ASSERT_EQ(evidence.size(), 1u);
  // The evidence copy is named after the book, while the download itself keeps the ticket's name,
  // T1.zip.
  EXPECT_EQ(evidence[0].filename(), "RCE.zip");
  auto bound = rig_.server().Workspace().Proposal("RCE");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->RUC, kRUC);
  EXPECT_EQ(bound->Period, kPeriod);
  EXPECT_EQ(bound->Ticket, "T1");
  EXPECT_EQ(bound->EvidencePath, evidence[0].string());
  // The evidence hash is taken over the ZIP as SUNAT sent it, not over the text inside it.
  EXPECT_EQ(bound->EvidenceHash, rer::Sha256Hex(Fixture("rce_small.zip")));
  // The workspace keeps where the rows are, not the rows.
  EXPECT_TRUE(bound->Items.empty());
  const auto rows = boundRows(bound);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].DraftRowID, sourceID.substr(0, 20) + "-3");
  // The page and the workspace must see the same rows in the same order, although one gets them
  // from the answer and the other from the store.
  EXPECT_EQ(rows, sent);
  EXPECT_EQ(rig_.rig.Scalar("SELECT COUNT(*) FROM workspace_module_snapshots WHERE module_key = 'PROPUESTA_RCE'"), "1");
  // The snapshot, written as text, is the document it stands for.
  base::Json want = base::Json::object();
  // The comparison below is of text, so the order of the keys and the spacing have to match the
  // encoder's, not just the values. The count and the hash stand in for the rows, which the
  // snapshot does not repeat.
  want["libro"] = "RCE";
  want["periodo"] = kPeriod;
  want["ticket"] = "T1";
  want["generado_en"] = a.body["generado_en"];
  want["total_items"] = 3;
  want["source_id"] = sourceID;
  want["items_hash"] = a.body["draft_source"]["items_hash"];
  EXPECT_EQ(rig_.rig.Scalar("SELECT payload_json FROM workspace_module_snapshots WHERE module_key = 'PROPUESTA_RCE'"),
            base::EncodeJSON(want));
}

// The rows go out while the draft is stored: a store that fails then ends
// the answer as failed, with its reason, and keeps nothing; the next
// download stores the draft.
TEST_F(ProposalRoutesTest, AStoreThatFailsAfterTheRowsEndsTheAnswerAsFailed) {
  // SQLite keeps a TEMP trigger to the connection that created it, so this works only while the
  // draft store writes through the connection Exec uses. RAISE(ABORT) makes the insert of the
  // version fail after its source has been prepared.
  rig_.rig.Exec(
      "CREATE TEMP TRIGGER refuse_versions BEFORE INSERT ON sire_draft_versions "
      "BEGIN SELECT RAISE(ABORT, 'sin espacio'); END");
  Offer("RCE", "T1", "rce_small.zip");
  auto a = Download("RCE");
  EXPECT_EQ(a.status, 200) << "the answer had begun";
  // The status line has gone out by the time the store fails, so "success" in the body is what
  // tells the page of the failure.
  EXPECT_EQ(a.body["success"], false) << a.raw.substr(0, 300);
  EXPECT_EQ(a.body["error"], "Propuesta conservada, pero no se pudo inicializar su borrador local");
  // Its members stay in byte order of their keys.
  EXPECT_LT(a.raw.find("\"draft_source\":"), a.raw.find("\"error\":"));
  // find gives npos, the greatest value, for a key that is absent. A missing "error" would pass
  // the comparison above but fail this one, so the pair also proves that the member is there.
  EXPECT_LT(a.raw.find("\"error\":"), a.raw.find("\"success\":"));
  // The version and its source are stored together or not at all: a source left without a draft
  // would be counted here.
  EXPECT_EQ(rig_.rig.Scalar("SELECT COUNT(*) FROM sire_draft_sources"), "0");
  // The evidence copy goes with the failed draft. A refusal because the active company differs,
  // tested further down, keeps its copy.
  EXPECT_TRUE(Evidence("FUENTES_SIRE").empty());
  EXPECT_EQ(Draft(std::string("book=RCE&period=") + kPeriod).body["found"], false);

  rig_.rig.Exec("DROP TRIGGER refuse_versions");
  // The content is the same as T1's. The new draft still begins at version 1, since the failed
  // attempt left no source or version to continue from.
  Offer("RCE", "T2", "rce_small.zip");
  auto again = Download("RCE");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["success"], true);
  EXPECT_FALSE(again.body.contains("error"));
  EXPECT_EQ(again.body["draft"]["version"], 1);
  EXPECT_EQ(Draft(std::string("book=RCE&period=") + kPeriod).body["draft"]["version"], 1);
}

TEST_F(ProposalRoutesTest, ARepeatKeepsTheFirstTicketAndNewContentKeepsTheDraft) {
  Offer("RCE", "T1", "rce_small.zip");
  ASSERT_EQ(Download("RCE").status, 200);
  // The path is kept because the binding must go on pointing to this first copy after the repeat
  // has filed a second one.
  const std::string firstEvidence = rig_.server().Workspace().Proposal("RCE")->EvidencePath;

  Offer("RCE", "T2", "rce_small.zip");
  auto again = Download("RCE");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["ticket"], "T2");
  EXPECT_EQ(again.body["draft"]["version"], 1);
  // A source is recognised by its content. T2 brings the same ZIP, so the answer names the ticket
  // just downloaded while the source, and the binding made from it, stay with T1.
  EXPECT_EQ(again.body["draft_source"]["ticket"], "T1");
  auto bound = rig_.server().Workspace().Proposal("RCE");
  EXPECT_EQ(bound->Ticket, "T1");
  EXPECT_EQ(bound->EvidencePath, firstEvidence);
  EXPECT_EQ(Evidence("FUENTES_SIRE").size(), 2u);  // every download keeps its own copy

  Offer("RCE", "T3", "rce_small_changed.zip");
  auto changed = Download("RCE");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.body["draft"]["version"], 1);
  // New content registers a second source but does not move the draft, which stays at version 1 on
  // the old source so that the person's edits are not lost. The binding, by contrast, follows the
  // new source at once.
  EXPECT_NE(changed.body["draft"]["source_id"], changed.body["draft_source"]["id"]);
  bound = rig_.server().Workspace().Proposal("RCE");
  EXPECT_EQ(bound->Ticket, "T3");
  // The changed fixture holds 101.00 in the first row where the original holds 100.00, so this
  // value tells which proposal the rows came from.
  EXPECT_EQ(boundRows(bound)[0].BIGravada, "101.00");
  EXPECT_FALSE(changed.body["preview"].contains("items"));

  // The draft moves to the new source only by this explicit action. It makes version 2 from the
  // new source's rows and leaves version 1 in the history.
  auto used = Save({{"book", "RCE"},
                    {"period", kPeriod},
                    {"action", "use_source"},
                    {"expected_version", 1},
                    {"source_id", changed.body["draft_source"]["id"]}});
  ASSERT_EQ(used.status, 200) << used.raw;
  EXPECT_EQ(used.body["draft"]["version"], 2);
  EXPECT_EQ(rowsOf(used.body["draft"]["items"])[0].BIGravada, "101.00");
}

TEST_F(ProposalRoutesTest, DownloadRefusals) {
  // The book in lower case is SUNAT's upper-case book everywhere.
  Offer("RVIE", "V1", "rvie_utf8.zip");
  auto rvie = Download("rvie");
  ASSERT_EQ(rvie.status, 200) << rvie.raw;
  EXPECT_EQ(rvie.body["libro"], "RVIE");
  EXPECT_TRUE(rig_.server().Workspace().Proposal("RVIE"));
  EXPECT_EQ(Evidence("FUENTES_SIRE").at(0).filename(), "RVIE.zip");

  auto badPeriod = rig_.rig.Post("/api/sire/proposal/download", {{"periodo", "202513"}, {"libro", "RCE"}});
  EXPECT_EQ(badPeriod.status, 400);
  // The sentence begins in lower case because this endpoint passes the period error on as it is;
  // the period-status endpoint raises its first letter.
  EXPECT_EQ(badPeriod.body["error"], "el periodo debe tener formato AAAAMM");
  EXPECT_EQ(rig_.rig.Post("/api/sire/proposal/download", {{"libro", 5}}).status, 400);

  // While a voucher batch runs no proposal is fetched, filed or bound.
  Offer("RCE", "T8", "rce_small.zip");
  engine::EngineTestPeer::SetProcessing(*rig_.rig.engine, true);
  auto busy = Download("RCE");
  // The flag is put back before the checks, since the T9 download later in this test would
  // otherwise be refused as busy too.
  engine::EngineTestPeer::SetProcessing(*rig_.rig.engine, false);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["error"], "Espere a que termine o cancele la descarga XML antes de obtener otra propuesta");
  EXPECT_FALSE(rig_.server().Workspace().Proposal("RCE"));
  // T8 was on offer and could have been fetched, so the missing file shows that the handler
  // refused before it asked SUNAT for anything.
  EXPECT_FALSE(fs::exists(rig_.downloads / "APP DESCARGAS" / "SIRE" / kRUC / "RCE" / kPeriod / "T8.zip"));

  Offer("RCE", "T9", "no_text.zip");
  auto unread = Download("RCE");
  EXPECT_EQ(unread.status, 422);
  EXPECT_EQ(
      unread.body["error"],
      "La propuesta fue guardada, pero no se pudo visualizar: la propuesta no contiene un TXT o CSV para visualizar");
  EXPECT_FALSE(rig_.server().Workspace().Proposal("RCE"));
  // The ZIP is filed before it is read, so a proposal that cannot be shown is still on disk, as
  // the message says, but is not bound.
  EXPECT_TRUE(fs::exists(rig_.downloads / "APP DESCARGAS" / "SIRE" / kRUC / "RCE" / kPeriod / "T9.zip"));
}

// A small ZIP whose text holds rows of 2,000 one-character fields builds
// nothing: the reader refuses it and the draft stays as it was.
TEST_F(ProposalRoutesTest, HostileProposalLeavesTheDraftAsItWas) {
  Offer("RCE", "T1", "rce_small.zip");
  ASSERT_EQ(Download("RCE").status, 200);
  const auto before = Draft("book=RCE&period=" + std::string(kPeriod));
  ASSERT_EQ(before.status, 200) << before.raw;

  std::string row = "20100000001";
  // The RUC and 1,999 one-letter fields make 2,000 fields in 4,009 bytes. With 2,000 such rows the
  // text is about 8 MB and 4 million fields, yet it repeats so much that the ZIP is small. The
  // header has two fields, so it is the data rows that pass the limit of 200.
  for (int i = 1; i < 2000; ++i) row += "|a";
  std::string text = "RUC|Nombre\n";
  for (int i = 0; i < 2000; ++i) text += row + "\n";
  OfferZIP("RCE", "T2", archive::ZipEntries({{"p.txt", text}}).value());
  auto hostile = Download("RCE");
  EXPECT_EQ(hostile.status, 422);
  EXPECT_EQ(hostile.body["error"],
            "La propuesta fue guardada, pero no se pudo visualizar: la propuesta tiene filas de más de 200 campos");
  const auto after = Draft("book=RCE&period=" + std::string(kPeriod));
  // The whole answer is compared byte for byte, so a change of version, source, rows or session
  // would show, not just a change of the rows.
  EXPECT_EQ(after.raw, before.raw);
  EXPECT_EQ(rig_.server().Workspace().Proposal("RCE")->Ticket, "T1");
}

TEST_F(ProposalRoutesTest, AnotherActiveCompanyGetsNoBinding) {
  const auto other = rig_.rig.AddCompany("20100099991", "Otra SAC");
  // The SUNAT identity stays the first company's while the session names another.
  rig_.server().Workspace().activateCompanySession(other, "20100099991", "Otra SAC");
  Offer("RCE", "T1", "rce_small.zip");
  auto a = Download("RCE");
  // The download belongs to the RUC of the SUNAT credentials, and the session is asked separately
  // which company is active. Here the two differ, so the proposal is neither registered as a
  // source nor bound: its rows would land in the other company's draft.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body["error"], "La empresa activa cambió");
  EXPECT_FALSE(rig_.server().Workspace().Proposal("RCE"));
  EXPECT_EQ(Evidence("FUENTES_SIRE").size(), 1u);  // kept: the ZIP and its evidence come first
  EXPECT_EQ(rig_.rig.Scalar("SELECT COUNT(*) FROM sire_draft_sources"), "0");
}

TEST_F(ProposalRoutesTest, DescriptionsOfFiledVouchers) {
  auto descs = voucherdesc::Store::New(base::Context::Background(), rig_.rig.store->DB());
  ASSERT_TRUE(descs);
  // The collector takes the description store from the engine, so the store has to be set there
  // and not in the services passed to the call.
  rig_.rig.engine->SetDescriptionStore(*descs);
  // The XML of the first voucher (supplier 20555555551, 01 F001-1) is filed.
  auto preview = sirepreview::FromZIP(Fixture("rce_small.zip"), "RCE", kPeriod);
  ASSERT_TRUE(preview);
  records::Comprobante c = preview->VoucherAt(0);
  // The XML is filed under the RUC that is passed below as the owner, since the collector looks
  // for the owner's files.
  c.EmpresaRUC = kRUC;
  records::DownloadedFile xml;
  xml.FileName = "20555555551-01-F001-1.xml";
  xml.ContentType = "application/xml";
  xml.Content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Invoice xmlns:cac=\"urn:cac\" xmlns:cbc=\"urn:cbc\">"
      "<cac:InvoiceLine><cac:Item><cbc:Description>Servicio de transporte</cbc:Description></cac:Item>"
      "</cac:InvoiceLine></Invoice>";
  ASSERT_TRUE(rig_.rig.services.fileManager->SaveDownloadedFile(c, xml, "XML"));

  // Two vouchers with one key give one row.
  std::vector<records::Comprobante> vouchers = {preview->VoucherAt(0), preview->VoucherAt(0), preview->VoucherAt(1)};
  // The collector uses only the file manager and the engine, so the other services can stay empty.
  const SIREDraftServices workspace{.files = rig_.rig.services.fileManager, .engine = rig_.rig.engine};
  auto rows = collectExistingProposalArtifacts(workspace, base::Context::Background(), kRUC, vouchers);
  std::vector<records::ItemResult> described;
  for (const auto& r : rows) {
    if (r.Tipo == "DESC") described.push_back(r);
  }
  // The third voucher has no filed XML and no cached description and so gets no row; with the
  // repeated voucher counted once, a single description is left.
  ASSERT_EQ(described.size(), 1u);
  EXPECT_EQ(described[0].Descripcion, "Servicio de transporte");
  EXPECT_EQ(described[0].Origen, "extraído del XML local");
  EXPECT_EQ(fs::path(described[0].XMLRuta).filename(), xml.FileName);
  // The rows of the filed documents come first and the descriptions after them, which is also why
  // the checks below read the description from the back.
  EXPECT_EQ(rows.front().Tipo, "XML");

  // Now cached: the cache's record answers.
  ASSERT_TRUE((*descs)->Upsert(base::Context::Background(), vouchers[0], "", "ABC-123", "SUNAT"));
  // The origin and the plate now come from the cached record, while the description is still the
  // one read from the XML: the first pass must have stored it.
  rows = collectExistingProposalArtifacts(workspace, base::Context::Background(), kRUC, vouchers);
  EXPECT_EQ(rows.back().Origen, "SUNAT");
  EXPECT_EQ(rows.back().Descripcion, "Servicio de transporte");
  EXPECT_EQ(rows.back().Placa, "ABC-123");
  EXPECT_EQ(rows.back().XMLNombre, xml.FileName);
  EXPECT_TRUE(collectExistingProposalArtifacts(workspace, base::Context::Background(), kRUC, {}).empty());
}

TEST_F(ProposalRoutesTest, DraftGetBindsTheBookAgain) {
  Offer("RCE", "T1", "rce_small.zip");
  ASSERT_EQ(Download("RCE").status, 200);
  // A company switch forgets the binding, as a restart does.
  const auto other = rig_.rig.AddCompany("20100099991", "Otra SAC");
  ASSERT_EQ(rig_.rig.Post("/api/companies/select", {{"id", other}}).status, 200);
  ASSERT_EQ(rig_.rig.Post("/api/companies/select", {{"id", rig_.companyID}}).status, 200);
  // Both switches go through the endpoint, as the page does it. Coming back to the first company
  // does not bring the binding back, and this check makes sure the later one is not satisfied by a
  // binding that was there all along.
  ASSERT_FALSE(rig_.server().Workspace().Proposal("RCE"));

  auto missing = Draft("book=rvie&period=" + std::string(kPeriod));
  ASSERT_EQ(missing.status, 200);
  // A book without a draft is an ordinary answer with "found" false, not a 404. The whole body is
  // compared, so no empty draft or source may slip in beside it.
  EXPECT_EQ(missing.body, (base::Json{{"company_id", rig_.companyID},
                                      {"context_version", rig_.Snapshot().Version},
                                      {"found", false},
                                      {"ruc", kRUC},
                                      {"success", true}}));
  EXPECT_FALSE(rig_.server().Workspace().Proposal("RVIE"));

  // The book in lower case and the encoded blanks around the period must lead to the same draft as
  // "RCE" and the plain period.
  auto got = rig_.rig.Call("GET", std::string("/api/sire/draft?book=rce&period=%20") + kPeriod + "%20");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body["book"], "RCE");
  EXPECT_EQ(got.body["period"], kPeriod);
  EXPECT_EQ(got.body["found"], true);
  EXPECT_EQ(got.body["draft"]["version"], 1);
  EXPECT_EQ(got.body["source"]["ticket"], "T1");
  EXPECT_EQ(rowsOf(got.body["draft"]["items"]).size(), 3u);
  EXPECT_FALSE(got.body["source"]["preview"].contains("items"));
  EXPECT_EQ(got.body["archivos_existentes"], base::Json::array());
  // No further export was offered to the fake, so the binding can only have been made from the
  // source kept with the draft.
  auto bound = rig_.server().Workspace().Proposal("RCE");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->Ticket, "T1");
  EXPECT_EQ(boundRows(bound).size(), 3u);
}

TEST_F(ProposalRoutesTest, DraftSavesAndRefusals) {
  Offer("RCE", "T1", "rce_small.zip");
  ASSERT_EQ(Download("RCE").status, 200);
  auto draft = Draft(std::string("book=RCE&period=") + kPeriod).body["draft"];
  // The rows sent back as a table: the first edited, the others unchanged
  // (their identifiers alone).
  auto rows = rowsOf(draft["items"]);
  ASSERT_EQ(rows.size(), 3u);
  rows[0].BIGravada = "999.00";
  std::string text;
  sirerow::AppendItemTable(text, rows);
  base::Json edited = base::Json::parse(text);
  // The table was written with three whole rows. These two are then replaced by their identifiers
  // as plain strings, which stand for "as in the saved version".
  edited["rows"][1] = rows[1].DraftRowID.str();
  edited["rows"][2] = rows[2].DraftRowID.str();

  const base::Json base = {
      {"book", "RCE"}, {"period", kPeriod}, {"action", "save"}, {"expected_version", 1}, {"items", edited}};
  // Two saves on one version, on real threads: one wins, one conflicts.
  std::latch start(2);
  // The vector has its full size before the threads start and each writes its own element, so it
  // needs no lock.
  std::vector<int> statuses(2);
  {
    // The inner block ends the jthreads, which joins them, so both statuses are written before
    // they are read below.
    std::vector<std::jthread> savers;
    for (int i = 0; i < 2; ++i) {
      savers.emplace_back([&, i] {
        // Neither thread posts until both have arrived, which makes the two saves on version 1
        // overlap as closely as they can.
        start.arrive_and_wait();
        statuses[i] = Save(base).status;
      });
    }
  }
  // Either thread may win, so the statuses are put in order before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  auto latest = Draft(std::string("book=RCE&period=") + kPeriod);
  EXPECT_EQ(latest.body["draft"]["version"], 2);
  const auto saved = rowsOf(latest.body["draft"]["items"]);
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].BIGravada, "999.00");
  // A row sent as its identifier alone comes back equal in every field to the row of version 1.
  EXPECT_EQ(saved[1], rows[1]);
  EXPECT_EQ(saved[2], rows[2]);
  // The binding keeps SUNAT's rows, not the edited ones.
  EXPECT_EQ(boundRows(rig_.server().Workspace().Proposal("RCE"))[0].BIGravada, "100.00");

  // Each case starts from a request that would be valid on version 2 and changes only what it
  // tests. The changes are applied last so that they can also replace the two versions, and the
  // post bypasses Save, which would overwrite a stale context_version.
  auto with = [&](std::initializer_list<std::pair<const char*, base::Json>> changes) {
    base::Json b = base;
    b["expected_version"] = 2;
    b["context_version"] = rig_.Snapshot().Version;
    for (const auto& [k, v] : changes) b[k] = v;
    return rig_.rig.Post("/api/sire/draft", b);
  };
  struct Case {
    api::testrig::Answer answer;
    int status;
    std::string error;
  } cases[] = {
      {with({{"expected_version", 1}}), 409, "el borrador cambió; recárguelo antes de guardar"},
      {with({{"action", "Save"}}), 400, "Acción de borrador inválida"},
      {with({{"context_version", 0}, {"book", "XYZ"}}), 409, "La sesión de empresa cambió; recargue el borrador"},
      {with({{"period", "202513"}}), 400, "Libro o periodo inválido"},
      {with({{"book", "RVIE"}}), 404, "no hay borrador guardado"},
      {with({{"action", "use_source"}, {"source_id", "nada"}}), 404, "no hay borrador guardado"},
      {with({{"items", "x"}}), 400, "Borrador inválido: \"items\" debe ser una lista"},
      // A row sent back by an identifier the saved version does not have.
      {with({{"items", base::Json{{"keys", {"draft_row_id"}}, {"rows", {"nada"}}}}}), 400,
       "identificadores de filas inválidos o repetidos"},
      {rig_.rig.Call("PUT", "/api/sire/draft"), 405, "Método no permitido"},
  };
  // Two cases fix an order or a rule beyond their own error. The one with context version 0 and
  // book XYZ gets the 409, so the session is checked before the book. "Save" is refused although
  // "save" is valid, so the action is matched with its case, unlike the book.
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.answer.raw;
    EXPECT_EQ(c.answer.body["error"], c.error) << c.answer.raw;
  }
  // The two versions are the download's and that of the save that won; neither the losing save nor
  // the refused requests wrote one.
  EXPECT_EQ(rig_.rig.Scalar("SELECT COUNT(*) FROM sire_draft_versions"), "2");
}

// Rows sent back as their identifier and changed values are saved whole:
// each is its saved row with those values, as if it had been sent whole.
// Identifiers the version lacks or that come twice, and keys no row has,
// are refused with nothing written.
TEST_F(ProposalRoutesTest, DraftSavesChangedValuesOnTheirRows) {
  Offer("RCE", "T1", "rce_small.zip");
  ASSERT_EQ(Download("RCE").status, 200);
  auto rows = rowsOf(Draft(std::string("book=RCE&period=") + kPeriod).body["draft"]["items"]);
  ASSERT_EQ(rows.size(), 3u);
  const std::string id0 = rows[0].DraftRowID.str(), id1 = rows[1].DraftRowID.str(), id2 = rows[2].DraftRowID.str();
  // A row in this table is either an identifier alone, for a row left as it was, or an object with
  // the identifier and the values that change.
  auto table = [](base::Json rows) { return base::Json{{"keys", {"draft_row_id"}}, {"rows", std::move(rows)}}; };
  auto save = [&](base::Json items, std::int64_t expected) {
    return Save({{"book", "RCE"},
                 {"period", kPeriod},
                 {"action", "save"},
                 {"expected_version", expected},
                 {"items", std::move(items)}});
  };

  struct Case {
    base::Json rows;
    int status;
    std::string error;
  } refused[] = {
      {{{{"draft_row_id", "nada"}, {"igv", "1.00"}}, id1, id2}, 400, "identificadores de filas inválidos o repetidos"},
      {{{{"draft_row_id", id0}, {"igv", "1.00"}}, id0, id2}, 400, "identificadores de filas inválidos o repetidos"},
      {{{{"draft_row_id", id0}, {"igv", "1.00"}}, {{"draft_row_id", id0}, {"isc", "1.00"}}, id2},
       400,
       "identificadores de filas inválidos o repetidos"},
      {{id0, {{"draft_row_id", id1}, {"igv", "1.00"}, {"importe", "2.00"}}, id2},
       400,
       R"(Borrador inválido: la fila 2 cambia un campo desconocido ("importe"))"},
  };
  // All the cases are sent against version 1, so one that wrote a version in spite of its error
  // would turn the next into a conflict. The unknown field is reported with its row counted from
  // 1: the second row is "fila 2".
  for (const auto& c : refused) {
    auto got = save(table(c.rows), 1);
    EXPECT_EQ(got.status, c.status) << got.raw;
    EXPECT_EQ(got.body["error"], c.error) << c.rows.dump();
  }
  EXPECT_EQ(rig_.rig.Scalar("SELECT COUNT(*) FROM sire_draft_versions"), "1");

  auto saved = save(table({{{"draft_row_id", id0}, {"bi_gravada", "999.00"}, {"excluded", true}},
                           id1,
                           {{"draft_row_id", id2}, {"razon_social", "Peña \"SA\""}}}),
                    1);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["draft"]["version"], 2);
  // The answer returns the identifiers alone, each in a list of one value to match the single key,
  // because the page already has the values it sent.
  EXPECT_EQ(saved.body["draft"]["items"], (base::Json{{"keys", {"draft_row_id"}}, {"rows", {{id0}, {id1}, {id2}}}}));
  // The expected rows start as a copy of version 1, so the comparison with a fresh read also
  // proves that the fields nobody sent were kept.
  std::vector<sirerow::ProposalItem> want = rows;
  want[0].BIGravada = "999.00";
  want[0].Excluded = true;
  want[2].RazonSocial = "Peña \"SA\"";
  EXPECT_EQ(rowsOf(Draft(std::string("book=RCE&period=") + kPeriod).body["draft"]["items"]), want);

  // A page still on version 1 hears of the conflict, not of its rows.
  auto stale = save(table({{{"draft_row_id", "nada"}, {"igv", "1.00"}}, id1, id2}), 1);
  EXPECT_EQ(stale.status, 409) << stale.raw;
  EXPECT_EQ(stale.body["error"], "el borrador cambió; recárguelo antes de guardar");
}

// Rows changed in their places travel as their changes with their places,
// and the answer says the version it made, not the register's rows: its
// bytes follow the change. Each version reads back with every change.
TEST_F(ProposalRoutesTest, DraftSavesChangesInPlace) {
  constexpr int kRows = 2000;
  OfferZIP("RCE", "T1", archive::ZipEntries({{"p.txt", fakes::NormalProposalText(kRows, kRUC, kPeriod)}}).value());
  ASSERT_EQ(Download("RCE").status, 200);
  const auto read = [&] { return rowsOf(Draft(std::string("book=RCE&period=") + kPeriod).body["draft"]["items"]); };
  std::vector<sirerow::ProposalItem> want = read();
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kRows));
  // Places count from 0, here and in changed_at, so the last of the 2,000 rows has place 1999. The
  // identifiers stay valid through the whole test because only names are changed.
  const auto id = [&](int i) { return want[static_cast<std::size_t>(i)].DraftRowID.str(); };
  const auto change = [](std::string row, std::string key, std::string value) {
    return base::Json{{"draft_row_id", std::move(row)}, {std::move(key), std::move(value)}};
  };
  // The two lists run in parallel: changed_at gives the place of the change with the same index.
  // The row count tells the server which register the page believes it is editing.
  const auto save = [&](base::Json changes, base::Json at, std::int64_t expected, int count) {
    return Save({{"book", "RCE"},
                 {"period", kPeriod},
                 {"action", "save"},
                 {"expected_version", expected},
                 {"row_count", count},
                 {"changed_at", std::move(at)},
                 {"changes", {{"keys", {"draft_row_id"}}, {"rows", std::move(changes)}}}});
  };

  struct Refused {
    base::Json changes, at;
    int count, status;
    std::string error;
  } refused[] = {
      {{change(id(4), "igv", "1.00")}, {5}, kRows, 400, "identificadores de filas inválidos o repetidos"},
      {{change(id(4), "igv", "1.00")}, {kRows}, kRows, 400, "identificadores de filas inválidos o repetidos"},
      {{change(id(4), "igv", "1.00"), change(id(4), "isc", "1.00")},
       {4, 4},
       kRows,
       400,
       "identificadores de filas inválidos o repetidos"},
      {{id(4)}, {4}, kRows, 400, "Borrador inválido"},
      {{change(id(4), "igv", "1.00")}, {4, 5}, kRows, 400, "Borrador inválido"},
      {{change(id(4), "igv", "1.00")}, {4}, kRows + 1, 409, "el borrador cambió; recárguelo antes de guardar"},
  };
  // The cases are, in turn: a place that holds another row, place 2000 just past the end, one row
  // changed twice, an identifier with no change, more places than changes, and a count of 2,001
  // rows. The last is a conflict and not bad input, since the page then holds a different draft.
  for (const auto& c : refused) {
    auto got = save(c.changes, c.at, 1, c.count);
    EXPECT_EQ(got.status, c.status) << c.changes.dump() << " " << got.raw;
    EXPECT_EQ(got.body["error"], c.error) << c.changes.dump();
  }
  EXPECT_EQ(rig_.rig.Scalar("SELECT COUNT(*) FROM sire_draft_versions"), "1");

  // One cell, then two more on top of it, then most rows (stored whole),
  // then one cell again over that whole version.
  struct Step {
    std::vector<std::pair<int, std::string>> cells;  // row, new razon_social
    bool small;                                      // answer and version of a few hundred bytes
  } steps[] = {
      {{{4, "Peña \"SA\" | uno"}}, true},
      {{{0, "primera"}, {kRows - 1, "última"}}, true},
      {{}, false},
      {{{7, "otra vez"}}, true},
  };
  // The 1,000 even rows and row 1 make 1,001 of 2,000, just over half. Row 1 is added after row
  // 1998, so the step also covers places that do not come in ascending order.
  for (int i = 0; i < kRows; i += 2) steps[2].cells.emplace_back(i, "par " + std::to_string(i));
  steps[2].cells.emplace_back(1, "impar");
  std::int64_t version = 1;
  for (const auto& st : steps) {
    SCOPED_TRACE(version);
    base::Json changes = base::Json::array(), at = base::Json::array();
    for (const auto& [row, name] : st.cells) {
      changes.push_back(change(id(row), "razon_social", name));
      at.push_back(row);
      // The expected rows gather the changes of every step, so each read below checks the new
      // version together with all the earlier changes under it.
      want[static_cast<std::size_t>(row)].RazonSocial = name;
    }
    auto got = save(std::move(changes), std::move(at), version, kRows);
    ASSERT_EQ(got.status, 200) << got.raw.substr(0, 300);
    // GoogleTest evaluates this argument once, so version moves on by one here. The query and the
    // next save below use the version just made.
    EXPECT_EQ(got.body["draft"]["version"], ++version);
    EXPECT_TRUE(got.body["draft"]["items"]["rows"].empty());
    if (st.small) {
      EXPECT_LT(got.raw.size(), 1024u);
      // The stored text is measured as well as the answer: under 4,096 bytes, a version can hold
      // only its changes and not 2,000 rows. The query needs no book or period, since this
      // database has a single draft.
      EXPECT_LT(std::stoul(rig_.rig.Scalar("SELECT length(items) FROM sire_draft_versions WHERE version = " +
                                           std::to_string(version))),
                4096u);
    }
    // A plain truth check keeps a failure from printing both lists of 2,000 rows.
    EXPECT_TRUE(read() == want);
  }
  // A page still on an older version hears of the conflict.
  auto stale = save({change(id(4), "igv", "1.00")}, {4}, 2, kRows);
  // Four steps have taken the draft from version 1 to 5, so a save that expects version 2 is late
  // even though its row and its place are right.
  EXPECT_EQ(stale.status, 409) << stale.raw;
}

TEST_F(ProposalRoutesTest, DraftWaitsForTheIdentityLockWithinItsLimit) {
  net::Mux mux;
  ASSERT_TRUE(ComposeRoutes(rig_.server(), std::vector<RouteGroup>{SireDraftRoutes({.draftLimit = 100ms})}, mux));
  // The lock is held until the test ends, so the request has no chance of getting it and can
  // finish only through its 100 ms limit. A wait without a limit would hang here.
  auto held = rig_.server().Workspace().LockIdentity();
  net::ServerRequest r;
  r.method = "GET";
  r.path = "/api/sire/draft";
  r.raw_query = std::string("book=RCE&period=") + kPeriod;
  r.headers.emplace_back("Cookie", rig_.rig.cookie);
  r.remote_addr = "127.0.0.1:40000";
  r.host = "127.0.0.1:8085";
  net::ResponseWriter w;
  mux.Serve(r, w);
  EXPECT_EQ(w.status(), 504);
  EXPECT_NE(w.body().find("La consulta local no pudo completarse a tiempo"), std::string::npos);
}

TEST_F(ProposalRoutesTest, DraftNeedsACompany) {
  // Only the company is cleared and the login stays, so the request passes the session guard and
  // is refused by the handler itself.
  rig_.server().clearActiveCompanySession();
  auto none = Draft(std::string("book=RCE&period=") + kPeriod);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body["error"], "No hay empresa activa");
}

}  // namespace
}  // namespace qv::sire
