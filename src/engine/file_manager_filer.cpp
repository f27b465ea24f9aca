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

// The status indented as a whole, built a result at a time: the compact
// text of a large batch beside its indented copy would double the memory
// its manifest takes. Each result sits at depth 2, in the status's
// "resultados".
std::string indentedManifest(const BatchStatus& status, const EncodedResults& results) {
  std::string head;
  status.AppendJSON(head, EncodedResults{});
  std::string out = base::IndentJSON(head);
  constexpr std::string_view kEmpty = "\n  \"resultados\": []";
  const size_t at = out.find(kEmpty);
  if (results.count == 0 || at == std::string::npos) {
    if (results.count == 0) return out;
    std::string compact;
    status.AppendJSON(compact, results);
    return base::IndentJSON(compact);
  }
  constexpr std::string_view kOpen = "\n    ", kNext = ",\n    ", kClose = "\n  ]";
  const size_t open = at + kEmpty.size() - 1;  // the list's "]"
  size_t size = out.size() - 1 + kOpen.size() + kClose.size();
  for (size_t i = 0; i < results.count; ++i)
    size += (i > 0 ? kNext.size() : 0) + base::IndentJSON(results.at(i), "  ", "    ").size();
  std::string text;
  text.reserve(size);
  text.append(out, 0, open);
  text += kOpen;
  for (size_t i = 0; i < results.count; ++i) {
    if (i > 0) text += kNext;
    text += base::IndentJSON(results.at(i), "  ", "    ");
  }
  text += kClose;
  text.append(out, open + 1);
  return text;
}

// A result the batch's cancellation ended: it names a voucher and a kind
// and holds nothing else (no file, no answer of SUNAT).
constexpr std::string_view kCanceledMark = "\"categoria\":\"cancelado\"";

// The manifest, with the results a cancellation ended listed by their
// voucher's identifier under their kind ("cancelados"), not each written
// whole: a cancelled batch of 200,000 vouchers would otherwise leave a
// manifest of hundreds of megabytes that says "cancelado" 200,000 times.
// Their number is in "resumen_categorias" as before.
std::string manifestText(const BatchStatus& status, const EncodedResults& results) {
  std::vector<size_t> kept;
  std::map<std::string, std::vector<std::string>> canceled;  // kind -> voucher ids
  for (size_t i = 0; i < results.count; ++i) {
    const std::string_view text = results.at(i);
    if (text.find(kCanceledMark) == std::string_view::npos) {
      kept.push_back(i);
      continue;
    }
    const base::Json j = base::Json::parse(text, nullptr, false);
    const auto c = j.is_object() ? j.find("comprobante") : j.end();
    const auto kind = j.is_object() ? j.find("tipo") : j.end();
    if (!j.is_object() || j.value("categoria", "") != "cancelado" || c == j.end() || !c->is_object() ||
        kind == j.end() || !kind->is_string()) {
      kept.push_back(i);
      continue;
    }
    canceled[kind->get<std::string>()].push_back(c->value("id", ""));
  }
  if (canceled.empty()) return indentedManifest(status, results);
  const EncodedResults shown{.count = kept.size(), .at = [&results, &kept](size_t i) { return results.at(kept[i]); }};
  std::string out = indentedManifest(status, shown);
  base::Json list = base::Json::object();
  for (auto& [kind, ids] : canceled) list[kind] = std::move(ids);
  std::string member = ",\n  \"cancelados\": " + base::IndentJSON(base::EncodeJSON(list), "  ", "  ");
  const size_t close = out.rfind('}');
  out.insert(close == std::string::npos ? out.size() : (close > 0 && out[close - 1] == '\n' ? close - 1 : close),
             member);
  return out;
}

}  // namespace

base::Result<std::string> SaveBatchManifest(filemanager::FileManager& fm, BatchStatus status,
                                            const EncodedResults* results) {
  return fm.SaveBatchManifest(
      status.BatchID, status.Procesados, [&](const std::string& path) -> base::Result<std::string> {
        status.ManifestPath = path;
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
