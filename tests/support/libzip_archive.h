#pragma once
// Archives written by libzip itself, for the tests of readers: other
// writers' archives, with the names, folders and attributes our own writer
// refuses to produce. The test target links libzip.

#include <zip.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

// The entries in order (names stored as given); tweak, when given, edits
// the archive before it is written (folders, attributes...).
inline std::string LibzipArchive(const std::vector<std::pair<std::string, std::string>>& entries,
                                 const std::function<void(zip_t*)>& tweak = {}) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
  for (const auto& [name, data] : entries) {
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), ZIP_FL_ENC_RAW);
  }
  if (tweak) tweak(z);
  zip_close(z);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  std::string bytes(static_cast<size_t>(zip_source_tell(out)), '\0');
  zip_source_seek(out, 0, SEEK_SET);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&ze);
  return bytes;
}

}  // namespace qv::testing
