#pragma once
// The consolidated register book: many vouchers on landscape A4 pages, one
// line each, under a header with the book's title and the company, column
// heads repeated on every page, a totals row and a footer with the time of
// printing. Stateless: every call gets the whole book.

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
