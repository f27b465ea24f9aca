#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "api/handler_kit.h"
#include "api/json_body.h"
#include "api/respond.h"
#include "sire/http/proposal_routes.h"
#include "sire/http/draft_answer.h"
#include "auth/token_service.h"
#include "base/log.h"
#include "base/strings.h"
#include "engine/download_engine.h"
#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "sire/draft/store.h"
#include "sire/preview/sirepreview.h"
#include "sunat/inspect.h"
#include "sunat/sire_client.h"
#include "sunat/voucher_format.h"
#include "voucherdesc/store.h"

namespace qv::sire {

using namespace api::kit;
using api::proposalBinding;
using api::respondUnreadable;

namespace {

constexpr std::size_t kDownloadBodyLimit = std::size_t{1} << 20;
// A filed XML larger than this is not read for its description.
constexpr std::uintmax_t kMaxLocalXMLBytes = std::uintmax_t{64} << 20;
constexpr std::string_view kLocalXMLSource = "extraído del XML local";

// The whole file when it is a regular file of at most the cap.
std::optional<std::string> readLocalXML(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxLocalXMLBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

records::ItemResult descriptionRow(const records::Comprobante& c, std::string description, std::string plate,
                                 std::string origin, const records::ItemResult* xml) {
  records::ItemResult row;
  row.Comprobante = c;
  row.Tipo = std::string(records::kTipoDescargaDESC);
  row.Exito = true;
  row.Descripcion = std::move(description);
  row.Placa = std::move(plate);
  row.Origen = std::move(origin);
  if (xml) {
    row.XMLNombre = xml->NomArchivo;
    row.XMLRuta = xml->RutaLocal;
  }
  return row;
}

}  // namespace

std::vector<records::ItemResult> collectExistingProposalArtifacts(Server& s, const base::Context& ctx,
                                                               std::string_view owner_ruc,
                                                               const std::vector<records::Comprobante>& vouchers) {
  const auto& svc = s.services();
  std::vector<records::ItemResult> rows;
  if (svc.fileManager) {
    rows = svc.fileManager->FindExistingResults(
        owner_ruc, vouchers,
        {std::string(records::kTipoDescargaXML), std::string(records::kTipoDescargaCDR), std::string(records::kTipoDescargaPDF)});
  }
  if (vouchers.empty()) return rows;

  std::map<std::string, size_t> xmlByKey;  // into rows
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.Tipo != records::kTipoDescargaXML || !row.Exito || row.RutaLocal.empty()) continue;
    const std::string key = voucherdesc::CacheKey(row.Comprobante);
    if (!key.empty()) xmlByKey[key] = i;
  }
  std::shared_ptr<voucherdesc::Store> descs = svc.downloadEngine ? svc.downloadEngine->DescriptionStore() : nullptr;
  std::map<std::string, voucherdesc::Record> cached;
  if (descs) {
    if (auto batch = descs->GetBatch(ctx, vouchers)) cached = std::move(*batch);
  }

  std::vector<records::ItemResult> described;
  std::set<std::string> seen;
  for (const auto& v : vouchers) {
    if (ctx.Done()) break;
    const std::string key = voucherdesc::CacheKey(v);
    if (key.empty() || !seen.insert(key).second) continue;
    auto xml = xmlByKey.find(key);
    // rows stays as it is until the loop ends.
    const records::ItemResult* xmlRow = xml == xmlByKey.end() ? nullptr : &rows[xml->second];
    if (auto hit = cached.find(key); hit != cached.end() &&
                                     (!hit->second.Description.empty() || !hit->second.VehiclePlate.empty())) {
      described.push_back(descriptionRow(v, hit->second.Description, hit->second.VehiclePlate, hit->second.Source, xmlRow));
      continue;
    }
    if (!xmlRow) continue;
    auto bytes = readLocalXML(xmlRow->RutaLocal);
    if (!bytes) continue;
    if (sunat::IsZipContent(*bytes)) {
      if (auto entry = sunat::ExtractFileFromZip(*bytes, ".xml")) *bytes = std::move(entry->Content);
    }
    auto desc = sunat::ExtractUBLDescription(*bytes);
    if (!desc || (desc->Description.empty() && desc->Plate.empty())) continue;
    // A cache: the answer carries the description either way.
    if (descs)
      base::LogIfFailed(descs->Upsert(ctx, v, desc->Description, desc->Plate, kLocalXMLSource),
                        "Guardando descripción del comprobante");
    described.push_back(
        descriptionRow(v, std::move(desc->Description), std::move(desc->Plate), std::string(kLocalXMLSource), xmlRow));
  }
  rows.insert(rows.end(), std::make_move_iterator(described.begin()), std::make_move_iterator(described.end()));
  return rows;
}

void HandleDownloadSireProposal(Server& s, net::ServerRequest& r, net::ResponseWriter& w,
                                const SireDraftRouteOptions& opts) {
  if (!RequireMethod(r, w, "POST")) return;
  auto identity = s.lockIdentity();
  const auto& svc = s.services();
  if (svc.downloadEngine && svc.downloadEngine->IsRunning()) {
    return respondError(w, base::ErrorKind::kConflict,
                        "Espere a que termine o cancele la descarga XML antes de obtener otra propuesta");
  }
  std::string period, book;
  bool reuse = false;
  {
    auto body = decodeJSONPrefix(r.body, kDownloadBodyLimit);
    if (!body || !body->is_object() || !base::ReadOptionalText(*body, "periodo", period) ||
        !base::ReadOptionalText(*body, "libro", book) || !base::ReadOptionalBool(*body, "reutilizar_existente", reuse)) {
      return respondError(w, base::ErrorKind::kInvalidInput, "Cuerpo JSON inválido");
    }
  }
  auto [ctx, cancel] = r.ctx.WithTimeout(opts.downloadLimit);
  base::CancelOnExit done(cancel);

  if (!svc.proposalClient) return respondPeerFailure(w, "Cliente SIRE no disponible");
  auto dl = svc.proposalClient->Download(ctx, book, base::Trim(period), reuse);
  if (!dl) return respondPeerFailure(w, dl.error());
  const std::string ruc = svc.tokenService ? svc.tokenService->GetCredentials().RUC : std::string();

  if (!svc.fileManager) return respondError(w, base::ErrorKind::kInternal, "archivo de evidencias no disponible");
  auto filed = svc.fileManager->SaveSireProposal(ruc, dl->Period, dl->Book, dl->FileName, dl->Content);
  if (!filed) return respondError(w, filed.error(), "No se pudo guardar la propuesta descargada");

  // A proposal whose draft could not be stored is refused as its text
  // inflates, before its rows are built; its evidence is kept all the same.
  auto preview = sirepreview::FromZIP(dl->Content, dl->Book, dl->Period,
                                      {.maxStoredBytes = opts.drafts ? opts.drafts->MaxDraftBytes() : 0});
  if (!preview && preview.error().Is(sirepreview::ErrStoredTooLarge())) {
    auto evidence = rer::ArchiveTaxEvidence(svc.fileManager.get(), ruc, dl->Period, "FUENTES_SIRE", dl->Book + ".zip",
                                            dl->Content);
    if (!evidence) {
      return respondError(w, evidence.error(), "La propuesta se descargó, pero no se pudo conservar su evidencia");
    }
    return respondError(w, base::ErrorKind::kTooLarge,
                        "Propuesta conservada, pero no se pudo inicializar su borrador local: " +
                            siredraft::ErrTooLarge().message());
  }
  if (!preview) {
    return respondUnreadable(w, base::Wrap(preview.error(), "La propuesta fue guardada, pero no se pudo visualizar"));
  }
  auto existing = collectExistingProposalArtifacts(s, ctx, ruc, preview->Comprobantes());

  auto evidence = rer::ArchiveTaxEvidence(svc.fileManager.get(), ruc, dl->Period, "FUENTES_SIRE", dl->Book + ".zip",
                                          dl->Content);
  if (!evidence) {
    return respondError(w, evidence.error(), "La propuesta se descargó, pero no se pudo conservar su evidencia");
  }

  proposalBinding binding{.RUC = ruc, .Period = dl->Period, .Ticket = dl->Ticket, .EvidencePath = evidence->Path,
                          .EvidenceHash = evidence->Sha256, .Items = {}};
  std::optional<siredraft::Registration> reg;
  if (const auto& drafts = opts.drafts) {
    auto [active, ok] = s.activeCompanySession();
    if (!ok || active.RUC != ruc) return respondError(w, base::ErrorKind::kConflict, "La empresa activa cambió");
    const siredraft::Key key{.CompanyID = active.CompanyID, .RUC = active.RUC, .Book = dl->Book, .Period = dl->Period};
    auto registered = drafts->RegisterSource(ctx, key,
                                             siredraft::Source{.Ticket = dl->Ticket, .Path = evidence->Path,
                                                               .EvidenceHash = evidence->Sha256, .Preview = *preview});
    if (!registered) {
      if (registered.error().Is(siredraft::ErrTooLarge())) {
        return respondError(w, base::ErrorKind::kTooLarge,
                            "Propuesta conservada, pero no se pudo inicializar su borrador local: " +
                                registered.error().message());
      }
      return respondError(w, base::ErrorKind::kInternal,
                          "Propuesta conservada, pero no se pudo inicializar su borrador local");
    }
    reg = std::move(*registered);
    preview->Items = reg->Stored.Preview.Items;
    // Content met before: the draft is built on its first registration.
    if (reg->Latest.SourceID == reg->Stored.ID) {
      binding.Ticket = reg->Stored.Ticket;
      binding.EvidencePath = reg->Stored.Path;
      binding.EvidenceHash = reg->Stored.EvidenceHash;
    }
  }
  binding.Items = preview->Items;
  s.bindProposal(dl->Book, binding);

  base::Json snapshot = base::Json::object();
  snapshot["libro"] = dl->Book;
  snapshot["periodo"] = dl->Period;
  snapshot["ticket"] = binding.Ticket;
  snapshot["generado_en"] = dl->Generated;
  snapshot["total_items"] = binding.Items.size();
  // The rows written as text: as a document they took some twenty times
  // their encoded size.
  std::string encoded = base::EncodeJSON(snapshot);
  encoded.pop_back();
  encoded += ",\"items\":";
  encoded += sirepreview::EncodeItems(binding.Items);
  encoded += '}';
  s.saveAccountSnapshotEncoded(&r, ruc, dl->Period, "PROPUESTA_" + dl->Book, std::move(encoded));

  // Keys in byte order, as every map answer; the long lists written as they
  // are produced: the answer runs to several times the proposal's text.
  struct Parts {
    std::vector<records::ItemResult> existing;
    std::optional<siredraft::Registration> reg;
    sirepreview::Preview preview;
    std::string fileName, generated, book, path, period, ticket;
    bool reused = false;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(existing), std::move(reg), std::move(*preview), dl->FileName,
                                             dl->Generated, dl->Book, *filed, dl->Period, dl->Ticket, dl->Reused});
  api::streamJSON(w, [parts](api::JSONStream& out) -> base::Status {
    bool gone = false;
    const sirepreview::JSONDrain drain = [&](std::string& text) {
      if (!gone && text.size() >= (size_t{256} << 10)) {
        out.Buffer() += text;
        text.clear();
        gone = !out.Flush();
      }
    };
    bool first = true;
    auto raw = [&](std::string_view key, auto&& write) {
      if (gone) return;
      out.Buffer() += first ? '{' : ',';
      first = false;
      base::AppendJSONString(out.Buffer(), key);
      out.Buffer() += ':';
      std::string text;
      write(text);
      out.Buffer() += text;
      gone = gone || !out.Flush();
    };
    auto str = [&](std::string_view key, std::string_view value) {
      raw(key, [&](std::string& t) { base::AppendJSONString(t, value); });
    };
    const Parts& p = *parts;
    raw("archivos_existentes", [&](std::string& t) { t = itemResultsJSON(p.existing); });
    raw("draft", [&](std::string& t) {
      if (p.reg) p.reg->Latest.AppendJSON(t, drain);
      else t = "null";
    });
    raw("draft_source", [&](std::string& t) {
      if (p.reg) p.reg->Stored.AppendJSON(t, drain);
      else t = "null";
    });
    str("file_name", p.fileName);
    str("generado_en", p.generated);
    str("libro", p.book);
    str("path", p.path);
    str("periodo", p.period);
    raw("preview", [&](std::string& t) { p.preview.AppendJSON(t, drain); });
    raw("reutilizado", [&](std::string& t) { t = p.reused ? "true" : "false"; });
    raw("success", [&](std::string& t) { t = "true"; });
    str("ticket", p.ticket);
    if (gone) return base::Fail("el cliente cerró la conexión");
    out.Buffer() += '}';
    return base::Ok();
  });
}

}  // namespace qv::sire
