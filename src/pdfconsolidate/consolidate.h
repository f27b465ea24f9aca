#pragma once
// The consolidated register book: many vouchers on landscape A4 pages, one
// line each, under a header with the book's title and the company, column
// heads repeated on every page, a totals row and a footer with the time of
// printing. Stateless: every call gets the whole book.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace qv::pdfconsolidate {

struct ConsolidatedBookLine {
  std::string Correlativo;  // empty: "M0001", "M0002", ... by position
  std::string FechaEmision;
  std::string FechaVenc;
  std::string TipoDoc;
  std::string Serie;
  std::string Numero;
  std::string TipoDocIdent;
  std::string NumDocIdent;
  std::string RazonSocial;
  std::string Moneda;     // empty prints "PEN"
  double TipoCambio = 0;  // zero or less prints 1.000
  double BaseGravada = 0;
  double IGV = 0;
  double NoGravada = 0;
  double ISC = 0;
  double ICBPER = 0;
  double Otros = 0;
  double Total = 0;  // zero: the sum of the other amounts
};

struct ConsolidatedBookRequest {
  std::string RUC;
  std::string RazonSocial;
  std::string Periodo;
  std::string TipoLibro;  // chooses the title
  std::vector<ConsolidatedBookLine> Lineas;
};

// One voucher as the page posts it. The breakdown amounts are optional: a
// row of a register proposal sends them, a bare list only its total.
struct PostedVoucher {
  std::string TipoCPE, Serie, Numero, FechaEmision, NumDoc, RazonSocial, Moneda, Libro;
  double ImporteTotal = 0;
  std::optional<double> BaseGravada, IGV, NoGravada, ISC, ICBPER, Otros, TipoCambio;
};

// The voucher's amounts can be put in soles: it is in soles, or carries an
// exchange rate above zero.
bool HasUsableRate(const PostedVoucher& d);

// The book line of a voucher with a usable rate, numbered "M0001"... by
// number. Amounts the row carries are taken as they are; only a row with
// nothing but its total has it split into base and IGV at base::kIGVRate. A
// foreign-currency row is converted with its own exchange rate, so every
// amount of the book is in soles. Each amount is rounded to cents so the
// totals row adds up what the lines print.
ConsolidatedBookLine LineOf(const PostedVoucher& d, std::size_t number);

// The title of a book kind: purchases, journal, else sales.
std::string BookTitle(std::string_view tipoLibro);

// The book's PDF. printedAt is the time the footer shows, in local time.
base::Result<std::string> GenerateConsolidatedBookPDF(const ConsolidatedBookRequest& req,
                                                      base::SysTime printedAt = std::chrono::system_clock::now());

// Several books in one document, each starting on a page of its own under
// its own title, with its own correlatives and totals row. The pages are
// numbered through the whole document.
base::Result<std::string> GenerateConsolidatedBooksPDF(std::span<const ConsolidatedBookRequest> books,
                                                       base::SysTime printedAt = std::chrono::system_clock::now());

}  // namespace qv::pdfconsolidate
