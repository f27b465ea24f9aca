#pragma once
// One voucher row of a register book (RVIE sales, RCE purchases), as a
// proposal gives it and as the whole tax month is built from it: its values,
// the JSON keys that name them and the builder over a row of field texts. The
// proposal reader and the manual voucher form build their rows with the same
// builder, so a typed voucher and a proposal voucher have one shape. The text
// forms of rows (item objects and tables) are sire/rowformat's.
//
// Stateless and pure: safe from any number of threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/text_pieces.h"
#include "sire/row/field_list.h"
#include "sire/row/item_text.h"

namespace qv::sirerow {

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

  bool operator==(const ProposalItem&) const = default;
};

// The JSON keys of an item's text values, in the order its JSON forms write
// them, around the two values that are not texts: "excluded" follows
// kLeadingKeys, "fields" follows kExclusionKeys, then kNamedKeys.
using TextMember = ItemText ProposalItem::*;
struct TextKey {
  const char* Key;  // plain ASCII
  TextMember Member;
};
inline constexpr TextKey kLeadingKeys[] = {
    {"draft_row_id", &ProposalItem::DraftRowID},
    {"origin", &ProposalItem::Origin},
};
inline constexpr TextKey kExclusionKeys[] = {
    {"excluded_reason", &ProposalItem::ExcludedReason},
    {"excluded_at", &ProposalItem::ExcludedAt},
    {"bi_ivap", &ProposalItem::BIIVAP},
    {"clasif_bienes_servicios", &ProposalItem::ClasifBienesServicios},
};
inline constexpr TextKey kNamedKeys[] = {
    {"comp_pago", &ProposalItem::CompPago},
    {"tipo_doc_ident", &ProposalItem::TipoDocIdent},
    {"ruc", &ProposalItem::RUC},
    {"razon_social", &ProposalItem::RazonSocial},
    {"fecha", &ProposalItem::Fecha},
    {"tipo_doc_ref", &ProposalItem::TipoDocRef},
    {"serie_doc_ref", &ProposalItem::SerieDocRef},
    {"nro_doc_ref", &ProposalItem::NroDocRef},
    {"fecha_ref", &ProposalItem::FechaRef},
    {"bi_gravada", &ProposalItem::BIGravada},
    {"descuento_base", &ProposalItem::DescuentoBase},
    {"descuento_igv", &ProposalItem::DescuentoIGV},
    {"bi_gravada_10", &ProposalItem::BIGravada10},
    {"bi_grav_y_no_grav", &ProposalItem::BIGravYNoGrav},
    {"bi_no_gravada", &ProposalItem::BINoGravada},
    {"adq_no_gravada", &ProposalItem::AdqNoGravada},
    {"icbper", &ProposalItem::ICBPER},
    {"igv", &ProposalItem::IGV},
    {"grav_y_no_grav_igv", &ProposalItem::GravYNoGravIGV},
    {"igv_10", &ProposalItem::IGV10},
    {"importe_total", &ProposalItem::ImporteTotal},
    {"isc", &ProposalItem::ISC},
    {"no_grav_igv", &ProposalItem::NoGravIGV},
    {"otros_conceptos", &ProposalItem::OtrosConceptos},
    {"otros_tributos", &ProposalItem::OtrosTributos},
    {"valor_adquisiciones", &ProposalItem::ValorAdquisiciones},
    {"moneda", &ProposalItem::Moneda},
    {"tipo_cambio", &ProposalItem::TipoCambio},
    {"tipo", &ProposalItem::Tipo},
    {"serie", &ProposalItem::Serie},
    {"numero", &ProposalItem::Numero},
};

// Item values in JSON documents, as strings.
void to_json(base::Json& j, const ItemText& t);
void from_json(const base::Json& j, ItemText& t);

// Called by the writers of long JSON texts after each element of a list,
// with the text so far: it may take it (send it on and clear it), so the
// text need not be held whole.
using JSONDrain = std::function<void(std::string& out)>;
// A long JSON text as pieces of about 256 KiB, made when the text is
// written: append writes it (calling its drain after each element) once to
// count its size and again for each Write, so it is never held whole. What
// append reads must outlive the pieces.
using JSONAppender = std::function<void(std::string& out, const JSONDrain& drain)>;
base::TextPieces AppendedText(JSONAppender append);

// The row builder over a full row of field texts numbered like SUNAT's
// layout. Any book but "RCE" reads with the RVIE layout.
ProposalItem ItemFromFields(std::string_view book, const std::vector<std::string>& fields);

// An amount as the registers write it: "1234.5" -> "1234.50", "" -> "0.00";
// any other text as base::ParseRegisterCents reads it ("1,234.5" and
// "1.234,5" -> "1234.50"); a text that does not read comes back trimmed and
// otherwise unchanged, for the checks that name it.
std::string formatMoney(std::string_view value);

// The first amount of the row (the rate aside) that does not read as a
// register amount (base::ParseRegisterAmount): its error, naming the field
// by its column (ColumnLabel). Nothing when every amount reads.
std::optional<base::Error> UnreadableAmount(const ProposalItem& row);

// The heading the register shows for an amount's JSON key ("importe_total"
// -> "Importe Total"), for the texts that name a field; the key itself when
// it has none.
std::string_view ColumnLabel(std::string_view key);

// ---- the proposal reader's path, which cuts its rows itself ----

// Every position a row's values and the preview's columns are read from
// lies below this one.
inline constexpr size_t kRowPositions = 36;
// The trimmed field at pos, empty outside the row.
inline std::string_view field(std::span<const std::string_view> row, size_t pos) {
  return pos < row.size() ? base::TrimSpace(row[pos]) : std::string_view();
}
// The row builder over the row's fields, into a new item; row becomes the
// item's Fields.
void buildProposalItem(ProposalItem& item, std::string_view book, std::span<const std::string_view> cells,
                       FieldList row);

// The positions of book's amount fields (bit p: position p), which the
// builder reads as amounts.
std::uint64_t AmountPositions(std::string_view book);

// Where the rows of a proposal are kept, to be read when wanted (a stored
// source): a workspace remembers where its last proposal is, not its rows.
class ProposalRows {
 public:
  virtual ~ProposalRows() = default;
  virtual base::Result<std::vector<ProposalItem>> Read(const base::Context& ctx) const = 0;
};

// What a workspace remembers of the last SIRE proposal of one book.
struct ProposalBinding {
  std::string RUC;
  std::string Period;
  std::string Ticket;
  std::string EvidencePath;
  std::string EvidenceHash;
  // The rows as SUNAT proposed them, with their draft row identifiers when
  // the workspace keeps drafts: without a store, the rows themselves; with
  // one, where they are stored.
  std::vector<ProposalItem> Items;
  std::shared_ptr<const ProposalRows> Stored;

  // The rows, read from where they are stored when they are.
  base::Result<std::vector<ProposalItem>> ReadItems(const base::Context& ctx) const {
    if (Stored) return Stored->Read(ctx);
    return Items;
  }
};

}  // namespace qv::sirerow
