// Resumable uploads (TUS 1.0.0: creation and core PATCH) of register files
// to SIRE's receivers, and the follow-up of the mass process the upload
// starts at SUNAT.

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/ruc.h"
#include "base/strings.h"
#include "sunat/sire_client.h"
#include "sunat/sire_internal.h"

namespace qv::sunat {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kReceiverPropuesta =
    "/v1/contribuyente/migeigv/libros/rvierce/receptorpropuesta/web/propuesta/upload";
constexpr std::string_view kReceiverPreliminar =
    "/v1/contribuyente/migeigv/libros/rvierce/receptorpreliminar/web/preliminar/upload";
constexpr std::string_view kReceiverAjustes =
    "/v1/contribuyente/migeigv/libros/rvierce/receptorajustesposteriores/web/ajustesposteriores/upload";

}  // namespace

struct ProposalClient::UploadPlan {
  std::string receiverPath;
  ProposalDefinition def;
  std::string period;
  std::string processCode;
  std::map<std::string, std::string> meta;
  std::vector<std::string> keys;
  const std::string* content = nullptr;
  int polls = 0;
  std::chrono::milliseconds interval{0};
  std::function<std::string(const std::string& status)> rejection;

  void set(const std::string& key, std::string value) {
    if (!meta.contains(key)) keys.push_back(key);
    meta[key] = std::move(value);
  }
};

base::Result<std::string> ProposalClient::createTUSUpload(const base::Context& ctx, const std::string& receiver,
                                                          size_t length, const std::string& metadata) {
  net::Headers h = {{"Accept", "*/*"},
                    {"Tus-Resumable", "1.0.0"},
                    {"Content-Type", "application/offset+octet-stream"},
                    {"Upload-Length", std::to_string(length)},
                    {"Upload-Metadata", metadata}};
  auto resp = doSIRERequest(ctx, "POST", receiver, std::nullopt, h);
  if (!resp) return base::Fail(wrapf(resp.error(), "iniciando carga TUS"));
  if (resp->status != 200 && resp->status != 201) {
    return base::Fail(NewStatusFailure(
        "iniciando carga TUS: HTTP " + std::to_string(resp->status) + ": " + limitedMessage(resp->body), resp->status,
        resp->body));
  }
  std::string location = base::Trim(resp->Header("Location"));
  if (location.empty())
    return base::Fail(base::ErrorKind::kUnavailable, "la creación TUS no devolvió la cabecera Location");
  return resolveSameOrigin(receiver, location);
}

base::Status ProposalClient::patchTUSUpload(const base::Context& ctx, const std::string& uploadURL,
                                            const std::string& content) {
  size_t offset = 0;
  while (offset < content.size()) {
    size_t end = std::min(content.size(), offset + kTUSChunkSize);
    std::string_view chunk(content.data() + offset, end - offset);
    net::Headers h = {{"Accept", "*/*"},
                      {"Tus-Resumable", "1.0.0"},
                      {"Content-Type", "application/offset+octet-stream"},
                      {"Upload-Offset", std::to_string(offset)}};
    auto resp = doSIRERequest(ctx, "PATCH", uploadURL, chunk, h);
    if (!resp) return base::Fail(wrapf(resp.error(), "cargando contenido TUS en offset " + std::to_string(offset)));
    if (resp->status != 200 && resp->status != 204) {
      return base::Fail(NewStatusFailure(
          "cargando contenido TUS: HTTP " + std::to_string(resp->status) + ": " + limitedMessage(resp->body),
          resp->status, resp->body));
    }
    std::string header = resp->Header("Upload-Offset");
    std::string_view next = base::TrimSpace(header);
    if (next.empty()) {
      offset = end;
      continue;
    }
    if (next.size() > 18 || !base::IsDigits(next))
      return base::Fail(base::ErrorKind::kUnavailable, "SUNAT devolvió un Upload-Offset inválido");
    size_t n = std::stoull(std::string(next));
    if (n <= offset || n > content.size())
      return base::Fail(base::ErrorKind::kUnavailable, "SUNAT devolvió un Upload-Offset inválido");
    offset = n;  // a chunk taken only in part goes again from where SUNAT stopped
  }
  return base::Ok();
}

base::Result<std::vector<ProposalTicket>> ProposalClient::listBookTickets(const base::Context& ctx,
                                                                          std::string_view period,
                                                                          std::string_view bookCode) {
  Query q{{"perIni", std::string(period)},     {"perFin", std::string(period)}, {"page", "1"}, {"perPage", "50"},
          {"codLibro", std::string(bookCode)}, {"codOrigenEnvio", "2"}};
  QV_ASSIGN_OR_RETURN(auto body, getWithRetries(ctx, url(kTicketListPath) + "?" + encodeQuery(q), 2));
  return parseTicketList(body);
}

base::Result<ProposalTicket> ProposalClient::latestTicketForProcess(const base::Context& ctx, std::string_view period,
                                                                    std::string_view bookCode,
                                                                    std::string_view processCode,
                                                                    const std::vector<std::string>& before) {
  QV_ASSIGN_OR_RETURN(auto tickets, listBookTickets(ctx, period, bookCode));
  // A ticket listed before the upload, or older than one that was, belongs
  // to an earlier upload. Numbers grow, so they compare as whole numbers.
  std::string newestBefore;
  for (const auto& n : before) {
    if (ticketNumberLess(newestBefore, n)) newestBefore = n;
  }
  const ProposalTicket* best = nullptr;
  for (const auto& t : tickets) {
    if (t.ProcessCode != processCode || t.Number.empty()) continue;
    if (std::find(before.begin(), before.end(), t.Number) != before.end()) continue;
    if (!newestBefore.empty() && !ticketNumberLess(newestBefore, t.Number)) continue;
    if (!best || ticketNumberLess(best->Number, t.Number)) best = &t;
  }
  if (!best) return base::Fail(base::ErrorKind::kUnavailable, "SUNAT aún no lista el ticket de la carga");
  return *best;
}

SIREUploadResult UploadResultOf(const base::Result<SIREUploadResult>& upload) {
  if (upload) return *upload;
  const SIREUploadResult* reached = upload.error().Find<SIREUploadResult>();
  return reached ? *reached : SIREUploadResult{};
}

base::Result<SIREUploadResult> ProposalClient::runUpload(const base::Context& ctx, const UploadPlan& plan) {
  const std::string& content = *plan.content;
  // The tickets of this process already listed, so that one of them is
  // never taken for this upload's.
  auto listed = listBookTickets(ctx, plan.period, plan.def.bookCode);
  if (!listed) return base::Fail(wrapf(listed.error(), "consultando tickets previos a la carga"));
  std::vector<std::string> before;
  for (const auto& t : *listed) {
    if (t.ProcessCode == plan.processCode) before.push_back(t.Number);
  }

  auto uploadURL = createTUSUpload(ctx, url(plan.receiverPath), content.size(), uploadMetadata(plan.meta, plan.keys));
  if (!uploadURL) return base::Fail(uploadURL.error());
  if (auto sent = patchTUSUpload(ctx, *uploadURL, content); !sent) return base::Fail(sent.error());
  if (auto w = waitForRetry(ctx, 1500ms); !w) return base::Fail(w.error());

  // From here on the file is at SUNAT: only a rejection or a cancellation
  // is reported as a failure.
  SIREUploadResult result;
  result.Book = plan.def.book;
  result.Period = plan.period;
  result.ProcessCode = plan.processCode;
  result.Processing = true;
  auto ticket = latestTicketForProcess(ctx, plan.period, plan.def.bookCode, plan.processCode, before);
  if (!ticket) return result;
  result.Ticket = ticket->Number;

  for (int poll = 1; poll <= plan.polls; ++poll) {
    auto t = findTicket(ctx, plan.period, result.Ticket, plan.def.bookCode);
    if (t) {
      result.Status = t->Status;
      result.InformedCount = t->Detail.InformedCount;
      result.ErrorCount = t->Detail.ErrorCount;
      if (ticketTerminal(*t)) {
        result.Processing = false;
        std::string s = base::ToLowerASCII(t->Status);
        if (s.find("error") != std::string::npos || s.find("rechaz") != std::string::npos) {
          return base::Fail(
              base::Error::WithPayload(base::Told(base::ErrorKind::kInternal, plan.rejection(t->Status)), result));
        }
        return result;
      }
    }
    if (poll < plan.polls) {
      if (auto w = waitForRetry(ctx, plan.interval); !w) return base::Fail(base::Error::WithPayload(w.error(), result));
    }
  }
  return result;
}

namespace {

// The standard metadata of every upload, in the order SUNAT expects.
void standardMeta(std::function<void(const std::string&, std::string)> set, std::string_view zipName,
                  std::string_view ruc, std::string_view period, std::string_view processCode,
                  std::string_view correlativo, std::string_view txtName, std::string_view bookCode) {
  set("filename", std::string(zipName));
  set("filetype", "application/zip");
  set("numRuc", std::string(ruc));
  set("perTributario", std::string(period));
  set("codOrigenEnvio", "2");
  set("codProceso", std::string(processCode));
  set("codTipoCorrelativo", std::string(correlativo));
  set("nomArchivoImportacion", std::string(txtName));
  set("codLibro", std::string(bookCode));
}

}  // namespace

base::Result<SIREUploadResult> ProposalClient::UploadTUSStage(const base::Context& ctx, std::string_view targetStage,
                                                              std::string_view book, std::string_view ruc,
                                                              std::string_view period, std::string_view processCode,
                                                              std::string_view correlativo, std::string_view zipName,
                                                              std::string_view txtName, const std::string& content,
                                                              const TextTable& extraMeta) {
  auto def = proposalDefinitionFor(book, period);
  if (!def) return base::Fail(def.error());
  std::string r = base::Trim(ruc), proc = base::Trim(processCode), corr = base::Trim(correlativo),
              zip = base::Trim(zipName), txt = base::Trim(txtName);
  if (!base::Ruc::Valid(r) || content.empty() || zip.empty() || txt.empty() || proc.empty()) {
    return base::Fail(base::Error::New(base::ErrorKind::kInvalidInput, "parámetros de carga TUS SIRE incompletos"));
  }
  std::string stage = base::ToLowerASCII(base::TrimSpace(targetStage));
  UploadPlan plan;
  if (stage == "propuesta") {
    plan.receiverPath = std::string(kReceiverPropuesta);
  } else if (stage == "preliminar") {
    plan.receiverPath = std::string(kReceiverPreliminar);
  } else if (stage == "ajustes") {
    plan.receiverPath = std::string(kReceiverAjustes);
  } else {
    return base::Fail(base::Error::New(base::ErrorKind::kInvalidInput,
                                       "targetStage TUS inválido; use propuesta, preliminar o ajustes"));
  }
  plan.def = *def;
  plan.period = std::string(period);
  plan.processCode = proc;
  standardMeta([&](const std::string& k, std::string v) { plan.set(k, std::move(v)); }, zip, r, period, proc,
               corr.empty() ? "01" : corr, txt, def->bookCode);
  for (const auto& [k, v] : extraMeta) {
    if (base::TrimSpace(k).empty() || base::TrimSpace(v).empty()) continue;
    plan.set(k, base::Trim(v));
  }
  plan.content = &content;
  plan.polls = 14;
  plan.interval = 2000ms;
  plan.rejection = [proc](const std::string& status) {
    return "SUNAT rechazó la carga TUS (proceso " + proc + "): " + status;
  };
  return runUpload(ctx, plan);
}

base::Result<SIREUploadResult> ProposalClient::UploadReplacement(const base::Context& ctx, std::string_view book,
                                                                 std::string_view ruc, std::string_view period,
                                                                 std::string_view zipName, std::string_view txtName,
                                                                 const std::string& content) {
  auto def = proposalDefinitionFor(book, period);
  if (!def) return base::Fail(def.error());
  if (!base::Ruc::Valid(ruc) || content.empty() || zipName.empty() || txtName.empty()) {
    return base::Fail(base::Error::New(base::ErrorKind::kInvalidInput, "reemplazo SIRE incompleto"));
  }
  UploadPlan plan;
  plan.receiverPath = std::string(kReceiverPropuesta);
  plan.def = *def;
  plan.period = std::string(period);
  plan.processCode = def->book == kBookRVIE ? "3" : "61";
  standardMeta([&](const std::string& k, std::string v) { plan.set(k, std::move(v)); }, zipName, ruc, period,
               plan.processCode, "01", txtName, def->bookCode);
  plan.content = &content;
  plan.polls = 20;
  plan.interval = 2500ms;
  plan.rejection = [](const std::string& status) { return "SUNAT rechazó el reemplazo: " + status; };
  return runUpload(ctx, plan);
}

base::Result<SIREUploadResult> ProposalClient::UploadAdjustment(const base::Context& ctx, std::string_view book,
                                                                std::string_view ruc, std::string_view period,
                                                                std::string_view zipName, std::string_view txtName,
                                                                const std::string& content) {
  auto def = proposalDefinitionFor(book, period);
  if (!def) return base::Fail(def.error());
  if (!base::Ruc::Valid(ruc) || content.empty() || zipName.empty() || txtName.empty()) {
    return base::Fail(base::Error::New(base::ErrorKind::kInvalidInput, "ajuste posterior SIRE incompleto"));
  }
  UploadPlan plan;
  plan.receiverPath = std::string(kReceiverAjustes);
  plan.def = *def;
  plan.period = std::string(period);
  plan.processCode = def->book == kBookRVIE ? "87" : "59";
  standardMeta([&](const std::string& k, std::string v) { plan.set(k, std::move(v)); }, zipName, ruc, period,
               plan.processCode, "01", txtName, def->bookCode);
  plan.set("indTipoAjustePosterior", "1");
  plan.content = &content;
  plan.polls = 14;
  plan.interval = 2500ms;
  plan.rejection = [](const std::string& status) { return "SUNAT rechazó el ajuste posterior: " + status; };
  return runUpload(ctx, plan);
}

}  // namespace qv::sunat
