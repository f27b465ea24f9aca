#pragma once
// Answers of the proposal and draft endpoints, which carry whole registers
// (tens of thousands of rows): written as text in one buffer, keys in byte
// order as every map answer, instead of building a document first.

#include <string>
#include <string_view>
#include <vector>

#include "sire/draft/store.h"
#include "records/records.h"

namespace qv::sire {

class AnswerText {
 public:
  // Members must be added in byte order of their keys.
  void Raw(std::string_view key, std::string_view json);
  void Text(std::string_view key, std::string_view value);
  void Int(std::string_view key, long long value);
  std::string Done();

 private:
  void key(std::string_view k);
  std::string out_ = "{";
};

std::string itemResultsJSON(const std::vector<records::ItemResult>& rows);
std::string draftJSON(const siredraft::Draft& d);

}  // namespace qv::sire
