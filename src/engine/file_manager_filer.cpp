// The workspace's file manager as the engine's filer.

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "engine/download_engine.h"
#include "filemanager/file_manager.h"

namespace qv::engine {

namespace {

// The manifest, with the results a cancellation ended listed by their
// voucher's identifier under their kind ("cancelados"), not each written
// whole: a cancelled batch of 200,000 vouchers would otherwise leave a
// manifest of hundreds of megabytes that says "cancelado" 200,000 times.
// Their number is in "resumen_categorias" as before.
std::string manifestText(const BatchStatus& status, const EncodedResults& results) {
  // Only a result naming the category is read as a document: the others
  // are kept as they are.
  static const std::string kCanceledText = [] {
    std::string text;
    base::AppendJSONString(text, kCategoriaCancelado);
    return text;
  }();
  // Positions in results, in their original order, of the entries that stay written whole.
  std::vector<size_t> kept;
  std::map<std::string, std::vector<std::string>> canceled;  // kind -> voucher ids
  for (size_t i = 0; i < results.count; ++i) {
    const std::string_view text = results.at(i);
    if (text.find(kCanceledText) == std::string_view::npos) {
      kept.push_back(i);
      continue;
    }
    // Parsed without exceptions: text that does not parse gives a value that is no object, so the
    // test below keeps the entry whole.
    const base::Json j = base::Json::parse(text, nullptr, false);
    const auto c = j.is_object() ? j.find("comprobante") : j.end();
    const auto kind = j.is_object() ? j.find("tipo") : j.end();
    // The text search also hits when another member holds the same word, so the category itself
    // decides. An entry without a voucher object or a text kind has nowhere to be listed and stays
    // whole too.
    if (!j.is_object() || j.value("categoria", "") != kCategoriaCancelado || c == j.end() || !c->is_object() ||
        kind == j.end() || !kind->is_string()) {
      kept.push_back(i);
      continue;
    }
    // A voucher without an id is listed as an empty text, so the list's length still matches the
    // number of results taken out.
    canceled[kind->get<std::string>()].push_back(c->value("id", ""));
  }
  // A view, not a copy: with five results of which 1 and 3 are cancelled, kept is {0, 2, 4} and
  // shown.at(1) reads results.at(2). It refers to kept and results, so it must not outlive this
  // call.
  const EncodedResults shown =
      canceled.empty()
          ? results
          : EncodedResults{.count = kept.size(), .at = [&results, &kept](size_t i) { return results.at(kept[i]); }};
  std::string compact;
  size_t size = 1024;
  // One more byte per result for its comma; the total is only a reservation, and the text may
  // outgrow it.
  for (size_t i = 0; i < shown.count; ++i) size += shown.at(i).size() + 1;
  compact.reserve(size);
  base::JSONWriter j(compact);
  j.BeginObject();
  status.AppendMembers(j, shown);
  if (!canceled.empty()) {
    j.Key("cancelados").BeginObject();
    for (const auto& [kind, ids] : canceled) {
      j.Key(kind).BeginArray();
      for (const std::string& id : ids) j.String(id);
      j.EndArray();
    }
    j.EndObject();
  }
  j.EndObject();
  return base::IndentJSON(compact);
}

}  // namespace

// Takes status by value because the callback writes the chosen path into it before encoding, so
// the manifest names its own location. Null results means status.Resultados is encoded instead.
base::Result<std::string> SaveBatchManifest(filemanager::FileManager& fm, BatchStatus status,
                                            const EncodedResults* results) {
  return fm.SaveBatchManifest(
      status.BatchID, status.Procesados, [&](const std::string& path) -> base::Result<std::string> {
        status.ManifestPath = path;
        // JSON has no form for NaN or infinity, so the save fails before any text is built.
        if (!std::isfinite(status.Porcentaje) || !std::isfinite(status.VelocidadItemsSeg))
          return base::Fail(base::ErrorKind::kInternal, "serializando manifiesto: número no representable en JSON");
        if (results) return manifestText(status, *results);
        return manifestText(status, EncodedResults::Of(status.Resultados));
      });
}

namespace {

class FileManagerFiler final : public DocumentFiler {
 public:
  explicit FileManagerFiler(std::shared_ptr<filemanager::FileManager> fm) : fm_(std::move(fm)) {}
  base::Result<std::string> SaveDownloadedFile(const records::Comprobante& c, const records::DownloadedFile& f,
                                               std::string_view kind) override {
    return fm_->SaveDownloadedFile(c, f, std::string(kind));
  }
  std::optional<std::string> FindExistingFile(const records::Comprobante& c, std::string_view kind) override {
    return fm_->FindExistingFile(c, std::string(kind));
  }
  base::Result<std::string> SaveBatchManifest(BatchStatus status, const EncodedResults& results) override {
    // Qualified, since the member of the same name would hide the free function.
    return engine::SaveBatchManifest(*fm_, std::move(status), &results);
  }
  base::Result<std::string> SaveBatchTrafficLog(const std::string& batch_id,
                                                const std::vector<std::string>& lines) override {
    return fm_->SaveBatchTrafficLog(batch_id, lines);
  }

 private:
  std::shared_ptr<filemanager::FileManager> fm_;
};

}  // namespace

// A null manager gives a null filer, so the methods above can use fm_ unchecked.
std::shared_ptr<DocumentFiler> NewFileManagerFiler(std::shared_ptr<filemanager::FileManager> fm) {
  if (!fm) return nullptr;
  return std::make_shared<FileManagerFiler>(std::move(fm));
}

}  // namespace qv::engine
