/*
 * Tests the tax store against a real database shared with the dossier store, both driven by the
 * same clock. The fixture supplies small valid objects, and each test changes one thing at a time
 * to see which check answers. Besides return values, the tests look at row counts, history events
 * and obligation notes, because a refused or repeated write must leave no trace there. Stand-alone
 * cases cover the declaration checks, which need no database.
 */
#include "taxes/store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "audit/actor.h"
#include "rer/evidence.h"
#include "rer/schema.h"
#include "rer/store.h"
#include "support/company_test_util.h"
#include "taxes/schema.h"

namespace qv::taxes {
namespace {

using company::testing::Column;
using company::testing::Count;

// Both have the 64 characters the store asks for and differ from each other, so they stand for two
// different files. Dropping one character with substr(1) gives the 63-character refusal.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
constexpr const char* kRUC = "20100000001";

class TaxStoreTest : public company::testing::StoreFixture {
 protected:
  // The registry with the tables of both modules is assigned before the base SetUp runs. The
  // company and the two stores come afterwards, since they use what the base has prepared.
  void SetUp() override {
    auto reg = std::make_shared<company::TableRegistry>();
    reg->Register(rer::Tables());
    reg->Register(taxes::Tables());
    tables_ = reg;
    StoreFixture::SetUp();
    company_ = save(ctx_, company(kRUC, "ACME SAC"));
    auto s = Store::New(ctx_, store_->DB(), {clock_});
    ASSERT_TRUE(s) << s.error().message();
    taxes_ = std::move(*s);
    rer_ = rer::Store::New(store_->DB(), {clock_}).value();
  }

  // A minimal month whose figures agree: 180 is 18% of the 1000 sold. Callers keep the result in a
  // variable because SaveVersion takes it by reference and changes it.
  PreliminarImpuestos liq(std::string period = "202501") {
    PreliminarImpuestos p;
    p.CompanyID = company_;
    p.RUC = kRUC;
    p.PeriodoRaw = std::move(period);
    p.Regimen = "RER";
    p.VtaBase18 = 1000;
    p.VtaIgv18 = 180;
    p.IngresosNetos = 1000;
    return p;
  }

  // Carries boxes 188 and 324, both needed to pass ValidateDeclaration. Order, date and period are
  // parameters because they decide identity and which declaration is current.
  Pdt0621Resumen decl(std::string order, std::string date = "10/02/2025", std::string period = "202501") {
    Pdt0621Resumen d;
    d.RUC = kRUC;
    d.PeriodoRaw = std::move(period);
    d.NumOrden = std::move(order);
    d.FechaPresentacion = std::move(date);
    d.Casillas = {{"188", 180}, {"324", 15}};
    return d;
  }

  // 18000 cents are 180.00, the same as the tax in box 188 of decl. Every field SavePayment checks
  // is filled, so a test can break exactly one.
  Payment pay(std::string order, std::string period = "202501", std::int64_t cents = 18000) {
    Payment p;
    p.RUC = kRUC;
    p.Period = std::move(period);
    p.OrderNumber = std::move(order);
    p.TaxCode = "1011";
    p.AmountCents = cents;
    p.PaidAt = clock_->Now();
    p.Source = "/x/pago.pdf";
    return p;
  }

  // Joins status and note so one comparison covers both; "PENDIENTE|" therefore means pending with
  // an empty note. An unknown code gives an empty string.
  std::string obligation(std::string_view code) {
    auto c = rer_->Get(ctx_, company_, "202501").value();
    for (const auto& o : c.Obligations)
      if (o.Code == code) return o.Status + "|" + o.Notes;
    return "";
  }

  // Counts across all companies and months, which works because each test saves a single company.
  std::int64_t events(std::string_view kind) {
    return Count(db(), "SELECT COUNT(*) FROM rer_events WHERE kind = '" + std::string(kind) + "'");
  }

  // The actor of a history event comes from this context, not from the actor argument of
  // SaveVersion, which goes into the version row.
  base::Context ctx_ = audit::WithActor(base::Context::Background(), "ana");
  std::int64_t company_ = 0;
  std::unique_ptr<Store> taxes_;
  std::unique_ptr<rer::Store> rer_;
};

// Follows two versions of one month, the first saved without a dossier and the second with one,
// then tries saves that must add nothing.
TEST_F(TaxStoreTest, VersionsGrowWithoutGapsAndReopenTheDossier) {
  auto p = liq();
  p.ReadOnly = true;
  auto v1 = taxes_->SaveVersion(ctx_, p, 0, false, "inicial", "ana", "src");
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(v1->Number, 1);
  EXPECT_FALSE(p.ReadOnly);
  // The caller's object holds the new total: 1.5% of a net income of 1000 is 15, a value liq never
  // sets.
  EXPECT_EQ(p.ImpuestoRenta, 15);               // recalculated before storing
  EXPECT_EQ(events("LIQUIDACION_VERSION"), 0);  // no dossier yet, no event

  auto again = liq();
  // Version 1 is already stored, so expecting 0 is stale. The same object is saved below with
  // expected 1.
  EXPECT_TRUE(taxes_->SaveVersion(ctx_, again, 0, false, "x", "ana", "src").error().Is(ErrVersionConflict()));

  ASSERT_TRUE(rer_->Ensure(ctx_, company_, kRUC, "202501"));
  const auto before = rer_->Get(ctx_, company_, "202501").value().Version;
  auto v2 = taxes_->SaveVersion(ctx_, again, 1, false, "  segunda ", "ana", "src2");
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(v2->Number, 2);
  auto closure = rer_->Get(ctx_, company_, "202501").value();
  EXPECT_EQ(closure.Status, "EN_PROCESO");
  // One save raises the dossier's version by exactly one, although it resets an obligation and
  // reopens the closure.
  EXPECT_EQ(closure.Version, before + 1);
  EXPECT_EQ(obligation("EXPEDIENTE"), "PENDIENTE|Nueva liquidación: regenere el expediente");
  // The empty note shows that a new liquidation does not touch PAGO.
  EXPECT_EQ(obligation("PAGO"), "PENDIENTE|");
  auto payload = Column(db(), "SELECT payload || '|' || actor FROM rer_events WHERE kind = 'LIQUIDACION_VERSION'");
  ASSERT_EQ(payload.size(), 1u);
  // The keys come out in alphabetical order, although the store lists them as number, approved,
  // reason, hash.
  EXPECT_EQ(payload[0],
            "{\"approved\":false,\"hash\":\"" + v2->SnapshotHash + "\",\"number\":2,\"reason\":\"  segunda \"}|ana");

  auto recs = taxes_->Records(ctx_, company_, kRUC, "202501").value();
  ASSERT_EQ(recs.Versions.size(), 2u);
  EXPECT_EQ(recs.Versions[0].Number, 2);
  EXPECT_EQ(recs.Versions[0].Reason, "  segunda ");  // stored as given
  EXPECT_EQ(recs.Versions[0].AmountsCents.size(), 48u);
  // Amounts are kept in cents, so the 180 of liq reads back as 18000.
  EXPECT_EQ(recs.Versions[0].AmountsCents.at("vta_igv_18"), 18000);
  const auto snapshot = Column(db(), "SELECT snapshot FROM tax_versions WHERE number = 2")[0];
  // Hashes the column directly, proving that the stored hash belongs to the stored text itself.
  EXPECT_EQ(rer::Sha256Hex(snapshot), recs.Versions[0].SnapshotHash);
  EXPECT_NE(snapshot.find("\"read_only\":false"), std::string::npos);

  // Version 2 is the latest at this point, so expected 2 passes the number check and the other
  // faults decide the message; only the row with 5 tests the number.
  struct Refusal {
    std::int64_t expected;
    bool approved;
    const char* reason;
    const char* actor;
    const char* err;
  } refusals[] = {
      {2, false, " ", "ana", "motivo y responsable requeridos"},
      {2, false, "r", "", "motivo y responsable requeridos"},
      {5, false, "r", "ana", "la liquidación cambió; vuelva a cargar el periodo"},
      // An approval rests on archived sources, whoever asks for it.
      {2, true, "aprobar", "ana", "No hay fuentes archivadas de la liquidación"},
  };
  for (const auto& r : refusals) {
    // A fresh object for every case, since SaveVersion edits its argument even when it later
    // refuses.
    auto p3 = liq();
    auto v = taxes_->SaveVersion(ctx_, p3, r.expected, r.approved, r.reason, r.actor, "s");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), r.err);
  }
  auto bad = liq();
  // No sources are archived here either, yet the message is about the deduction: the rules on the
  // object itself run before the database is consulted.
  bad.Itan328 = 1;
  EXPECT_EQ(taxes_->SaveVersion(ctx_, bad, 2, true, "aprobar", "ana", "s").error().message(),
            "el RER no puede aprobarse con deducciones de renta de otros regímenes; revise las casillas "
            "303/305/326/327/328/336");
  // Still the two good versions, so none of the refusals left a row.
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM tax_versions"), 2);
}

TEST_F(TaxStoreTest, ClosedMonthRefusesEveryWriteIdempotentOnesIncluded) {
  // Stored while the month is open, so that sending it again below would be a harmless repeat if
  // the closed check did not come first.
  ASSERT_TRUE(taxes_->SaveDeclaration(ctx_, company_, decl("1000000001"), "/e/d.pdf", kHashA));
  ASSERT_TRUE(rer_->Ensure(ctx_, company_, kRUC, "202501"));
  auto lease = db().Acquire().value();
  // The status is set directly in SQL, which closes the month without meeting the dossier's own
  // conditions for closing. The lease is released before the stores are used again.
  ASSERT_TRUE(lease.Exec("UPDATE rer_closures SET status = 'CERRADO'"));
  lease.Release();
  auto p = liq();
  const std::string closed = "el expediente está cerrado; no se puede modificar";
  // Expected 7 is wrong as well, since no version exists; getting the closed message shows which
  // check comes first.
  EXPECT_EQ(taxes_->SaveVersion(ctx_, p, 7, false, "r", "a", "s").error().message(),
            closed);  // before the number check
  EXPECT_EQ(taxes_->SaveDeclaration(ctx_, company_, decl("1000000001"), "/e/d.pdf", kHashA).error().message(), closed);
  EXPECT_EQ(taxes_->SavePayment(ctx_, company_, pay("55"), kHashA).error().message(), closed);
  EXPECT_EQ(taxes_->SaveSource(ctx_, company_, "202501", "/e/s.json", kHashA).error().message(), closed);
  // Payment 55 was refused above and does not exist, yet the answer is the closed dossier and not
  // the missing payment.
  EXPECT_EQ(taxes_->LinkPayment(ctx_, company_, "202501", "55", "1011", "1000000001", "r").error().message(), closed);
  EXPECT_TRUE(taxes_->Records(ctx_, company_, kRUC, "202501"));                   // still readable
  EXPECT_TRUE(taxes_->SavePayment(ctx_, company_, pay("56", "202502"), kHashA));  // other months are open
}

// Walks a month through import, repeat, conflict, rectification and assignment, counting rows and
// events after each group.
TEST_F(TaxStoreTest, DeclarationsPaymentsAndLinks) {
  ASSERT_TRUE(rer_->Ensure(ctx_, company_, kRUC, "202501"));
  ASSERT_TRUE(taxes_->SaveDeclaration(ctx_, company_, decl("1000000001"), "/e/d1.pdf", kHashA));
  ASSERT_TRUE(taxes_->SaveDeclaration(ctx_, company_, decl("1000000001"), "/e/otra.pdf", kHashA));  // idempotent
  EXPECT_EQ(taxes_->SaveDeclaration(ctx_, company_, decl("1000000001"), "/e/d1b.pdf", kHashB).error().message(),
            "mismo número de declaración con evidencia diferente");
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM tax_declarations"), 1);
  // Three calls, one event: neither the repeat nor the conflict is written to the history.
  EXPECT_EQ(events("DECLARACION_IMPORTADA"), 1);
  EXPECT_EQ(obligation("PAGO"), "PENDIENTE|Nuevos datos: conciliación pendiente");
  EXPECT_EQ(obligation("EXPEDIENTE"), "PENDIENTE|Datos actualizados: regenere el expediente");
  EXPECT_EQ(taxes_->SaveDeclaration(ctx_, company_, decl("1000000002"), "", kHashA).error().message(),
            "evidencia de declaración requerida");
  // A hash of 63 characters is treated like a missing path.
  EXPECT_EQ(taxes_->SaveDeclaration(ctx_, company_, decl("1000000002"), "/e/x", kHashA.substr(1)).error().message(),
            "evidencia de declaración requerida");
  // A rectification presented later becomes the current declaration.
  ASSERT_TRUE(taxes_->SaveDeclaration(ctx_, company_, decl("1000000000", "20/02/2025"), "/e/d2.pdf", kHashB));

  // A payment order and tax code are unique per company, whatever the month.
  ASSERT_TRUE(taxes_->SavePayment(ctx_, company_, pay("77"), kHashA));
  // The month differs, but the order, tax code and file are the same, so the call succeeds without
  // storing a second payment.
  EXPECT_TRUE(taxes_->SavePayment(ctx_, company_, pay("77", "202502"), kHashA));  // same file: nothing written
  EXPECT_EQ(taxes_->SavePayment(ctx_, company_, pay("77", "202502"), kHashB).error().message(),
            "mismo número de pago con evidencia diferente");
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM tax_payments"), 1);
  EXPECT_EQ(events("PAGO_IMPORTADO"), 1);

  // Each function spoils one field of a valid payment. Lambdas without captures convert to plain
  // function pointers, which lets them share one list.
  for (auto edit : std::initializer_list<void (*)(Payment&)>{
           [](Payment& p) { p.AmountCents = 0; }, [](Payment& p) { p.TaxCode = "3081"; },
           [](Payment& p) { p.Source.clear(); }, [](Payment& p) { p.PaidAt.reset(); },
           [](Payment& p) { p.Period = "202513"; }, [](Payment& p) { p.RUC = "2010000000"; }}) {
    auto p = pay("78");
    edit(p);
    EXPECT_EQ(taxes_->SavePayment(ctx_, company_, p, kHashA).error().message(), "pago o evidencia inválidos");
  }
  EXPECT_EQ(taxes_->SavePayment(ctx_, company_, pay("78"), kHashA.substr(1)).error().message(),
            "pago o evidencia inválidos");

  const std::string missing = "pago y declaración deben existir en la misma empresa y periodo";
  // First the declaration is unknown, then the tax code does not match the stored payment; both
  // make the joined count 0 and give the same message.
  EXPECT_EQ(taxes_->LinkPayment(ctx_, company_, "202501", "77", "1011", "9999999999", "r").error().message(), missing);
  EXPECT_EQ(taxes_->LinkPayment(ctx_, company_, "202501", "77", "3111", "1000000001", "r").error().message(), missing);
  EXPECT_EQ(taxes_->LinkPayment(ctx_, company_, "202501", "77", "1011", "1000000001", " ").error().message(),
            "periodo y motivo requeridos");
  ASSERT_TRUE(taxes_->LinkPayment(ctx_, company_, "202501", "77", "1011", "1000000001", "primera"));
  ASSERT_TRUE(taxes_->LinkPayment(ctx_, company_, "202501", "77", "1011", "1000000000", "rectificatoria"));
  EXPECT_EQ(events("PAGO_ASIGNADO"), 2);

  auto r = taxes_->Records(ctx_, company_, kRUC, "202501");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Declarations.size(), 2u);
  // Its number is lower than that of the first declaration, so date and not number puts it first:
  // 20/02 against 10/02.
  EXPECT_EQ(r->Declarations[0].NumOrden, "1000000000");  // presented last
  ASSERT_TRUE(r->CurrentDeclaration);
  EXPECT_EQ(r->CurrentDeclaration->NumOrden, "1000000000");
  EXPECT_EQ(r->CurrentDeclaration->Archivo, "/e/d2.pdf");
  EXPECT_EQ(r->CurrentDeclaration->EvidenceHash, kHashB);
  ASSERT_EQ(r->Payments.size(), 1u);
  EXPECT_EQ(r->Payments[0].DeclarationOrder, "1000000000");  // the newest link counts
  EXPECT_EQ(r->Payments[0].EvidenceHash, kHashA);
  // Both assignments remain in the table; Records merely shows the later one.
  EXPECT_EQ(Count(db(), "SELECT COUNT(*) FROM tax_payment_links"), 2);
}

TEST_F(TaxStoreTest, RecordsShapeSourcesAndTamperedSnapshots) {
  auto empty = taxes_->Records(ctx_, company_, kRUC, "202501").value().ToJSON();
  // Compares the exact text, which fixes the key order, the null for no sources and the absence of
  // current_declaration.
  EXPECT_EQ(empty.dump(), R"({"versions":[],"declarations":[],"payments":[],"sources":null})");
  // A separator, a month 13, a year outside the accepted range and an empty text are all refused
  // before any query.
  for (const char* bad : {"2025-01", "202513", "199901", ""})
    EXPECT_EQ(taxes_->Records(ctx_, company_, kRUC, bad).error().message(), "periodo inválido") << bad;

  ASSERT_TRUE(taxes_->SaveSource(ctx_, company_, "202501", "/e/a.json", kHashA));
  // Same hash, other path: the call succeeds, and the list below still holds one source with the
  // path /e/a.json.
  ASSERT_TRUE(taxes_->SaveSource(ctx_, company_, "202501", "/e/b.json", kHashA));  // the first path stays
  EXPECT_EQ(taxes_->SaveSource(ctx_, company_, "2025-1", "/e/a.json", kHashA).error().message(), "fuente inválida");
  EXPECT_EQ(taxes_->SaveSource(ctx_, company_, "202501", "", kHashA).error().message(), "fuente inválida");
  auto recs = taxes_->Records(ctx_, company_, kRUC, "202501").value();
  ASSERT_EQ(recs.Sources.size(), 1u);
  EXPECT_EQ(recs.Sources[0].Path, "/e/a.json");

  auto p = liq();
  ASSERT_TRUE(taxes_->SaveVersion(ctx_, p, 0, false, "r", "a", "s"));
  auto lease = db().Acquire().value();
  // The trigger that blocks updates has to go first. Changing 1000 to 1001 leaves valid JSON of
  // the same length, so only the hash can reveal the edit.
  ASSERT_TRUE(
      lease.ExecScript("DROP TRIGGER tax_versions_no_update;"
                       "UPDATE tax_versions SET snapshot = replace(snapshot, '\"vta_base_18\":1000', "
                       "'\"vta_base_18\":1001');"));
  lease.Release();
  EXPECT_EQ(taxes_->Records(ctx_, company_, kRUC, "202501").error().message(), "instantánea tributaria alterada");
}

// Starts from a declaration that passes and breaks one rule per case, checking the exact message
// of each.
TEST(ValidateDeclaration, Refusals) {
  Pdt0621Resumen ok;
  ok.RUC = kRUC;
  ok.PeriodoRaw = "202501";
  ok.NumOrden = "123456";
  ok.FechaPresentacion = "10/02/2025";
  // Zero is a valid declared amount. What the later cases refuse is a box that is absent or holds
  // a value out of range.
  ok.Casillas = {{"188", 0}, {"324", 0}};
  EXPECT_TRUE(ValidateDeclaration(&ok));
  struct Case {
    void (*edit)(Pdt0621Resumen&);
    const char* err;
  } cases[] = {
      {[](Pdt0621Resumen& d) { d.NumOrden = "12345"; }, "declaración 621 sin identidad válida"},
      {[](Pdt0621Resumen& d) { d.NumOrden = std::string(21, '1'); }, "declaración 621 sin identidad válida"},
      {[](Pdt0621Resumen& d) { d.PeriodoRaw = "202500"; }, "declaración 621 sin identidad válida"},
      {[](Pdt0621Resumen& d) { d.RUC = ""; }, "declaración 621 sin identidad válida"},
      {[](Pdt0621Resumen& d) { d.FechaPresentacion = "31/02/2025"; }, "fecha de presentación inválida"},
      {[](Pdt0621Resumen& d) { d.Casillas.erase("324"); },
       "casilla 324 ausente o inválida; no se puede asumir deuda cero"},
      {[](Pdt0621Resumen& d) { d.Casillas["188"] = 1e13; },
       "casilla 188 ausente o inválida; no se puede asumir deuda cero"},
  };
  for (const auto& c : cases) {
    // Copied for each case, so one edit does not carry over into the next.
    auto d = ok;
    c.edit(d);
    EXPECT_EQ(ValidateDeclaration(&d).error().message(), c.err);
  }
  // A null pointer is answered like a declaration without identity, not dereferenced.
  EXPECT_EQ(ValidateDeclaration(nullptr).error().message(), "declaración 621 sin identidad válida");
}

}  // namespace
}  // namespace qv::taxes
