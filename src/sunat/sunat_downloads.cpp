// The voucher documents: XML (with the "controlcpe" fallback), PDF, CDR and
// the short description.

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "net/http_client.h"
#include "sunat/inspect.h"
#include "sunat/sunat_client.h"
#include "sunat/voucher_format.h"

namespace qv::sunat {

namespace {

// Goes by the typed transport failure and not by the message, and is false for an error that
// carries none, such as an HTTP status. A connection reset does not count.
bool IsEOF(const base::Error& e) {
  const net::TransportError* te = net::AsTransportError(e);
  return te && te->failure == net::TransportFailure::kEarlyEOF;
}

// "RUC-TIPO-SERIE-NUMERO-LIBRO" with each part escaped as a path segment
// (the parts are validated first, so escaping is a second line of defence).
std::string Identifier(const records::Comprobante& c, bool trimLibro) {
  // Trimming is for the description query, which also validates with its own flag. With trimLibro,
  // " 2 " becomes "2"; without it the value is used as it stands.
  std::string_view libro = trimLibro ? base::TrimSpace(c.Libro) : std::string_view(c.Libro);
  // An empty libro means book "1", so a voucher with no book gives "20100066603-01-F001-123-1".
  if (libro.empty()) libro = "1";
  // The type goes through QueryTipo, which also looks at the series, so it can differ from the
  // two-digit type used in file names.
  return net::PathEscape(c.RUC) + "-" + net::PathEscape(QueryTipo(c.Tipo, c.Serie)) + "-" + net::PathEscape(c.Serie) +
         "-" + net::PathEscape(c.Numero) + "-" + net::PathEscape(libro);
}

// Puts the dash in by looking at whether anything has been written yet. Empty parts at the front
// vanish, but one in the middle leaves two dashes: "a", "", "b" gives "a--b".
std::string Dash(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '-';
    out += p;
  }
  return out;
}

// Adds the voucher to the message, as in "(20100066603-F001-123)", and keeps the cause in the
// chain, so callers can still find the HTTP status or judge whether the failure is transient.
base::Error WithVoucher(const base::Error& cause, std::string_view what, const records::Comprobante& c) {
  return base::Wrap(cause, std::string(what) + " (" + c.RUC + "-" + c.Serie + "-" + c.Numero + ")");
}

// Every document is named by its voucher: the names SUNAT's answers carry
// never choose the files' names.

// The document inside a ZIP answer, or why it is not there.
base::Result<records::DownloadedFile> XMLFromZip(std::string_view zip, std::string_view def,
                                                 std::string_view unreadable, std::string_view notXML) {
  auto entry = ExtractFileFromZip(zip, ".xml");
  // The kind is set to kUnavailable because a damaged package may arrive whole another time;
  // IsTransientDownloadError treats that kind as worth a retry.
  if (!entry) return base::Fail(base::Wrap(entry.error(), base::ErrorKind::kUnavailable, unreadable));
  if (!IsXMLContent(entry->Content)) return base::Fail(base::ErrorKind::kUnavailable, std::string(notXML));
  records::DownloadedFile f;
  f.FileName = std::string(def);
  f.Content = std::move(entry->Content);
  return f;
}

// Accepts three shapes of answer: a ZIP, bare XML, or JSON whose Base64 content is again a ZIP or
// XML. The raw forms are tested first, and only what is neither goes to the JSON parser. Whatever
// the shape, success means XML content named def.
base::Result<records::DownloadedFile> processXmlResponseBody(std::string_view body, std::string_view def) {
  base::Result<records::DownloadedFile> doc;
  if (IsZipContent(body)) {
    doc = XMLFromZip(body, def, "el ZIP de SUNAT no contiene un XML legible",
                     "el ZIP de SUNAT contiene un archivo que no es XML");
  } else if (IsXMLContent(body)) {
    doc = records::DownloadedFile{std::string(def), {}, std::string(body), false, {}, {}, 0};
  } else {
    // A parse error leaves the function here with its own text, so a message from SUNAT inside the
    // JSON reaches the caller.
    QV_ASSIGN_OR_RETURN(auto f, ParseJsonResponse(body));
    if (f.IsZip) {
      doc = XMLFromZip(f.Content, def, "el ZIP Base64 de SUNAT no contiene un XML legible",
                       "el ZIP Base64 de SUNAT contiene un archivo que no es XML");
    } else if (!IsXMLContent(f.Content)) {
      return base::Fail(base::ErrorKind::kUnavailable, "SUNAT respondió contenido Base64 que no es XML ni ZIP");
    } else {
      f.FileName = std::string(def);
      doc = std::move(f);
    }
  }
  // Catches a ZIP without usable XML, from either branch above, before doc is dereferenced.
  if (!doc) return doc;
  doc->ContentType = "application/xml";
  // By now the content is the extracted XML, even if it arrived packed.
  doc->IsZip = false;
  return doc;
}

// Looks for two error codes that settle the matter, in the body of an HTTP error only. Whitespace
// is removed and letters are lowered first, so "codError" : "301" matches the compact pattern; the
// code must be a quoted string.
bool isDefinitiveXMLFallbackAfterEOF(const base::Error& fallback) {
  const HTTPStatusError* h = AsHTTPStatusError(fallback);
  if (!h) return false;
  std::string compact;
  for (char c : h->Body) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    compact += c;
  }
  compact = base::ToLowerASCII(compact);
  return compact.find("\"coderror\":\"301\"") != std::string::npos ||
         compact.find("\"coderror\":\"302\"") != std::string::npos;
}

// Picks which of two failures the caller sees, and with it whether a retry looks worthwhile. The
// order is the rule: a transient failure on either side wins over a final one, except for the
// early-EOF case tested before it.
base::Error selectXMLDownloadError(const base::Error& primary, const base::Error& fallback) {
  // An ok primary means there is no first error to report: the fallback was called directly, or
  // the first answer had an empty body.
  if (primary.ok()) return base::Wrap(fallback, "descargando XML desde controlcpe");
  // Without this test a primary cut off early, which is transient, would be chosen below and the
  // voucher retried, although the fallback has already given a final answer.
  if (IsEOF(primary) && isDefinitiveXMLFallbackAfterEOF(fallback)) {
    return base::Wrap(fallback, "descargando XML desde controlcpe");
  }
  if (IsTransientDownloadError(fallback)) return base::Wrap(fallback, "descargando XML desde controlcpe");
  if (IsTransientDownloadError(primary)) return base::Wrap(primary, "descargando XML desde consultacpe");
  // Both failures are final. Only the fallback stays in the error chain; the primary survives as
  // text.
  return base::Wrapf(fallback, "descargando XML (primario: %s, respaldo: %w)", {primary.message()});
}

}  // namespace

base::Status SunatClient::ProbeConsultacpe(const base::Context& ctx, const records::Comprobante& c) {
  QV_TRY(ValidateVoucherForQuery(c));
  auto r = DoRequestOnce(ctx, "GET", baseURL_ + "/consultacpe/comprobantes/" + Identifier(c, false) + "/02");
  if (r) return base::Ok();
  // The null test matters: a token or transport failure has no HTTP status. 404 and 422 pass
  // because the query itself was let through, even if this voucher has no document.
  if (const HTTPStatusError* h = AsHTTPStatusError(r.error()); h && (h->StatusCode == 404 || h->StatusCode == 422)) {
    return base::Ok();
  }
  return base::Fail(base::Wrap(r.error(), "verificando permiso consultacpe"));
}

// Tries consultacpe once and, on any failure there, controlcpe once. The first error is carried
// along, so that if both fail selectXMLDownloadError can weigh them.
base::Result<records::DownloadedFile> SunatClient::DownloadXML(const base::Context& ctx,
                                                               const records::Comprobante& c) {
  QV_TRY(ValidateVoucherForQuery(c));
  std::string def = Dash({c.RUC, records::NormalizeTipo(c.Tipo), c.Serie, c.Numero}) + ".xml";
  base::Error primary;
  auto r = DoRequestOnce(ctx, "GET", baseURL_ + "/consultacpe/comprobantes/" + Identifier(c, false) + "/02");
  // Three outcomes: a readable document returns at once, an unreadable one or a failed request
  // sets primary, and a successful but empty answer leaves primary ok.
  if (r && !r->body.empty()) {
    auto doc = processXmlResponseBody(r->body, def);
    if (doc) return doc;
    primary = doc.error();
  } else if (!r) {
    primary = r.error();
  }
  return downloadXMLFallback(ctx, c, primary);
}

base::Result<records::DownloadedFile> SunatClient::DownloadXMLFallback(const base::Context& ctx,
                                                                       const records::Comprobante& c) {
  QV_TRY(ValidateVoucherForQuery(c));
  // An ok Error as primary says that no earlier attempt was made, so a failure is reported as
  // coming from controlcpe alone.
  return downloadXMLFallback(ctx, c, base::Error());
}

base::Result<records::DownloadedFile> SunatClient::downloadXMLFallback(const base::Context& ctx,
                                                                       const records::Comprobante& c,
                                                                       const base::Error& primary) {
  std::string tipo = records::NormalizeTipo(c.Tipo);
  std::string def = Dash({c.RUC, tipo, c.Serie, c.Numero}) + ".xml";
  // This service is asked with four parts, without a book and with the plain two-digit type:
  // "20100066603-01-F001-123".
  std::string url = baseURL_ + "/controlcpe/consultaxml/" + net::PathEscape(c.RUC) + "-" + net::PathEscape(tipo) + "-" +
                    net::PathEscape(c.Serie) + "-" + net::PathEscape(c.Numero);
  auto r = DoRequestOnce(ctx, "GET", url);
  if (!r) return base::Fail(selectXMLDownloadError(primary, r.error()));
  auto doc = processXmlResponseBody(r->body, def);
  if (!doc) return base::Fail(selectXMLDownloadError(primary, doc.error()));
  return doc;
}

// Stricter than ProbeConsultacpe: it downloads the document and checks its content, so a 404 is a
// failure here.
base::Status SunatClient::ProbeXMLFallback(const base::Context& ctx, const records::Comprobante& c) {
  QV_ASSIGN_OR_RETURN(auto f, DownloadXMLFallback(ctx, c));
  return ValidateContentIntegrity(f.Content, "XML");
}

base::Result<records::DownloadedFile> SunatClient::DownloadPDF(const base::Context& ctx,
                                                               const records::Comprobante& c) {
  std::string qtipo = QueryTipo(c.Tipo, c.Serie);
  // Answered before validation and without a request, as kNotFound, because asking again cannot
  // produce a PDF for this type.
  if (qtipo == "30") {
    const std::string none = "SUNAT no publica PDF para documentos del adquirente con tarjetas emitidas por terceros";
    return base::Fail(base::Explain(base::Error::New(base::ErrorKind::kNotFound, none), none));
  }
  QV_TRY(ValidateVoucherForQuery(c));
  // The only download here that retries; the others make a single attempt and leave repeating to
  // the caller.
  auto r = DoRequestWithRetries(ctx, "GET", baseURL_ + "/consultacpe/comprobantes/" + Identifier(c, false) + "/01");
  if (!r) return base::Fail(WithVoucher(r.error(), "error descargando PDF de SUNAT", c));
  // Filed under the voucher's own two-digit type, whatever type SUNAT's
  // query needed (a credit note is asked for as F7 or B7): every document
  // of a voucher then shares one name the archive and the index read.
  std::string def = Dash({c.RUC, records::NormalizeTipo(c.Tipo), c.Serie, c.Numero}) + ".pdf";
  records::DownloadedFile doc;
  if (r->body.size() > 3 && r->body.starts_with("%PDF")) {
    doc.Content = std::move(r->body);
  } else {
    // Anything not starting with "%PDF" is read as the JSON envelope. An HTML error page sent with
    // status 200 has already been retried by the request loop.
    QV_ASSIGN_OR_RETURN(auto f, ParseJsonResponse(r->body));
    doc = std::move(f);
    // A ZIP that yields no PDF is no PDF: the engine then renders one from
    // the XML, instead of filing the package as the document.
    if (doc.IsZip) {
      auto entry = ExtractFileFromZip(doc.Content, ".pdf");
      if (!entry) {
        constexpr std::string_view kNoPDF = "el ZIP de SUNAT no contiene un PDF legible";
        // The error is not turned into kUnavailable as XMLFromZip does; a package without a PDF is
        // meant to lead to a rendered one, not to another download.
        return base::Fail(base::Explain(base::Wrap(entry.error(), kNoPDF), std::string(kNoPDF)));
      }
      doc.Content = std::move(entry->Content);
      doc.IsZip = false;
    }
  }
  // The file is named by the voucher, never by the names SUNAT's answer
  // carries.
  doc.FileName = def;
  doc.ContentType = "application/pdf";
  return doc;
}

base::Result<records::DownloadedFile> SunatClient::DownloadCDR(const base::Context& ctx,
                                                               const records::Comprobante& c) {
  QV_TRY(ValidateVoucherForQuery(c));
  auto r = DoRequestOnce(ctx, "GET", baseURL_ + "/consultacpe/comprobantes/" + Identifier(c, false) + "/03");
  if (!r) {
    // Both statuses mean that SUNAT has no receipt for the voucher. Other failures keep their
    // cause and get the voucher's name below.
    if (const HTTPStatusError* h = AsHTTPStatusError(r.error()); h && (h->StatusCode == 404 || h->StatusCode == 422)) {
      // Deliberately not chained to the status: a missing CDR is final.
      return base::Fail(
          base::WrapKeep(ErrNoCDR(), "comprobante sin CDR en SUNAT (HTTP " + std::to_string(h->StatusCode) + ")"));
    }
    return base::Fail(WithVoucher(r.error(), "error descargando CDR de SUNAT", c));
  }
  // The receipt is filed under the two-digit type too (see DownloadPDF).
  std::string stem = "R-" + Dash({c.RUC, records::NormalizeTipo(c.Tipo), c.Serie, c.Numero});
  std::string def = stem + ".zip";
  records::DownloadedFile doc;
  if (IsZipContent(r->body)) {
    doc.FileName = def;
    doc.ContentType = "application/zip";
    doc.IsZip = true;
    doc.Content = std::move(r->body);
    return doc;
  }
  // The result is kept even when parsing fails, because its error is what the last line returns if
  // the body is not markup either.
  auto f = ParseJsonResponse(r->body);
  if (f) {
    doc = std::move(*f);
    if (doc.IsZip) {
      doc.FileName = def;
      doc.ContentType = "application/zip";
    } else {
      doc.FileName = stem + ".xml";
      doc.ContentType = "application/xml";
    }
    return doc;
  }
  if (base::TrimSpace(r->body).starts_with("<")) {
    doc.FileName = stem + ".xml";
    doc.ContentType = "application/xml";
    doc.IsZip = false;
    doc.Content = std::move(r->body);
    return doc;
  }
  // Returning the parser's error keeps a message SUNAT sent in place of a receipt, such as "SUNAT
  // reportó mensaje: ...".
  return base::Fail(f.error());
}

base::Result<records::DescriptionResult> SunatClient::DownloadDescription(const base::Context& ctx,
                                                                          const records::Comprobante& c) {
  QV_TRY(ValidateVoucherForQuery(c, true));
  // The identifier stands alone here, without the "/01", "/02" or "/03" that selects a document in
  // the other queries.
  auto r = DoRequestOnce(ctx, "GET", baseURL_ + "/consultacpe/comprobantes/" + Identifier(c, true));
  if (!r) return base::Fail(WithVoucher(r.error(), "error descargando descripción de SUNAT", c));

  // An answer that cannot be read may come whole on another attempt.
  auto unreadable = [](const base::Error& why) {
    return base::Fail(base::Explain(base::Wrap(why, base::ErrorKind::kUnavailable, "respuesta de descripción inválida"),
                                    "SUNAT devolvió una descripción que no se pudo leer"));
  };
  // For answers that parse as JSON but have the wrong shape; they take the same path as broken
  // JSON and so count as transient.
  auto invalid = [&](std::string why) {
    return unreadable(base::Error::New(base::ErrorKind::kUnavailable, std::move(why)));
  };
  auto parsed = base::ParseJSON(r->body);
  if (!parsed) return unreadable(parsed.error());
  if (!parsed->is_object()) return invalid("se esperaba un objeto JSON");
  // Returns false only when the field has the wrong type. A missing or null field is fine and
  // leaves out untouched, so callers pass a fresh empty string.
  auto text = [](const base::Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };

  std::vector<std::string> desc, plates;
  auto list = parsed->find("comprobantes");
  // A missing or null list is not an error: it ends as "no description" below. A list of another
  // type makes the whole answer invalid, and so does one bad element; a partial description is not
  // returned.
  if (list != parsed->end() && !list->is_null()) {
    if (!list->is_array()) return invalid("\"comprobantes\" no es una lista");
    for (const auto& e : *list) {
      if (!e.is_object()) return invalid("un comprobante no es un objeto");
      std::string placa, concepto, observacion;
      if (!text(e, "placaVehicular", placa) || !text(e, "desConcepto", concepto) ||
          !text(e, "desObservacion", observacion)) {
        return invalid("un campo de texto no es texto");
      }
      // Plates go to their own list and come back as a separate text, not mixed into the
      // description.
      appendUnique(plates, placa);
      auto items = e.find("informacionItems");
      if (items != e.end() && !items->is_null()) {
        if (!items->is_array()) return invalid("\"informacionItems\" no es una lista");
        for (const auto& it : *items) {
          if (!it.is_object()) return invalid("un ítem no es un objeto");
          std::string item;
          if (!text(it, "desItem", item)) return invalid("\"desItem\" no es texto");
          appendUnique(desc, item);
        }
      }
      // Comes after the items, so the text reads items, then concept, then observation for each
      // voucher in the list.
      appendUnique(desc, concepto);
      // Blank text is tested before the label is added; otherwise an empty observation would leave
      // a bare "Observación: " and the answer would no longer count as having no description.
      if (!base::TrimSpace(observacion).empty()) {
        appendUnique(desc, "Observación: " + std::string(base::TrimSpace(observacion)));
      }
    }
  }
  // A plate alone is enough for a result. ErrNoDescription stays recognisable, so a caller can
  // tell an absent description from an unreadable answer.
  if (desc.empty() && plates.empty()) {
    return base::Fail(base::Explain(
        base::WrapKeep(ErrNoDescription(), "SUNAT no devolvió descripción para el comprobante (HTTP 422)"),
        "SUNAT no devolvió descripción para el comprobante"));
  }
  return records::DescriptionResult{base::Join(desc, "; "), base::Join(plates, "; ")};
}

}  // namespace qv::sunat
