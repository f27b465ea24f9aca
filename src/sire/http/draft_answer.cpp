#include "sire/http/draft_answer.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace qv::sire {

void AnswerText::key(std::string_view k) {
  if (out_.size() > 1) out_ += ',';
  base::AppendJSONString(out_, k);
  out_ += ':';
}

void AnswerText::Raw(std::string_view k, std::string_view json) {
  key(k);
  out_ += json;
}

void AnswerText::Text(std::string_view k, std::string_view value) {
  key(k);
  base::AppendJSONString(out_, value);
}

void AnswerText::Int(std::string_view k, long long value) {
  key(k);
  out_ += std::to_string(value);
}

std::string AnswerText::Done() {
  out_ += '}';
  return std::move(out_);
}

std::string itemResultsJSON(const std::vector<records::ItemResult>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += base::EncodeJSON(rows[i].ToJSON());
  }
  out += ']';
  return out;
}

std::string draftJSON(const siredraft::Draft& d) {
  std::string out;
  d.AppendJSON(out);
  return out;
}

}  // namespace qv::sire
