/*
 * Runs the dossier store against a real database through the fixture's helpers. The tests follow a
 * dossier from Ensure, through obligation changes and monthly limits, to the ready state and back,
 * then check its history and the evidence files behind it. The version ties the tests together:
 * each accepted change raises it, so a test that keeps an old value becomes a stale writer. Where
 * the public methods would not easily produce a state, raw SQL sets it up, and raw SQL also
 * confirms that a refused call wrote nothing.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "rer/rer_test_util.h"

namespace qv::rer {
namespace {

namespace fs = std::filesystem;
using namespace qv::rer::testing;
using company::testing::Column;
using company::testing::Count;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class RerStoreTest : public RerFixture {};

// An event as a reader of its JSON sees it (the payload embedded).
base::Json asSent(const Event& e) { return base::ParseJSON(base::EncodeJSON(e.ToJSON())).value(); }

TEST_F(RerStoreTest, EnsureCreatesOneClosureWithItsChecklistOnce) {
  // The padding must be trimmed before the lookup: stored as typed, the period would not match the
  // second call's "202603" and a second closure would appear.
  auto first = rer_->Ensure(ctx_, company_id_, kRuc, " 202603 ");
  ASSERT_TRUE(first) << first.error().message();
  auto second = rer_->Ensure(ctx_, company_id_, kRuc, "202603");
  ASSERT_TRUE(second);
  // The whole JSON is compared, version included, so a repeated Ensure may not count as a change.
  EXPECT_EQ(second->ToJSON(), first->ToJSON());

  const base::Json j = first->ToJSON();
  EXPECT_EQ(j["period"], "202603");
  EXPECT_EQ(j["status"], "ABIERTO");
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["required_total"], 6);
  EXPECT_EQ(j["required_done"], 0);
  // Unset values are left out of the JSON rather than sent as null or an empty string, so readers
  // test for the key.
  EXPECT_FALSE(j.contains("notes"));
  EXPECT_FALSE(j.contains("closed_at"));
  ASSERT_EQ(j["obligations"].size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    const auto& o = j["obligations"][i];
    EXPECT_EQ(o["code"], DefaultObligations()[i].Code);
    EXPECT_EQ(o["status"], "PENDIENTE");
    // A conditional entry starts undecided, which is shown by the missing key and is not the same
    // as false. Required entries carry true from the moment they are created.
    if (o["conditional"] == true) {
      EXPECT_FALSE(o.contains("applicable")) << o.dump();
    } else {
      EXPECT_EQ(o["applicable"], true);
    }
  }
  // Both counts cover the whole table after two Ensure calls, so one closure and twelve rows show
  // that the second call inserted nothing.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM rer_closures"), 1);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM rer_obligations"), 12);
  auto events = rer_->Events(ctx_, company_id_, kPeriod);
  ASSERT_TRUE(events);
  // Creation is recorded with the insert and not with the call: two Ensure calls leave one event.
  ASSERT_EQ(events->size(), 1u);
  const base::Json e = asSent((*events)[0]);
  EXPECT_EQ(e["kind"], "EXPEDIENTE_CREADO");
  EXPECT_EQ(e["actor"], "contadora");
  EXPECT_EQ(e["payload"], base::Json::parse(R"({"period":"202603","ruc":"20123456789"})"));

  // An older closure missing an entry gets it back; the others stay as they are.
  company::testing::Exec(db(), "DELETE FROM rer_obligations WHERE code = 'PLANILLA'");
  // The hand-written note is the marker: it would be lost if refilling the checklist rewrote the
  // rows already there.
  company::testing::Exec(db(), "UPDATE rer_obligations SET notes = 'a mano' WHERE code = 'RCE'");
  auto again = rer_->Ensure(ctx_, company_id_, kRuc, kPeriod);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Obligations.size(), 12u);
  EXPECT_EQ(again->Obligations[0].Notes, "a mano");

  // A blank RUC gets the same text as company 0. Among the periods, 202613 and 202600 fail on the
  // month, 199912 has a valid month and fails on the year, and 2026-03 fails on its form.
  struct Case {
    std::int64_t company;
    const char* ruc;
    const char* period;
    const char* want;
  } cases[] = {
      {0, kRuc, kPeriod, "empresa requerida"},
      {company_id_, "  ", kPeriod, "empresa requerida"},
      {company_id_, kRuc, "202613", "el periodo debe tener formato AAAAMM"},
      {company_id_, kRuc, "199912", "el periodo debe tener formato AAAAMM"},
      {company_id_, kRuc, "2026-03", "el periodo debe tener formato AAAAMM"},
      {company_id_, kRuc, "202600", "el periodo debe tener formato AAAAMM"},
  };
  for (const auto& c : cases) {
    auto r = rer_->Ensure(ctx_, c.company, c.ruc, c.period);
    ASSERT_FALSE(r) << c.period;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A period without a closure is an error for Get but an empty list for Events, so an empty
  // history does not show that a dossier exists.
  EXPECT_TRUE(rer_->Get(ctx_, company_id_, "202604").error().Is(ErrNotFound()));
  auto none = rer_->Events(ctx_, company_id_, "202604");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The checks of an obligation change, in their order: each case fails at its
// own step, and nothing is written.
TEST_F(RerStoreTest, UpdateObligationRefusesInItsOrder) {
  ensure();
  // The closed month is inserted directly, since reaching CERRADO through the store needs a
  // complete checklist. The insert names no version and leaves it to the column default; the case
  // below quotes 1 for it.
  company::testing::Exec(db(),
                         "INSERT INTO rer_closures (company_id, ruc, period, status, created_at, updated_at) "
                         "VALUES (" +
                             std::to_string(company_id_) + ", '" + kRuc + "', '202601', 'CERRADO', 'x', 'x')");
  // A valid file with its matching digest, for the cases that must fail for some other reason than
  // the evidence itself.
  const auto good = archive("constancia");
  // A file elsewhere, and links to it from inside the dossier folder.
  const std::string outside = dir_.File("fuera.pdf");
  // The file holds the text whose digest is sha_outside, so the cases using it are refused for
  // where the file is or how it is reached, not for a wrong hash.
  std::ofstream(outside) << "constancia";
  const fs::path folder = fs::path(good.Path).parent_path();
  fs::create_symlink(outside, folder / "enlace.pdf");
  // A path through this link reads as if it stayed inside the dossier folder, yet leads to the
  // fixture's directory.
  fs::create_symlink(fs::path(dir_.File("")), folder / "carpeta");
  // The returned digest belongs to "antes". The next line overwrites the file in place, so its
  // path stays valid and only its content no longer matches.
  const auto changed = archive("antes");
  { std::ofstream(changed.Path, std::ios::trunc) << "después"; }
  const auto empty_dir = (folder / "vacia").string();
  fs::create_directory(empty_dir);
  const std::string sha_outside = Sha256Hex("constancia");

  // A second open dossier lets the "another period's dossier" case get past the closure and
  // version checks and fail on the file's location.
  ensure("202604");
  // Read once and quoted by most cases, which works only because a refused change leaves the
  // version alone.
  const std::int64_t v = version();
  // Each case is acceptable up to the check it names, and the earlier ones carry later faults to
  // prove the order. The first has a bad status, a period without a closure and version 0, and
  // must still be answered for the status. The closed month quotes version 1 so that a conflict
  // cannot be what stops it. In the 63-digit case, substr(1) drops one digit from a hash of 64.
  struct Case {
    const char* name;
    ObligationUpdate u;
    const char* period;
    std::string want;
  } cases[] = {
      {"lower-case status before anything",
       {.Code = "RCE", .Status = "completado"},
       "209912",
       "estado de obligación inválido"},
      {"blank code", {.Code = "  ", .Status = "PENDIENTE"}, kPeriod, "código de obligación requerido"},
      {"no closure", {.Code = "RCE", .Status = "PENDIENTE", .Version = v}, "202605", "expediente RER no encontrado"},
      {"closed even with its version",
       {.Code = "RCE", .Status = "PENDIENTE", .Version = 1},
       "202601",
       "el expediente está cerrado"},
      {"stale version",
       {.Code = "RCE", .Status = "PENDIENTE", .Version = v - 1},
       kPeriod,
       "el expediente fue actualizado por otra operación"},
      {"code matched exactly", {.Code = "rce", .Status = "PENDIENTE", .Version = v}, kPeriod, "obligación desconocida"},
      {"completed without evidence",
       {.Code = "RCE", .Status = "COMPLETADO", .Version = v},
       kPeriod,
       "archivo y SHA-256 de evidencia requeridos"},
      {"hash of 63 digits",
       {.Code = "RCE",
        .Status = "COMPLETADO",
        .EvidencePath = good.Path,
        .EvidenceHash = good.Sha256.substr(1),
        .Version = v},
       kPeriod,
       "archivo y SHA-256 de evidencia requeridos"},
      {"file outside the dossier",
       {.Code = "RCE", .Status = "COMPLETADO", .EvidencePath = outside, .EvidenceHash = sha_outside, .Version = v},
       kPeriod,
       "evidencia fuera del expediente del periodo"},
      {"another period's dossier",
       {.Code = "RCE", .Status = "COMPLETADO", .EvidencePath = good.Path, .EvidenceHash = good.Sha256, .Version = 1},
       "202604",
       "evidencia fuera del expediente del periodo"},
      {"dot-dot out of the dossier",
       {.Code = "RCE",
        .Status = "COMPLETADO",
        .EvidencePath = (folder / ".." / ".." / ".." / ".." / ".." / ".." / "fuera.pdf").string(),
        .EvidenceHash = sha_outside,
        .Version = v},
       kPeriod,
       "evidencia fuera del expediente del periodo"},
      {"a link in the file's place",
       {.Code = "RCE",
        .Status = "COMPLETADO",
        .EvidencePath = (folder / "enlace.pdf").string(),
        .EvidenceHash = sha_outside,
        .Version = v},
       kPeriod,
       "evidencia vacía, no regular o demasiado grande"},
      {"a linked folder on the way",
       {.Code = "RCE",
        .Status = "COMPLETADO",
        .EvidencePath = (folder / "carpeta" / "fuera.pdf").string(),
        .EvidenceHash = sha_outside,
        .Version = v},
       kPeriod,
       "evidencia inaccesible: Not a directory"},
      {"a folder",
       {.Code = "RCE", .Status = "COMPLETADO", .EvidencePath = empty_dir, .EvidenceHash = sha_outside, .Version = v},
       kPeriod,
       "evidencia vacía, no regular o demasiado grande"},
      {"changed after it was recorded",
       {.Code = "RCE",
        .Status = "COMPLETADO",
        .EvidencePath = changed.Path,
        .EvidenceHash = changed.Sha256,
        .Version = v},
       kPeriod,
       "la evidencia fue modificada: SHA-256 no coincide"},
      {"a pending entry may not point outside either",
       {.Code = "RCE", .Status = "EN_PROCESO", .EvidencePath = outside, .Version = v},
       kPeriod,
       "evidencia fuera del expediente del periodo"},
      {"conditional, undecided",
       {.Code = "DETRACCIONES", .Status = "EN_PROCESO", .Version = v},
       kPeriod,
       "debe indicar si la obligación condicional aplica"},
      {"not applicable but completed",
       {.Code = "PERCEPCIONES",
        .Status = "COMPLETADO",
        .Applicable = false,
        .EvidencePath = good.Path,
        .EvidenceHash = good.Sha256,
        .Version = v},
       kPeriod,
       "una obligación no aplicable debe usar estado NO_APLICA"},
      {"required never NO_APLICA, whatever it sends",
       {.Code = "PAGO", .Status = "NO_APLICA", .Applicable = false, .Version = v},
       kPeriod,
       "solo una obligación condicional marcada como no aplicable puede usar NO_APLICA"},
      {"conditional applicable with NO_APLICA",
       {.Code = "PLANILLA", .Status = "NO_APLICA", .Applicable = true, .Version = v},
       kPeriod,
       "solo una obligación condicional marcada como no aplicable puede usar NO_APLICA"},
  };
  // All cases share one database state. If one were accepted by mistake, the version would move to
  // v + 1 and the later cases quoting v would report a conflict instead of their own text.
  for (const auto& c : cases) {
    auto r = rer_->UpdateObligation(ctx_, company_id_, c.period, c.u);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Index 4 is the "stale version" case, so adding a case before it means changing this number.
  // The loop compares texts only; this checks the identity that callers test with Is.
  EXPECT_TRUE(rer_->UpdateObligation(ctx_, company_id_, kPeriod, cases[4].u).error().Is(ErrConflict()));
  // Version and history are checked together, because an accepted change moves both.
  EXPECT_EQ(version(), v);
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM rer_events WHERE kind = 'OBLIGACION_ACTUALIZADA'"), 0);

  // The accepted forms: an upper-case hash, LIMITES_RER without evidence, a
  // conditional entry decided as not applicable while still pending.
  auto upper = good;
  // Only the letters of the hex digest change, so this passes only if digests are compared without
  // regard to case.
  std::transform(upper.Sha256.begin(), upper.Sha256.end(), upper.Sha256.begin(), ::toupper);
  // The helper returns the error text, empty on success. No version is given in these calls: it
  // has to quote the current one, since each accepted change makes the previous value stale.
  EXPECT_EQ(update({.Code = "RCE", .Status = "COMPLETADO", .EvidencePath = upper.Path, .EvidenceHash = upper.Sha256}),
            "");
  EXPECT_EQ(update({.Code = "LIMITES_RER", .Status = "COMPLETADO"}), "");
  EXPECT_EQ(update({.Code = "PERCEPCIONES", .Status = "PENDIENTE", .Applicable = false}), "");
  // An entry marked not applicable may also be in progress; of the statuses tried here with that
  // mark on a conditional entry, only COMPLETADO is refused.
  EXPECT_EQ(update({.Code = "RETENCIONES", .Status = "EN_PROCESO", .Applicable = false}), "");
}

TEST_F(RerStoreTest, TheChecklistDecidesWhenTheMonthIsReadyAndEveryChangeIsHistory) {
  ensure();
  // January to March are all recorded, because the March verdict covers the year up to that month
  // and a gap would leave it incomplete.
  recordMonths(3);
  completeChecklist();
  auto ready = rer_->Get(ctx_, company_id_, kPeriod);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Status, "LISTO_PARA_CERRAR");
  EXPECT_EQ(ready->RequiredDone, 6);
  // The new closure has version 1. Each month's figures rewrite the verdict of that month and the
  // later open ones, so January, February and March each raise the March closure once. The limits
  // entry is settled that way, leaving eleven of the twelve for updates: 1 + 3 + 11 = 15.
  EXPECT_EQ(ready->Version, 1 + 3 + 11);  // one per change: three limit syncs, eleven updates
  // The completion time is present exactly while the status is COMPLETADO; a NO_APLICA entry is
  // resolved but has none.
  for (const auto& o : ready->Obligations) {
    EXPECT_EQ(o.CompletedAt.has_value(), o.Status == kCompletado) << o.Code;
  }

  // Any other change sends the dossier back to be regenerated.
  const auto a = archive("otra constancia");
  // RCE was already completed, and completing it again with other evidence still counts as a
  // change. The padded reference shows that text fields are trimmed before they are stored.
  ASSERT_EQ(update({.Code = "RCE",
                    .Status = "COMPLETADO",
                    .EvidencePath = a.Path,
                    .EvidenceHash = a.Sha256,
                    .Reference = " R-1 "}),
            "");
  auto after = rer_->Get(ctx_, company_id_, kPeriod);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "EN_PROCESO");
  EXPECT_EQ(after->Obligations[0].Reference, "R-1");
  // Entry 5 in row order is EXPEDIENTE. Its file was made before this change, so it loses its
  // completion and takes the closure out of LISTO_PARA_CERRAR.
  const Obligation& exp = after->Obligations[5];
  EXPECT_EQ(exp.Status, "PENDIENTE");
  EXPECT_FALSE(exp.CompletedAt);
  EXPECT_EQ(exp.Notes, "Datos actualizados: regenere el expediente");

  // Completing EXPEDIENTE while a conditional entry is undecided stays in progress.
  company::testing::Exec(db(), "UPDATE rer_obligations SET applicable = NULL WHERE code = 'PLANILLA'");
  const auto d = archive("expediente 2", "expediente.zip", kPeriod, "EXPEDIENTE");
  ASSERT_EQ(update({.Code = "EXPEDIENTE", .Status = "COMPLETADO", .EvidencePath = d.Path, .EvidenceHash = d.Sha256}),
            "");
  // PLANILLA is not a required entry, yet leaving it undecided is enough to keep the month from
  // becoming ready.
  EXPECT_EQ(rer_->Get(ctx_, company_id_, kPeriod)->Status, "EN_PROCESO");

  // Two writers quoting one version: the second loses and changes nothing.
  const std::int64_t v = version();
  ObligationUpdate u{.Code = "PLANILLA", .Status = "NO_APLICA", .Applicable = false, .Version = v};
  ASSERT_TRUE(rer_->UpdateObligation(ctx_, company_id_, kPeriod, u));
  // u still quotes v, while the write just accepted moved the closure to v + 1.
  u.Status = "EN_PROCESO";
  auto lost = rer_->UpdateObligation(ctx_, company_id_, kPeriod, u);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(ErrConflict()));
  EXPECT_EQ(version(), v + 1);

  // The history is read without an acting user, yet the events below still name contadora: the
  // actor is stored with the row and does not come from the reader's context.
  auto events = rer_->Events(base::Context::Background(), company_id_, kPeriod);
  ASSERT_TRUE(events);
  const base::Json last = asSent(events->back());
  EXPECT_EQ(last["kind"], "OBLIGACION_ACTUALIZADA");
  EXPECT_EQ(last["actor"], "contadora");
  // The payload holds the version the change produced, not the one the writer quoted.
  EXPECT_EQ(last["payload"]["version"], v + 1);
  EXPECT_EQ(last["payload"]["after"]["status"], "NO_APLICA");
  EXPECT_EQ(last["payload"]["before"]["code"], "PLANILLA");
  // The SQL above set PLANILLA back to undecided, so the recorded earlier state has no applicable
  // key.
  EXPECT_FALSE(last["payload"]["before"].contains("applicable"));
  // A required entry's applicable is forced to yes in the record too.
  for (const auto& e : *events) {
    const base::Json j = asSent(e);
    // The kind must be tested first: j is const, and [] on a const nlohmann object requires the
    // key to exist. The payload of EXPEDIENTE_CREADO, for one, has no "after".
    if (j["kind"] != "OBLIGACION_ACTUALIZADA" || j["payload"]["after"]["code"] != "RCE") continue;
    EXPECT_EQ(j["payload"]["after"]["applicable"], true);
    break;
  }

  // Without an acting user the history says who: the company session.
  ASSERT_TRUE(
      rer_->UpdateObligation(base::Context::Background(), company_id_, kPeriod,
                             {.Code = "PLANILLA", .Status = "PENDIENTE", .Applicable = false, .Version = version()}));
  EXPECT_EQ(Column(db(), "SELECT actor FROM rer_events ORDER BY id DESC LIMIT 1")[0], "SESION_EMPRESA");
}

// The rule is tested with plain SQL, outside the store, because the database itself has to enforce
// it whoever writes.
TEST_F(RerStoreTest, HistoryRowsNeverChangeAndLeaveOnlyWithTheirCompanysPurge) {
  ensure();
  ensure("202604");
  const std::string id = std::to_string(company_id_);
  // The last two statements name the closures and the company, not the history, and must fail with
  // the history's message all the same.
  for (const std::string& sql : std::vector<std::string>{
           "UPDATE rer_events SET actor = 'otro'", "DELETE FROM rer_events",
           "DELETE FROM rer_closures WHERE company_id = " + id, "DELETE FROM companies WHERE id = " + id}) {
    auto lease = db().Acquire();
    ASSERT_TRUE(lease);
    auto r = lease->Exec(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().message(), "historial inmutable") << sql;
    EXPECT_TRUE(db::IsConstraint(r.error()));
  }
  // One EXPEDIENTE_CREADO for each of the two periods, both still there after four refused
  // statements.
  EXPECT_EQ(Count(db(), "SELECT count(*) FROM rer_events"), 2);

  // Another company's authorisation lets nothing go.
  const std::int64_t other = save(admin_, company("20987654321", "Otra SAC"));
  // An authorisation counts only for the company it names, so this row must not open the history
  // of the fixture's company.
  company::testing::Exec(db(), "INSERT INTO company_purge_authorizations VALUES (" + std::to_string(other) + ")");
  auto lease = db().Acquire();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(lease->Exec("DELETE FROM rer_events"));
  // Without this the lease would last until the end of the test, while the calls below need the
  // shared connection.
  lease->Release();
  // Removed so that the last count of this table shows only what Delete itself leaves behind.
  company::testing::Exec(db(), "DELETE FROM company_purge_authorizations");

  // Gives the company a month of figures, so that an empty rer_annual_accumulators afterwards
  // means something.
  ASSERT_TRUE(rer_->UpsertMonthlyLimits(ctx_, {.CompanyID = company_id_, .Period = "202601"}));
  // Delete succeeds though the test has authorised nothing, and the authorisation table must be
  // empty afterwards: the permission may not outlive the purge.
  ASSERT_TRUE(store_->Delete(admin_, company_id_));
  for (const char* t :
       {"rer_events", "rer_obligations", "rer_closures", "rer_annual_accumulators", "company_purge_authorizations"}) {
    EXPECT_EQ(Count(db(), std::string("SELECT count(*) FROM ") + t), 0) << t;
  }
}

TEST_F(RerStoreTest, VerifyEvidenceChecksKindSizeAndDigest) {
  const auto a = archive("contenido");
  const fs::path folder = fs::path(a.Path).parent_path();
  // Creates the file and sets its exact size with truncate, which fills it with zero bytes without
  // writing them out.
  const auto sized = [&](const char* name, off_t size) {
    const std::string p = (folder / name).string();
    std::ofstream{p};
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  };
  const std::string empty = sized("vacio.pdf", 0);
  const std::string max = sized("max.pdf", static_cast<off_t>(kMaxEvidenceBytes));
  // The pair marks the limit: a file of exactly kMaxEvidenceBytes is accepted and one byte more is
  // refused.
  const std::string over = sized("grande.pdf", static_cast<off_t>(kMaxEvidenceBytes) + 1);
  // Opening a pipe for reading normally waits for a writer, and this one has none, so the check
  // must refuse it without blocking.
  const std::string fifo = (folder / "tubo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The digest of as many zero bytes as max.pdf holds, so that the largest allowed file can pass.
  // For the small file it serves as a well-formed digest that does not match.
  const std::string zeros = Sha256Hex(std::string(kMaxEvidenceBytes, '\0'));

  // The malformed hashes fail in different ways: one has 65 digits, the other the right 64
  // characters but no hex digits.
  struct Case {
    std::string path, hash, want;
  } cases[] = {
      {a.Path, a.Sha256, ""},
      {a.Path, base::ToUpperASCII(a.Sha256), ""},
      {max, zeros, ""},
      {a.Path, a.Sha256 + "0", "archivo y SHA-256 de evidencia requeridos"},
      {"  ", a.Sha256, "archivo y SHA-256 de evidencia requeridos"},
      {a.Path, std::string(64, 'g'), "archivo y SHA-256 de evidencia requeridos"},
      {empty, a.Sha256, "evidencia vacía, no regular o demasiado grande"},
      {over, zeros, "evidencia vacía, no regular o demasiado grande"},
      {fifo, a.Sha256, "evidencia vacía, no regular o demasiado grande"},
      {folder.string() + "/falta.pdf", a.Sha256, "evidencia inaccesible: No such file or directory"},
      {a.Path, zeros, "la evidencia fue modificada: SHA-256 no coincide"},
  };
  for (const auto& c : cases) {
    auto st = VerifyEvidence(kRuc, kPeriod, c.path, c.hash);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.path;
    // Every refusal takes the kind its caller answers it with.
    auto as = VerifyEvidence(kRuc, kPeriod, c.path, c.hash, base::ErrorKind::kForbidden);
    EXPECT_EQ(as ? "" : as.error().message(), c.want) << c.path;
    // An accepted case has no error to ask for its kind, so the expected value stands in and the
    // comparison holds by itself.
    EXPECT_EQ(as ? base::ErrorKind::kForbidden : as.error().kind(), base::ErrorKind::kForbidden) << c.path;
  }
}

}  // namespace
}  // namespace qv::rer
