// The workspace's file manager as the engine's filer.

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "engine/download_engine.h"
#include "filemanager/file_manager.h"

namespace qv::engine {

base::Result<std::string> SaveBatchManifest(filemanager::FileManager& fm, BatchStatus status,
                                            const EncodedResults* results) {
  return fm.SaveBatchManifest(status.BatchID, status.Procesados,
                              [&](const std::string& path) -> base::Result<std::string> {
                                status.ManifestPath = path;
                                if (!std::isfinite(status.Porcentaje) || !std::isfinite(status.VelocidadItemsSeg))
                                  return base::Fail("serializando manifiesto: número no representable en JSON");
                                if (!results) return base::EncodeJSONIndent(status.ToJSON());
                                std::string compact;
                                status.AppendJSON(compact, *results);
                                return base::IndentJSON(compact);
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

std::shared_ptr<DocumentFiler> NewFileManagerFiler(std::shared_ptr<filemanager::FileManager> fm) {
  if (!fm) return nullptr;
  return std::make_shared<FileManagerFiler>(std::move(fm));
}

}  // namespace qv::engine
