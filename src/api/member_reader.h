#pragma once
// Request bodies decoded into typed fields.

#include <string>
#include <string_view>

#include "base/json.h"

namespace qv::api {

// Reads the members of one decoded object into typed fields, the way a
// struct decoder does: an absent member or null leaves the field as it is;
// a member of another type stops the reading and names itself in error()
// ("valor de tipo string en docs[2].cantidad; se esperaba número").
class MemberReader {
 public:
  // where prefixes member names in the error ("docs[2]"); obj may be null
  // or an object, anything else is an error at once.
  MemberReader(const base::Json& obj, std::string where);
  MemberReader& Text(std::string_view key, std::string& out);
  MemberReader& Number(std::string_view key, double& out);
  MemberReader& Bool(std::string_view key, bool& out);
  // The member when it is an array (empty when absent or null).
  MemberReader& Array(std::string_view key, const base::Json*& out);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  const base::Json* member(std::string_view key, bool (*is)(const base::Json&), std::string_view want);
  const base::Json& obj_;
  std::string where_;
  std::string error_;
};

}  // namespace qv::api
