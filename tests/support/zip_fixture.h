#pragma once
// Builds ZIP archives in memory for the register tests.

#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::taxcalendar::testing {

inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  static int seq = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("qv-zip-" + std::to_string(getpid()) + "-" + std::to_string(seq++) + ".zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return {};
  for (const auto& [name, data] : entries) {
    // libzip reads the source when the archive is closed.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_RAW);
  }
  zip_close(z);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(path);
  return ss.str();
}

}  // namespace qv::taxcalendar::testing
