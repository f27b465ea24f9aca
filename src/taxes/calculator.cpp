#include "taxes/calculator.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/money.h"
#include "base/strings.h"
#include "records/records.h"
#include "sire/row/proposal_item.h"

namespace qv::taxes {

namespace {

// Nearly every register amount is written plainly, "-1234.50": those are
// read here in place, anything else (blanks, commas, a sign of +, one
// decimal, a bare number, an error) by base::ParseRegisterCents, whose
// result both give alike.
std::optional<std::int64_t> proposalCents(const std::string& text) {
  const char* p = text.data();
  const size_t n = text.size();
  const size_t sign = n > 0 && p[0] == '-' ? 1 : 0;
  // At most 12 whole digits: always within the proposals' range.
  if (n >= sign + 4 && n <= sign + 15 && p[n - 3] == '.') {
    auto digit = [](char c) { return static_cast<unsigned>(c - '0') < 10; };
    std::int64_t units = 0;
    size_t i = sign;
    for (; i < n - 3 && digit(p[i]); ++i) units = units * 10 + (p[i] - '0');
    if (i == n - 3 && digit(p[n - 2]) && digit(p[n - 1])) {
      const std::int64_t c = units * 100 + (p[n - 2] - '0') * 10 + (p[n - 1] - '0');
      return sign ? -c : c;
    }
  }
  auto c = base::ParseRegisterCents(text, "");
  if (!c) return std::nullopt;
  return *c;
}

// A running total in cents that remembers whether anything was added.
struct Box {
  std::int64_t cents = 0;
  bool touched = false;
  void add(std::int64_t c) {
    cents += c;
    touched = true;
  }
  // Whole soles, half away from zero, into the field when it received
  // anything.
  void store(double& field) const {
    if (touched) field = static_cast<double>(centsToSoles(cents));
  }
};

// The taxable amount of a row goes to the general or the reduced rate: by
// the reduced-rate columns when they hold anything, else by the IGV's share
// of the base (at least 15.5 % general, 6 % to 15.5 % reduced, below 6 %
// general again).
// A row's amounts in soles: a voucher in another currency is converted at
// its own exchange rate, each amount rounded to cents.
struct RowAmounts {
  std::int64_t rate = 0;   // millionths; 0 for soles
  bool* unread = nullptr;  // set when an amount does not read (the rows are checked first)
  std::int64_t operator()(const sirerow::ItemText& text) const {
    const auto c = proposalCents(text);
    if (!c) {
      *unread = true;
      return 0;
    }
    return rate ? base::ConvertCents(*c, rate) : *c;
  }
};

// The row's converter; none when the row is in another currency without a
// usable rate.
std::optional<RowAmounts> amountsOf(const sirerow::ProposalItem& row, bool* unread) {
  if (base::IsSoles(row.Moneda)) return RowAmounts{0, unread};
  auto rate = base::ParseExchangeRateMicros(row.TipoCambio);
  if (!rate) return std::nullopt;
  return RowAmounts{*rate, unread};
}

// Names the vouchers left out for want of a rate (the first ten, then how
// many more).
struct Unconverted {
  std::string list;
  int count = 0;
  void add(std::string_view book, const sirerow::ProposalItem& row) {
    if (++count > 10) return;
    if (!list.empty()) list += ", ";
    list += std::string(book) + " " + row.Tipo + " " + row.Serie + "-" + row.Numero + " (" +
            std::string(base::TrimSpace(row.Moneda)) + ")";
  }
  std::string text() const {
    if (count == 0) return "";
    std::string out =
        "comprobantes en moneda extranjera sin tipo de cambio válido, no sumados en las casillas: " + list;
    if (count > 10) out += " y " + std::to_string(count - 10) + " más";
    return out;
  }
};

void classify(const sirerow::ProposalItem& row, const RowAmounts& amount, Box& base18, Box& igv18, Box& baseRed,
              Box& igvRed) {
  const std::int64_t b = amount(row.BIGravada), i = amount(row.IGV), b10 = amount(row.BIGravada10),
                     i10 = amount(row.IGV10);
  if (b10 != 0 || i10 != 0) {
    base18.add(b);
    igv18.add(i);
    baseRed.add(b10);
    igvRed.add(i10);
    return;
  }
  if (b == 0) return;
  // |i| / |b| against 0.155 and 0.06, compared in integers.
  const std::int64_t ai = std::llabs(i) * 1000, ab = std::llabs(b);
  if (ai >= ab * 155 || ai < ab * 60) {
    base18.add(b);
    igv18.add(i);
  } else {
    baseRed.add(b);
    igvRed.add(i);
  }
}

}  // namespace

base::Result<PreliminarImpuestos> CalculateFromProposals(const std::vector<sirerow::ProposalItem>& sales,
                                                         const std::vector<sirerow::ProposalItem>& purchases,
                                                         std::string_view period, const company::Company& company) {
  // A liquidation is never made of amounts read as 0: the first row that
  // does not read is the answer, purchases first.
  for (const auto* rows : {&purchases, &sales}) QV_TRY(ValidateProposalAmounts(*rows));
  bool unread = false;
  PreliminarImpuestos p;
  p.Empresa = company.BusinessName;
  p.RUC = company.RUC;
  p.Regimen = company.Regimen;
  p.PeriodoRaw = sanitizeDigits(period).substr(0, 6);
  p.PeriodoPrevio = PreviousPeriod(p.PeriodoRaw);

  Unconverted unconverted;
  Box b100, b101, b154, b155, b102, b103, b105, b106;
  for (const auto& row : sales) {
    const auto amount = amountsOf(row, &unread);
    if (!amount) {
      unconverted.add(records::kBookRVIE, row);
      continue;
    }
    b102.add((*amount)(row.DescuentoBase));
    b103.add((*amount)(row.DescuentoIGV));
    classify(row, *amount, b100, b101, b154, b155);
    b106.add((*amount)(row.ValorAdquisiciones));
    b105.add((*amount)(row.BINoGravada));
    b105.add((*amount)(row.AdqNoGravada));
    b105.add((*amount)(row.NoGravIGV));
  }
  const std::int64_t net = b100.cents + b154.cents + b105.cents + b106.cents - std::llabs(b102.cents);
  p.IngresosNetos = static_cast<double>(net > 0 ? (net + 50) / 100 : 0);

  Box b107, b108, b156, b157, b110, b111, b113, b120;
  for (const auto& row : purchases) {
    const auto amount = amountsOf(row, &unread);
    if (!amount) {
      unconverted.add(records::kBookRCE, row);
      continue;
    }
    classify(row, *amount, b107, b108, b156, b157);
    b110.add((*amount)(row.BIGravYNoGrav));
    b111.add((*amount)(row.GravYNoGravIGV));
    b113.add((*amount)(row.BINoGravada));
    b120.add((*amount)(row.AdqNoGravada));
  }
  p.MonedaAdvertencia = unconverted.text();
  b100.store(p.VtaBase18);
  b101.store(p.VtaIgv18);
  b154.store(p.VtaBaseRed);
  b155.store(p.VtaIgvRed);
  b102.store(p.Dscto102);
  b103.store(p.DsctoIgv103);
  b105.store(p.VtaNoGravadas);
  b106.store(p.Exportacion);
  b107.store(p.CompBase18);
  b108.store(p.CompIgv18);
  b156.store(p.CompBaseRed);
  b157.store(p.CompIgvRed);
  b110.store(p.BaseDGNG110);
  b111.store(p.IgvDGNG111);
  b113.store(p.BaseDNG113);
  b120.store(p.ValorAdqNG120);
  if (unread) return base::Fail(base::ErrorKind::kInvalidInput, "la propuesta tiene un importe ilegible");
  p.Recalculate();
  return p;
}

base::Status ValidateProposalAmounts(const std::vector<sirerow::ProposalItem>& rows) {
  using Item = sirerow::ProposalItem;
  // The amounts the liquidation reads, by their JSON keys.
  static constexpr std::pair<std::string_view, sirerow::ItemText Item::*> kRead[] = {
      {"bi_gravada", &Item::BIGravada},
      {"descuento_base", &Item::DescuentoBase},
      {"descuento_igv", &Item::DescuentoIGV},
      {"bi_gravada_10", &Item::BIGravada10},
      {"igv", &Item::IGV},
      {"igv_10", &Item::IGV10},
      {"bi_grav_y_no_grav", &Item::BIGravYNoGrav},
      {"grav_y_no_grav_igv", &Item::GravYNoGravIGV},
      {"bi_no_gravada", &Item::BINoGravada},
      {"adq_no_gravada", &Item::AdqNoGravada},
      {"no_grav_igv", &Item::NoGravIGV},
      {"valor_adquisiciones", &Item::ValorAdquisiciones},
      {"importe_total", &Item::ImporteTotal}};
  for (size_t n = 0; n < rows.size(); ++n) {
    const auto& r = rows[n];
    for (const auto& [key, member] : kRead) {
      auto c = base::ParseRegisterCents(r.*member, sirerow::ColumnLabel(key));
      if (!c) {
        return base::Fail(base::Wrapf(c.error(), "fila %s (%s): %w", {std::to_string(n + 1), r.CompPago}));
      }
    }
  }
  return base::Ok();
}

}  // namespace qv::taxes
