/*
 * Builds one JSON object from members kept sorted by key and writes it in a single pass. The
 * setters hand add either finished text or a callback, and Append runs the callbacks as it reaches
 * their members, so every Append or Encode runs them anew.
 */
#include "sire/row/answer_text.h"

#include <algorithm>

#include "base/json.h"

namespace qv::sirerow {

AnswerText& AnswerText::add(std::string_view key, std::string json, JSONAppender write,
                            std::function<std::optional<std::string>()> decide) {
  // Finds the equal key or the place where a new one belongs, so the vector stays sorted and
  // Append needs no sort.
  auto at = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return std::string_view(m.Key) < k; });
  if (at != members_.end() && at->Key == key) {
    // All three are replaced, since Append would prefer a leftover callback to the new text.
    at->Encoded = std::move(json);
    at->Write = std::move(write);
    at->Decide = std::move(decide);
  } else {
    members_.insert(at, Member{std::string(key), std::move(json), std::move(write), std::move(decide)});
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

AnswerText& AnswerText::Decided(std::string_view key, std::function<std::optional<std::string>()> decide) {
  return add(key, std::string(), nullptr, std::move(decide));
}

void AnswerText::Append(std::string& out, const JSONDrain& drain) const {
  out += '{';
  bool first = true;
  for (const Member& m : members_) {
    std::optional<std::string> decided;
    if (m.Decide) {
      decided = m.Decide();
      // Skipped before the comma and key are written, so an absent member leaves no trace.
      if (!decided) continue;
    }
    // A flag, not a look at out, because the drain may have emptied it.
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, m.Key);
    out += ':';
    if (decided)
      out += *decided;
    else if (m.Write)
      m.Write(out, drain);
    else
      out += m.Encoded;
    if (drain) drain(out);
  }
  // Follows the last drain, so a draining caller still has to send what is left in out.
  out += '}';
}

std::string AnswerText::Encode() const {
  std::string out;
  Append(out);
  return out;
}

}  // namespace qv::sirerow
