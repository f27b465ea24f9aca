// Post-adjustments ("ajustes posteriores") of periods already closed at
// SUNAT: listing, registering, deleting vouchers and downloading RCE
// adjustments, the RVIE adjustment download ticket, and the typed upload.

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"
#include "sunat/sire_operation.h"

namespace qv::sunat {

using base::Json;

namespace {

// Ends in a slash, so callers append their first segment directly.
const std::string kAdjRoot = std::string(kSIREPathPrefix) + "/rce/ajustesposteriores/web/";

// For values that fill a single path segment. Escape the value alone and never a joined path, or
// the separators would be escaped with it.
std::string seg(std::string_view s) { return net::PathEscape(s); }

enum class SubType { kInvalid, kDom, kNoDom, kPleDom, kPleNoDom };

// The sub-type as quoted in messages and names, and its kind.
std::pair<std::string, SubType> subType(std::string_view s) {
  // Case and outer spaces do not matter, and empty input means domiciliado. The returned text
  // keeps the alias the caller used: sire_domiciliado and domiciliado give the same kind but
  // different messages and download names. An unknown text comes back with kInvalid, which each
  // caller has to refuse. The short form ple, accepted by UploadAdjustmentExtended, is not known
  // here.
  std::string n = base::ToLowerASCII(base::TrimSpace(s));
  if (n.empty()) n = "domiciliado";
  SubType k = SubType::kInvalid;
  if (n == "domiciliado" || n == "sire_domiciliado") k = SubType::kDom;
  if (n == "no_domiciliado" || n == "sire_no_domiciliado") k = SubType::kNoDom;
  if (n == "ple_domiciliado") k = SubType::kPleDom;
  if (n == "ple_no_domiciliado") k = SubType::kPleNoDom;
  return {n, k};
}

}  // namespace

base::Result<std::string> ProposalClient::ListRCEAdjustments(const base::Context& ctx, std::string_view period,
                                                             int page, int perPage) {
  // The period is checked against the RCE book before any request is built.
  QV_TRY(proposalDefinitionFor(kBookRCE, period));
  Operation op;
  op.method = "GET";
  // Of the operations built here, only this listing sets a retry count; the others keep the
  // default of Operation.
  op.retries = 3;
  op.path = kAdjRoot + "comprobantesajuspost/" + std::string(period) + "/listarcap";
  // Zero or negative values fall back to the first page and 20 rows, so 0 and 0 send page=1 and
  // perPage=20. No upper limit is applied.
  op.query = {{"page", std::to_string(page <= 0 ? 1 : page)}, {"perPage", std::to_string(perPage <= 0 ? 20 : perPage)}};
  op.phrase = "consultando ajustes posteriores RCE";
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::RegisterRCEAdjustment(
    const base::Context& ctx, std::string_view period, std::string_view subTypeArg, std::string_view numAjustePosterior,
    std::string_view numTicket, std::string_view codOrigenEnvio, std::string_view codFase) {
  // Two path shapes follow from the sub-type. The plain domiciled kind uses only the origin and
  // ignores the number and ticket, while the other three need both of those and ignore the origin.
  QV_TRY(proposalDefinitionFor(kBookRCE, period));
  auto [name, kind] = subType(subTypeArg);
  if (kind == SubType::kInvalid)
    return base::Fail(base::InputError("subType de registro de ajuste posterior RCE inválido"));
  std::string origin = base::Trim(codOrigenEnvio), phase = base::Trim(codFase);
  // Decided on the text, not on the kind: all three non-domiciled spellings contain no_domiciliado
  // and get 10, and the rest get 9. A new alias for a non-domiciled kind must contain that text
  // too, or it would get 9. A phase given by the caller wins.
  if (phase.empty()) phase = name.find("no_domiciliado") != std::string::npos ? "10" : "9";
  std::string number = base::Trim(numAjustePosterior), ticket = base::Trim(numTicket);
  std::string p = seg(period);
  Operation op;
  op.method = "POST";
  if (kind == SubType::kDom) {
    // With period 202601 and no origin, the path ends in
    // comprobantesajuspost/202601/2/registrarajustesposterioresrc.
    op.path = kAdjRoot + "comprobantesajuspost/" + p + "/" + seg(origin.empty() ? "2" : origin) +
              "/registrarajustesposterioresrc";
  } else {
    // Both values become path segments below, and an empty one would leave two slashes in a row.
    if (number.empty() || ticket.empty()) {
      const char* what = kind == SubType::kNoDom    ? "No Domiciliado"
                         : kind == SubType::kPleDom ? "PLE Domiciliado"
                                                    : "PLE No Domiciliado";
      return base::Fail(base::InputError(
          std::string("numAjustePosterior y numTicket son obligatorios para registrar ajuste posterior ") + what +
          " RCE"));
    }
    // Picked by kind in the same order as the wording above; the final branch stands for
    // kPleNoDom, so a new kind would silently land there.
    const char* tail = kind == SubType::kNoDom    ? "registrarajustesposterioresrcnd"
                       : kind == SubType::kPleDom ? "registrarajustesposterioresparc"
                                                  : "registrarajustesposterioresparcnd";
    op.path = kAdjRoot + "comprobantesajuspost/" + p + "/" + seg(number) + "/080000/" + seg(ticket) + "/" + tail;
  }
  Json fase = Json::object();
  fase["codFase"] = phase;
  Json control = Json::object();
  // Json::array keeps the list form even for a single element. The finished body for phase 9 is
  // {"controlProcesos":{"lisFases":[{"codFase":"9"}]},"registrosLibros":{"indEnviadoAjuste":"1"}}.
  control["lisFases"] = Json::array({fase});
  Json registros = Json::object();
  registros["indEnviadoAjuste"] = "1";
  Json body = Json::object();
  body["controlProcesos"] = std::move(control);
  body["registrosLibros"] = std::move(registros);
  op.body = base::EncodeJSON(body);
  op.success = {200, 201};
  op.phrase = "registrando ajuste posterior RCE (" + name + ")";
  return runJSONOperation(ctx, op);
}

base::Result<std::string> ProposalClient::DeleteRCEAdjustmentVouchers(
    const base::Context& ctx, std::string_view period, std::string_view subTypeArg, std::string_view indOrNumAjuste,
    std::string_view codAjustePosterior, const std::vector<SIREAdjustmentVoucherRef>& items) {
  QV_TRY(proposalDefinitionFor(kBookRCE, period));
  // An empty list is refused before the sub-type is looked at, so with both wrong the caller sees
  // this message.
  if (items.empty())
    return base::Fail(base::InputError("debe indicar al menos un comprobante del ajuste posterior para eliminar"));
  auto [name, kind] = subType(subTypeArg);
  std::string ind = base::Trim(indOrNumAjuste);
  std::string p = seg(period);
  Operation op;
  op.method = "DELETE";
  // Each kind has its own default indicator: 1, 2, 3 and 5, the same values the RCE upload uses
  // for these types. The segment order differs as well: the first two kinds put the period before
  // the indicator, and both PLE kinds put it after.
  switch (kind) {
    case SubType::kDom:
      op.path =
          kAdjRoot + "comprobantesajuspost/" + p + "/" + seg(ind.empty() ? "1" : ind) + "/eliminarcomprobanteaprc";
      break;
    case SubType::kNoDom:
      op.path =
          kAdjRoot + "comprobantesajuspost/" + p + "/" + seg(ind.empty() ? "2" : ind) + "/eliminarcomprobanteaprcnd";
      break;
    case SubType::kPleDom:
      // This kind alone has an extra ajustesposteriores segment after the root, so for 202601 the
      // path continues with ajustesposteriores/3/202601/eliminarcomprobanteapparc.
      op.path =
          kAdjRoot + "ajustesposteriores/" + seg(ind.empty() ? "3" : ind) + "/" + p + "/eliminarcomprobanteapparc";
      break;
    case SubType::kPleNoDom:
      op.path = kAdjRoot + seg(ind.empty() ? "5" : ind) + "/" + p + "/eliminarcomprobanteapparcnd";
      break;
    case SubType::kInvalid:
      return base::Fail(base::InputError("subType de eliminación de ajuste posterior RCE inválido"));
  }
  // All vouchers go out in one request, in the order given.
  Json list = Json::array();
  for (const auto& i : items) list.push_back(i.ToJSON());
  Json body = Json::object();
  body["codAjustePosterior"] = base::Trim(codAjustePosterior);
  body["detalleAjustes"] = std::move(list);
  op.body = base::EncodeJSON(body);
  // 204 also counts as success, so a reply without content is not treated as a failure.
  op.success = {200, 204};
  op.phrase = "eliminando comprobante(s) de ajuste posterior RCE (" + name + ")";
  return runJSONOperation(ctx, op);
}

base::Result<SIREDirectFile> ProposalClient::DownloadRCEAdjustment(const base::Context& ctx, std::string_view period,
                                                                   std::string_view subTypeArg,
                                                                   std::string_view codTipoArchivo,
                                                                   std::string_view indAjustePosteriorPle) {
  QV_TRY(proposalDefinitionFor(kBookRCE, period));
  auto [name, kind] = subType(subTypeArg);
  // Only the value 1 gives the .csv ending further down; the default 0 and anything else give
  // .txt.
  std::string fileType = base::Trim(codTipoArchivo);
  if (fileType.empty()) fileType = "0";
  Operation op;
  op.method = "GET";
  std::string tail;
  switch (kind) {
    case SubType::kDom:
      tail = "exportaajustesposterioresrc";
      break;
    case SubType::kNoDom:
      tail = "exportaajustesposterioresrcnd";
      break;
    case SubType::kPleDom:
      tail = "exportaajustesposterioresparc";
      // The one kind asked for with POST; GET is named as the method for a 405 reply.
      op.method = "POST";
      op.on405 = "GET";
      break;
    case SubType::kPleNoDom:
      tail = "exportaajustesposterioresparcnd";
      break;
    case SubType::kInvalid:
      return base::Fail(base::InputError("subType de descarga de ajuste posterior RCE inválido"));
  }
  op.path = kAdjRoot + "comprobantesajuspost/" + std::string(period) + "/" + tail;
  op.query = {{"codTipoArchivo", fileType}, {"codOrigenEnvio", "2"}};
  // The regime parameter exists for this kind only and is ignored for the others. It is added
  // after the assignment above, which would otherwise replace it. An empty regime becomes G, and
  // other text goes out in upper case, without the mapping the upload does.
  if (kind == SubType::kPleDom) {
    std::string regime = base::ToUpperASCII(base::TrimSpace(indAjustePosteriorPle));
    op.query["indAjustePosteriorPle"] = regime.empty() ? "G" : regime;
  }
  op.headers = {{"Accept", "application/json, */*"}, {"Content-Type", "application/json"}};
  op.large = true;
  op.success = {200};
  op.phrase = "descargando ajuste posterior RCE (" + name + ")";
  QV_ASSIGN_OR_RETURN(auto resp, sendOperation(ctx, op));
  // The name includes the sub-type as the caller spelled it: 202601 with defaults gives
  // ajuste-posterior-rce-202601-domiciliado.txt.
  return decodeSIREFileResponse(
      resp.body, "ajuste-posterior-rce-" + std::string(period) + "-" + name + (fileType == "1" ? ".csv" : ".txt"),
      "text/plain; charset=utf-8");
}

base::Result<std::string> ProposalClient::RequestRVIEAdjustmentDownloadTicket(const base::Context& ctx,
                                                                              std::string_view period,
                                                                              std::string_view codProceso,
                                                                              std::string_view codTipoArchivo) {
  // Checked against the RVIE book, unlike the RCE calls above. The result is what requestTicket
  // returns, not the file itself.
  QV_TRY(proposalDefinitionFor(kBookRVIE, period));
  std::string proc = base::Trim(codProceso), type = base::Trim(codTipoArchivo);
  // Blank arguments fall back to file type 0 and process 18, while the origin is fixed at 2.
  Query q{{"perTributario", std::string(period)},
          {"codOrigenEnvio", "2"},
          {"codTipoArchivo", type.empty() ? "0" : type},
          {"codProceso", proc.empty() ? "18" : proc},
          {"codLibro", std::string(kBookCodeRVIE)}};
  return requestTicket(
      ctx, std::string(kSIREPathPrefix) + "/rvierce/gestionlibro/web/registroslibros/descarga?" + encodeQuery(q));
}

base::Result<SIREUploadResult> ProposalClient::UploadAdjustmentExtended(
    const base::Context& ctx, std::string_view book, std::string_view ruc, std::string_view period,
    std::string_view adjustmentType, std::string_view pleRegime, std::string_view correlativo, std::string_view zipName,
    std::string_view txtName, const std::string& content) {
  // The branch below tests def->book, not the caller's text, while the upload receives book as it
  // was passed in.
  auto def = proposalDefinitionFor(book, period);
  if (!def) return base::Fail(def.error());
  std::string type = base::ToLowerASCII(base::TrimSpace(adjustmentType));
  if (type.empty()) type = "sire_domiciliado";
  std::string regime = base::ToUpperASCII(base::TrimSpace(pleRegime));
  if (regime.empty()) regime = "G";
  // Only S and SIMPLIFICADO, in any case, select the simplified regime; any other text is handled
  // like G without an error. The regime matters for ple_domiciliado alone, and the remaining types
  // ignore it.
  bool simplified = regime == "S" || regime == "SIMPLIFICADO";
  std::string process, indicator;
  // Process and indicator must be chosen as a pair, and the process differs by book for the same
  // type. An empty type means sire_domiciliado, which gives 87 and 1 here but 59 and 1 for RCE.
  // RVIE has no non-domiciled types, so those are refused.
  if (def->book == kBookRVIE) {
    if (type == "sire" || type == "sire_domiciliado") {
      process = "87", indicator = "1";
    } else if (type == "ple" || type == "ple_domiciliado") {
      process = simplified ? "89" : "88", indicator = simplified ? "4" : "3";
    } else {
      return base::Fail(
          base::Error::New(base::ErrorKind::kInvalidInput,
                           "tipo de ajuste posterior RVIE inválido; use sire_domiciliado o ple_domiciliado"));
    }
  } else {
    if (type == "sire" || type == "sire_domiciliado") {
      process = "59", indicator = "1";
    } else if (type == "no_domiciliado" || type == "sire_no_domiciliado") {
      process = "60", indicator = "2";
    } else if (type == "ple" || type == "ple_domiciliado") {
      // The simplified regime takes the lower process number here (93 against 94), whereas for
      // RVIE it takes the higher (89 against 88). The indicators, 4 and 3, are the same in both
      // books.
      process = simplified ? "93" : "94", indicator = simplified ? "4" : "3";
    } else if (type == "ple_no_domiciliado") {
      process = "95", indicator = "5";
    } else {
      return base::Fail(
          base::Error::New(base::ErrorKind::kInvalidInput,
                           "tipo de ajuste posterior RCE inválido; use sire_domiciliado, sire_no_domiciliado, "
                           "ple_domiciliado o ple_no_domiciliado"));
    }
  }
  // The process goes in as an argument of its own, and the indicator travels as an extra key and
  // value. For RCE, ple with regime s ends up as process 93 and indTipoAjustePosterior 4.
  return UploadTUSStage(ctx, "ajustes", book, ruc, period, process, correlativo, zipName, txtName, content,
                        {{"indTipoAjustePosterior", indicator}});
}

}  // namespace qv::sunat
