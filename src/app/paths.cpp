/*
 * Picks the default data folder and creates folders with their parents; failures come back as text
 * and success as an empty string.
 */
#include "app/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qv::app {

namespace fs = std::filesystem;

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // "Permission denied" becomes "permission denied", but a text whose second letter is also a
  // capital, such as an acronym, stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string defaultDataDir() {
  auto env = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v ? v : "";
  };
  // An empty variable counts as unset, so the search moves on to the next one.
  if (auto v = env("LOCALAPPDATA"); !v.empty()) return (fs::path(v) / "Quorvane" / "data").string();
  if (auto v = env("XDG_DATA_HOME"); !v.empty()) return (fs::path(v) / "Quorvane" / "data").string();
  if (auto v = env("HOME"); !v.empty()) return (fs::path(v) / ".local" / "share" / "Quorvane" / "data").string();
  return "data";
}

std::string MkdirAll(const std::string& path, unsigned mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return "mkdir " + path + ": not a directory";
  }
  fs::path p(path);
  if (p.has_parent_path() && p.parent_path() != p) {
    std::string parent = p.parent_path().string();
    if (!parent.empty() && parent != path) {
      if (auto err = MkdirAll(parent, mode); !err.empty()) return err;
    }
  }
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return "mkdir " + path + ": " + ErrnoText(errno);
  return "";
}

}  // namespace qv::app
