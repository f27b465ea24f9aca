#pragma once
// Request bodies decoded into typed fields.

#include <string>
#include <string_view>

#include "base/json.h"

namespace qv::api {

// The magnitudes a route computes and prints with: 0, or an absolute value
// from min_abs to max_abs. A value outside (or not finite) would overflow a
// product, a sum or a quotient, so it is refused as the caller's input error.
struct Magnitude {
  double min_abs = 0;
  double max_abs = 0;
  bool Allows(double v) const;
  // "0 o un valor absoluto entre 1e-09 y 1e+12"
  std::string Describe() const;
};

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
  // A number within range; outside it the error names the member
  // ("docs[2].cantidad fuera de rango: ...").
  MemberReader& Number(std::string_view key, double& out, const Magnitude& range);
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
