#include "sire/proposal/intake.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "filemanager/file_manager.h"
#include "rer/evidence.h"
#include "sunat/inspect.h"
#include "sunat/sire_client.h"
#include "sunat/voucher_format.h"
#include "voucherdesc/store.h"

namespace qv::sireproposal {

namespace {

// A filed XML larger than this is not read for its description.
constexpr std::uintmax_t kMaxLocalXMLBytes = std::uintmax_t{64} << 20;
constexpr std::string_view kLocalXMLSource = "extraído del XML local";
constexpr std::string_view kDraftNotStarted = "Propuesta conservada, pero no se pudo inicializar su borrador local";
constexpr std::string_view kEvidenceNotKept = "La propuesta se descargó, pero no se pudo conservar su evidencia";
// A draft that met a full disk keeps nothing: its proposal file and
// evidence are taken back with it.
constexpr std::string_view kDiskFullNothingKept =
    "No hay espacio en el disco para guardar la propuesta; no se conservó nada. Libere espacio e intente nuevamente";

// What the page is told of a draft that could not be stored.
std::string draftNotStored(const base::Error& err) {
  if (err.kind() == base::ErrorKind::kStorageFull) return std::string(kDiskFullNothingKept);
  std::string shown(kDraftNotStarted);
  if (err.Is(siredraft::ErrTooLarge())) shown += ": " + err.message();
  return shown;
}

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

std::unexpected<base::Error> draftTooLarge(const base::Error& err) {
  return base::Refuse(base::ErrorKind::kTooLarge, std::string(kDraftNotStarted) + ": " + err.message());
}

// What a download filed, taken back when its saving fails: a failed save
// keeps nothing, so a retry files one evidence copy and the dossier lists
// no source of a download that failed. A proposal file that was already
// there (an earlier download of the same name) stays.
struct FiledDownload {
  std::string proposal;  // empty: nothing of ours to take back
  std::string evidence;

  void Discard() const {
    std::error_code ec;
    if (!evidence.empty()) {
      const std::filesystem::path p(evidence);
      std::filesystem::remove(p, ec);
      std::filesystem::remove(p.parent_path(), ec);  // the copy's own stamp folder, when empty
    }
    if (!proposal.empty()) std::filesystem::remove(proposal, ec);
  }
};

// Everything of a preview but its rows.
sirepreview::Preview withoutItems(const sirepreview::Preview& p) {
  sirepreview::Preview out;
  out.FileName = p.FileName;
  out.Headers = p.Headers;
  out.Rows = p.Rows;
  out.TotalRows = p.TotalRows;
  out.Truncated = p.Truncated;
  out.Book = p.Book;
  out.Period = p.Period;
  return out;
}

}  // namespace

std::vector<records::ItemResult> CollectExistingArtifacts(const base::Context& ctx, filemanager::FileManager* files,
                                                          voucherdesc::Store* descs, std::string_view owner_ruc,
                                                          const std::vector<records::Comprobante>& vouchers) {
  std::vector<records::ItemResult> rows;
  if (files) {
    rows = files->FindExistingResults(owner_ruc, vouchers,
                                      {std::string(records::kTipoDescargaXML), std::string(records::kTipoDescargaCDR),
                                       std::string(records::kTipoDescargaPDF)});
  }
  if (vouchers.empty()) return rows;

  std::map<std::string, size_t> xmlByKey;  // into rows
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.Tipo != records::kTipoDescargaXML || !row.Exito || row.RutaLocal.empty()) continue;
    const std::string key = voucherdesc::CacheKey(row.Comprobante);
    if (!key.empty()) xmlByKey[key] = i;
  }
  std::map<std::string, voucherdesc::Record> cached;
  if (descs) {
    if (auto batch = descs->GetBatch(ctx, vouchers)) cached = std::move(*batch);
  }

  // Only a voucher with a cached description or a filed XML gets a row.
  if (xmlByKey.empty() && cached.empty()) return rows;
  std::vector<records::ItemResult> described;
  std::set<std::string> seen;
  for (const auto& v : vouchers) {
    if (ctx.Done()) break;
    const std::string key = voucherdesc::CacheKey(v);
    if (key.empty()) continue;
    auto xml = xmlByKey.find(key);
    auto hit = cached.find(key);
    const bool hasDescription =
        hit != cached.end() && (!hit->second.Description.empty() || !hit->second.VehiclePlate.empty());
    if ((!hasDescription && xml == xmlByKey.end()) || !seen.insert(key).second) continue;
    // rows stays as it is until the loop ends.
    const records::ItemResult* xmlRow = xml == xmlByKey.end() ? nullptr : &rows[xml->second];
    if (hasDescription) {
      described.push_back(
          descriptionRow(v, hit->second.Description, hit->second.VehiclePlate, hit->second.Source, xmlRow));
      continue;
    }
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

AnsweredAs FailureAnswer(const base::Error& err) {
  const AnsweredAs* how = err.Find<AnsweredAs>();
  return how ? *how : AnsweredAs::kRefused;
}

base::Result<Intake> DownloadProposal(const base::Context& ctx, const Services& svc, const Request& req) {
  if (!svc.client) {
    constexpr std::string_view kNoClient = "Cliente SIRE no disponible";
    return base::Fail(base::Error::WithPayload(
        base::Explain(base::Error::New(base::ErrorKind::kUnavailable, std::string(kNoClient)), std::string(kNoClient)),
        AnsweredAs::kPeer));
  }
  auto dl = svc.client->Download(ctx, req.Book, base::Trim(req.Period), req.ReuseExisting);
  if (!dl) return base::Fail(base::Error::WithPayload(dl.error(), AnsweredAs::kPeer));
  const std::string& ruc = req.OwnerRUC;

  if (!svc.files) return base::Refuse(base::ErrorKind::kInternal, "archivo de evidencias no disponible");
  bool replaced = false;
  auto filed = svc.files->SaveSireProposal(ruc, dl->Period, dl->Book, dl->FileName, dl->Content, &replaced);
  if (!filed) return base::Refuse(filed.error(), "No se pudo guardar la propuesta descargada");
  FiledDownload kept{.proposal = replaced ? std::string() : *filed, .evidence = {}};
  auto keepEvidence = [&] {
    return rer::ArchiveTaxEvidence(svc.files, ruc, dl->Period, "FUENTES_SIRE", dl->Book + ".zip", dl->Content);
  };

  // A proposal whose draft could not be stored is refused as its text
  // inflates, before its rows are built; its evidence is kept all the same.
  auto preview = sirepreview::FromZIP(dl->Content, dl->Book, dl->Period,
                                      {.maxStoredBytes = svc.drafts ? svc.drafts->MaxDraftBytes() : 0,
                                       .rowIDBytes = svc.drafts ? siredraft::RowIDJSONBytes() : 0});
  if (!preview && preview.error().Is(sirepreview::ErrStoredTooLarge())) {
    auto evidence = keepEvidence();
    if (!evidence) {
      kept.Discard();
      return base::Refuse(evidence.error(), kEvidenceNotKept);
    }
    return draftTooLarge(siredraft::ErrTooLarge());
  }
  if (!preview) {
    return base::Fail(base::Error::WithPayload(
        base::Wrap(preview.error(), "La propuesta fue guardada, pero no se pudo visualizar"), AnsweredAs::kUnreadable));
  }
  Intake out;
  // The documents already filed for the vouchers are looked for while the
  // rows are registered: each takes a long proposal a good part of a
  // second. The group, made last, ends the look-up on every way out.
  // The vouchers go with the look-up, and are let go when it ends.
  std::vector<records::ItemResult> existing;
  auto vouchers = std::make_shared<std::vector<records::Comprobante>>(preview->Comprobantes());
  const auto lookUp = [&existing, &ctx, &svc, &ruc](std::shared_ptr<std::vector<records::Comprobante>> list) {
    existing = CollectExistingArtifacts(ctx, svc.files, svc.descriptions, ruc, *list);
  };
  base::TaskGroup lookup;
  if (!lookup.Start([&lookUp, vouchers](std::stop_token) mutable { lookUp(std::move(vouchers)); })) lookUp(vouchers);
  vouchers = nullptr;

  auto evidence = keepEvidence();
  if (!evidence) {
    kept.Discard();
    return base::Refuse(evidence.error(), kEvidenceNotKept);
  }
  kept.evidence = evidence->Path;
  dl->Content = {};

  sirerow::ProposalBinding binding{.RUC = ruc,
                                   .Period = dl->Period,
                                   .Ticket = dl->Ticket,
                                   .EvidencePath = evidence->Path,
                                   .EvidenceHash = evidence->Sha256,
                                   .Items = {}};
  if (svc.drafts) {
    auto active = req.Active ? req.Active() : std::nullopt;
    if (!active || active->RUC != ruc) return base::Refuse(base::ErrorKind::kConflict, "La empresa activa cambió");
    const siredraft::Key key{.CompanyID = active->ID, .RUC = active->RUC, .Book = dl->Book, .Period = dl->Period};
    // The rows move into the source: the page's preview is answered with
    // the stored rows, which carry their identifiers.
    out.Preview = withoutItems(*preview);
    auto registered = svc.drafts->RegisterSource(ctx, key,
                                                 siredraft::Source{.ID = {},
                                                                   .ItemsHash = {},
                                                                   .Ticket = dl->Ticket,
                                                                   .Path = evidence->Path,
                                                                   .EvidenceHash = evidence->Sha256,
                                                                   .Preview = std::move(*preview)},
                                                 siredraft::LatestRows::kShared, &out.Storing);
    if (!registered) {
      if (registered.error().Is(siredraft::ErrTooLarge())) return draftTooLarge(registered.error());
      kept.Discard();
      // A full disk is told as such; any other failure as the draft's.
      return base::Refuse(registered.error(), draftNotStored(registered.error()));
    }
    out.Registered = std::move(*registered);
    // A store that fails after the answer keeps no file either.
    out.Storing.IfFailed([kept] { kept.Discard(); });
    auto& reg = *out.Registered;
    if (reg.LatestIsStored || reg.Latest.Items == reg.Stored.Preview.Items) {
      // Released, not just emptied: the rows' array is as long as the proposal.
      std::vector<sirerow::ProposalItem>().swap(reg.Latest.Items);
      out.DraftIsSource = true;
    }
    out.Rows = std::move(reg.Stored.Preview.Items);
    binding.Stored = siredraft::StoredSourceRows(svc.drafts, key, reg.Stored.ID);
    // Content met before: the draft is built on its first registration.
    if (reg.Latest.SourceID == reg.Stored.ID) {
      binding.Ticket = reg.Stored.Ticket;
      binding.EvidencePath = reg.Stored.Path;
      binding.EvidenceHash = reg.Stored.EvidenceHash;
    }
  } else {
    out.Preview = withoutItems(*preview);
    binding.Items = std::move(preview->Items);
  }
  lookup.Wait();
  out.Existing = std::move(existing);
  out.Binding = std::make_shared<const sirerow::ProposalBinding>(std::move(binding));
  out.FiledPath = std::move(*filed);
  out.Download = std::move(*dl);
  return out;
}

Snapshot AccountSnapshot(const Intake& intake) {
  const sunat::ProposalDownload& download = intake.Download;
  base::Json snapshot = base::Json::object();
  snapshot["libro"] = download.Book;
  snapshot["periodo"] = download.Period;
  snapshot["ticket"] = intake.Binding->Ticket;
  snapshot["generado_en"] = download.Generated;
  snapshot["total_items"] = intake.ProposalRows().size();
  // Where the rows are, not the rows: they live in the draft's source, and
  // a snapshot travels to the account's other machines, whose pull reads a
  // few megabytes at most.
  if (intake.Registered) {
    snapshot["source_id"] = intake.Registered->Stored.ID;
    snapshot["items_hash"] = intake.Registered->Stored.ItemsHash;
  }
  return {.RUC = intake.Binding->RUC,
          .Period = download.Period,
          .ModuleKey = "PROPUESTA_" + download.Book,
          .Text = base::EncodeJSON(snapshot)};
}

sirerow::AnswerText Answer(const Intake& intake) {
  const sunat::ProposalDownload& dl = intake.Download;
  const Intake* p = &intake;
  sirerow::AnswerText out;
  out.Raw("archivos_existentes", ArtifactsJSON(intake.Existing))
      .Text("file_name", dl.FileName)
      .Text("generado_en", dl.Generated)
      .Text("libro", dl.Book)
      .Text("path", intake.FiledPath)
      .Text("periodo", dl.Period)
      .Bool("reutilizado", dl.Reused)
      .Bool("success", true)
      .Text("ticket", dl.Ticket);
  if (intake.Storing.Started()) {
    // The rows go out while they are stored; what follows the draft waits
    // for the store, so a whole answer means a stored draft.
    out.Decided("error", [p]() -> std::optional<std::string> {
      auto stored = p->Storing.Wait();
      if (stored) return std::nullopt;
      std::string json;
      base::AppendJSONString(json, draftNotStored(stored.error()));
      return json;
    });
    out.Decided("success", [p]() -> std::optional<std::string> { return p->Storing.Wait() ? "true" : "false"; });
  }
  // The rows once: in the draft when one is kept, else in the preview.
  out.Later("preview", [p](std::string& t, const sirerow::JSONDrain& drain) {
    p->Preview.AppendJSONWith(p->Registered ? nullptr : &p->ProposalRows(), t, drain);
  });
  if (!intake.Registered) {
    out.Raw("draft", "null").Raw("draft_source", "null");
    return out;
  }
  out.Later("draft", [p](std::string& t, const sirerow::JSONDrain& drain) {
    p->Registered->Latest.AppendJSONWith(p->DraftItems(p->ProposalRows()), t, drain);
  });
  out.Later("draft_source",
            [p](std::string& t, const sirerow::JSONDrain&) { p->Registered->Stored.AppendJSONWith(nullptr, t); });
  return out;
}

std::string ArtifactsJSON(const std::vector<records::ItemResult>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += base::EncodeJSON(rows[i].ToJSON());
  }
  out += ']';
  return out;
}

}  // namespace qv::sireproposal
