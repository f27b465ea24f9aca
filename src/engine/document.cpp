// Downloading one document: reuse of a filed copy, the SUNAT fetch with its
// content check, filing, the PDF rendered from the XML, the description
// stage and its cache; the guard every error text passes before it is shown.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "engine/engine_internal.h"
#include "pdfgen/pdfgen.h"
#include "sunat/inspect.h"
#include "sunat/sunat_client.h"
#include "sunat/voucher_format.h"
#include "voucherdesc/store.h"

namespace qv::engine {

namespace fs = std::filesystem;

namespace {

// These strings are compared as well as shown. ClassifyResult matches kOrigenExistente and
// kOrigenPDF, and logTrafficAttempt compares the origin with the literal "archivo existente", so
// rewording one of them changes how results are counted.
constexpr std::string_view kOrigenExistente = "archivo existente";
constexpr std::string_view kOrigenSunat = "descargado de SUNAT";
constexpr std::string_view kOrigenPDF = "generado desde XML";
constexpr std::string_view kOrigenXMLLocal = "extraído del XML local";
constexpr std::string_view kOrigenXMLDescargado = "extraído del XML descargado";
constexpr std::string_view kOrigenJSON = "consulta JSON de respaldo";

// Reads the whole file in binary mode, so the bytes arrive unchanged. A file that cannot be opened
// is kNotFound; one that breaks off while being read is kInternal.
base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::ErrorKind::kNotFound, "no se pudo abrir " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  // The input stream is what gets checked, not ss: copying an empty file sets the fail bit on ss,
  // yet an empty file is returned as an empty string and not as an error.
  if (in.bad()) return base::Fail(base::ErrorKind::kInternal, "no se pudo leer " + path);
  return ss.str();
}

// The XML inside a filed ZIP package, else the bytes as they are.
std::string xmlOrZipped(std::string bytes) {
  // Both ways out of a failure hand the bytes back untouched, so the caller's own parse reports
  // what is wrong with them. generatePDFFromXML unzips for itself because it wants that failure
  // named.
  if (!sunat::IsZipContent(bytes)) return bytes;
  auto e = sunat::ExtractFileFromZip(bytes, ".xml");
  if (!e) return bytes;
  return std::move(e->Content);
}

// A file that could not be filed: a full disk says so, anything else that
// the downloads folder refused it.
base::Error savingFailure(const base::Error& err, std::string_view step) {
  // The kind is read after wrapping, so this depends on Wrap keeping the kind of the error it
  // wraps.
  const base::Error wrapped = base::Wrap(err, step);
  if (wrapped.kind() == base::ErrorKind::kStorageFull) return base::ExplainStorageFull(wrapped, "el archivo");
  return base::Explain(wrapped, "No se pudo guardar el archivo en la carpeta de descargas");
}

// Shared by the two steps of generatePDFFromXML that can fail on a filed XML, reading and
// unzipping: step keeps them apart in the technical text, while the sentence for the person is the
// same.
base::Error localXMLFailure(const base::Error& err, std::string_view step) {
  return base::Explain(base::Wrap(err, step), "No se pudo leer el XML guardado del comprobante");
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// A plate without a description counts as text. downloadDescription treats a cached row with
// neither as a miss and goes on to the next source.
bool hasText(const voucherdesc::Record& r) { return !r.Description.empty() || !r.VehiclePlate.empty(); }

// Forwards each call to the shared SunatClient and joins two interfaces in one object. The engine
// holds it as a DownloadClient and finds the ConnectionController side by dynamic_cast, so a
// client without that side simply gets no transport resets.
class SunatDownloadClient final : public DownloadClient, public ConnectionController {
 public:
  explicit SunatDownloadClient(std::shared_ptr<sunat::SunatClient> c) : c_(std::move(c)) {}
  base::Result<records::DownloadedFile> DownloadCDR(const base::Context& ctx, const records::Comprobante& v) override {
    return c_->DownloadCDR(ctx, v);
  }
  base::Result<records::DescriptionResult> DownloadDescription(const base::Context& ctx,
                                                               const records::Comprobante& v) override {
    return c_->DownloadDescription(ctx, v);
  }
  base::Result<records::DownloadedFile> DownloadPDF(const base::Context& ctx, const records::Comprobante& v) override {
    return c_->DownloadPDF(ctx, v);
  }
  base::Result<records::DownloadedFile> DownloadXML(const base::Context& ctx, const records::Comprobante& v) override {
    return c_->DownloadXML(ctx, v);
  }
  base::Result<records::DownloadedFile> DownloadXMLFallback(const base::Context& ctx,
                                                            const records::Comprobante& v) override {
    return c_->DownloadXMLFallback(ctx, v);
  }
  base::Status ProbeConsultacpe(const base::Context& ctx, const records::Comprobante& v) override {
    return c_->ProbeConsultacpe(ctx, v);
  }
  base::Status ProbeXMLFallback(const base::Context& ctx, const records::Comprobante& v) override {
    return c_->ProbeXMLFallback(ctx, v);
  }
  base::Status RefreshToken(const base::Context& ctx) override { return c_->RefreshToken(ctx); }
  void CloseIdleConnections() override { c_->CloseIdleConnections(); }
  void ResetTransport() override { c_->ResetTransport(); }

 private:
  std::shared_ptr<sunat::SunatClient> c_;
};

}  // namespace

std::shared_ptr<DownloadClient> NewSunatDownloadClient(std::shared_ptr<sunat::SunatClient> client) {
  return std::make_shared<SunatDownloadClient>(std::move(client));
}

// ---------- small operations ----------

bool IsKnownKind(std::string_view kind) { return kind == "XML" || kind == "PDF" || kind == "CDR" || kind == "DESC"; }

// Identifies a voucher within a batch, for example "R|01|F001|25|3" for RUC R, type 01, F001-25 on
// row 3. The row is part of it, so the same voucher on two rows has two keys. The fields are taken
// as they stand: number and type must be normalised beforehand or equal vouchers get different
// keys.
std::string VoucherKey(const records::Comprobante& c) {
  return fmt::format("{}|{}|{}|{}|{}", c.RUC, c.Tipo, c.Serie, c.Numero, c.RowIndex);
}

// RecordUntried builds this same key by hand from VoucherKey, "|" and the kind; the two must stay
// in step or it would miss results already in the index.
std::string ResultKey(const records::ItemResult& r) { return VoucherKey(r.Comprobante) + "|" + r.Tipo; }

// Keeps the order of the list. For CDR a series that starts with E is left out, whatever its case
// or surrounding spaces: " e001" goes, "F001" stays. The batch total is counted through this
// function too, so a change here changes both the total and the work.
Vouchers EligibleForStage(const Vouchers& vouchers, std::string_view kind) {
  if (kind != "CDR") return vouchers;
  Vouchers out;
  for (const auto& c : vouchers)
    if (!base::ToUpperASCII(base::TrimSpace(c.Serie)).starts_with('E')) out.push_back(c);
  return out;
}

// Puts the newer attempts in the places of the older ones, keeping the order of current. The kind
// is not part of the key, so both lists must belong to one kind. A replacement without a
// counterpart is dropped, and of two for the same voucher the later one wins.
Attempts ReplaceAttempts(Attempts current, const Attempts& replacements) {
  std::unordered_map<std::string, const Attempt*> by;
  // The map points into replacements, which outlives it here; nothing is copied until a match is
  // found.
  for (const auto& r : replacements) by[VoucherKey(r.item.Comprobante)] = &r;
  if (by.empty()) return current;
  for (auto& c : current)
    if (auto it = by.find(VoucherKey(c.item.Comprobante)); it != by.end()) c = *it->second;
  return current;
}

// Normalises the number and derives the book from the sheet name. The type is left alone:
// DownloadItem and launchBatch both normalise it right after this call.
records::Comprobante PrepareComprobante(records::Comprobante c) {
  c.Numero = records::NormalizeNumero(c.Numero);
  std::string sheet = base::ToLowerASCII(base::TrimSpace(c.SheetName));
  // "rvie" is tested first, so a sheet named "RVIE comprobantes" gets book 1 although it also
  // matches the second test. A name that matches neither keeps the book it came with.
  if (sheet.find("rvie") != std::string::npos)
    c.Libro = "1";
  else if (sheet.find("cpe") != std::string::npos || sheet.find("comprobante") != std::string::npos)
    c.Libro = "2";
  return c;
}

// False for an error that carries no HTTP status, such as a broken connection.
bool HasStatus(const base::Error& err, int64_t status) {
  const auto* h = sunat::AsHTTPStatusError(err);
  return h && h->StatusCode == status;
}

// A 401 counts as recoverable here in addition to what the SUNAT client calls transient. No error
// at all is not recoverable, so callers may pass one unchecked.
bool IsRecoverableAttempt(const base::Error& err) {
  if (err.ok()) return false;
  if (HasStatus(err, 401)) return true;
  return sunat::IsTransientDownloadError(err);
}

// Milliseconds are truncated and seconds are rounded to one decimal: 999.9 ms prints "999 ms" and
// 1.46 s prints "1.5 s".
std::string FormatAttemptDuration(std::chrono::nanoseconds d) {
  if (d < std::chrono::seconds(1))
    return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

Attempt FailedAttempt(const records::Comprobante& c, std::string_view kind, base::Error err) {
  Attempt a;
  a.item.Comprobante = c;
  a.item.Tipo = std::string(kind);
  a.item.Exito = false;
  // The category and the sentence are read from what the failure carries
  // (its sentinels, SUNAT's status and codes, its kind), never its words.
  a.item.Categoria = FailureCategory(err);
  a.item.Error = ResultErrorText(kind, err);
  // Moved last: the category and the sentence above are both read from err.
  a.err = std::move(err);
  return a;
}

// The order of the tests decides. Cancellation wins over everything, a category attached where the
// failure was made wins over the sentinels, and the HTTP status is read after both. What nothing
// matches ends as recoverable.
std::string FailureCategory(const base::Error& err) {
  if (err.Is(base::ErrCanceled())) return std::string(kCategoriaCancelado);
  if (const auto* given = err.Find<Category>()) return given->Name;
  if (err.Is(sunat::ErrCredentialsRefused())) return std::string(kCategoriaCredenciales);
  if (err.Is(sunat::ErrNoCDR()) || err.Is(sunat::ErrNotAtSunat())) return "no_disponible_sunat";
  if (err.Is(sunat::ErrNoDescription())) return "consulta_no_admitida";
  if (const auto* h = sunat::AsHTTPStatusError(err)) {
    // The body is passed along with the code because the meaning depends on both. Statuses that
    // mean throttling, an outage or refused credentials take the default and end as recoverable;
    // the credentials category comes from the sentinel or from a given Category.
    switch (sunat::MeaningOf(static_cast<int>(h->StatusCode), h->Body)) {
      case sunat::StatusMeaning::kMissing:
        return "no_disponible_sunat";
      case sunat::StatusMeaning::kNotAdmitted:
      case sunat::StatusMeaning::kForbidden:
        return "consulta_no_admitida";
      default:
        break;
    }
  }
  return std::string(kCategoriaRecuperable);
}

// A successful attempt at a document that now lies filed at path.
Attempt FiledAttempt(const records::Comprobante& c, std::string_view kind, std::string name, std::string path,
                     int64_t size, std::string_view origen) {
  // err keeps its default value, which err.ok() reads as success.
  Attempt a;
  a.item.Comprobante = c;
  a.item.Tipo = std::string(kind);
  a.item.Exito = true;
  a.item.NomArchivo = std::move(name);
  a.item.RutaLocal = std::move(path);
  a.item.TamanoBytes = size;
  a.item.Origen = std::string(origen);
  return a;
}

// recordLocked calls this for a result that arrives without a category. A success is classed by
// where the document came from, so Origen must be set before the result is recorded.
std::string ClassifyResult(const records::ItemResult& r) {
  if (r.Exito) {
    const std::string_view origen = base::TrimSpace(r.Origen);
    if (base::EqualFoldASCII(origen, kOrigenExistente)) return "ya_existente";
    // Printed here from the XML: not SUNAT's own PDF, counted apart.
    if (base::EqualFoldASCII(origen, kOrigenPDF)) return "generado_desde_xml";
    return "descargado";
  }
  // A failure's category is given where it failed (FailureCategory).
  return r.Categoria.empty() ? std::string(kCategoriaRecuperable) : r.Categoria;
}

// Gives the technical text of an error, cut to a readable length, or a neutral sentence when the
// text looks as if it carries credentials or encoded content.
std::string SafeResultError(const base::Error& err) {
  if (err.ok()) return "";
  std::string msg(base::TrimSpace(err.message()));
  const std::string lower = base::ToLowerASCII(msg);
  bool sensitive = false;
  // The markers must be written in lower case, since they are searched for in the lowered copy of
  // the message.
  for (std::string_view m : {"valarchivo", "access_token", "authorization", "bearer ", "client_secret", "clavesol"})
    if (lower.find(m) != std::string::npos) sensitive = true;
  if (!sensitive) {
    // Counts characters of the base64 alphabet in a row; another character, such as a space,
    // starts the count again. A run of 79 passes and the 80th character trips it.
    size_t run = 0;
    for (unsigned char ch : msg) {
      // The bytes of accented letters are 0x80 and above and break a run. Reading msg as unsigned
      // char also keeps negative values away from isalnum, for which they are undefined.
      bool b64 = (ch < 0x80 && std::isalnum(ch)) || ch == '+' || ch == '/' || ch == '=';
      run = b64 ? run + 1 : 0;
      if (run >= 80) {
        sensitive = true;
        break;
      }
    }
  }
  if (sensitive) {
    // The status code says nothing of the text withheld, so it is still told.
    if (const auto* h = sunat::AsHTTPStatusError(err))
      return fmt::format("SUNAT respondió HTTP {} (detalle omitido por seguridad)", h->StatusCode);
    return "detalle técnico omitido por seguridad";
  }
  // The limit is in bytes, and the dots are added on top of the cut.
  if (msg.size() > 800) return base::CutUTF8(msg, 800) + "...";
  return msg;
}

namespace {

// "el XML", "el PDF", "el CDR", "la descripción".
std::string documentName(std::string_view kind) {
  // The article belongs to the name so that the sentences below agree in gender; an unknown kind
  // falls back to "el documento".
  if (kind == "DESC") return "la descripción";
  if (kind == "XML" || kind == "PDF" || kind == "CDR") return "el " + std::string(kind);
  return "el documento";
}

// "del XML", "de la descripción".
std::string ofDocument(std::string_view kind) {
  const std::string doc = documentName(kind);
  // Spanish contracts "de el": "el XML" loses its first three characters and becomes "del XML",
  // while "la descripción" only gets "de " in front.
  return doc.starts_with("el ") ? "del " + doc.substr(3) : "de " + doc;
}

// The sentence for an answer of SUNAT that was not a success.
std::string statusSentence(std::string_view kind, const sunat::HTTPStatusError& h) {
  const std::string doc = documentName(kind);
  std::string text;
  // There is no default: a meaning without a case here would leave text empty, so a new
  // StatusMeaning needs its own sentence.
  switch (sunat::MeaningOf(static_cast<int>(h.StatusCode), h.Body)) {
    case sunat::StatusMeaning::kMissing:
      text = "SUNAT no tiene " + doc + " de este comprobante";
      break;
    case sunat::StatusMeaning::kNotAdmitted:
      text = "SUNAT no admitió la consulta " + ofDocument(kind) + " de este comprobante";
      break;
    case sunat::StatusMeaning::kCredentials:
      text = "SUNAT rechazó el acceso de la credencial API; vuelve a conectar la empresa";
      break;
    case sunat::StatusMeaning::kForbidden:
      text = "La credencial API no tiene permiso para consultar " + doc + " en SUNAT";
      break;
    case sunat::StatusMeaning::kThrottled:
      text = "SUNAT limitó las consultas por un momento; puedes reintentar en unos minutos";
      break;
    case sunat::StatusMeaning::kUnavailable:
      text = "SUNAT no está atendiendo en este momento y no entregó " + doc + "; puedes reintentar";
      break;
    case sunat::StatusMeaning::kOther:
      text = "SUNAT no entregó " + doc + " de este comprobante";
      break;
  }
  // SUNAT's own message, when the body holds one, follows our sentence and does not replace it.
  const std::string own = sunat::OwnMessage(h.Body);
  if (!own.empty()) text += ". SUNAT indica: " + own;
  return text;
}

}  // namespace

// Picks the sentence a person reads, from the most specific cause to the least. An error may
// satisfy several tests, so their order is part of the result: a cancelled request that also
// carries a status is told as a cancellation.
std::string ResultErrorText(std::string_view kind, const base::Error& err) {
  if (err.ok()) return "";
  if (err.Is(base::ErrCanceled())) return "Descarga cancelada";
  if (err.Is(base::ErrDeadlineExceeded())) return "SUNAT no respondió dentro del tiempo disponible; puedes reintentar";
  if (err.Is(sunat::ErrNoCDR())) return "Comprobante sin CDR en SUNAT";
  // A sentence attached to the refusal is preferred; the fixed one stands in when there is none.
  if (err.Is(sunat::ErrCredentialsRefused())) {
    if (!err.sentence().empty()) return err.sentence();
    return "No se pidió a SUNAT: rechazó las credenciales SOL de la empresa y deben corregirse primero";
  }
  // An HTTP answer is tested before the attached sentence, so an error with both is told by its
  // status.
  if (const auto* h = sunat::AsHTTPStatusError(err)) return statusSentence(kind, *h);
  // The sentence given where the failure was made.
  if (!err.sentence().empty()) return err.sentence();
  // Failures to reach SUNAT at all (the transport's words are a library's).
  if (err.kind() == base::ErrorKind::kUnavailable || err.kind() == base::ErrorKind::kDeadline)
    return "No se pudo conectar con SUNAT para obtener " + documentName(kind) + "; puedes reintentar";
  // Anything else (a body, a library's words) is not shown.
  return "No se pudo obtener " + documentName(kind) + " de SUNAT";
}

// ---------- description cache ----------

std::optional<voucherdesc::Record> EngineInternals::lookupDescriptionCache(const base::Context& ctx,
                                                                           const records::Comprobante& c) {
  // The engine hands out an owning pointer, so the store stays alive during the query even if
  // SetDescriptionStore replaces it meanwhile. A failed lookup looks like a miss to the callers,
  // which then turn to the XML.
  auto store = e_.DescriptionStore();
  if (!store) return std::nullopt;
  auto r = store->Get(ctx, c);
  if (!r) return std::nullopt;
  return *r;
}

void EngineInternals::saveDescriptionCache(const base::Context& ctx, std::string_view desc, std::string_view plate,
                                           std::string_view source, const records::Comprobante& c) {
  auto store = e_.DescriptionStore();
  // Either of the two texts is enough to store a row. With both blank nothing is written, so an
  // empty answer does not overwrite a row that has text.
  if (!store || (base::TrimSpace(desc).empty() && base::TrimSpace(plate).empty())) return;
  // A cache: the description is read from the XML again when missing.
  base::LogIfFailed(store->Upsert(ctx, c, desc, plate, source), "Guardando descripción del comprobante");
}

void EngineInternals::resetTransport() {
  // A dynamic_cast of a null pointer gives null, so this also holds when the engine has no client.
  if (auto* cc = dynamic_cast<ConnectionController*>(e_.client_.get())) cc->ResetTransport();
}

// ---------- one document ----------

Attempt EngineInternals::downloadSingleItem(const base::Context& ctx, std::string_view kind, bool allowed,
                                            const records::Comprobante& c) {
  // Fetching and filing run back to back here. FetchedDocument carries the bytes from one half to
  // the other.
  return fileFetched(ctx, fetchSingleItem(ctx, kind, allowed, c));
}

// The second member is filled only when there are bytes still to be filed. Descriptions, copies
// found on disk and failures come back without it, and fileFetched then passes the attempt through
// unchanged.
FetchedDocument EngineInternals::fetchSingleItem(const base::Context& ctx, std::string_view kind, bool allowed,
                                                 const records::Comprobante& c) {
  if (kind == "DESC") return {downloadDescription(ctx, allowed, c), std::nullopt};

  if (auto found = e_.files_->FindExistingFile(c, kind)) {
    std::error_code ec;
    auto size = fs::file_size(*found, ec);
    // If the size cannot be read, for example because the file has just gone, the copy is ignored
    // and the document is downloaded.
    if (!ec) {
      Attempt a = FiledAttempt(c, kind, baseName(*found), *found, static_cast<int64_t>(size), kOrigenExistente);
      if (kind == "XML") {
        // A cached row spares opening the file. Without one the XML is read and the cache filled;
        // if that reading fails the attempt is still a success, just without a description.
        if (auto row = lookupDescriptionCache(ctx, c)) {
          a.item.Descripcion = row->Description;
          a.item.Placa = row->VehiclePlate;
        } else if (auto bytes = readFile(*found)) {
          if (auto d = sunat::ExtractUBLDescription(xmlOrZipped(std::move(*bytes)))) {
            a.item.Descripcion = d->Description;
            a.item.Placa = d->Plate;
            saveDescriptionCache(ctx, d->Description, d->Plate, kOrigenXMLLocal, c);
          }
        }
      }
      return {std::move(a), std::nullopt};
    }
  }

  // Starts out as a failure so that a kind matched by no branch below ends as an error.
  base::Result<records::DownloadedFile> got =
      base::Fail(base::ErrorKind::kInternal, "tipo de descarga desconocido: " + std::string(kind));
  // When allowed is false the token was refused, and the XML is asked for by its fallback route.
  // CDR and PDF have a single call each whatever allowed says.
  if (kind == "CDR")
    got = e_.client_->DownloadCDR(ctx, c);
  else if (kind == "PDF")
    got = e_.client_->DownloadPDF(ctx, c);
  else if (kind == "XML")
    got = allowed ? e_.client_->DownloadXML(ctx, c) : e_.client_->DownloadXMLFallback(ctx, c);
  if (!got) return {FailedAttempt(c, kind, got.error()), std::nullopt};
  records::DownloadedFile& f = *got;
  // An answer can arrive with a success status and still hold the wrong content. It is refused
  // here, before anything reaches the disk.
  if (auto st = sunat::ValidateContentIntegrity(f.Content, kind); !st)
    return {FailedAttempt(c, kind, st.error()), std::nullopt};

  // The path stays empty until fileFetched has saved the bytes and sets RutaLocal.
  Attempt a = FiledAttempt(c, kind, f.FileName, "", static_cast<int64_t>(f.Content.size()), kOrigenSunat);
  // The digest and the description are read here from a bare XML only. For a ZIP they stay blank,
  // and saveDescriptionCache then stores nothing.
  if (kind == "XML" && !sunat::IsZipContent(f.Content)) {
    a.item.DigestValue = sunat::ExtractDigestValue(f.Content);
    if (auto d = sunat::ExtractUBLDescription(f.Content)) {
      a.item.Descripcion = d->Description;
      a.item.Placa = d->Plate;
    }
  } else if (kind == "CDR") {
    // Stays empty when the ZIP yields no XML entry. The CDR is then still a success, with its
    // code, message and state blank.
    std::string xml;
    if (sunat::IsZipContent(f.Content)) {
      if (auto e = sunat::ExtractFileFromZip(f.Content, ".xml")) xml = std::move(e->Content);
    } else {
      xml = f.Content;
    }
    if (!xml.empty()) {
      auto s = sunat::InspectCDR(xml);
      a.item.CodigoCDR = s.ResponseCode;
      a.item.MensajeCDR = s.Description;
      a.item.EstadoCDR = s.Estado;
    }
  }
  // f refers into got and is moved from here, after its last use; the attempt holds its own copy
  // of the name.
  return {std::move(a), std::move(f)};
}

Attempt EngineInternals::fileFetched(const base::Context& ctx, FetchedDocument d) {
  // The explicit move is needed because a member of a parameter is not moved on return by itself.
  if (!d.file) return std::move(d.attempt);
  Attempt& a = d.attempt;
  const records::Comprobante& c = a.item.Comprobante;
  auto path = e_.files_->SaveDownloadedFile(c, *d.file, a.item.Tipo);
  // A new attempt replaces the successful one entirely, so a document that could not be saved does
  // not keep its digest or description.
  if (!path) return FailedAttempt(c, a.item.Tipo, savingFailure(path.error(), "guardando archivo"));
  // The cache row is written after the XML is filed, so its origin is not recorded for a file that
  // failed to save.
  if (a.item.Tipo == "XML") saveDescriptionCache(ctx, a.item.Descripcion, a.item.Placa, kOrigenXMLDescargado, c);
  a.item.RutaLocal = *path;
  return std::move(a);
}

// The way round when SUNAT gives no PDF: takes the filed XML, or downloads and files it, renders
// the PDF and files that too. pdfErr is the failure that led here and is what gets reported if the
// XML cannot be had either.
Attempt EngineInternals::generatePDFFromXML(const base::Context& ctx, bool allowed, const records::Comprobante& c,
                                            const base::Error& pdfErr) {
  std::string xmlPath;
  if (auto found = e_.files_->FindExistingFile(c, "XML")) {
    xmlPath = *found;
  } else {
    Attempt x = downloadSingleItem(ctx, "XML", allowed, c);
    // The XML was only a way round: the person is told why SUNAT gave no
    // PDF (unless the wait itself ended), the XML's failure goes to the log.
    if (!x.err.ok()) {
      // An ended wait is reported as such, since the earlier PDF failure would hide that the batch
      // was stopped or ran out of time.
      if (x.err.Is(base::ErrCanceled()) || x.err.Is(base::ErrDeadlineExceeded()))
        return FailedAttempt(c, "PDF", base::Wrap(x.err, "obteniendo XML para generar PDF"));
      // pdfErr is the error being wrapped, so the category and the sentence follow it; the XML's
      // failure enters as plain text.
      return FailedAttempt(c, "PDF",
                           base::Wrapf(pdfErr, "%w (obteniendo XML para generar PDF: %s)", {x.err.message()}));
    }
    xmlPath = x.item.RutaLocal;
  }
  auto bytes = readFile(xmlPath);
  if (!bytes) return FailedAttempt(c, "PDF", localXMLFailure(bytes.error(), "leyendo XML local"));
  std::string xml = std::move(*bytes);
  // The renderer needs XML, so unlike in xmlOrZipped a package without an XML entry ends the
  // attempt.
  if (sunat::IsZipContent(xml)) {
    auto e = sunat::ExtractFileFromZip(xml, ".xml");
    if (!e) return FailedAttempt(c, "PDF", localXMLFailure(e.error(), "extrayendo XML local del ZIP"));
    xml = std::move(e->Content);
  }
  auto pdf = pdfgen::FromUBL(xml);
  if (!pdf)
    return FailedAttempt(c, "PDF",
                         base::Explain(base::Wrap(pdf.error(), "generando PDF desde XML"),
                                       "No se pudo generar el PDF desde el XML del comprobante"));
  records::DownloadedFile f;
  // Gives names such as "R-01-F001-25.pdf" for RUC R. The type is normalised here as well, since
  // this function does not check that its caller did.
  f.FileName = fmt::format("{}-{}-{}-{}.pdf", c.RUC, records::NormalizeTipo(c.Tipo), c.Serie, c.Numero);
  f.ContentType = "application/pdf";
  f.Content = std::move(*pdf);
  auto path = e_.files_->SaveDownloadedFile(c, f, "PDF");
  if (!path) return FailedAttempt(c, "PDF", savingFailure(path.error(), "guardando PDF generado"));
  return FiledAttempt(c, "PDF", f.FileName, *path, static_cast<int64_t>(f.Content.size()), kOrigenPDF);
}

// Tries the sources in turn: the filed XML, a fresh XML, the cache on its own, and last the JSON
// query. An XML downloaded on the way is filed here, so nothing is left for fileFetched to save.
Attempt EngineInternals::downloadDescription(const base::Context& ctx, bool allowed, const records::Comprobante& c) {
  // The XML name and path are empty when the text came from the cache alone or from the JSON
  // query.
  auto success = [&](std::string desc, std::string plate, std::string_view origen, std::string xmlName,
                     std::string xmlPath) {
    Attempt a;
    a.item.Comprobante = c;
    a.item.Tipo = "DESC";
    a.item.Exito = true;
    a.item.Descripcion = std::move(desc);
    a.item.Placa = std::move(plate);
    a.item.Origen = std::string(origen);
    a.item.XMLNombre = std::move(xmlName);
    a.item.XMLRuta = std::move(xmlPath);
    return a;
  };

  if (auto found = e_.files_->FindExistingFile(c, "XML")) {
    // The row must have text: an empty one would otherwise hide a description that the filed XML
    // can still give.
    if (auto row = lookupDescriptionCache(ctx, c); row && hasText(*row))
      return success(row->Description, row->VehiclePlate, kOrigenXMLLocal, baseName(*found), *found);
    // Neither an unreadable file nor one without a description ends the search; both fall through
    // to the download.
    if (auto bytes = readFile(*found)) {
      if (auto d = sunat::ExtractUBLDescription(xmlOrZipped(std::move(*bytes)))) {
        saveDescriptionCache(ctx, d->Description, d->Plate, kOrigenXMLLocal, c);
        return success(d->Description, d->Plate, kOrigenXMLLocal, baseName(*found), *found);
      }
    }
  }

  // Keeps the failure of whichever step of the XML route broke. It is needed after the other
  // sources have been tried, to choose which error to report.
  base::Error xmlErr;
  {
    auto got = allowed ? e_.client_->DownloadXML(ctx, c) : e_.client_->DownloadXMLFallback(ctx, c);
    if (!got) {
      xmlErr = got.error();
    } else if (auto st = sunat::ValidateContentIntegrity(got->Content, "XML"); !st) {
      // Each branch of this chain runs when the steps before it succeeded. The file is saved
      // before it is interpreted, so an XML that yields no description stays filed even though the
      // route counts as failed.
      xmlErr = st.error();
    } else if (auto path = e_.files_->SaveDownloadedFile(c, *got, "XML"); !path) {
      xmlErr = savingFailure(path.error(), "guardando XML para descripción");
    } else if (auto d = sunat::ExtractUBLDescription(xmlOrZipped(got->Content)); !d) {
      xmlErr = base::Wrap(d.error(), "interpretando XML descargado");
    } else {
      saveDescriptionCache(ctx, d->Description, d->Plate, kOrigenXMLDescargado, c);
      return success(d->Description, d->Plate, kOrigenXMLDescargado, got->FileName, *path);
    }
  }

  // No XML could be used, so the row is the best left. Its own recorded source is given as the
  // origin, not this attempt's.
  if (auto row = lookupDescriptionCache(ctx, c); row && hasText(*row))
    return success(row->Description, row->VehiclePlate, row->Source, "", "");

  // With the token refused the JSON query is not tried, and the XML's failure is the one to tell.
  if (!allowed)
    return FailedAttempt(c, "DESC", base::Wrap(xmlErr, "no se pudo obtener el XML para extraer la descripción"));
  auto d = e_.client_->DownloadDescription(ctx, c);
  if (d) {
    saveDescriptionCache(ctx, d->Description, d->VehiclePlate, kOrigenJSON, c);
    return success(d->Description, d->VehiclePlate, kOrigenJSON, "", "");
  }
  // Of two failures, one that a later try may cure is reported before a final one. If the XML hit
  // a transient fault and the query was refused for good, the XML's error is returned; if both are
  // recoverable, the query's is.
  if (IsRecoverableAttempt(xmlErr) && !IsRecoverableAttempt(d.error()))
    return FailedAttempt(c, "DESC", base::Wrap(xmlErr, "obteniendo XML para descripción"));
  return FailedAttempt(c, "DESC", d.error());
}

// ---------- single document ----------

std::pair<records::ItemResult, base::Error> DownloadEngine::DownloadItem(const base::Context& ctx,
                                                                         records::Comprobante c,
                                                                         const records::TipoDescarga& kind) {
  // Normalised before the checks and the lookups, as the voucher key and the search for a filed
  // copy depend on these fields.
  c = PrepareComprobante(std::move(c));
  c.Tipo = records::NormalizeTipo(c.Tipo);
  // A refused request returns an empty ItemResult with its error, while an attempt that was made
  // and failed returns a filled one.
  auto fail = [](base::Error err) { return std::pair{records::ItemResult{}, std::move(err)}; };
  // What the caller sent is checked before SUNAT is asked.
  if (base::TrimSpace(c.RUC).empty() || c.Tipo.empty() || base::TrimSpace(c.Serie).empty() || c.Numero.empty())
    return fail(base::InputError("el comprobante no tiene RUC, tipo, serie y número completos"));
  if (!IsKnownKind(kind)) return fail(base::InputError("tipo de descarga desconocido: " + kind));
  // Applies the batch's own rule to a list of one: a CDR for an E series comes back empty.
  if (EligibleForStage({c}, kind).empty())
    return fail(base::InputError("el comprobante no admite este tipo de archivo"));
  if (!client_ || !files_)
    return fail(base::Error::New(base::ErrorKind::kUnavailable, "el motor de descargas no está disponible"));

  // Cleared only by a 401 that outlasts a token renewal. Other probe failures, a timeout for
  // instance, leave it true and let the download itself report what is wrong.
  bool allowed = true;
  if (auto st = client_->ProbeConsultacpe(ctx, c); !st && HasStatus(st.error(), 401)) {
    if (!client_->RefreshToken(ctx)) {
      allowed = false;
    } else if (auto again = client_->ProbeConsultacpe(ctx, c); !again && HasStatus(again.error(), 401)) {
      allowed = false;
    }
  }
  // Checked before the download because the CDR has no fallback route to try.
  if (kind == "CDR" && !allowed)
    return fail(base::Error::New(base::ErrorKind::kUnauthorized,
                                 "consultacpe rechazó el token; CDR no dispone de endpoint alternativo"));
  EngineInternals in(*this);
  Attempt a = in.downloadSingleItem(ctx, kind, allowed, c);
  // Whatever made the PDF fail, the XML is tried, and the result and error returned are then those
  // of the generation.
  if (kind == "PDF" && !a.err.ok()) a = in.generatePDFFromXML(ctx, allowed, c, a.err);
  return {std::move(a.item), std::move(a.err)};
}

}  // namespace qv::engine
