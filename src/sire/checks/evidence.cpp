/*
 * Files SUNAT answers, registration results and upload artifacts below a company's period folder
 * and hands back where they went. The status, receipt and replacement writers build a JSON
 * document, try to encode it, render it once with indentation, then write and hash that same
 * string, so the returned SHA-256 belongs to the bytes filed. An upload takes two calls in order:
 * archiveSIREArtifact creates a stamped folder and returns the ZIP's path, and
 * saveReplacementReceipt derives that folder from the path to put SUNAT's answer beside the ZIP.
 */
#include "sire/checks/evidence.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json.h"
#include "base/ruc.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "filemanager/file_manager.h"
#include "records/records.h"
#include "rer/evidence.h"
#include "sire/checks/identity.h"
#include "sire/upload/sireupload.h"
#include "sunat/sire_client.h"
#include "sunat/sire_records.h"

namespace qv::sire {

namespace {

// One unit for whole documents and for the answers embedded in them, so both line up in the file.
constexpr std::string_view kIndent = "  ";

std::string nowUTC() { return base::FormatRFC3339Nano(std::chrono::system_clock::now(), base::Zone::kUTC); }

// SUNAT's answer laid out in the file's indentation, at the nesting of the
// place it is embedded in, with its tokens (numbers above all) kept as
// received. Text that is not one JSON value gives null.
base::Json reindentedRaw(std::string_view raw, std::string_view prefix) {
  if (!base::ParseJSON(raw)) return nullptr;
  // The parse above serves only as a test and its value is dropped. The received text itself is
  // laid out again, which is why an amount sent as 1.50 is filed as 1.50 and not as 1.5.
  return base::RawJSON(base::IndentJSON(raw, kIndent, prefix));
}

// Puts the step that failed in front of the cause, in the user's language. The step is looked up
// inside the error itself, so an error that carries none is returned as it came.
base::Error evidenceWriteError(const base::Error& e) {
  const rer::EvidenceWriteStep* step = e.Find<rer::EvidenceWriteStep>();
  if (!step) return e;
  switch (*step) {
    case rer::EvidenceWriteStep::kFolder:
      return base::Wrap(e, "creando carpeta de evidencia");
    case rer::EvidenceWriteStep::kCreate:
      return base::Wrap(e, "guardando evidencia");
    case rer::EvidenceWriteStep::kWrite:
      return base::Wrap(e, "escribiendo evidencia");
    case rer::EvidenceWriteStep::kClose:
      return base::Wrap(e, "cerrando evidencia");
  }
  return e;
}

}  // namespace

base::Result<SavedEvidence> saveSIREStatusEvidenceIn(const filemanager::FileManager* files, std::string_view ruc,
                                                     std::string_view period,
                                                     const std::vector<sunat::SIREPeriodStatus>& statuses,
                                                     const std::vector<std::string>& folders) {
  if (!files) return base::Fail(base::ErrorKind::kInternal, "gestor de archivos no disponible");
  // Digits are tested before the RUC as a whole, so the two faults give different texts:
  // 2010004722A stops here, while the ten digits 2010004722 fall to the next check. An empty RUC
  // has no offending character and falls there too.
  if (ruc.find_first_not_of("0123456789") != std::string_view::npos) {
    return base::Fail(base::ErrorKind::kInvalidInput, "RUC activo inválido");
  }
  // The book is a constant because only the period needs checking here; the books filed are those
  // named in the statuses.
  if (!base::Ruc::Valid(ruc) || !validPeriodStateRequest(records::kBookRCE, period)) {
    return base::Fail(base::ErrorKind::kInvalidInput, "empresa o periodo inválido");
  }

  base::Json list = base::Json::array();
  std::map<std::string, const sunat::SIREPeriodStatus*> byBook;  // "RCE" sorts before "RVIE"
  for (const auto& st : statuses) {
    list.push_back(st.ToJSON());
    // A later status for the same book replaces the earlier one, so raw_responses keeps one answer
    // per book while the list above keeps every status. The pointers refer to elements of
    // statuses, which outlives the map.
    byBook[st.Book] = &st;
  }
  base::Json raw = base::Json::object();
  for (const auto& [book, st] : byBook) {
    // raw_responses is one level deep and its books two, hence the four spaces before an answer's
    // continuation lines. An empty answer becomes null without being parsed.
    raw[book] = st->Raw.empty() ? base::Json(nullptr) : reindentedRaw(st->Raw, "    ");
  }
  base::Json doc = base::Json::object();
  doc["ruc"] = std::string(ruc);
  doc["period"] = std::string(period);
  doc["archived_at"] = nowUTC();
  doc["statuses"] = std::move(list);
  doc["raw_responses"] = std::move(raw);
  auto encoded = base::TryEncodeJSON(doc);  // refuses what JSON cannot hold
  if (!encoded) return base::Fail(base::Wrap(encoded.error(), "serializando evidencia"));
  // The trial encoding ends with the check above; the indented form is what gets written and
  // hashed.
  const std::string bytes = base::EncodeJSONIndent(doc, kIndent);
  const std::string hash = base::Sha256Hex(bytes);

  auto path = rer::WriteNewEvidenceFile(*files, ruc, period, folders,
                                        "estado-periodo-" + rer::UniqueEvidenceStamp() + ".json", bytes);
  if (!path) return base::Fail(evidenceWriteError(path.error()));
  return SavedEvidence{std::move(*path), hash};
}

base::Result<SavedEvidence> saveSIREStatusEvidence(const filemanager::FileManager* files, std::string_view ruc,
                                                   std::string_view period,
                                                   const std::vector<sunat::SIREPeriodStatus>& statuses) {
  return saveSIREStatusEvidenceIn(files, ruc, period, statuses, {std::string(rer::kDossierFolder), "SIRE"});
}

base::Result<SavedEvidence> saveSIREPeriodStateEvidence(const filemanager::FileManager* files, std::string_view ruc,
                                                        std::string_view period,
                                                        const std::vector<sunat::SIREPeriodStatus>& statuses) {
  return saveSIREStatusEvidenceIn(files, ruc, period, statuses, {"SIRE", "ESTADOS"});
}

// The local static is built once, on the first call, so every later call returns a reference to
// the same sentinel.
const base::Error& ErrSIREReceiptEncoding() {
  static const base::Error e = base::Error::Sentinel(base::ErrorKind::kInternal, "constancia SIRE no serializable");
  return e;
}

base::Result<SavedEvidence> SaveSIREReceiptJSON(const filemanager::FileManager* files, std::string_view ruc,
                                                std::string_view period, std::string_view book, std::string_view label,
                                                const sunat::SIRERegistrationResult& result) {
  if (!files) return base::Fail(base::ErrorKind::kInternal, "gestor de archivos no disponible");
  base::Json doc = base::Json::object();
  doc["recorded_at"] = nowUTC();
  doc["result"] = result.ToJSON();
  // Tested before anything is written, so a result that cannot be encoded leaves no file. The
  // sentinel takes the place of the encoder's own error.
  if (!base::TryEncodeJSON(doc)) return base::Fail(ErrSIREReceiptEncoding());
  const std::string bytes = base::EncodeJSONIndent(doc, kIndent);
  auto path = rer::WriteNewEvidenceFile(*files, ruc, period,
                                        {std::string(rer::kDossierFolder), "SIRE", "CONSTANCIAS", std::string(book)},
                                        rer::UniqueEvidenceStamp() + "-" + std::string(label) + ".json", bytes);
  if (!path) return base::Fail(evidenceWriteError(path.error()));
  return SavedEvidence{std::move(*path), base::Sha256Hex(bytes)};
}

// Drops the error of SaveSIREReceiptJSON; a caller that must tell an encoding failure from a write
// failure needs that function instead.
SavedEvidence archiveSIREReceiptJSON(const filemanager::FileManager* files, std::string_view ruc,
                                     std::string_view period, std::string_view book, std::string_view label,
                                     const sunat::SIRERegistrationResult& result) {
  auto saved = SaveSIREReceiptJSON(files, ruc, period, book, label, result);
  return saved ? std::move(*saved) : SavedEvidence{};
}

base::Result<std::string> archiveSIREArtifact(const filemanager::FileManager* files, std::string_view ruc,
                                              std::string_view period, std::string_view category,
                                              std::string_view action, const sireupload::Artifact& artifact) {
  if (!files) return base::Fail(base::ErrorKind::kInternal, "gestor de archivos no disponible");
  // The stamp is taken once, before the three writes, so the files share one folder. It sits in
  // the folder name, which lets the files keep their own plain names.
  const std::vector<std::string> folders = {std::string(rer::kDossierFolder), "SIRE", std::string(category),
                                            artifact.Book, rer::UniqueEvidenceStamp() + "-" + std::string(action)};
  auto write = [&](std::string_view name, std::string_view bytes) -> base::Result<std::string> {
    auto path = rer::WriteNewEvidenceFile(*files, ruc, period, folders, name, bytes);
    if (!path) return base::Fail(path.error());
    return std::move(*path);
  };
  QV_TRY(write(artifact.TXTName, artifact.TXT));
  QV_ASSIGN_OR_RETURN(std::string zipPath, write(artifact.ZIPName, artifact.ZIP));
  // Written last, so a folder that has a manifest also has the TXT and the ZIP it describes.
  base::Json manifest = base::Json::object();
  manifest["book"] = artifact.Book;
  manifest["generated_at"] = base::FormatRFC3339Nano(artifact.Generated, base::Zone::kUTC);
  manifest["period"] = artifact.Period;
  manifest["rows"] = artifact.Rows;
  manifest["sha256"] = artifact.SHA256;
  // Only the manifest gets upper case: the action "prepare" gives a folder ending in "-prepare"
  // and the state "PREPARE".
  manifest["state"] = base::ToUpperASCII(action);
  manifest["txt_name"] = artifact.TXTName;
  manifest["zip_name"] = artifact.ZIPName;
  QV_TRY(write("manifest.json", base::EncodeJSONIndent(manifest, kIndent)));
  return zipPath;
}

// Takes the whole Result of the upload, not just its value, so that a failed upload leaves a
// record as well.
base::Result<UploadReceipt> saveReplacementReceipt(std::string_view zip_path, const sireupload::Artifact& artifact,
                                                   const base::Result<sunat::SIREUploadResult>& upload) {
  base::Json doc = base::Json::object();
  doc["book"] = artifact.Book;
  if (!upload) doc["error"] = upload.error().message();
  doc["period"] = artifact.Period;
  doc["recorded_at"] = nowUTC();
  // Runs for a failed upload too, so such a receipt has both "error" and "result"; a successful
  // one has no "error" key at all.
  doc["result"] = sunat::UploadResultOf(upload).ToJSON();
  doc["rows"] = artifact.Rows;
  doc["sha256"] = artifact.SHA256;
  doc["zip_name"] = artifact.ZIPName;
  if (auto encoded = base::TryEncodeJSON(doc); !encoded) return base::Fail(encoded.error());
  const std::string bytes = base::EncodeJSONIndent(doc, kIndent);
  const std::filesystem::path path =
      std::filesystem::path(std::string(zip_path)).parent_path() / "respuesta-sunat.json";
  // The name in this folder is fixed and has no stamp, so exclusive creation is what keeps a
  // second answer from replacing the first.
  QV_TRY(rer::WriteExclusive(path, bytes));
  return UploadReceipt{path.string(), base::Sha256Hex(bytes)};
}

}  // namespace qv::sire
