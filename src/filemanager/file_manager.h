#pragma once
// The owner of a workspace's downloads folder tree.

#include <filesystem>
#include <memory>

namespace qv::filemanager {

class FileManager {
 public:
  // The folder ("./downloads" when empty) made absolute and, when missing,
  // created with mode 0755 (an existing folder keeps its mode); a failure to
  // create it is ignored here and surfaces when a file is written.
  static std::shared_ptr<FileManager> New(const std::filesystem::path& downloads_dir);
  const std::filesystem::path& BaseDir() const { return base_; }

 private:
  std::filesystem::path base_;
};

}  // namespace qv::filemanager
