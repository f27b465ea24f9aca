/*
 * Asks a validator about register rows from a small pool of workers and gathers the answers in row
 * order. ValidateBatch hands out row indexes from a shared cursor; a worker builds the entry with
 * validateSingle, counts it with classify, stores it at the row's own index and then reports
 * progress. Separate locks guard the cursor, the report and the finished count, and no worker
 * holds two of them at once. Failed queries and cancellation become states of the entry, so each
 * row ends up with one.
 */
#include "validation/validez.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/calendar_date.h"
#include "base/log.h"
#include "base/money.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "records/records.h"
#include "sire/row/proposal_item.h"

namespace qv::validation {

namespace {

using sirerow::ProposalItem;

// A row's amount as its size (the sign dropped); none when it does not
// read (the row is then named with its error before any query).
std::optional<double> parseDecimal(std::string_view text) {
  auto v = base::ParseRegisterAmount(text, sirerow::ColumnLabel("importe_total"));
  if (!v) return std::nullopt;
  return std::fabs(*v);
}

std::string upperTrim(std::string_view s) { return base::ToUpperASCII(base::TrimSpace(s)); }

// Decides whose RUC is sent as the issuer. Case and outer spaces are ignored, and a name not
// matched here, even a blank one, is treated as purchases.
bool isSalesBook(std::string_view book) {
  std::string_view b = base::TrimSpace(book);
  return base::EqualFoldASCII(b, records::kBookRVIE) || base::EqualFoldASCII(b, "ventas");
}

// The fields every entry has, queried or not.
CPEValidatedItem baseEntry(const ProposalItem& row, int64_t index, bool sales, std::string_view company) {
  CPEValidatedItem e;
  e.index = index;
  e.comp_pago = row.CompPago;
  e.tipo = row.Tipo;
  e.serie = row.Serie;
  e.numero = row.Numero;
  e.fecha = normalizeDate(row.Fecha);
  // In a sales book the company itself issued the voucher; in purchases the issuer is the supplier
  // on the row.
  e.ruc_emisor = sales ? std::string(company) : std::string(base::TrimSpace(row.RUC));
  e.razon_social = std::string(base::TrimSpace(row.RazonSocial));
  e.moneda = upperTrim(row.Moneda);
  // An amount that does not read is shown as none (null), never as 0.
  e.monto_original = calculateOriginalAmount(row).value_or(std::numeric_limits<double>::quiet_NaN());
  return e;
}

CPEValidatedItem validateSingle(const base::Context& ctx, const VoucherValidator& validate, const ProposalItem& row,
                                int64_t index, bool sales, std::string_view company) {
  CPEValidatedItem e = baseEntry(row, index, sales, company);
  // Done only for rows that reach this step, so a cancelled row keeps its blank currency. The
  // amount was already worked out in baseEntry and does not change.
  if (e.moneda.empty()) e.moneda = "PEN";
  // SUNAT is asked with the voucher's amount: one that does not read is
  // this row's error, never a query for 0.
  if (auto total = base::ParseRegisterAmount(row.ImporteTotal, sirerow::ColumnLabel("importe_total")); !total) {
    // The message goes to both error and observaciones, and the row counts as a risk because its
    // state could not be learned.
    e.estado_cp = "ERROR";
    e.error = total.error().message();
    e.observaciones = e.error;
    e.es_riesgo = true;
    return e;
  }
  // Monto is a real number here: the same text has just been read above, so the NaN of baseEntry
  // cannot reach the query.
  cpe::VoucherQuery q{.NumRUC = e.ruc_emisor,
                      .CodComp = row.Tipo,
                      .NumeroSerie = row.Serie,
                      .Numero = row.Numero,
                      .FechaEmision = e.fecha,
                      .Monto = e.monto_original};
  // Called with no lock held and from several workers at once, so the validator must allow
  // concurrent calls.
  auto r = validate(ctx, company, q);
  if (!r) {
    e.estado_cp = "ERROR";
    e.error = r.error().message();
    e.observaciones = e.error;
    e.es_riesgo = true;
    return e;
  }
  e.estado_cp = r->EstadoComprobante;
  e.estado_ruc = r->EstadoRuc;
  e.cond_domicilio = r->CondicionDomi;
  e.observaciones = r->ObservacionTexto;
  e.es_riesgo = isTaxRisk(e.estado_cp, e.estado_ruc, e.cond_domicilio);
  return e;
}

// The caller must hold the report lock. The counters overlap: an ACEPTADO voucher whose issuer is
// NO HABIDO adds to total_aceptados, total_no_habido and total_con_riesgo. A voucher state not
// listed, such as "SIN DATOS", adds to no state total, so those need not add up to
// total_auditados.
void classify(CPEReport& rep, const CPEValidatedItem& e) {
  if (e.es_riesgo) ++rep.total_con_riesgo;
  const std::string cp = base::ToUpperASCII(e.estado_cp);
  if (cp == "ERROR")
    ++rep.total_errores;
  else if (cp == "ANULADO")
    ++rep.total_anulados;
  else if (cp == "ACEPTADO" || cp == "AUTORIZADO")
    ++rep.total_aceptados;
  else if (cp == "NO EXISTE" || cp == "NO AUTORIZADO")
    ++rep.total_no_existe;
  const std::string ruc = base::ToUpperASCII(e.estado_ruc);
  // A search within the text catches longer forms such as "BAJA DE OFICIO"; the other two must
  // match in full.
  if (ruc.find("BAJA") != std::string::npos || ruc == "SUSPENSION TEMPORAL" || ruc == "INHABILITADO-VENT.UNICA")
    ++rep.total_baja;
  const std::string domi = base::ToUpperASCII(e.cond_domicilio);
  if (domi == "NO HABIDO" || domi == "NO HALLADO") ++rep.total_no_habido;
}

}  // namespace

// "2024-03-05" becomes "05/03/2024", while " 2024-02-30 " is no real date and comes back only
// trimmed.
std::string normalizeDate(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  // The query sends DD/MM/YYYY; other texts go as written for SUNAT to judge.
  if (auto d = base::ParseCivilDate(s, base::kDateISO | base::kDateDMYDash)) return base::FormatDayMonthYear(*d);
  return std::string(s);
}

std::optional<double> calculateOriginalAmount(const ProposalItem& row) {
  const auto read = parseDecimal(row.ImporteTotal);
  if (!read) return std::nullopt;
  double total = *read;
  const std::string moneda = upperTrim(row.Moneda);
  const auto micros = base::ParseExchangeRateMicros(row.TipoCambio);
  // The rate is read in millionths, so "3.540" is 3540000 and then 3.54. One that does not read
  // becomes 0, which leaves the total unconverted.
  const double rate = micros ? static_cast<double>(*micros) / 1e6 : 0;
  // 3540.00 at 3.54 gives 1000, rounded to cents.
  if (!base::IsSoles(moneda) && rate > 0) total = std::round(total / rate * 100) / 100;
  return total;
}

bool isTaxRisk(std::string_view estadoCp, std::string_view estadoRuc, std::string_view condDomi) {
  const std::string cp = upperTrim(estadoCp), ruc = upperTrim(estadoRuc), domi = upperTrim(condDomi);
  if (cp == "NO EXISTE" || cp == "ANULADO" || cp == "NO AUTORIZADO" || cp == "ERROR") return true;
  // A blank taxpayer state is no risk, but a text other than ACTIVO is, even an unknown one such
  // as "0".
  if (!ruc.empty() && ruc != "ACTIVO") return true;
  // PENDIENTE is a risk here, though classify does not count it in total_no_habido.
  return domi == "NO HABIDO" || domi == "NO HALLADO" || domi == "PENDIENTE";
}

CPEReport ValidateBatch(const base::Context& ctx, const VoucherValidator& validate, std::string_view consultingRUC,
                        std::string_view book, const std::vector<ProposalItem>& rows,
                        const ValidityProgress& progress) {
  CPEReport rep;
  rep.book = std::string(book);
  rep.ruc_consultante = std::string(consultingRUC);
  const auto n = static_cast<int64_t>(rows.size());
  rep.total_auditados = n;
  // Sized before the workers start, so each can write to its own index and the report keeps the
  // order of the rows.
  rep.items.resize(rows.size());
  if (rows.empty()) return rep;
  const bool sales = isSalesBook(book);

  // Every job is known up front: a shared cursor is the queue.
  base::Mutex queueMu, reportMu, doneMu;
  size_t next QV_GUARDED_BY(queueMu) = 0;
  int64_t finished QV_GUARDED_BY(doneMu) = 0;
  auto worker = [&] {
    while (true) {
      size_t i;
      {
        // Held only while an index is taken, so one row goes to one worker and queries do not wait
        // for each other.
        base::MutexLock lk(queueMu);
        if (next == rows.size()) return;
        i = next++;
      }
      const auto index = static_cast<int64_t>(i);
      // Workers go on taking rows after a cancellation in order to mark them; stopping here would
      // leave blank entries in the report.
      if (ctx.Done()) {
        CPEValidatedItem e = baseEntry(rows[i], index, sales, consultingRUC);
        e.estado_cp = "CANCELADO";
        e.observaciones = "Operación cancelada por el usuario";
        base::MutexLock lk(reportMu);
        rep.items[i] = std::move(e);
        // Skips classify, the finished count and progress: a cancelled row shows only in
        // total_auditados and in its own entry.
        continue;
      }
      CPEValidatedItem e = validateSingle(ctx, validate, rows[i], index, sales, consultingRUC);
      {
        base::MutexLock lk(reportMu);
        classify(rep, e);
        rep.items[i] = e;
      }
      int64_t count;
      {
        base::MutexLock lk(doneMu);
        // Taken under the lock so that each number from 1 up goes to one call of progress. The
        // calls run outside it and may arrive out of order.
        count = ++finished;
      }
      if (progress) progress(count, n, e);
    }
  };
  // Starts no more workers than rows. They use this function's locals by reference, so they must
  // all have ended before the lines below run.
  base::TaskGroup::RunEach(std::min(rows.size(), kMaxValidityWorkers), [&](size_t) { worker(); });
  // A batch cut short (the page went away) says how far it got.
  if (ctx.Done())
    base::Log(fmt::format("Validación de comprobantes {} interrumpida: {} de {} consultados", book, finished, n));
  return rep;
}

base::Json CPEValidatedItem::ToJSON() const {
  base::Json j = base::Json::object();
  j["index"] = index;
  j["comp_pago"] = comp_pago;
  j["tipo"] = tipo;
  j["serie"] = serie;
  j["numero"] = numero;
  j["fecha"] = fecha;
  j["ruc_emisor"] = ruc_emisor;
  j["razon_social"] = razon_social;
  j["moneda"] = moneda;
  // JSON has no NaN, so an amount that did not read is written as null.
  if (std::isfinite(monto_original)) {
    j["monto_original"] = monto_original;
  } else {
    j["monto_original"] = nullptr;
  }
  j["estado_cp"] = estado_cp;
  j["estado_ruc"] = estado_ruc;
  j["cond_domicilio"] = cond_domicilio;
  j["observaciones"] = observaciones;
  j["es_riesgo"] = es_riesgo;
  if (!error.empty()) j["error"] = error;
  return j;
}

base::Json CPEReport::ToJSON() const {
  base::Json j = base::Json::object();
  j["book"] = book;
  j["ruc_consultante"] = ruc_consultante;
  j["total_auditados"] = total_auditados;
  j["total_aceptados"] = total_aceptados;
  j["total_anulados"] = total_anulados;
  j["total_no_existe"] = total_no_existe;
  j["total_no_habido"] = total_no_habido;
  j["total_baja"] = total_baja;
  j["total_errores"] = total_errores;
  j["total_con_riesgo"] = total_con_riesgo;
  base::Json a = base::Json::array();
  for (const auto& e : items) a.push_back(e.ToJSON());
  j["items"] = std::move(a);
  return j;
}

}  // namespace qv::validation
