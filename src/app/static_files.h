#pragma once
// The web interface: served from the files built into the executable, or
// live from a folder on disk during development.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/timeutil.h"
#include "net/server.h"

namespace qv::app {

// Cache-Control for a request path (judged in lower case).
std::string CacheControlFor(std::string_view path, bool has_query);

class StaticSource {
 public:
  virtual ~StaticSource() = default;
  struct File {
    std::string data;
    std::optional<base::SysTime> modtime;
  };
  enum class Kind { kFile, kDir, kMissing };
  // rel: path below the root without leading "/" ("" is the root).
  virtual Kind Stat(std::string_view rel) = 0;
  virtual std::optional<File> Read(std::string_view rel) = 0;
  virtual std::vector<std::string> List(std::string_view rel) = 0;  // names, folders end in "/"
};

std::unique_ptr<StaticSource> EmbeddedSource();
std::unique_ptr<StaticSource> LiveFolderSource(std::filesystem::path root);

// Chooses the source: the static-dir value, else QUORVANE_STATIC_DIR, when
// it names an existing folder; otherwise the built-in files (with a warning
// when a folder was named but does not exist).
std::unique_ptr<StaticSource> resolveStaticDir(const std::string& static_dir_flag);

// Serves every path no route claims.
net::Handler staticHandler(std::shared_ptr<StaticSource> source);

}  // namespace qv::app
