#pragma once
// Office files passed through LibreOffice's headless converter: a workbook
// we write must open there with its figures, and one saved there must read
// here. Each conversion runs in a private folder with its own profile, so
// tests running side by side never share LibreOffice's state.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace qv::testsupport {

// The converter's path, or "" where LibreOffice is not installed.
inline std::string LibreOfficePath() {
  for (const char* p : {"/usr/bin/soffice", "/usr/local/bin/soffice", "/usr/bin/libreoffice"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

// Converts bytes saved as name (its extension tells LibreOffice what it is)
// with `--convert-to target`, where target is an extension with an optional
// ":filter"; the converted bytes, or nothing when the conversion failed.
inline std::optional<std::string> ConvertWithLibreOffice(std::string_view bytes, const std::string& name,
                                                         const std::string& target) {
  namespace fs = std::filesystem;
  const std::string soffice = LibreOfficePath();
  if (soffice.empty()) return std::nullopt;
  std::string dirTemplate = (fs::temp_directory_path() / "qv-lo-XXXXXX").string();
  if (::mkdtemp(dirTemplate.data()) == nullptr) return std::nullopt;
  const fs::path dir = dirTemplate;
  {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string ext = target.substr(0, target.find(':'));
  const std::string command = "'" + soffice + "' -env:UserInstallation=file://" + (dir / "profile").string() +
                              " --headless --norestore --convert-to '" + target + "' --outdir '" +
                              (dir / "out").string() + "' '" + (dir / name).string() + "' >/dev/null 2>&1";
  std::optional<std::string> converted;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(dir / "out" / (fs::path(name).stem().string() + "." + ext), std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      converted = ss.str();
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return converted;
}

}  // namespace qv::testsupport
