// The voucher validity batch over a scripted validator: order, workers,
// classification and cancellation.

#include "validation/validez.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace qv::validation {
namespace {

using namespace std::chrono_literals;
using sirerow::ProposalItem;

// By default a purchase in soles. The spaces around the RUC and the name are there so that the
// tests also see them trimmed.
ProposalItem row(std::string numero, std::string total = "118.00", std::string moneda = "", std::string tc = "",
                 std::string fecha = "05/03/2024") {
  ProposalItem it;
  it.Tipo = "01";
  it.Serie = "F001";
  it.Numero = std::move(numero);
  it.RUC = " 20600000001 ";
  it.RazonSocial = " PROVEEDOR SAC ";
  it.ImporteTotal = std::move(total);
  it.Moneda = std::move(moneda);
  it.TipoCambio = std::move(tc);
  it.Fecha = std::move(fecha);
  return it;
}

// The defaults for issuer and address raise no risk, so a case need only give the states it is
// about.
cpe::ValidationResult states(std::string cp, std::string ruc = "ACTIVO", std::string domi = "HABIDO") {
  cpe::ValidationResult r;
  r.EstadoComprobante = std::move(cp);
  r.EstadoRuc = std::move(ruc);
  r.CondicionDomi = std::move(domi);
  r.ObservacionTexto = "obs";
  return r;
}

TEST(ValidityBatch, OrderWorkersAndProgress) {
  // Later rows answer first; the report keeps the request's order.
  std::vector<ProposalItem> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(row(std::to_string(i)));
  std::atomic<int> inFlight{0}, peak{0};
  std::mutex mu;
  std::vector<cpe::VoucherQuery> queries;
  VoucherValidator validate = [&](const base::Context&, std::string_view consulting, const cpe::VoucherQuery& q) {
    EXPECT_EQ(consulting, "20100070970");
    int now = ++inFlight;
    // Raises peak to now unless another thread has already set it higher. A failed exchange
    // reloads p, and the condition is tested again.
    for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
    }
    // Row 0 waits 50 ms and row 9 only 5 ms, so answers tend to come back in another order than
    // the rows.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (10 - std::stoi(q.Numero))));
    --inFlight;
    // One mutex covers both queries and currents, because the validator and the progress callback
    // run on several workers.
    std::lock_guard lk(mu);
    queries.push_back(q);
    return base::Result<cpe::ValidationResult>(states("ACEPTADO"));
  };
  std::set<int64_t> currents;
  auto rep =
      ValidateBatch({}, validate, "20100070970", "", rows, [&](int64_t cur, int64_t total, const CPEValidatedItem&) {
        EXPECT_EQ(total, 10);
        std::lock_guard lk(mu);
        currents.insert(cur);
      });
  ASSERT_EQ(rep.items.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rep.items[i].numero, std::to_string(i));
  EXPECT_EQ(rep.total_aceptados, 10);
  // Only the upper bound is checked, since how many calls really overlap depends on the scheduler.
  EXPECT_LE(peak.load(), 6);
  // Ten different values from 1 to 10 mean that each finished count was handed out once, in
  // whatever order the calls came.
  EXPECT_EQ(currents.size(), 10u);
  EXPECT_EQ(*currents.begin(), 1);
  EXPECT_EQ(*currents.rbegin(), 10);
  // The first query recorded may belong to a later row, but all the rows share one RUC, so it does
  // not matter which.
  EXPECT_EQ(queries[0].NumRUC, "20600000001");  // purchases: the row's issuer
}

TEST(ValidityBatch, RowsAsAsked) {
  struct Case {
    std::string name, book;
    ProposalItem row;
    std::string numRuc, fecha, moneda;
    double monto;
  };
  // In the dollar cases 3,540.00 / 3.540 is 1000, while the rate "abc" does not read and leaves
  // 354 as it is. The impossible date is sent trimmed but otherwise as written.
  for (const auto& c : std::vector<Case>{
           {"sales book by name", "ventas", row("1"), "20100070970", "05/03/2024", "PEN", 118},
           {"sales book trimmed", " rvie ", row("1"), "20100070970", "05/03/2024", "PEN", 118},
           {"dollars at their rate", "RCE", row("1", "3,540.00", " usd ", "3.540"), "20600000001", "05/03/2024", "USD",
            1000},
           {"no rate: no conversion", "RCE", row("1", "354.00", "USD", "abc"), "20600000001", "05/03/2024", "USD", 354},
           {"negative total asked as positive", "RCE", row("1", "-118.00"), "20600000001", "05/03/2024", "PEN", 118},
           {"ISO date", "RCE", row("1", "1", "", "", "2024-03-05"), "20600000001", "05/03/2024", "PEN", 1},
           {"dashed date", "RCE", row("1", "1", "", "", "05-03-2024"), "20600000001", "05/03/2024", "PEN", 1},
           {"impossible date unchanged", "RCE", row("1", "1", "", "", " 2024-02-30 "), "20600000001", "2024-02-30",
            "PEN", 1},
       }) {
    SCOPED_TRACE(c.name);
    // Needs no lock: a single row starts a single worker.
    cpe::VoucherQuery asked;
    auto rep = ValidateBatch({},
                             [&](const base::Context&, std::string_view, const cpe::VoucherQuery& q) {
                               asked = q;
                               return base::Result<cpe::ValidationResult>(states("ACEPTADO"));
                             },
                             "20100070970", c.book, {c.row});
    EXPECT_EQ(asked.NumRUC, c.numRuc);
    EXPECT_EQ(asked.FechaEmision, c.fecha);
    EXPECT_DOUBLE_EQ(asked.Monto, c.monto);
    EXPECT_EQ(rep.items[0].moneda, c.moneda);
    EXPECT_EQ(rep.items[0].razon_social, "PROVEEDOR SAC");
  }

  // A total typed into a draft row reads as typed; one that does not read
  // is the row's error and SUNAT is not asked.
  std::vector<double> sent;
  // Two rows mean two workers, but only the first row gets as far as a query, so sent has a single
  // writer.
  auto ask = [&](const base::Context&, std::string_view, const cpe::VoucherQuery& q) {
    sent.push_back(q.Monto);
    return base::Result<cpe::ValidationResult>(states("ACEPTADO"));
  };
  // "1.180,50" uses both separators, so its decimals are clear. "1,234" could be 1234 or 1.234 and
  // is refused.
  auto rep = ValidateBatch({}, ask, "20100070970", "RCE", {row("1", "1.180,50"), row("2", "1,234")});
  ASSERT_EQ(sent, std::vector<double>{1180.5});
  EXPECT_EQ(rep.items[1].estado_cp, "ERROR");
  EXPECT_TRUE(rep.items[1].observaciones.starts_with("Importe Total: el importe \"1,234\" es ambiguo"))
      << rep.items[1].observaciones;
  // The unread total is NaN inside the entry and becomes null only in the JSON.
  EXPECT_TRUE(rep.items[1].ToJSON()["monto_original"].is_null());  // none, never 0
  EXPECT_EQ(rep.items[0].ToJSON()["monto_original"], 1180.5);
  EXPECT_EQ(rep.total_errores, 1);
}

TEST(ValidityBatch, Classifies) {
  struct Case {
    std::optional<cpe::ValidationResult> answer;  // none: the query failed
    bool risk;
    // Pointers to the counters this case must raise to one; the others in the list below must stay
    // at zero.
    std::vector<int64_t CPEReport::*> counted;
  };
  using R = CPEReport;
  // The pairs show that risk and counting are separate. PENDIENTE and the issuer state "0" are
  // risks without a counter of their own, a blank issuer state and "POR VERIFICAR" are no risk,
  // and "SIN DATOS" adds to nothing.
  const std::vector<Case> cases = {
      {states("ACEPTADO"), false, {&R::total_aceptados}},
      {states("AUTORIZADO", "", "POR VERIFICAR"), false, {&R::total_aceptados}},
      {states("ACEPTADO", "ACTIVO", "NO HABIDO"),
       true,
       {&R::total_aceptados, &R::total_no_habido, &R::total_con_riesgo}},
      {states("ACEPTADO", "ACTIVO", "PENDIENTE"), true, {&R::total_aceptados, &R::total_con_riesgo}},
      {states("ANULADO"), true, {&R::total_anulados, &R::total_con_riesgo}},
      {states("NO EXISTE"), true, {&R::total_no_existe, &R::total_con_riesgo}},
      {states("ACEPTADO", "BAJA DE OFICIO"), true, {&R::total_aceptados, &R::total_baja, &R::total_con_riesgo}},
      {states("ACEPTADO", "0"), true, {&R::total_aceptados, &R::total_con_riesgo}},
      {states("SIN DATOS", ""), false, {}},
      {std::nullopt, true, {&R::total_errores, &R::total_con_riesgo}},
  };
  // total_auditados is left out because it is 1 in each case, whatever the answer.
  const std::vector<int64_t R::*> all = {&R::total_aceptados, &R::total_anulados, &R::total_no_existe,
                                         &R::total_no_habido, &R::total_baja,     &R::total_errores,
                                         &R::total_con_riesgo};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    auto rep = ValidateBatch(
        {},
        [&](const base::Context&, std::string_view, const cpe::VoucherQuery&) {
          // A case without an answer stands for a failed query, which must end as an entry and not
          // stop the batch.
          if (!c.answer)
            return base::Result<cpe::ValidationResult>(base::Fail(base::ErrorKind::kInternal, "sin conexión"));
          return base::Result<cpe::ValidationResult>(*c.answer);
        },
        "20100070970", "RCE", {row("1")});
    EXPECT_EQ(rep.items[0].es_riesgo, c.risk);
    for (auto counter : all) {
      const bool expected = std::find(c.counted.begin(), c.counted.end(), counter) != c.counted.end();
      // One row per batch, so a counter can only be 0 or 1.
      EXPECT_EQ(rep.*counter, expected ? 1 : 0);
    }
    if (!c.answer) {
      EXPECT_EQ(rep.items[0].estado_cp, "ERROR");
      EXPECT_EQ(rep.items[0].error, "sin conexión");
      EXPECT_EQ(rep.items[0].observaciones, "sin conexión");
    }
  }
}

TEST(ValidityBatch, CancelledRowsAreNotQueried) {
  // The query of the first row cancels; every other query waits for that,
  // so at most the six rows under way were taken: they end as errors, and
  // the rows not yet taken are cancelled and counted in the total only.
  std::vector<ProposalItem> rows;
  // Well over the six workers, so that rows are still waiting when the cancellation comes.
  for (int i = 0; i < 20; ++i) rows.push_back(row(std::to_string(i)));
  // The cursor hands out rows in order, so the last one cannot be under way when row 0 cancels.
  rows[19].Moneda = " ";
  auto [ctx, cancel] = base::Context().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  auto rep = ValidateBatch(
      ctx,
      [&, cancel = cancel](const base::Context& c, std::string_view, const cpe::VoucherQuery& q) {
        std::unique_lock lk(mu);
        if (q.Numero == "0") {
          // The context is cancelled before the flag is set, so a waiter that sees the flag also
          // finds the context's error ready for the return below.
          cancel();
          cancelled = true;
          cv.notify_all();
        }
        // Row 0 passes at once, since it has just set the flag. The five-second limit makes a
        // missed cancellation fail the check instead of hanging the test.
        EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return cancelled; }));
        // Returns the context's own error, whose text is expected in the entries below.
        return base::Result<cpe::ValidationResult>(base::Fail(c.Err()));
      },
      "20100070970", "RCE", rows);
  int cancelledRows = 0, errors = 0;
  for (const auto& e : rep.items) {
    // A cancelled row is neither a risk nor an error; the reason stands only in observaciones.
    if (e.estado_cp == "CANCELADO") {
      ++cancelledRows;
      EXPECT_EQ(e.observaciones, "Operación cancelada por el usuario");
      EXPECT_FALSE(e.es_riesgo);
      EXPECT_EQ(e.error, "");
    } else {
      EXPECT_EQ(e.estado_cp, "ERROR");
      EXPECT_EQ(e.error, "context canceled");
      ++errors;
    }
  }
  EXPECT_EQ(rep.total_auditados, 20);
  // How many queries had started depends on timing, so the test fixes only the limit of six and
  // the sum of 20.
  EXPECT_LE(errors, 6);
  EXPECT_EQ(cancelledRows + errors, 20);
  // Only rows that were queried go through classify, so the two counters match the errors and
  // leave the cancelled rows out.
  EXPECT_EQ(rep.total_errores, errors);
  EXPECT_EQ(rep.total_con_riesgo, errors);
  // A row that had been queried would show "PEN" here instead.
  EXPECT_EQ(rep.items[19].moneda, "");  // a blank currency stays blank when cancelled
  EXPECT_EQ(rep.items[19].estado_cp, "CANCELADO");
}

}  // namespace
}  // namespace qv::validation
