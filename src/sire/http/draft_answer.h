#pragma once
// Answers of the proposal and draft endpoints, which carry whole registers
// (tens of thousands of rows): written as text in one buffer, keys in byte
// order as every map answer, instead of building a document first.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/respond.h"
#include "base/error.h"
#include "records/records.h"
#include "sire/draft/store.h"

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

// The same members written to a streamed answer as they are produced: a
// long member (a table of rows) goes out in pieces through Drain.
class StreamedAnswer {
 public:
  explicit StreamedAnswer(api::JSONStream& out);
  // Members must be added in byte order of their keys.
  void Raw(std::string_view key, const std::function<void(std::string&)>& write);
  void Text(std::string_view key, std::string_view value);
  // For the writers of long members.
  const sirepreview::JSONDrain& Drain() const { return drain_; }
  // Closes the object; fails when the client went away.
  base::Status Done();

 private:
  api::JSONStream& out_;
  bool first_ = true;
  bool gone_ = false;
  sirepreview::JSONDrain drain_;
};

std::string itemResultsJSON(const std::vector<records::ItemResult>& rows);
std::string draftJSON(const siredraft::Draft& d);

}  // namespace qv::sire
