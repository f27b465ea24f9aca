#pragma once
// The JSON object of an answer that carries whole registers (tens of
// thousands of rows), written as text instead of being built as a document
// first. Its members go out in byte order of their keys, as every map answer,
// whatever order they are given in; a long member (a table of rows) is
// written only when the object is, and its text may be taken a piece at a
// time on the way (JSONDrain).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sire/row/proposal_item.h"

namespace qv::sirerow {

class AnswerText {
 public:
  // A key given again replaces its member.
  AnswerText& Raw(std::string_view key, std::string json);  // encoded JSON
  AnswerText& Text(std::string_view key, std::string_view value);
  AnswerText& Int(std::string_view key, long long value);
  AnswerText& Bool(std::string_view key, bool value);
  // A member written when the object is, through the object's drain; what
  // write reads must outlive the writing.
  AnswerText& Later(std::string_view key, JSONAppender write);
  // A member whose value (encoded JSON) is known only when the object is
  // written there; none when decide gives nullopt.
  AnswerText& Decided(std::string_view key, std::function<std::optional<std::string>()> decide);

  // Appends the object to out; drain, when given, after each member and
  // wherever a member's writer calls it.
  void Append(std::string& out, const JSONDrain& drain = nullptr) const;
  // The object's text whole.
  std::string Encode() const;

 private:
  struct Member {
    std::string Key;
    std::string Encoded;
    JSONAppender Write;                                  // when set, in place of Encoded
    std::function<std::optional<std::string>()> Decide;  // when set, in place of both
  };
  AnswerText& add(std::string_view key, std::string json, JSONAppender write,
                  std::function<std::optional<std::string>()> decide = nullptr);
  std::vector<Member> members_;  // by key
};

}  // namespace qv::sirerow
