#pragma once
// SUNAT's proposal of a register book (RVIE sales, RCE purchases) read out of
// its ZIP: a preview for the page, the vouchers download batches work on and
// the register rows (ProposalItem) the whole tax month is built from. The
// manual voucher form builds its rows with the same builder (ItemFromFields),
// so a typed voucher and a proposal voucher have one shape.
//
// Stateless and pure: safe from any number of threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sirepreview/field_list.h"
#include "sirepreview/item_text.h"
#include "records/records.h"
#include "sunat/sire_records.h"

namespace qv::sirepreview {

// One voucher row of a register, every value as text.
// A proposal's rows are many: each value is a compact ItemText and the row
// as read (Fields) a view of the proposal's text.
struct ProposalItem {
  // Left out of JSON when empty or false.
  ItemText DraftRowID;
  ItemText Origin;  // "" from SUNAT, "manual" typed, "xml" added locally
  bool Excluded = false;
  ItemText ExcludedReason;
  ItemText ExcludedAt;
  ItemText BIIVAP;
  ItemText ClasifBienesServicios;
  FieldList Fields;  // the row as read; left out when empty
  // Always written.
  ItemText CompPago;
  ItemText TipoDocIdent;
  ItemText RUC;
  ItemText RazonSocial;
  ItemText Fecha;
  ItemText TipoDocRef;
  ItemText SerieDocRef;
  ItemText NroDocRef;
  ItemText FechaRef;
  ItemText BIGravada;
  ItemText DescuentoBase;
  ItemText DescuentoIGV;
  ItemText BIGravada10;
  ItemText BIGravYNoGrav;
  ItemText BINoGravada;
  ItemText AdqNoGravada;
  ItemText ICBPER;
  ItemText IGV;
  ItemText GravYNoGravIGV;
  ItemText IGV10;
  ItemText ImporteTotal;
  ItemText ISC;
  ItemText NoGravIGV;
  ItemText OtrosConceptos;
  ItemText OtrosTributos;
  ItemText ValorAdquisiciones;
  ItemText Moneda;
  ItemText TipoCambio;
  ItemText Tipo;
  ItemText Serie;
  ItemText Numero;

  base::Json ToJSON() const;
  // Absent keys and null leave a value empty; a value of another type fails.
  static base::Result<ProposalItem> FromJSON(const base::Json& j);
  bool operator==(const ProposalItem&) const = default;
};

// Item values in JSON documents, as strings.
void to_json(base::Json& j, const ItemText& t);
void from_json(const base::Json& j, ItemText& t);

// Appends the compact JSON of one item, exactly as base::EncodeJSON writes
// ToJSON(), without building the document (long lists are written often).
void AppendItemJSON(std::string& out, const ProposalItem& item);
// The compact JSON list of items ("[]" when empty).
std::string EncodeItems(const std::vector<ProposalItem>& items);
// A JSON list of items; an element that is not a valid item fails.
base::Result<std::vector<ProposalItem>> ItemsFromJSON(const base::Json& j);

// What the page is shown of a proposal, with every voucher and row.
struct Preview {
  std::string FileName;  // base name of the entry read
  std::vector<std::string> Headers;
  std::vector<std::vector<std::string>> Rows;  // at most kMaxPreviewRows
  std::vector<ProposalItem> Items;             // every data row
  int64_t TotalRows = 0;
  bool Truncated = false;
  // The book ("RCE", "RVIE") and period read, which every voucher carries.
  // Not written as such: JSON gives them back through the vouchers.
  std::string Book;
  std::string Period;

  // The voucher of data row i (i < Items.size()), made from its item, which
  // holds every value of it: a proposal's rows are many and their vouchers
  // are wanted only by batches and JSON, never while reading.
  records::Comprobante ComprobanteAt(size_t i) const;
  // The voucher of every data row ("comprobantes" in JSON); none when the
  // book is not known.
  std::vector<records::Comprobante> Comprobantes() const;

  base::Json ToJSON() const;
  // Appends the compact JSON of ToJSON() (items through AppendItemJSON).
  void AppendJSON(std::string& out) const;
  static base::Result<Preview> FromJSON(const base::Json& j);
  bool operator==(const Preview&) const = default;
};

inline constexpr size_t kMaxPreviewRows = 1000;
// What a proposal may hold, far beyond SUNAT's registers (36 to 80 fields a
// row; a company's month of vouchers in the thousands): a text beyond it is
// refused before its rows cost memory, storage and answers many times the
// size of the ZIP they came in.
inline constexpr size_t kMaxProposalFields = 200;
inline constexpr size_t kMaxProposalRows = 200000;

// Reads the proposal ZIP of book ("RCE" or "RVIE", exactly) for period,
// which is copied into every voucher. On failure the preview is empty; a
// row of more than kMaxProposalFields fields or more than kMaxProposalRows
// rows fail with kTooLarge.
base::Result<Preview> FromZIP(std::string_view content, std::string_view book, std::string_view period);

// The row builder over a full row of field texts numbered like SUNAT's
// layout. Any book but "RCE" reads with the RVIE layout.
ProposalItem ItemFromFields(std::string_view book, const std::vector<std::string>& fields);

// An amount as the registers write it: "1,234.5" -> "1234.50", "" -> "0.00";
// a text that is not a number comes back trimmed and otherwise unchanged.
std::string formatMoney(std::string_view value);

}  // namespace qv::sirepreview
