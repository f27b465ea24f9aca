#pragma once
// The company folders of the downloads tree as the archive and the other
// subsystems find them: folder listings, the RUC a company folder belongs
// to, and names safe for a saved file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace qv::filemanager {

struct FolderEntry {
  std::string name;
  int64_t size = 0;
  base::SysTime modified{};
};

// A folder's sub-folders, or its other entries with their information, in
// byte order of their names; false when it cannot be read.
bool ListFolder(const std::filesystem::path& dir, std::vector<std::string>* folders, std::vector<FolderEntry>* files);

// The RUC a company folder's name begins with: its first word (up to the
// first blank) when that is 11 ASCII digits, else "".
std::string ArchiveFolderRUC(std::string_view folder_name);

// The company folder of the RUC under the CPE root that holds what is asked
// for: the first (in name order) that has the folder `inside` (relative,
// such as "RxH/202501"); when none has it, or nothing is asked for, the
// first named folder ("<RUC> <NAME>", where downloads are filed) before a
// bare "<RUC>" one (where SIRE and tax evidence is kept).
base::Result<std::filesystem::path> FindActiveArchiveFolder(const std::filesystem::path& cpe_root, std::string_view ruc,
                                                            const std::filesystem::path& inside = {});

// The text with < > : " / \ | ? * replaced by "_", trimmed.
std::string CleanFileName(std::string_view text);

}  // namespace qv::filemanager
