#include "sire/row/answer_text.h"

#include <algorithm>

#include "base/json.h"

namespace qv::sirerow {

AnswerText& AnswerText::add(std::string_view key, std::string json, JSONAppender write) {
  auto at = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.Key) < k; });
  if (at != members_.end() && at->Key == key) {
    at->Encoded = std::move(json);
    at->Write = std::move(write);
  } else {
    members_.insert(at, Member{std::string(key), std::move(json), std::move(write)});
  }
  return *this;
}

AnswerText& AnswerText::Raw(std::string_view key, std::string json) { return add(key, std::move(json), nullptr); }

AnswerText& AnswerText::Text(std::string_view key, std::string_view value) {
  std::string json;
  base::AppendJSONString(json, value);
  return add(key, std::move(json), nullptr);
}

AnswerText& AnswerText::Int(std::string_view key, long long value) { return add(key, std::to_string(value), nullptr); }

AnswerText& AnswerText::Bool(std::string_view key, bool value) { return add(key, value ? "true" : "false", nullptr); }

AnswerText& AnswerText::Later(std::string_view key, JSONAppender write) {
  return add(key, std::string(), std::move(write));
}

void AnswerText::Append(std::string& out, const JSONDrain& drain) const {
  out += '{';
  for (size_t i = 0; i < members_.size(); ++i) {
    const Member& m = members_[i];
    if (i > 0) out += ',';
    base::AppendJSONString(out, m.Key);
    out += ':';
    if (m.Write)
      m.Write(out, drain);
    else
      out += m.Encoded;
    if (drain) drain(out);
  }
  out += '}';
}

std::string AnswerText::Encode() const {
  std::string out;
  Append(out);
  return out;
}

}  // namespace qv::sirerow
