/*
 * Turns a proposal preview into vouchers and into JSON, and reads it back from JSON. Vouchers are
 * not stored: they are built on demand from an item, its row index and the preview's Book and
 * Period. The writer takes the items as a separate argument, so a preview can be written without
 * them. The reader checks each member and fails with an error naming the bad one; it also accepts
 * a list of vouchers, from which it takes only the book and the period.
 */
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/member_reader.h"
#include "base/memory.h"
#include "sire/preview/sirepreview.h"
#include "sire/rowformat/row_format.h"
#include "sunat/sire_records.h"

namespace qv::sirepreview {

namespace {

using base::Json;

base::Error badPreview(std::string_view key) {
  return base::Error::New(base::ErrorKind::kInvalidInput,
                          "vista de propuesta: el campo \"" + std::string(key) + "\" no es válido");
}

void appendStrings(base::JSONWriter& j, const std::vector<std::string>& list) {
  j.BeginArray();
  for (const auto& s : list) j.String(s);
  j.EndArray();
}

// Appends as it goes, so on false out may hold the strings before the bad one; the caller must
// discard it.
bool readStrings(const Json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return false;
  for (const auto& v : j) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// A member that must be a list when present; null and absent mean empty.
const Json* listMember(const Json& j, const char* key, base::Error& err) {
  // nullptr stands for absent, null and wrong type alike; only err tells the last apart, so the
  // caller must check it before using the result.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  if (!it->is_array()) {
    err = badPreview(key);
    return nullptr;
  }
  return &*it;
}

}  // namespace

// i must be below Items.size(); it is not checked.
records::Comprobante Preview::VoucherAt(size_t i) const { return VoucherOf(Items[i], i); }

// The item need not be in Items: i only ends the ID, where it keeps two rows with the same voucher
// apart.
records::Comprobante Preview::VoucherOf(const sirerow::ProposalItem& it, size_t i) const {
  const bool rce = Book == sunat::kBookRCE;
  records::Comprobante c;
  // A purchase is the supplier's voucher; a sale is the company's own, whose
  // RUC opens the row.
  if (rce) {
    c.RUC = it.RUC.view();
  } else if (!it.Fields.empty()) {
    c.RUC = it.Fields[0];
  }
  c.Tipo = it.Tipo.view();
  // The row's series is upper case already; a voucher's has no blanks.
  c.Serie.reserve(it.Serie.size());
  // "F 001" becomes "F001".
  for (char ch : it.Serie) {
    if (ch != ' ') c.Serie += ch;
  }
  c.Numero = it.Numero.view();
  c.RazonSocial = it.RazonSocial.view();
  c.Monto = it.ImporteTotal.view();
  c.Moneda = it.Moneda.empty() ? std::string_view("PEN") : it.Moneda.view();
  // "<ruc>-<tipo>-<serie>-<numero>-<row>"
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, i);
  // The 4 is for the dashes: RUC 20100000001, type 01, series F001, number 123 and row 0 take
  // 11+2+4+3+4+1 = 25 characters, "20100000001-01-F001-123-0".
  c.ID.reserve(c.RUC.size() + c.Tipo.size() + c.Serie.size() + c.Numero.size() + 4 + static_cast<size_t>(end - digits));
  c.ID.append(c.RUC).append(1, '-').append(c.Tipo).append(1, '-').append(c.Serie).append(1, '-');
  c.ID.append(c.Numero).append(1, '-').append(digits, end);
  c.Libro = rce ? "2" : "1";
  c.SheetName = rce ? "cpe" : "rvie";
  c.Periodo = Period;
  c.FechaEmision = it.Fecha.view();
  return c;
}

std::vector<records::Comprobante> Preview::Comprobantes() const {
  std::vector<records::Comprobante> list;
  // VoucherOf treats whatever is not RCE as a sale, so an unknown book must stop here.
  if (Book != sunat::kBookRCE && Book != sunat::kBookRVIE) return list;
  base::ReserveLarge(list, Items.size());
  for (size_t i = 0; i < Items.size(); ++i) list.push_back(VoucherAt(i));
  return list;
}

void Preview::AppendJSONWith(const std::vector<sirerow::ProposalItem>* items, std::string& out,
                             const sirerow::JSONDrain& drain) const {
  base::JSONWriter j(out);
  j.BeginObject().Key("file_name").String(FileName).Key("headers");
  appendStrings(j, Headers);
  j.Key("rows").BeginArray();
  for (const auto& row : Rows) appendStrings(j, row);
  j.EndArray().Key("book").String(Book).Key("period").String(Period);
  // With items null the key is left out altogether, which FromJSON reads as no items.
  if (items) sirerow::AppendItemTable(j.Key("items").Next(), *items, drain);
  j.Key("total_rows").Int(TotalRows).Key("truncated").Bool(Truncated).EndObject();
}

base::Result<Preview> Preview::FromJSON(const Json& j) {
  if (!j.is_object())
    return base::Fail(base::ErrorKind::kInvalidInput, "vista de propuesta: se esperaba un objeto JSON");
  Preview p;
  // Collects the errors of the list members until the check below; if several are bad, the last
  // one is reported.
  base::Error err;
  if (!base::ReadMember(j, "file_name", p.FileName)) return base::Fail(badPreview("file_name"));
  if (const Json* h = listMember(j, "headers", err); h && !readStrings(*h, p.Headers)) err = badPreview("headers");
  if (const Json* rows = listMember(j, "rows", err)) {
    for (const auto& r : *rows) {
      std::vector<std::string> row;
      if (!readStrings(r, row)) {
        err = badPreview("rows");
        break;
      }
      p.Rows.push_back(std::move(row));
    }
  }
  // The vouchers are made from the items again: the first one tells the
  // book and period they carry.
  if (const Json* list = listMember(j, "comprobantes", err); list && !list->empty()) {
    auto first = records::Comprobante::FromJSON(list->front());
    if (!first) return base::Fail(first.error());
    // The inverse of the Libro codes VoucherOf writes; any other code leaves Book as it was.
    if (first->Libro == "2") p.Book = sunat::kBookRCE;
    if (first->Libro == "1") p.Book = sunat::kBookRVIE;
    p.Period = first->Periodo;
  }
  if (!err.ok()) return base::Fail(err);
  // Read after the vouchers, so a book or period given in the object itself replaces the one taken
  // from the first voucher.
  if (!base::ReadMember(j, "book", p.Book)) return base::Fail(badPreview("book"));
  if (!base::ReadMember(j, "period", p.Period)) return base::Fail(badPreview("period"));
  if (auto items = j.find("items"); items != j.end() && !items->is_null()) {
    QV_ASSIGN_OR_RETURN(p.Items, sirerow::ItemsFromJSON(*items));
  }
  if (!base::ReadMember(j, "total_rows", p.TotalRows)) return base::Fail(badPreview("total_rows"));
  if (!base::ReadMember(j, "truncated", p.Truncated)) return base::Fail(badPreview("truncated"));
  return p;
}

}  // namespace qv::sirepreview
