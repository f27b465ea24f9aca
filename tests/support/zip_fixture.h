#pragma once
// Builds ZIP archives in memory for the register tests.

#include <string>
#include <utility>
#include <vector>

#include "archive/zip.h"

namespace qv::taxcalendar::testing {

inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  return archive::ZipEntries(entries).value_or("");
}

}  // namespace qv::taxcalendar::testing
