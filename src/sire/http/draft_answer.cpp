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

StreamedAnswer::StreamedAnswer(api::JSONStream& out) : out_(out) {
  drain_ = [this](std::string& text) {
    if (!gone_ && text.size() >= (std::size_t{256} << 10)) {
      out_.Buffer() += text;
      text.clear();
      gone_ = !out_.Flush();
    }
  };
}

void StreamedAnswer::Raw(std::string_view k, const std::function<void(std::string&)>& write) {
  if (gone_) return;
  out_.Buffer() += first_ ? '{' : ',';
  first_ = false;
  base::AppendJSONString(out_.Buffer(), k);
  out_.Buffer() += ':';
  std::string text;
  write(text);
  out_.Buffer() += text;
  gone_ = gone_ || !out_.Flush();
}

void StreamedAnswer::Text(std::string_view k, std::string_view value) {
  Raw(k, [&](std::string& t) { base::AppendJSONString(t, value); });
}

base::Status StreamedAnswer::Done() {
  if (gone_) return base::Fail("el cliente cerró la conexión");
  if (first_) out_.Buffer() += '{';
  out_.Buffer() += '}';
  return base::Ok();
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
