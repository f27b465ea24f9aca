#pragma once
// Fee-receipt lists brought from files or pasted text: SUNAT's TXT listing,
// CSV, XLSX/XLSM workbooks (the import template or any sheet with
// recognisable columns) and lines pasted into the screen. Each call is a
// pure function of its input; rows that give no receipt are counted and
// reported as warnings, one per reason, naming the rows, never as an error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/records.h"

namespace qv::rxh {

// What a list gave, but its receipts.
struct ParseSummary {
  std::string Modo;
  std::string Periodo;
  std::string FormatoOrigen;  // "EXCEL", "CSV", "TXT_SUNAT" or "TEXTO"
  int64_t Total = 0;
  int64_t Descartados = 0;
  std::vector<std::string> Advertencias;
};

// One receipt of a list: its voucher row and what the list says of it
// besides. SUNAT's own listing gives each receipt's state, income tax, net
// fee and amount still pending; a list without those columns (a pasted
// line, the import template) leaves them absent, and only then does the
// screen assume a valid receipt without withholding. Amounts are texts as
// Monto is: read as every amount of a file, or kept as written when they
// do not read, for the screen to name.
struct ReciboImportado : records::Comprobante {
  std::optional<std::string> Estado;
  std::optional<std::string> ImpuestoRenta;
  std::optional<std::string> RentaNeta;
  std::optional<std::string> MontoPendiente;

  // The voucher row's keys, then "estado", "impuesto_renta", "renta_neta"
  // and "monto_pendiente" for the columns the list has.
  base::Json ToJSON() const;
};

struct ParseResult : ParseSummary {
  std::vector<ReciboImportado> Items;
};

// Texts kept end to end in blocks and found by hash: a set of a million
// receipt ids costs their bytes and a few words each, no node per id, and
// never copies what it holds as it grows.
class IdSet {
 public:
  // False when id is there already.
  bool Insert(std::string_view id);
  size_t Size() const { return refs_.size(); }
  // The i-th id inserted.
  std::string_view At(size_t i) const {
    const Ref& r = refs_[i];
    return {blocks_[r.block].get() + r.off, r.len};
  }

 private:
  struct Ref {
    uint32_t block = 0, off = 0, len = 0;
  };
  struct Slot {
    uint32_t item = 0;  // id number + 1, 0 for none
    uint32_t hash = 0;
  };
  void place(size_t item, size_t hash);
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t room_ = 0;       // free bytes at the end of the last block
  size_t blockSize_ = 0;  // of the next block
  size_t lastSize_ = 0;   // of the last block
  std::vector<Ref> refs_;
  std::vector<Slot> slots_;
};

// Receives each receipt a list gives as it is read, in order, each id
// once; it may be moved from.
using ItemFn = std::function<void(ReciboImportado& r)>;

// ParseFile and ParseText as walks: the receipts go to fn as they are read
// and are not held, so a list of a million rows costs a row at a time and
// its ids. A walk of the same input gives the same receipts every time.
// ids, when given, is the set the walk keeps its ids in (empty), left
// holding the id of every receipt given, in order.
base::Result<ParseSummary> WalkFile(std::string_view filename, std::string_view data, std::string_view modo,
                                    std::string_view activeRUC, std::string_view activeRazon,
                                    std::string_view defaultPeriodo, const ItemFn& fn, IdSet* ids = nullptr);
base::Result<ParseSummary> WalkText(std::string_view rawText, std::string_view modo, std::string_view activeRUC,
                                    std::string_view activeRazon, std::string_view defaultPeriodo, const ItemFn& fn,
                                    IdSet* ids = nullptr);

base::Result<ParseResult> ParseFile(std::string_view filename, std::string_view data, std::string_view modo,
                                    std::string_view activeRUC, std::string_view activeRazon,
                                    std::string_view defaultPeriodo);
base::Result<ParseResult> ParseText(std::string_view rawText, std::string_view modo, std::string_view activeRUC,
                                    std::string_view activeRazon, std::string_view defaultPeriodo);

// Bytes as text: a UTF-8 byte-order mark dropped, bytes that are not UTF-8
// read as Windows-1252.
std::string decodeTextBytes(std::string_view data);
// Header text as the column search compares it ("Nro. Doc. Emisor" ->
// "nro doc emisor").
std::string normalizeHeader(std::string_view s);
// "|", "\t", ";", "," or '\0' for none.
char detectDelimiter(const std::vector<std::string>& lines);

}  // namespace qv::rxh
