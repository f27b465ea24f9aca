/*
 * Builds one register row from typed form values, lists the problems found, and compares a voucher
 * with others by its identity. Build fills the row by position: readField normalises and checks
 * one field at a time, then the cross-field and sign checks read the stored row instead of the
 * typed text, so they must come after it. The row then becomes an item and goes through the upload
 * builder, whose issues are appended last. The checks share one voucherForm made for the call and
 * push to one issue list, so their order is the order the user sees.
 */
#include <re2/re2.h>

#include <fmt/format.h>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>

#include "base/calendar.h"
#include "base/calendar_date.h"
#include "base/money.h"
#include "base/strings.h"
#include "records/records.h"
#include "sire/entry/sireentry.h"
#include "sire/upload/sireupload.h"

namespace qv::sireentry {

namespace {

// Compiled once, at start-up.
const re2::RE2 moneyPattern(R"(^-?\d{1,12}(\.\d{1,2})?$)");
// No sign is admitted, so a rate that passes cannot be negative. 3.755 passes; 3.7555 and -1 do
// not.
const re2::RE2 ratePattern(R"(^\d{1,4}(\.\d{1,3})?$)");
const re2::RE2 numberPattern(R"(^\d{1,20}$)");
// Capitals only, so a series has to be upper-cased before it is matched; readField does that for
// both series fields.
const re2::RE2 seriesPattern(R"(^[A-Z0-9-]{1,20}$)");

bool matches(std::string_view v, const re2::RE2& re) { return re2::RE2::FullMatch(v, re); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "ñ", two bytes long,
// counts as one character.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The whole text must be a number that fits: empty text, trailing characters ("2024x") or overflow
// give 0, which callers cannot tell from a typed 0.
int toInt(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

uint64_t toUint(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// A decimal number, or nothing when the text is not one.
std::optional<double> toNumber(std::string_view s) {
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A real calendar day in the one form given: the form's fields send
// "YYYY-MM-DD", the register stores "DD/MM/YYYY".
std::optional<std::chrono::year_month_day> parseDate(std::string_view s, base::DateForm form) {
  const auto d = base::ParseCivilDate(s, form | base::kDateAsWritten);
  if (!d) return std::nullopt;
  return std::chrono::year_month_day{*d};
}

// Numbers the months without a break between years, so they can be compared and increased by one
// across December: 2023-12 is 24287 and 2024-01 is 24288.
int monthIndex(int year, int month) { return year * 12 + (month - 1); }

// The form in which Duplicate compares texts: ASCII white space is dropped inside as well as at
// the ends, and letters become capitals, so " f 001 " equals "F001".
std::string key(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    out += c;
  }
  return base::ToUpperASCII(out);
}

// The positions that differ between the books.
struct Positions {
  // Positions count from 1, as in the register line. The modified ones belong to the original
  // document that a note refers to.
  int number, range, partyType, partyNumber, partyName, currency, modifiedDate, modifiedSeries;
};
// These have to agree with the RCE and RVIE pairs in Schema; if one side moved alone, the rules
// here would read a different field from the one the form fills.
constexpr Positions kRCE{10, 11, 12, 13, 14, 26, 28, 30};
constexpr Positions kRVIE{9, 10, 11, 12, 13, 27, 29, 31};

// The typed voucher as the rules read it: the values sent and what they
// make of it.
struct voucherForm {
  // Both references point at what Build holds, so a voucherForm must not outlive that call.
  const std::map<int, std::string>& values;
  const Positions& pos;
  bool rce;
  std::string type;  // the voucher type as sent, trimmed
  // Set by Build from the type and the currency; each turns on the schema fields whose When has
  // its name.
  bool note, customs, foreign;
  // periodMonth is a monthIndex value, not a month from 1 to 12.
  int periodYear, periodMonth;

  // The text untrimmed, with an absent field read as empty.
  std::string sent(int number) const {
    auto it = values.find(number);
    return it == values.end() ? std::string() : it->second;
  }
};

// Turns a position counted from 1 into an index: position 7 is row[6]. The position must lie
// between 1 and the row's size, as nothing checks it here.
std::string& at(std::vector<std::string>& row, int position) { return row[static_cast<size_t>(position - 1)]; }
const std::string& at(const std::vector<std::string>& row, int position) {
  return row[static_cast<size_t>(position - 1)];
}

// A value sent for a field the book's form does not offer.
void checkEditable(const std::vector<Field>& schema, const std::map<int, std::string>& values,
                   std::vector<Issue>& issues) {
  std::set<int> editable;
  // Fields with a When are included whether or not it holds, so a value sent for one that does not
  // apply raises no issue; Build just leaves its position empty.
  for (const auto& f : schema) editable.insert(f.Number);
  for (const auto& [number, value] : values) {
    if (!editable.contains(number) && !base::TrimSpace(value).empty()) {
      issues.push_back({number, "Campo no editable en este libro"});
    }
  }
}

// The checks of a field's kind on its value, not empty; a date is rewritten
// as the row stores it.
void checkKind(const Field& f, std::string& v, const voucherForm& form, std::vector<Issue>& issues) {
  auto issue = [&](std::string message) { issues.push_back({f.Number, std::move(message)}); };
  if (f.Kind == "date") {
    if (auto d = parseDate(v, base::kDateISO)) {
      const int month = monthIndex(static_cast<int>(d->year()), static_cast<int>(static_cast<unsigned>(d->month())));
      // Field 6 of a type 14 voucher may fall one month after the period: for 202401, 2024-02-10
      // passes and 2024-03-10 does not.
      const int limit = f.Number == 6 && form.type == "14" ? form.periodMonth + 1 : form.periodMonth;
      if (month > limit) issue("La fecha excede el periodo permitido");
      // A sale must be issued in the period itself, so a later date gets both issues and an
      // earlier one just this.
      if (!form.rce && f.Number == 5 && month != form.periodMonth) {
        issue("La emisión de la venta debe pertenecer al periodo");
      }
      // Rewritten even when the month was refused, so that the comparison of a note with its
      // original can still read the date. A date that cannot be parsed stays as typed.
      v = fmt::format("{:02}/{:02}/{:04}", static_cast<unsigned>(d->day()), static_cast<unsigned>(d->month()),
                      static_cast<int>(d->year()));
    } else {
      issue("Fecha inválida");
    }
  } else if (f.Kind == "rate") {
    if (!matches(v, ratePattern)) {
      issue("Número inválido; usa hasta 3 decimales");
    } else {
      // The pattern has let through plain digits with an optional fraction, so this parse succeeds
      // and the fallback 0 cannot hide a bad text.
      const double rate = toNumber(v).value_or(0);
      if (f.Group == "currency" && rate == 0) issue("El tipo de cambio debe ser mayor que cero");
      if (form.rce && f.Number == 35 && rate > 100) issue("El porcentaje no puede superar 100");
    }
  } else if (f.Kind == "year") {
    const int year = toInt(v);
    // Both ends are allowed. Text that is not a number reads as 0 and is refused by the lower
    // bound.
    if (year < 1982 || year > form.periodYear) issue("Año aduanero inválido");
  } else if (f.Kind == "amount") {
    // Read as every typed amount is ("1.234,56" and "1,234.56" alike) and
    // stored as the register writes it: "1234.56".
    auto cents = base::ParseTypedCents(v, f.Label);
    if (!cents) {
      issue(cents.error().message());
      v.clear();  // no later check reads the refused text another way
    } else {
      v = base::CentsPlain(*cents);
      // Matched after rewriting, so thousands separators do not count towards the 12 digits.
      if (!matches(v, moneyPattern)) issue("Usa como máximo 12 dígitos enteros y 2 decimales");
    }
  } else if (f.Kind == "select") {
    bool known = false;
    for (const auto& o : f.Options) known = known || o.Value == v;
    if (!known) issue("Selecciona una opción válida");
  }
}

// A field's value as the row stores it, checked on its own.
std::string readField(const Field& f, const voucherForm& form, std::vector<Issue>& issues) {
  const Positions& pos = form.pos;
  auto issue = [&](std::string message) { issues.push_back({f.Number, std::move(message)}); };
  std::string v = base::Trim(form.sent(f.Number));
  // An amount left empty is stored as zero, so it goes on through the checks below as a value.
  if (f.Kind == "amount" && v.empty()) v = "0.00";
  if (f.Number == 8 || f.Number == pos.modifiedSeries) v = base::ToUpperASCII(v);
  // The length 4 is given because the list ends in a NUL character, which a plain literal would
  // treat as its end.
  if (v.find_first_of(std::string_view("|\r\n\0", 4)) != std::string::npos) {
    issue("No uses saltos de línea ni el carácter |");
  }
  // Measured before checkKind rewrites the value, so for an amount the typed separators count. A
  // Max of 0 means no limit.
  if (f.Max > 0 && codePoints(v) > static_cast<size_t>(f.Max)) issue(fmt::format("Máximo {} caracteres", f.Max));
  // With identity type "0" the third party's number and name may stay empty although the schema
  // requires them.
  const bool withoutDocument =
      (f.Number == pos.partyNumber || f.Number == pos.partyName) && form.sent(pos.partyType) == "0";
  if (f.Required && v.empty() && !withoutDocument) issue("Completa este campo");

  // An empty value skips the kind checks, so a missing required field gets one issue here instead
  // of two.
  if (!v.empty()) checkKind(f, v, form, issues);
  return v;
}

// A range of numbers: valid, in order, and for the vouchers that allow one.
void checkRange(const std::vector<std::string>& row, const voucherForm& form, std::vector<Issue>& issues) {
  const Positions& pos = form.pos;
  const std::string& final = at(row, pos.range);
  const bool rangeValid = !final.empty() && matches(final, numberPattern);
  if (!final.empty() && !rangeValid) issues.push_back({pos.range, "Número final inválido"});
  // A malformed final number has its issue already, and the rules below would have no number to
  // compare.
  if (rangeValid) {
    // Compared as numbers, so leading zeros do not matter: with 77 as the first number, a final 5
    // is refused and 0090 is accepted.
    if (toUint(final) < toUint(at(row, pos.number))) {
      issues.push_back({pos.range, "El número final debe ser mayor o igual al inicial"});
    }
    if (form.type != "03" && form.type != "12") {
      issues.push_back({pos.range, "El rango está habilitado aquí para boletas y tickets"});
    }
    // Type 03 passes the test above and is stopped here with its own message, which leaves type 12
    // as the one that can carry a range.
    if (form.type == "03") {
      issues.push_back(
          {pos.range, "Agrega las boletas individualmente; la validación completa de rangos está pendiente"});
    }
    if (form.rce) {
      // Positions 15 to 20 hold the three pairs of base and tax. One issue is enough, hence the
      // break; an amount that cannot be read is passed over because checkAmountSigns reports it.
      for (int n = 15; n <= 20; ++n) {
        if (auto amount = base::ParseRegisterAmount(at(row, n), "importe"); amount && *amount != 0) {
          issues.push_back({pos.range, "Un rango de compras no puede incluir crédito fiscal"});
          break;
        }
      }
    }
  }
}

// The document a note modifies.
void checkModifiedDocument(const std::vector<std::string>& row, const voucherForm& form, std::vector<Issue>& issues) {
  const Positions& pos = form.pos;
  // Empty values are skipped in these checks because readField has already reported the required
  // ones.
  if (!at(row, 32).empty() && !matches(at(row, 32), numberPattern)) {
    issues.push_back({32, "Número del documento original inválido"});
  }
  if (!at(row, pos.modifiedSeries).empty() && !matches(at(row, pos.modifiedSeries), seriesPattern)) {
    issues.push_back({pos.modifiedSeries, "Serie del documento original inválida"});
  }
  if (!at(row, pos.modifiedDate).empty() && !at(row, 5).empty()) {
    // A date that cannot be read counts as earlier than every date.
    auto original = parseDate(at(row, pos.modifiedDate), base::kDateDMYSlash);
    auto issued = parseDate(at(row, 5), base::kDateDMYSlash);
    // The same day is accepted. An original date that cannot be read raises nothing here, since
    // readField has reported it.
    if (original && (!issued || *original > *issued)) {
      issues.push_back({pos.modifiedDate, "El documento original no puede ser posterior a la nota"});
    }
  }
}

// Rules across fields, on the values as stored.
void checkAcrossFields(const std::vector<std::string>& row, const voucherForm& form, std::vector<Issue>& issues) {
  const Positions& pos = form.pos;
  const std::string& type = form.type;
  if (!at(row, 8).empty() && !matches(at(row, 8), seriesPattern)) {
    issues.push_back({8, "Usa letras y números para la serie"});
  }
  // There is no test for empty here, so a missing number gets this issue besides the one from
  // readField.
  if (!matches(at(row, pos.number), numberPattern)) {
    issues.push_back({pos.number, "Usa un número de hasta 20 dígitos"});
  }
  checkRange(row, form, issues);
  if (at(row, pos.partyType) == "0" && (!at(row, pos.partyNumber).empty() || !at(row, pos.partyName).empty())) {
    issues.push_back({pos.partyType, "Selecciona un tipo de documento para los datos del tercero"});
  }
  if (type == "01" && at(row, pos.partyType) != "6") {
    issues.push_back({pos.partyType, "La factura requiere RUC del proveedor o cliente"});
  }
  // The schema marks field 6 as optional because the need for it depends on the type and the book,
  // which is decided here.
  if (at(row, 6).empty() && (type == "14" || (form.rce && form.customs))) {
    issues.push_back({6, "Indica la fecha de vencimiento o pago"});
  }
  if (form.rce && at(row, pos.partyType) == "0" && at(row, pos.range).empty()) {
    issues.push_back({pos.partyType, "Indica la identidad del proveedor"});
  }
  if (form.note) checkModifiedDocument(row, form, issues);
}

// A credit note's amounts are negative; every other voucher's are not.
void checkAmountSigns(const std::vector<Field>& schema, const std::vector<std::string>& row, const voucherForm& form,
                      std::vector<Issue>& issues) {
  for (const auto& f : schema) {
    // The "special" group is outside the sign rule.
    if (f.Kind != "amount" || f.Group == "special") continue;
    const auto read = base::ParseRegisterAmount(at(row, f.Number), f.Label);
    if (!read) {
      issues.push_back({f.Number, read.error().message()});  // never judged as 0
      continue;
    }
    const double amount = *read;
    if (form.type == "07" && amount > 0) {
      // Zero passes for a credit note, so amounts left empty do not trip this rule.
      issues.push_back({f.Number, "La nota de crédito usa importes negativos"});
    } else if (form.type != "07" && amount < 0 && !(form.rce && f.Number == 24)) {
      issues.push_back({f.Number, "Este documento requiere un importe positivo o cero"});
    }
  }
}

}  // namespace

BuildResult Build(std::string_view book, std::string_view ruc, std::string_view business_name, std::string_view period,
                  const std::map<int, std::string>& values) {
  BuildResult out;
  auto& issues = out.Issues;
  // Checked first, since the year and month are later cut out of the period by position. An early
  // return leaves Item as constructed.
  if (!base::ValidPeriod(period)) {
    issues.push_back({0, "Periodo inválido"});
    return out;
  }
  const bool rce = book == records::kBookRCE;
  // The sizes match the last free field of each schema, so every schema number has a place in the
  // row.
  std::vector<std::string> row(rce ? 80 : 50);
  row[0] = std::string(ruc);
  row[1] = std::string(business_name);
  row[2] = std::string(period);
  // The comparison is exact, so "rce" is refused. From here on, rce being false means RVIE.
  if (book != records::kBookRCE && book != records::kBookRVIE) {
    issues.push_back({0, "Libro inválido"});
    return out;
  }

  const auto schema = Schema(book);
  const Positions& pos = rce ? kRCE : kRVIE;
  checkEditable(schema, values, issues);

  voucherForm form{.values = values, .pos = pos, .rce = rce};
  form.type = base::Trim(form.sent(7));
  form.note = form.type == "07" || form.type == "08";
  form.customs = form.type == "50" || form.type == "52";
  // Compared as sent: an absent currency or " PEN" also counts as foreign and makes the exchange
  // rate required.
  form.foreign = form.sent(pos.currency) != "PEN";
  form.periodYear = toInt(period.substr(0, 4));
  form.periodMonth = monthIndex(form.periodYear, toInt(period.substr(4, 2)));

  for (const auto& f : schema) {
    const bool applies = f.When.empty() || (f.When == "note" && form.note) || (f.When == "customs" && form.customs) ||
                         (f.When == "foreign" && form.foreign);
    if (!applies) continue;
    at(row, f.Number) = readField(f, form, issues);
  }

  checkAcrossFields(row, form, issues);
  checkAmountSigns(schema, row, form, issues);

  out.Item = sirerow::ItemFromFields(book, row);
  out.Item.Origin = "manual";
  // A file of this single row is built so that the register file's own checks run too, even when
  // the form's checks have found problems. The same field can therefore be listed more than once.
  auto file = sireupload::BuildReplacement(book, ruc, business_name, period, {out.Item});
  if (!file) {
    issues.push_back({0, file.error().message()});
  } else {
    for (const auto& is : file->Issues) issues.push_back({is.Field, is.Message});
  }
  return out;
}

// If item itself is among items, it counts as its own duplicate, so a caller looking for others
// has to leave it out.
bool Duplicate(std::string_view book, const std::vector<sirerow::ProposalItem>& items,
               const sirerow::ProposalItem& item) {
  const bool rce = book == records::kBookRCE;
  const std::string ruc = key(item.RUC), tipo = key(item.Tipo), serie = key(item.Serie);
  const std::string numero = records::NormalizeNumero(item.Numero);
  for (const auto& other : items) {
    if (rce && key(other.RUC) != ruc) continue;
    if (key(other.Tipo) == tipo && key(other.Serie) == serie && records::NormalizeNumero(other.Numero) == numero) {
      return true;
    }
  }
  return false;
}

}  // namespace qv::sireentry
