#include "filemanager/file_manager.h"

#include <sys/stat.h>

namespace qv::filemanager {

namespace fs = std::filesystem;

std::shared_ptr<FileManager> FileManager::New(const fs::path& downloads_dir) {
  auto fm = std::make_shared<FileManager>();
  fs::path dir = downloads_dir.empty() ? fs::path("./downloads") : downloads_dir;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  fm->base_ = ec ? dir : abs.lexically_normal();
  // Only a folder made here gets the default mode: an existing one keeps
  // the mode its owner chose (a server-mode account's folder stays 0700).
  if (fs::create_directories(fm->base_, ec)) ::chmod(fm->base_.c_str(), 0755);
  return fm;
}

}  // namespace qv::filemanager
