/*
 * Turns the vouchers posted by the page into one PDF with a book for each register. The body is
 * first decoded into Options, where a wrong type or an overlong text ends the request; then the
 * RUC is resolved to a company, and each voucher with a usable exchange rate becomes a line of its
 * book. The books are drawn together in one call. The answer is the PDF itself or, with
 * format=json, a JSON object that also carries the counts, the sum in soles and the vouchers left
 * out. A request keeps its state in local variables, so nothing passes from one call to the next.
 */
#include "pdfconsolidate/http/routes.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "api/handler_kit.h"
#include "api/helpers.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "api/server.h"
#include "base/encoding.h"
#include "base/member_reader.h"
#include "base/money.h"
#include "base/strings.h"
#include "base/text.h"
#include "pdfconsolidate/consolidate.h"

namespace qv::pdfconsolidate {

using namespace api::kit;
using api::sanitizeHeaderFilename;

namespace {

// A few thousand vouchers take well under a megabyte; a period's whole
// proposal still fits.
constexpr std::size_t kBodyLimit = 16 << 20;
// The longest text of the request: longer ones are no voucher's and could
// not be printed.
constexpr std::size_t kMaxText = 1000;
// A decoded request. A member the body leaves out stays an empty text or an empty list, and the
// handler chooses the fallback.
struct Options {
  std::string ruc, libro, periodo;
  std::vector<PostedVoucher> documentos;
};

// The body as the page sends it; the error names the first member that
// has the wrong type.
base::Result<Options> decodeOptions(const base::Json& body) {
  if (!body.is_object()) return base::Fail(base::ErrorKind::kInvalidInput, "se esperaba un objeto JSON");
  Options o;
  using TextField = std::pair<const char*, std::string*>;
  using NumberField = std::pair<const char*, std::optional<double>*>;
  // The limit counts characters, not bytes, so accented letters do not shorten the text a client
  // may send.
  auto tooLong = [](const std::string& name, const std::string& text) {
    return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("{} tiene {} caracteres; se admiten hasta {}", name,
                                                                  base::CountUTF8(text), kMaxText));
  };
  // The table ties each member to the field it fills. Its order decides which error is reported
  // when several members are wrong.
  for (auto [key, out] : {TextField{"ruc", &o.ruc}, TextField{"libro", &o.libro}, TextField{"periodo", &o.periodo}}) {
    QV_TRY(base::ReadMember(body, key, *out));
    if (base::CountUTF8(*out) > kMaxText) return tooLong(key, *out);
  }
  auto docs = body.find("documentos");
  // A missing or null list is accepted and means no vouchers; the handler then prints an empty
  // book. Any other value that is not an array is refused.
  if (docs == body.end() || docs->is_null()) return o;
  if (!docs->is_array()) return base::Fail(base::ErrorKind::kInvalidInput, "documentos debe ser una lista");
  for (size_t i = 0; i < docs->size(); ++i) {
    const auto& d = (*docs)[i];
    if (!d.is_object())
      return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("documentos[{}] debe ser un objeto", i));
    PostedVoucher doc;
    // The tables point into this voucher, so they are rebuilt on each turn and must not be used
    // after it is moved into the list.
    const TextField texts[] = {{"tipo_cpe", &doc.TipoCPE}, {"serie", &doc.Serie},
                               {"numero", &doc.Numero},    {"fecha_emision", &doc.FechaEmision},
                               {"num_doc", &doc.NumDoc},   {"razon_social", &doc.RazonSocial},
                               {"moneda", &doc.Moneda},    {"libro", &doc.Libro}};
    for (auto [key, out] : texts) {
      // The reader is given the element's path, so its error names the voucher as well as the
      // member.
      if (auto st = base::MemberReader(d, fmt::format("documentos[{}]", i)).Text(key, *out).status(); !st)
        return base::Fail(st.error());
      if (base::CountUTF8(*out) > kMaxText) return tooLong(fmt::format("documentos[{}].{}", i, key), *out);
    }
    // The total is read into a local optional because the voucher stores it as a plain number. The
    // other amounts stay optional in the voucher: a breakdown that was not sent must remain
    // distinct from one sent as zero, as a bare total is split at the IGV rate.
    std::optional<double> total;
    const NumberField numbers[] = {{"importe_total", &total}, {"base_gravada", &doc.BaseGravada},
                                   {"igv", &doc.IGV},         {"no_gravada", &doc.NoGravada},
                                   {"isc", &doc.ISC},         {"icbper", &doc.ICBPER},
                                   {"otros", &doc.Otros},     {"tipo_cambio", &doc.TipoCambio}};
    for (auto [key, out] : numbers) {
      // The reader's own error is replaced by one text that gives index and member, such as
      // documentos[0].importe_total for a number sent in quotes.
      if (!base::MemberReader(d).Number(key, *out).ok())
        return base::Fail(base::ErrorKind::kInvalidInput, fmt::format("documentos[{}].{} debe ser un número", i, key));
    }
    doc.ImporteTotal = total.value_or(0);
    o.documentos.push_back(std::move(doc));
  }
  return o;
}

}  // namespace

RouteGroup PdfConsolidateRoutes() {
  return {"libro-consolidado", [](Server& s) {
            return std::vector<Route>{
                {"/api/pdf/consolidate", Bind(s, HandleConsolidarPdf), Guard::kSession, kBodyLimit},
            };
          }};
}

// Each check answers and returns on failure, in this order: method, JSON, members, company.
// Nothing is drawn until all have passed.
void HandleConsolidarPdf(Server& s, net::ServerRequest& r, net::ResponseWriter& w) {
  if (!RequireMethod(r, w, "POST")) return;
  auto body = decodeJSONPrefix(r.body, kBodyLimit);
  if (!body) {
    respondError(w, base::Wrap(body.error(), base::ErrorKind::kInvalidInput, "Opciones inválidas"));
    return;
  }
  auto opts = decodeOptions(*body);
  if (!opts) {
    respondError(w, base::Wrap(opts.error(), base::ErrorKind::kInvalidInput, "Opciones inválidas"));
    return;
  }
  auto company = s.resolveRequestRUC(opts->ruc);
  if (!company.Found) {
    respondError(w, base::ErrorKind::kConflict, NoCompanyRUCMessage("consolidar el libro en PDF"));
    return;
  }
  // A company known by its RUC alone still gets a name in the book's heading.
  if (base::TrimSpace(company.BusinessName).empty()) company.BusinessName = "CONTRIBUYENTE " + company.RUC;

  // Sales and purchases are separate books: a voucher that names its own
  // register goes to that book, the others to the requested one; books
  // print in the order their first voucher came.
  std::vector<pdfconsolidate::ConsolidatedBookRequest> books;
  // Finds the book for a kind or opens a new one. Titles are compared rather than kinds, so "RCE"
  // and "COMPRAS" share one book. The reference points into the vector and stops being valid when
  // a later call adds a book, so it is used at once and not kept. With VENTAS requested, vouchers
  // marked RCE, blank, RCE give purchases first with two lines, then sales with one.
  auto bookFor = [&](const std::string& kind) -> pdfconsolidate::ConsolidatedBookRequest& {
    std::string title = pdfconsolidate::BookTitle(kind);
    for (auto& b : books)
      if (pdfconsolidate::BookTitle(b.TipoLibro) == title) return b;
    books.push_back({company.RUC, company.BusinessName, opts->periodo, kind, {}});
    return books.back();
  };
  // A foreign-currency voucher without its own rate cannot be put in soles:
  // it stays out of the book, named, rather than printed at 1.000.
  double sum = 0;
  size_t printed = 0;
  std::vector<std::string> omitidos;
  for (const auto& d : opts->documentos) {
    // Tested before a book is looked up, so a voucher that is left out neither opens an empty book
    // nor uses up a correlative.
    if (!HasUsableRate(d)) {
      omitidos.push_back(fmt::format("{} {}-{} en {}: sin tipo de cambio; no se incluyó en el libro",
                                     base::TrimSpace(d.TipoCPE).empty() ? "01" : base::TrimSpace(d.TipoCPE),
                                     base::TrimSpace(d.Serie), base::TrimSpace(d.Numero),
                                     base::ToUpperASCII(base::TrimSpace(d.Moneda))));
      continue;
    }
    auto& book = bookFor(base::TrimSpace(d.Libro).empty() ? opts->libro : d.Libro);
    // The position is counted within the voucher's own book, so each book numbers its lines from
    // 1.
    book.Lineas.push_back(LineOf(d, book.Lineas.size() + 1));
    // Adds the line's total, already in soles and rounded, so the sum agrees with the totals the
    // books print.
    sum += book.Lineas.back().Total;
    ++printed;
  }
  // With no line at all, whether nothing was sent or everything was left out, the requested book
  // is still printed with zero totals.
  if (books.empty()) bookFor(opts->libro);

  auto pdf = pdfconsolidate::GenerateConsolidatedBooksPDF(books);
  if (!pdf) {
    respondError(w, pdf.error(), "No se pudo consolidar los PDF");
    return;
  }
  std::string periodo = opts->periodo;
  // The file name takes the period without dashes, 2024-01 as 202401; the book's heading keeps the
  // period as sent.
  std::erase(periodo, '-');
  // The book kind comes from the request and ends up inside a quoted header value, so the name is
  // cleaned before use.
  std::string name = sanitizeHeaderFilename(fmt::format("LIBRO_{}_{}_{}.pdf", opts->libro, company.RUC, periodo));

  if (r.Query("format") == "json") {
    base::Json out = base::Json::object();
    out["success"] = true;
    out["nombre_archivo"] = name;
    // The number printed, not received: the two differ by the vouchers listed in errores.
    out["total_documentos"] = printed;
    out["documentos_recibidos"] = opts->documentos.size();
    out["total_importe"] = base::RoundToCents(sum);  // soles, as the book adds them
    // Null, not an empty list, when every voucher was printed.
    out["errores"] = omitidos.empty() ? base::Json(nullptr) : base::Json(omitidos);
    out["pdf_base64"] = base::Base64Encode(*pdf);
    respondJSON(w, 200, out);
    return;
  }
  w.SetHeader("Content-Type", "application/pdf");
  w.SetHeader("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  w.WriteHeader(200);
  w.Write(*pdf);
}

}  // namespace qv::pdfconsolidate
