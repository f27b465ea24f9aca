// Operations that act on a company's registers at SIRE: accepting the
// proposal, registering and deleting preliminaries, ticket queries, voucher
// withdrawals and deletions, exchange-rate complements and the FV0621 data.
// Each one validates, then runs one row of the operation table below:
// method, path, query, body, the statuses that count as success and the
// phrase its messages start with. Writes are sent once.

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"
#include "sunat/sire_operation.h"

namespace qv::sunat {

using base::Json;

namespace {

// A std::string, so that the paths below can be joined with +.
const std::string kLibros(kSIREPathPrefix);

// Returns the records as the text of a JSON array, in the order given. An empty vector would give
// "[]"; the callers refuse empty lists before they get here.
template <class T>
std::string encodeList(const std::vector<T>& items) {
  Json arr = Json::array();
  for (const auto& i : items) arr.push_back(i.ToJSON());
  return base::EncodeJSON(arr);
}

// perIni and perFin of the listings; an empty perFin repeats perIni.
base::Status periodRange(std::string_view perIni, std::string_view perFin, std::string& ini, std::string& fin) {
  // The book passed to proposalDefinitionFor serves only to check the period, since these listings
  // take no book for their range. The outputs are filled before the checks, so on an error they
  // must not be used. With perIni " 202401 " and a blank perFin, both become 202401.
  ini = base::Trim(perIni);
  fin = base::Trim(perFin);
  if (auto d = proposalDefinitionFor(kBookRCE, ini); !d) return base::Fail(wrapf(d.error(), "perIni inválido"));
  if (fin.empty()) {
    fin = ini;
  } else if (auto d = proposalDefinitionFor(kBookRCE, fin); !d) {
    return base::Fail(wrapf(d.error(), "perFin inválido"));
  }
  return base::Ok();
}

}  // namespace

// ---- the shared runner ----

base::Result<net::Response> ProposalClient::sendOperation(const base::Context& ctx, const Operation& op) {
  // Sends one operation and returns the response only if its status is in op.success. A response
  // with another status, such as 405, still arrives as a result from the request functions; an
  // error from them means that no usable response came back. Both kinds of failure leave here
  // starting with op.phrase.
  std::string endpoint = url(op.path);
  if (!op.query.empty()) endpoint += "?" + encodeQuery(op.query);
  // Headers given by the operation replace this default pair entirely; they are not merged with
  // it.
  net::Headers h = op.headers.empty()
                       ? net::Headers{{"Accept", "application/json"}, {"Content-Type", "application/json"}}
                       : op.headers;
  // The payload is a view into op.body, so op must stay alive and unchanged until the second
  // request below is over. Without a body it stays unset, which is distinct from an empty text.
  std::optional<std::string_view> payload;
  if (op.body) payload = *op.body;
  auto resp = op.large ? doSIRELargeRequest(ctx, op.method, endpoint, payload, h)
                       : doSIRERequest(ctx, op.method, endpoint, payload, h);
  // Some SIRE services answer only one of two methods depending on their
  // version; 405 says to ask the other way.
  if (resp && resp->status == 405 && !op.on405.empty()) {
    // The second try repeats the same address, body and headers with the other method. It happens
    // at most once, and its response replaces the first, so the checks below judge the latest
    // answer.
    resp = op.large ? doSIRELargeRequest(ctx, op.on405, endpoint, payload, h)
                    : doSIRERequest(ctx, op.on405, endpoint, payload, h);
  }
  if (!resp) return base::Fail(wrapf(resp.error(), op.phrase));
  // The list is exact: a 201 fails for an operation that names only 200 and 204, even though it is
  // a 2xx status.
  if (std::find(op.success.begin(), op.success.end(), resp->status) == op.success.end()) {
    // The error keeps the status and the full body as data beside the shortened text, so a caller
    // can act on the status without parsing the message.
    return base::Fail(
        NewStatusFailure(op.phrase + ": HTTP " + std::to_string(resp->status) + ": " + limitedMessage(resp->body),
                         resp->status, resp->body));
  }
  return resp;
}

base::Result<std::string> ProposalClient::runJSONOperation(const base::Context& ctx, const Operation& op) {
  // Only a GET with a retry count is repeated. This branch doesn't go through sendOperation, so
  // op.success, op.on405, op.headers and op.large have no effect here; an operation that needs one
  // of them must leave retries at zero.
  if (op.method == "GET" && op.retries > 0) {
    std::string endpoint = url(op.path);
    if (!op.query.empty()) endpoint += "?" + encodeQuery(op.query);
    auto body = getWithRetries(ctx, endpoint, op.retries);
    if (!body) return base::Fail(wrapf(body.error(), op.phrase));
    return normalizeJSONRaw(*body);
  }
  // Answers without a body, such as a 204, take this way too, so normalizeJSONRaw also has to deal
  // with an empty text.
  QV_ASSIGN_OR_RETURN(auto resp, sendOperation(ctx, op));
  return normalizeJSONRaw(resp.body);
}

base::Result<SIRERegistrationResult> ProposalClient::runRegistration(const base::Context& ctx, const Operation& op,
                                                                     std::string_view book, std::string_view period,
                                                                     bool requireJSON) {
  QV_ASSIGN_OR_RETURN(auto resp, sendOperation(ctx, op));
  // Blank bodies are ruled out first, so json is true only for an answer that has content and
  // parses.
  bool json = !base::TrimSpace(resp.body).empty() && isValidJSON(resp.body);
  // At this point SUNAT has already answered with a success status, so the registration may well
  // have taken effect. The error therefore tells the user to check the state and not simply to
  // repeat the call.
  if (requireJSON && !json) {
    return base::Fail(
        base::Told(base::ErrorKind::kInternal,
                   "SUNAT registró el RCE pero devolvió una respuesta no JSON; verifique el estado antes de repetir"));
  }
  SIRERegistrationResult out;
  out.Book = std::string(book);
  out.Period = std::string(period);
  // The ticket is optional: with a non-JSON answer, or one without numTicket, it stays empty and
  // ToJSON leaves it out.
  if (json) {
    if (auto j = base::ParseJSON(resp.body)) out.Ticket = findStringField(*j, "numTicket");
  }
  // With requireJSON the body has just been proven valid and is kept byte for byte. Otherwise it
  // may be blank or plain text and is normalised first, because ToJSON embeds RawResponse as raw
  // JSON.
  out.RawResponse = requireJSON ? resp.body : normalizeJSONRaw(resp.body);
  return out;
}

// ---- the operations ----

base::Result<SIRERegistrationResult> ProposalClient::AcceptProposal(const base::Context& ctx, std::string_view book,
                                                                    std::string_view period, const TextTable& options) {
  // The definition checks book and period before a request is built and gives the book in the form
  // that the comparisons below rely on.
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(book, period));
  Operation op;
  op.method = "POST";
  op.path = def.book == kBookRVIE
                ? kLibros + "/rvie/propuesta/web/propuesta/" + std::string(period) + "/aceptapropuesta"
                : kLibros + "/rce/propuesta/web/registroslibros/" + std::string(period) + "/aceptarpropuesta";
  // Options with a blank name or value are skipped, so they don't reach SUNAT as empty parameters.
  // Names are trimmed before they are stored; if two of them become equal, the later one replaces
  // the earlier.
  for (const auto& [k, v] : options) {
    if (base::TrimSpace(k).empty() || base::TrimSpace(v).empty()) continue;
    op.query[base::Trim(k)] = base::Trim(v);
  }
  op.success = {200, 201};
  op.phrase = "aceptando propuesta " + def.book;
  return runRegistration(ctx, op, def.book, period, false);
}

base::Result<SIRERegistrationResult> ProposalClient::RegisterPreliminary(const base::Context& ctx,
                                                                         std::string_view book,
                                                                         std::string_view period) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(book, period));
  // The period goes on as received and each branch checks it again, because both methods can also
  // be called directly.
  return def.book == kBookRVIE ? RegisterRVIEPreliminary(ctx, period) : RegisterRCEPreliminary(ctx, period);
}

base::Result<SIRERegistrationResult> ProposalClient::RegisterRVIEPreliminary(const base::Context& ctx,
                                                                             std::string_view period) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(kBookRVIE, period));
  Operation op;
  op.method = "POST";
  op.path = kLibros + "/rvierce/gestionlibro/web/registroslibros/" + std::string(period) + "/registrapreliminar";
  op.success = {200, 201};
  op.phrase = "registrando preliminar RVIE";
  return runRegistration(ctx, op, def.book, period, false);
}

base::Result<SIRERegistrationResult> ProposalClient::RegisterRCEPreliminary(const base::Context& ctx,
                                                                            std::string_view period) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(kBookRCE, period));
  Operation op;
  op.method = "POST";
  op.path = kLibros + "/rce/preliminar/web/registroslibros/" + std::string(period) + "/registrapreliminares";
  op.success = {200, 201};
  op.phrase = "registrando preliminar RCE";
  // Unlike the RVIE registration, this one insists on a JSON answer, so a success status with a
  // blank or non-JSON body is returned as an error.
  return runRegistration(ctx, op, def.book, period, true);
}

// Checks the arguments without sending anything, so a caller can refuse bad input ahead of the
// operation, which runs the same check itself. The value of indEliminar matters for RCE only; for
// RVIE it is ignored. A blank value passes, since the operation fills in a default.
base::Status CheckPreliminaryInElaborationDeletion(std::string_view book, std::string_view period,
                                                   std::string_view indEliminar) {
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(book, period));
  if (def.book == kBookRCE) {
    const std::string ind = base::Trim(indEliminar);
    if (!ind.empty() && ind != "1" && ind != "2") {
      return base::Fail(
          base::InputError("indEliminar inválido para RCE; use 1 (todo el preliminar) o 2 (solo no domiciliados)"));
    }
  }
  return {};
}

// The id is required because it is what names the row to delete in the request body; one made of
// blanks counts as missing.
base::Status CheckRegisteredPreliminaryDeletion(std::string_view book, std::string_view period, std::string_view id) {
  QV_TRY(proposalDefinitionFor(book, period));
  if (base::Trim(id).empty()) return base::Fail(base::InputError("el id del preliminar registrado es obligatorio"));
  return {};
}

base::Result<std::string> ProposalClient::DeletePreliminaryInElaboration(const base::Context& ctx,
                                                                         std::string_view book, std::string_view period,
                                                                         std::string_view indEliminar) {
  QV_TRY(CheckPreliminaryInElaborationDeletion(book, period, indEliminar));
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(book, period));
  Operation op;
  op.method = "PUT";
  if (def.book == kBookRVIE) {
    op.path = kLibros + "/rvierce/gestionlibro/web/registroslibros/" + std::string(period) + "/eliminarreemplazo";
    op.query = {{"codLibro", std::string(kBookCodeRVIE)}};
  } else {
    // A blank value means "1", the deletion of the whole preliminary, so a caller who wants only
    // the non-domiciled part must pass "2". The value becomes a path segment, as in
    // 202401/1/eliminapreliminar, which is why the check above admits nothing but 1 and 2.
    std::string ind = base::Trim(indEliminar);
    if (ind.empty()) ind = "1";
    op.path = kLibros + "/rce/preliminar/web/registroslibros/" + std::string(period) + "/" + ind + "/eliminapreliminar";
  }
  op.success = {200, 204};
  op.phrase = "eliminando preliminar en elaboración " + def.book;
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::ListRegisteredPreliminaries(const base::Context& ctx, std::string_view perIni,
                                                                      std::string_view perFin, int page, int perPage) {
  std::string ini, fin;
  QV_TRY(periodRange(perIni, perFin, ini, fin));
  Operation op;
  op.method = "GET";
  // The retry count sends this query through getWithRetries, which is acceptable because it only
  // reads.
  op.retries = 3;
  op.path = kLibros + "/rvierce/gestionlibro/web/registroslibros/consultapreliminaresregistro";
  // Zero or negative paging values select the defaults, page 1 with 20 rows, so callers can pass 0
  // for "not given".
  op.query = {{"page", std::to_string(page <= 0 ? 1 : page)},
              {"perPage", std::to_string(perPage <= 0 ? 20 : perPage)},
              {"perIni", ini},
              {"perFin", fin}};
  op.phrase = "consultando preliminares registrados";
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::DeleteRegisteredPreliminary(const base::Context& ctx, std::string_view book,
                                                                      std::string_view period, std::string_view id,
                                                                      std::string_view codTipoRegistro) {
  QV_TRY(CheckRegisteredPreliminaryDeletion(book, period, id));
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(book, period));
  const std::string rowID = base::Trim(id);
  std::string tipo = base::Trim(codTipoRegistro);
  // The default record type depends on the book: "14" for RVIE and "8" for RCE. A value from the
  // caller takes precedence and is sent as given, apart from trimming.
  if (tipo.empty()) tipo = def.book == kBookRVIE ? "14" : "8";
  Operation op;
  op.method = "PUT";
  op.path = kLibros + "/rvierce/gestionlibro/web/registroslibros/" + std::string(period) + "/eliminapreliminar";
  op.query = {{"codLibro", def.bookCode}};
  // The book travels in the query by its code, while the record type and the id go in the body,
  // both as strings.
  Json body = Json::object();
  body["codTipoRegistro"] = tipo;
  body["id"] = rowID;
  op.body = base::EncodeJSON(body);
  op.success = {200, 204};
  op.phrase = "eliminando preliminar registrado " + def.book;
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::QueryTickets(const base::Context& ctx, std::string_view perIni,
                                                       std::string_view perFin, std::string_view numTicket,
                                                       std::string_view codLibro, std::string_view codOrigenEnvio,
                                                       int page, int perPage) {
  std::string ini, fin;
  QV_TRY(periodRange(perIni, perFin, ini, fin));
  Operation op;
  op.method = "GET";
  op.retries = 2;
  op.path = std::string(kTicketListPath);
  // The range and the paging are sent in each query; the filters that follow are added only when
  // they aren't blank, so an absent filter doesn't narrow the listing to an empty value.
  op.query = {{"perIni", ini},
              {"perFin", fin},
              {"page", std::to_string(page <= 0 ? 1 : page)},
              {"perPage", std::to_string(perPage <= 0 ? 50 : perPage)}};
  if (std::string t = base::Trim(numTicket); !t.empty()) op.query["numTicket"] = t;
  // Accepts the book by name in any letter case or by its code. "rvie" becomes 140000, which no
  // longer matches the second comparison and passes the last one; another text fails before a
  // request is sent.
  if (std::string b = base::Trim(codLibro); !b.empty()) {
    if (base::EqualFoldASCII(b, kBookRVIE)) b = std::string(kBookCodeRVIE);
    if (base::EqualFoldASCII(b, kBookRCE)) b = std::string(kBookCodeRCE);
    if (b != kBookCodeRVIE && b != kBookCodeRCE) {
      return base::Fail(base::InputError("libro SIRE inválido; use RVIE o RCE"));
    }
    op.query["codLibro"] = b;
  }
  if (std::string o = base::Trim(codOrigenEnvio); !o.empty()) op.query["codOrigenEnvio"] = o;
  op.phrase = "consultando tickets SIRE";
  return runJSONOperation(ctx, op);
}

// The book is fixed to RVIE, the only register this operation exists for, so just the period and
// the voucher's codCar remain to be checked.
base::Status CheckVoucherExclusion(std::string_view period, std::string_view codCar) {
  QV_TRY(proposalDefinitionFor(kBookRVIE, period));
  if (base::TrimSpace(codCar).empty())
    return base::Fail(base::InputError("codCar es obligatorio para excluir o incluir comprobante en RVIE"));
  return {};
}

// The three deletions share one check but differ in their message and in how they treat the book.
// An empty list is refused, since it would send a deletion that names no voucher. The fields
// inside each reference are not examined.
base::Status CheckVoucherDeletion(VoucherDeletion from, std::string_view book, std::string_view period,
                                  const std::vector<SIREVoucherRef>& refs) {
  switch (from) {
    case VoucherDeletion::kProposal:
      QV_TRY(proposalDefinitionFor(book, period));
      if (refs.empty())
        return base::Fail(base::InputError("debe indicar al menos un comprobante para eliminar de la propuesta"));
      break;
    case VoucherDeletion::kPreliminary:
      QV_TRY(proposalDefinitionFor(book, period));
      if (refs.empty())
        return base::Fail(base::InputError("debe indicar al menos un comprobante para eliminar del preliminar"));
      break;
    case VoucherDeletion::kNoDomPreliminary:
      // The book argument is ignored here: non-domiciled vouchers belong to RCE, and the period is
      // checked against that book.
      QV_TRY(proposalDefinitionFor(kBookRCE, period));
      if (refs.empty())
        return base::Fail(base::InputError("debe indicar al menos un comprobante no domiciliado para eliminar"));
      break;
  }
  return {};
}

// One row is enough to pass; the contents of the rows are sent on as they are.
base::Status CheckBulkExchangeRate(std::string_view period, const std::vector<SIREExchangeRateMassItem>& items) {
  QV_TRY(proposalDefinitionFor(kBookRVIE, period));
  if (items.empty()) return base::Fail(base::InputError("debe proporcionar al menos un registro de tipo de cambio"));
  return {};
}

base::Status CheckSingleExchangeRate(std::string_view period, const SIREExchangeRateSingleItem& item) {
  QV_TRY(proposalDefinitionFor(kBookRVIE, period));
  if (base::TrimSpace(item.CodCar).empty())
    return base::Fail(base::InputError("codCar es obligatorio para el tipo de cambio individual RVIE"));
  return {};
}

base::Status CheckFV0621Update(std::string_view period, std::string_view fieldType, double value) {
  QV_TRY(proposalDefinitionFor(kBookRCE, period));
  // Folded in the same way as in UpdateFV0621RCE, so " CFE " passes here and selects the same
  // branch there. The six words form three pairs of synonyms, and a new one must be added in both
  // places.
  const std::string ft = base::ToLowerASCII(base::TrimSpace(fieldType));
  if (ft != "cfe" && ft != "especial" && ft != "rcf" && ft != "reintegro" && ft != "prorrata" && ft != "coeficiente")
    return base::Fail(base::InputError("fieldType FV0621 inválido; use rcf, cfe o prorrata"));
  // JSON has no form for NaN or infinity, and nlohmann would write them as null, so the request
  // would go out without a number.
  if (!std::isfinite(value)) return base::Fail(base::InputError("json: valor numérico no soportado"));
  return {};
}

base::Result<std::string> ProposalClient::ExcludeRVIEVoucher(const base::Context& ctx, std::string_view period,
                                                             std::string_view codCar, std::string_view codSituacion) {
  QV_TRY(CheckVoucherExclusion(period, codCar));
  // The check only proves that codCar isn't blank; the trimmed copy is what goes into the query.
  std::string car = base::Trim(codCar);
  std::string situacion = base::Trim(codSituacion);
  Operation op;
  op.method = "POST";
  op.path = kLibros + "/rvie/propuesta/web/propuesta/" + std::string(period) + "/retiracomprobante";
  // A blank codSituacion is sent as "0", so the parameter is never empty.
  op.query = {{"codCar", car}, {"codSituacion", situacion.empty() ? "0" : situacion}};
  op.success = {200, 201, 204};
  op.phrase = "excluyendo comprobante RVIE";
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::DeleteProposalVouchers(const base::Context& ctx, std::string_view book,
                                                                 std::string_view period,
                                                                 const std::vector<SIREVoucherRef>& refs) {
  // Runs before the references are encoded, so an empty list ends here and no "[]" is sent.
  QV_TRY(CheckVoucherDeletion(VoucherDeletion::kProposal, book, period, refs));
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(book, period));
  Operation op;
  op.method = "DELETE";
  // The two books differ in more than the prefix: for RCE the path ends at the period, and the
  // DELETE method alone expresses the action.
  op.path = def.book == kBookRVIE
                ? kLibros + "/rvie/propuesta/web/propuesta/" + std::string(period) + "/eliminacomprobante"
                : kLibros + "/rce/propuesta/web/propuestarce/" + std::string(period);
  op.body = encodeList(refs);
  op.success = {200, 204};
  op.phrase = "eliminando comprobante(s) de propuesta " + def.book;
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::DeletePreliminaryVouchers(const base::Context& ctx, std::string_view book,
                                                                    std::string_view period,
                                                                    const std::vector<SIREVoucherRef>& refs) {
  QV_TRY(CheckVoucherDeletion(VoucherDeletion::kPreliminary, book, period, refs));
  QV_ASSIGN_OR_RETURN(auto def, proposalDefinitionFor(book, period));
  // The same list of references as for a proposal, but sent with POST to the preliminary's own
  // path for each book.
  Operation op;
  op.method = "POST";
  op.path =
      def.book == kBookRVIE
          ? kLibros + "/rvierce/gestionlibro/web/registroslibros/" + std::string(period) + "/comprobantepreliminar"
          : kLibros + "/rce/preliminar/web/comprobanteslibroscompras/" + std::string(period) + "/eliminacomprobante";
  op.body = encodeList(refs);
  op.success = {200, 204};
  op.phrase = "eliminando comprobante(s) de preliminar " + def.book;
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::DeleteNoDomPreliminaryVouchersRCE(const base::Context& ctx,
                                                                            std::string_view period,
                                                                            const std::vector<SIREVoucherRef>& refs) {
  QV_TRY(CheckVoucherDeletion(VoucherDeletion::kNoDomPreliminary, kBookRCE, period, refs));
  Operation op;
  op.method = "PUT";
  op.path = kLibros + "/rce/libronodomiciliado/web/nodomiciliados/" + std::string(period) +
            "/eliminarcomprobantepreliminarnd";
  // The array is built here and not with encodeList, because that returns finished text, which
  // would end up inside the object as a quoted string.
  Json arr = Json::array();
  for (const auto& r : refs) arr.push_back(r.ToJSON());
  Json body = Json::object();
  body["noDomiciliados"] = std::move(arr);
  op.body = base::EncodeJSON(body);
  op.success = {200, 204};
  op.phrase = "eliminando comprobante(s) no domiciliado RCE";
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::BulkExchangeRateRVIE(const base::Context& ctx, std::string_view period,
                                                               const std::vector<SIREExchangeRateMassItem>& items) {
  // Checks the period and the number of rows together; the whole list then goes out in a single
  // request, so it succeeds or fails by one status.
  QV_TRY(CheckBulkExchangeRate(period, items));
  Operation op;
  op.method = "POST";
  op.path = kLibros + "/rvie/propuesta/web/masivo/" + std::string(period) + "/guardacomplementomasivo";
  op.body = encodeList(items);
  op.success = {200, 201, 204};
  op.phrase = "guardando tipo de cambio masivo RVIE";
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::SingleExchangeRateRVIE(const base::Context& ctx, std::string_view period,
                                                                 const SIREExchangeRateSingleItem& item) {
  QV_TRY(CheckSingleExchangeRate(period, item));
  Operation op;
  op.method = "PUT";
  op.path = kLibros + "/rvie/propuesta/web/propuesta/" + std::string(period) + "/complementoindividual";
  // The body is the bare object of one voucher, not an array as in the bulk form.
  op.body = base::EncodeJSON(item.ToJSON());
  op.success = {200, 204};
  op.phrase = "guardando tipo de cambio individual RVIE";
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::QueryExchangeRateSummaryRCE(const base::Context& ctx,
                                                                      std::string_view period) {
  QV_TRY(proposalDefinitionFor(kBookRCE, period));
  Operation op;
  op.method = "GET";
  op.retries = 3;
  // The fixed 080000 is the RCE book code, in line with the book used to check the period above.
  op.path = kLibros + "/rce/propuesta/web/" + std::string(period) + "/080000/resumenfechatipocambio";
  op.phrase = "consultando resumen de fechas de tipo de cambio RCE";
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::UpdateFV0621RCE(const base::Context& ctx, std::string_view period,
                                                          std::string_view fieldType, double value) {
  QV_TRY(CheckFV0621Update(period, fieldType, value));
  std::string ft = base::ToLowerASCII(base::TrimSpace(fieldType));
  // The field type selects both the path and the member that carries the value. "Reintegro" with
  // 1500.5 sends {"registros":{"valorRCF":1500.5}} to grabacreditofiscal. The prorrata pair shares
  // that path, so there only the member name tells the two values apart.
  std::string suffix, member;
  if (ft == "cfe" || ft == "especial") {
    suffix = "/grabacreditofiscalespecial";
    member = "valorCFE";
  } else if (ft == "rcf" || ft == "reintegro") {
    suffix = "/grabacreditofiscal";
    member = "valorRCF";
  } else {  // "prorrata" or "coeficiente", as checked
    suffix = "/grabacreditofiscal";
    member = "factProrrata";
  }
  Operation op;
  op.method = "PUT";
  op.path = kLibros + "/rce/propuesta/web/" + std::string(period) + suffix;
  Json registros = Json::object();
  registros[member] = value;
  Json body = Json::object();
  body["registros"] = std::move(registros);
  op.body = base::EncodeJSON(body);
  op.success = {200, 204};
  // The message shows the field type as the caller wrote it, not the folded form.
  op.phrase = "actualizando dato FV0621 (" + std::string(fieldType) + ") RCE";
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::QueryFV0621RCE(const base::Context& ctx, std::string_view period) {
  QV_TRY(proposalDefinitionFor(kBookRCE, period));
  Operation op;
  // A query in spite of the PUT, and it has no body. Because the method isn't GET, it runs through
  // sendOperation, where on405 takes effect: if SUNAT answers 405, the same address is asked once
  // more with GET.
  op.method = "PUT";
  op.on405 = "GET";
  op.path = kLibros + "/rce/propuesta/web";
  op.query = {{"periodoSeleccionado", std::string(period)}, {"tipoInfo", "FV0621"}};
  op.success = {200};
  op.phrase = "consultando datos FV0621 RCE";
  return runJSONOperation(ctx, op);
}

}  // namespace qv::sunat
