#pragma once
// Files the user prepared outside the program and that travel to SIRE
// unchanged through its resumable-upload receivers: the plan of each upload
// kind (receiver, process code, correlative, official name) and the wrapping
// of the user's text or archive into an Artifact ready to upload.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sire/upload/sireupload.h"

namespace qv::sireupload {

struct OfficialTUSSpec {
  std::string TargetStage;  // "propuesta", "preliminar" or "ajustes"
  std::string ProcessCode;
  std::string Correlativo;
  std::string BaseName;                                         // without extension
  std::optional<std::map<std::string, std::string>> ExtraMeta;  // post-adjustments only
};

// The plan of an upload kind (any case, blanks around) for the book ("RVIE"
// or "RCE" exactly), RUC and period; the error's message is for the user.
base::Result<OfficialTUSSpec> ResolveTUSUploadSpec(std::string_view book, std::string_view ruc, std::string_view period,
                                                   std::string_view kind, std::string_view correlativo,
                                                   std::string_view ple_regime);

// The user's archive (preferred when not empty: its first entry travels as
// it is) or text (non-blank lines, each ended by CR LF, zipped) as the
// Artifact of base_name; the error's message is for the user.
base::Result<Artifact> BuildCustomArtifact(std::string_view book, std::string_view period, std::string_view base_name,
                                           std::string_view text, std::string_view archive);

}  // namespace qv::sireupload
