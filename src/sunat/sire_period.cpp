// Whether a register period has been generated (presented) at SUNAT, read
// from the book's roll of periods. SUNAT's answer shape varies, so the
// roll is walked tolerantly and every row that names a valid period counts.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/calendar.h"
#include "base/strings.h"
#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"

namespace qv::sunat {

using base::Json;

namespace {

// Length of the white-space character at s[i] (ASCII and the Unicode
// spaces SUNAT's pages are known to carry), 0 when it is not one.
size_t spaceLen(std::string_view s, size_t i) {
  // Read as unsigned because a plain char may be signed, and bytes from 0x80 up would then never
  // equal constants such as 0xC2.
  unsigned char c = s[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  // U+0085 and the no-break space U+00A0. A sequence cut off at the end of the text counts as no
  // space, so the length returned never reaches past it.
  if (c == 0xC2 && i + 1 < s.size() && (uint8_t(s[i + 1]) == 0x85 || uint8_t(s[i + 1]) == 0xA0)) return 2;
  if (c == 0xE2 && i + 2 < s.size()) {
    uint8_t b1 = s[i + 1], b2 = s[i + 2];
    // U+2000 to U+200A, the line and paragraph separators, and the narrow no-break space U+202F.
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;
  }
  if (c == 0xE3 && i + 2 < s.size() && uint8_t(s[i + 1]) == 0x80 && uint8_t(s[i + 2]) == 0x80) return 3;
  return 0;
}

}  // namespace

// Brings the text to one form, then compares whole phrases, so "  Registro   GENERADO " counts as
// generated. A search for part of the text would not do, since "no generado" contains "generado".
// Other wording, or none, gives unknown.
std::string classifySIREPeriod(std::string_view description) {
  std::string collapsed;
  bool pendingBlank = false;
  for (size_t i = 0; i < description.size();) {
    if (size_t n = spaceLen(description, i); n > 0) {
      // The blank is only noted here and written once another character follows, so blanks at
      // either end vanish and a run inside becomes one.
      pendingBlank = !collapsed.empty();
      i += n;
      continue;
    }
    if (pendingBlank) collapsed.push_back(' ');
    pendingBlank = false;
    // Copying single bytes is enough for UTF-8, as the lead bytes spaceLen looks for never occur
    // in the middle of a character.
    collapsed.push_back(description[i++]);
  }
  std::string d = base::ToLowerASCII(collapsed);
  if (d == "presentado" || d == "registro generado") return std::string(kPeriodGenerated);
  if (d == "no generado" || d == "no presentado" || d == "registro no generado") {
    return std::string(kPeriodNotGenerated);
  }
  return std::string(kPeriodUnknown);
}

// Takes the first matching member in the object's own order; the order of names gives no priority.
// A text ends the search even when it is empty after trimming, while null, booleans, lists and
// objects are passed over.
std::string firstJSONText(const Json& obj, const std::vector<std::string_view>& names) {
  if (!obj.is_object()) return "";
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool named =
        std::any_of(names.begin(), names.end(), [&](std::string_view n) { return base::EqualFoldASCII(it.key(), n); });
    if (!named) continue;
    if (it->is_string()) return std::string(base::TrimSpace(it->get_ref<const std::string&>()));
    if (it->is_number_integer()) {
      // The unsigned branch keeps values beyond the int64_t range intact.
      return it->is_number_unsigned() ? std::to_string(it->get<uint64_t>()) : std::to_string(it->get<int64_t>());
    }
    if (it->is_number_float()) {
      // A period sent as 202401.0 becomes "202401". A small negative such as -0.3 rounds to
      // negative zero, which is why "-0" is turned into "0" below.
      double d = std::nearbyint(it->get<double>());
      if (!std::isfinite(d)) continue;
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      std::string s = buf;
      return s == "-0" ? "0" : s;
    }
  }
  return "";
}

namespace {

// Collects rows in document order during one walk. The views only borrow the caller's text, so the
// walker must not outlive the call that fills it; the rows hold copies.
struct PeriodWalk {
  std::string_view book, bookCode, sourceURL;
  base::SysTime at;
  std::vector<SIREPeriodStatus> rows;
  bool recognised = false;

  void walk(const Json& v, const std::string& inheritedYear) {
    if (v.is_object()) {
      // An array under this exact name marks the answer as a roll even when it is empty, so that
      // finding no rows is then not an error.
      if (auto it = v.find("lisPeriodos"); it != v.end() && it->is_array()) recognised = true;
      std::string year = firstJSONText(v, {"numEjercicio", "ejercicio"});
      // A row without a year takes that of the nearest enclosing object that has one: with
      // numEjercicio 2024 outside and only perTributario 202401 inside, the row gets 2024.
      if (year.empty()) year = inheritedYear;
      std::string period = firstJSONText(v, {"perTributario", "periodo"});
      if (base::ValidPeriod(period)) {
        SIREPeriodStatus r;
        r.Book = std::string(book);
        r.BookCode = std::string(bookCode);
        r.Period = period;
        r.Year = base::TrimSpace(year).empty() ? period.substr(0, 4) : year;
        r.StatusCode = firstJSONText(v, {"codEstado", "codEstadoPeriodo"});
        r.Description = firstJSONText(v, {"desEstado", "desEstadoPeriodo"});
        r.Classification = classifySIREPeriod(r.Description);
        r.Presented = r.Classification == kPeriodGenerated;
        // Not generated is a confirmed state too; only unknown wording leaves a row unconfirmed.
        r.Confirmed = r.Classification != kPeriodUnknown;
        r.QueriedAt = at;
        r.SourceURL = std::string(sourceURL);
        rows.push_back(std::move(r));
      }
      // The walk continues below an object that was itself a row, and plain values end it.
      for (const auto& member : v) walk(member, year);
    } else if (v.is_array()) {
      for (const auto& e : v) walk(e, inheritedYear);
    }
  }
};

}  // namespace

base::Result<std::vector<SIREPeriodStatus>> parseSIREPeriodStatuses(std::string_view body, std::string_view book,
                                                                    std::string_view bookCode,
                                                                    std::string_view sourceURL, base::SysTime at) {
  auto j = base::ParseJSON(body);
  if (!j) {
    return base::Fail(base::Explain(wrapf(j.error(), "leyendo estado de periodos SIRE"),
                                    "SUNAT devolvió un estado de periodos que no se pudo leer; intente nuevamente en "
                                    "unos minutos"));
  }
  PeriodWalk w{book, bookCode, sourceURL, at, {}, false};
  // A bare empty list is accepted as a roll without periods.
  if (j->is_array() && j->empty()) w.recognised = true;
  w.walk(*j, "");
  // Without this check an unfamiliar answer would look like a roll in which nothing is registered.
  if (w.rows.empty() && !w.recognised)
    return base::Fail(base::ErrorKind::kUnavailable, "SUNAT no devolvió periodos SIRE reconocibles");
  // Newest first: six-digit periods sort as text in date order. The sort is stable, so rows of the
  // same period keep SUNAT's order, and PeriodStatus takes the first of them.
  std::stable_sort(w.rows.begin(), w.rows.end(),
                   [](const SIREPeriodStatus& a, const SIREPeriodStatus& b) { return a.Period > b.Period; });
  return std::move(w.rows);
}

// Fetches the book's whole roll, since the address names only the book, and picks the period from
// it. A period that is not listed is a normal result, classified as kPeriodNotFound, and not an
// error.
base::Result<SIREPeriodStatus> ProposalClient::PeriodStatus(const base::Context& ctx, std::string_view book,
                                                            std::string_view period, int attempts) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(book, period));
  std::string source = url("/v1/contribuyente/migeigv/libros/rvierce/padron/web/omisos/" + def.bookCode + "/periodos");
  auto body = getWithRetries(ctx, source, attempts);
  if (!body) return base::Fail(wrapf(body.error(), "consultando estado de periodos " + def.book));
  base::SysTime at = clock_->Now();
  QV_ASSIGN_OR_RETURN(auto rows, parseSIREPeriodStatuses(*body, def.book, def.bookCode, source, at));

  std::optional<SIREPeriodStatus> found;
  for (auto& r : rows) {
    if (r.Period != period) continue;
    if (!found) {
      found = std::move(r);
      continue;
    }
    // Repeated rows that agree in code and description are harmless. If one says "Presentado" and
    // another "No presentado", the first row's texts stay, but its verdict is withdrawn and
    // Conflict is set.
    if (r.StatusCode != found->StatusCode || r.Description != found->Description) {
      found->Classification = std::string(kPeriodUnknown);
      found->Confirmed = false;
      found->Presented = false;
      found->Conflict = true;
    }
  }
  if (found) {
    // Raw keeps the full answer for all periods, not just the row that was picked.
    found->Raw = *body;
    return std::move(*found);
  }
  SIREPeriodStatus nf;
  nf.Book = def.book;
  nf.BookCode = def.bookCode;
  nf.Period = std::string(period);
  nf.Year = std::string(period.substr(0, 4));
  nf.Classification = std::string(kPeriodNotFound);
  nf.QueriedAt = clock_->Now();
  nf.SourceURL = source;
  nf.Raw = std::move(*body);
  return nf;
}

}  // namespace qv::sunat
